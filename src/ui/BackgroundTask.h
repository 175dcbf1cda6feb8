#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include <QObject>
#include <QPointer>

#include "base/MainThread.h"

// Runs one long step of a window (a service query, an unpack, a driver installation) on its
// own thread and hands the result back on the main thread; a window that is gone by then gets
// nothing. The thread is joined before the next step starts and when the object goes, so no
// step outlives its window.
class TBackgroundTask {
public:
    TBackgroundTask() = default;
    ~TBackgroundTask() { Join(); }
    TBackgroundTask(const TBackgroundTask&) = delete;
    TBackgroundTask& operator=(const TBackgroundTask&) = delete;

    // `context` is the window that owns this object.
    template <class R> void Run(QObject* context, std::function<R()> work, std::function<void(R)> done) {
        Join();
        m_Busy = true;
        m_Thread = std::thread(
            [this, guard = QPointer<QObject>(context), work = std::move(work), done = std::move(done)] {
                R result = work();
                PostToMainThread([this, guard, done, result = std::move(result)] {
                    if (!guard)
                        return;
                    m_Busy = false;
                    done(result);
                });
            });
    }

    // A step is running, or its result has not been handed over yet.
    bool Busy() const { return m_Busy; }

private:
    void Join() {
        if (m_Thread.joinable())
            m_Thread.join();
    }

    std::thread m_Thread;
    std::atomic<bool> m_Busy{false};
};
