/*
 * Runs one body function on a std::thread and ends it cooperatively. Stop sets the stop flag under
 * the mutex, wakes any Wait and joins. Called on the main thread, Stop first delivers queued
 * meta-calls every 5 ms until the body returns, so a worker blocked on a call into the main thread
 * can finish.
 */
#include "base/WorkerThread.h"

#include <QCoreApplication>
#include <QEvent>

#include "base/Flags.h"
#include "base/MainThread.h"
#include "base/Timing.h"

using namespace std::chrono_literals;

namespace {
// The program-running flag has its own wake-up; this bounds how late a wait notices it.
constexpr auto kFlagPoll = 50ms;
} // namespace

TWorkerThread::~TWorkerThread() {
    Stop();
}

void TWorkerThread::Start(std::function<void()> body) {
    m_Stop = false;
    m_Finished = false;
    m_Thread = std::thread([this, body = std::move(body)] {
        // Exceptions are swallowed so m_Finished is always set and Stop's waiting loop ends.
        try {
            body();
        } catch (...) {
        }
        m_Finished = true;
    });
}

void TWorkerThread::Stop() {
    if (!m_Thread.joinable())
        return;
    {
        std::lock_guard lock(m_Mutex);
        m_Stop = true;
    }
    m_Wake.notify_all();
    if (MainThread::IsMainThread()) {
        // Without this pumping, a worker waiting for a queued call on the main thread and this
        // join would wait for each other.
        while (!m_Finished) {
            QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
            std::this_thread::sleep_for(5ms);
        }
    }
    m_Thread.join();
}

bool TWorkerThread::Running() const {
    return !m_Stop && Flags::ProgramRunning();
}

bool TWorkerThread::Wait(std::chrono::milliseconds design) {
    const auto deadline = std::chrono::steady_clock::now() + Timing::Scaled(design);
    std::unique_lock lock(m_Mutex);
    while (Running()) {
        const auto now = std::chrono::steady_clock::now();
        // Returns true when the whole scaled time passed while the thread was still meant to run.
        if (now >= deadline)
            return true;
        // Wakes on Stop at once, or after at most kFlagPoll to recheck the program-running flag,
        // which this condition variable is not told about.
        m_Wake.wait_until(lock, std::min(deadline, now + kFlagPoll), [this] { return m_Stop.load(); });
    }
    return false;
}
