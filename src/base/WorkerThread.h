#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// The life of one worker thread: started at construction by its owner, asked to stop by
// the owner's destructor or by the end of the program, joined by the owner.
class TWorkerThread {
public:
    TWorkerThread() = default;
    ~TWorkerThread();
    TWorkerThread(const TWorkerThread&) = delete;
    TWorkerThread& operator=(const TWorkerThread&) = delete;

    void Start(std::function<void()> body);
    // Asks the thread to end and waits for it. On the main thread the calls the worker hands to
    // the main thread keep being answered meanwhile, so a worker waiting for one can finish.
    void Stop();

    // True while the thread should go on: neither stopped nor the program ending.
    bool Running() const;
    // Waits the scaled design time; false when the thread should end.
    bool Wait(std::chrono::milliseconds design);
    bool Started() const { return m_Thread.joinable(); }

private:
    std::thread m_Thread;
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::atomic<bool> m_Stop{false};
    std::atomic<bool> m_Finished{false};
};
