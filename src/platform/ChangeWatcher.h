#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <QString>

// Polls a fingerprint of some state on its own thread and calls `onChange` (on that thread)
// whenever it differs from the previous one. Both spooler backends watch printers this way.
class ChangeWatcher {
public:
    ~ChangeWatcher() { Stop(); }

    // Replaces a running watch. `everyTick` runs before each comparison (may be empty).
    void Start(std::chrono::milliseconds designPeriod, std::function<QString()> fingerprint,
               std::function<void()> onChange, std::function<void()> everyTick = {});
    void Stop();

private:
    std::mutex m_Lock;
    std::condition_variable m_Wake;
    bool m_Stop = false;
    std::thread m_Thread;
};
