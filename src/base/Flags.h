#pragma once

#include <atomic>
#include <chrono>

// Process-wide flags. Written only by the main thread, read by workers without a lock.
namespace Flags {

bool ProgramRunning();
void SetProgramRunning(bool running); // clearing it wakes every Flags::WaitWhileRunning

// True once a running program was told to end (until it runs again). Blocking calls (LAN sends,
// HTTP exchanges) check this, not ProgramRunning(): helpers that never set the running flag
// still make their calls.
bool ShutdownRequested();

// A worker's own stop flag, seen by the blocking calls made on its thread while the object
// lives, so that stopping one transfer also breaks off the send it is in.
class ScopedStopFlag {
public:
    explicit ScopedStopFlag(const std::atomic<bool>* flag);
    ~ScopedStopFlag();
    ScopedStopFlag(const ScopedStopFlag&) = delete;
    ScopedStopFlag& operator=(const ScopedStopFlag&) = delete;

private:
    const std::atomic<bool>* m_Previous;
};
// ShutdownRequested() or the calling thread's stop flag is set.
bool StopRequested();

bool DataTransfer();
void SetDataTransfer(bool open);

bool DebugOutput();
void SetDebugOutput(bool on);

// Waits up to `d` (already scaled); returns ProgramRunning() at the end.
bool WaitWhileRunning(std::chrono::milliseconds d);

} // namespace Flags
