/*
 * Watches some state from a background thread by comparing successive fingerprints and calling
 * back when they differ. Start stops any earlier thread before launching a new one. Stop sets the
 * flag under the lock and wakes the wait, so the thread leaves at once instead of finishing its
 * period, and Stop then joins it.
 */
#include "platform/ChangeWatcher.h"

#include "base/Timing.h"

void ChangeWatcher::Start(std::chrono::milliseconds designPeriod, std::function<QString()> fingerprint,
                          std::function<void()> onChange, std::function<void()> everyTick) {
    Stop();
    m_Stop = false;
    // The first fingerprint is taken on the caller's thread before the thread exists, so only
    // later differences fire `onChange`.
    m_Thread = std::thread([this, designPeriod, last = fingerprint(), fingerprint,
                            onChange = std::move(onChange), everyTick = std::move(everyTick)]() mutable {
        std::unique_lock lock(m_Lock);
        while (!m_Stop) {
            m_Wake.wait_for(lock, Timing::Scaled(designPeriod), [this] { return m_Stop; });
            if (m_Stop)
                break;
            // The callbacks run without the lock, so Stop can set the flag meanwhile. Its join
            // then waits until the current tick has finished.
            lock.unlock();
            if (everyTick)
                everyTick();
            const QString now = fingerprint();
            if (now != last) {
                last = now;
                onChange();
            }
            lock.lock();
        }
    });
}

void ChangeWatcher::Stop() {
    {
        std::lock_guard lock(m_Lock);
        m_Stop = true;
    }
    m_Wake.notify_all();
    if (m_Thread.joinable())
        m_Thread.join();
}
