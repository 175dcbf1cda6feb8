#include "base/Flags.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {
std::atomic<bool> g_running{false};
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
        g_running.store(running, std::memory_order_release);
    }
    if (!running)
        g_stopped.notify_all();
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
    g_stopped.wait_for(lock, d, [] { return !g_running.load(std::memory_order_acquire); });
    return g_running.load(std::memory_order_acquire);
}

} // namespace Flags
