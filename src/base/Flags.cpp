/*
 * Holds process-wide atomic flags and a per-thread stop-flag pointer. SetProgramRunning changes
 * the running and shutdown flags under g_waitMutex, then wakes every WaitWhileRunning waiter when
 * running is cleared. StopRequested combines the global shutdown flag with whatever flag the
 * calling thread's innermost ScopedStopFlag installed.
 */
#include "base/Flags.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {
std::atomic<bool> g_running{false};
std::atomic<bool> g_shutdown{false};
thread_local const std::atomic<bool>* t_stopFlag = nullptr;
std::atomic<bool> g_dataTransfer{false};
std::atomic<bool> g_debugOutput{false};
std::mutex g_waitMutex;
std::condition_variable g_stopped;
} // namespace

namespace Flags {

bool ProgramRunning() {
    return g_running.load(std::memory_order_acquire);
}

void SetProgramRunning(bool running) {
    {
        std::lock_guard lock(g_waitMutex);
        // Shutdown is raised only when a running program is stopped. Clearing an already clear
        // flag leaves it as it was.
        if (!running && g_running.load(std::memory_order_acquire))
            g_shutdown.store(true, std::memory_order_release);
        else if (running)
            g_shutdown.store(false, std::memory_order_release);
        // Stored under the mutex so a waiter cannot test its predicate and then miss the notify
        // that follows.
        g_running.store(running, std::memory_order_release);
    }
    if (!running)
        g_stopped.notify_all();
}

bool ShutdownRequested() {
    return g_shutdown.load(std::memory_order_acquire);
}

// The previous pointer is restored on destruction, so nested scopes must end in reverse order.
ScopedStopFlag::ScopedStopFlag(const std::atomic<bool>* flag) : m_Previous(t_stopFlag) {
    t_stopFlag = flag;
}
ScopedStopFlag::~ScopedStopFlag() {
    t_stopFlag = m_Previous;
}

bool StopRequested() {
    return ShutdownRequested() || (t_stopFlag && t_stopFlag->load(std::memory_order_acquire));
}

bool DataTransfer() {
    return g_dataTransfer.load(std::memory_order_acquire);
}
void SetDataTransfer(bool open) {
    g_dataTransfer.store(open, std::memory_order_release);
}

bool DebugOutput() {
    return g_debugOutput.load(std::memory_order_relaxed);
}
void SetDebugOutput(bool on) {
    g_debugOutput.store(on, std::memory_order_relaxed);
}

bool WaitWhileRunning(std::chrono::milliseconds d) {
    std::unique_lock lock(g_waitMutex);
    // If the program is not running, this returns false at once.
    g_stopped.wait_for(lock, d, [] { return !g_running.load(std::memory_order_acquire); });
    return g_running.load(std::memory_order_acquire);
}

} // namespace Flags
