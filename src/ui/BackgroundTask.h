#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <thread>

#include <QObject>
#include <QPointer>
#include <QString>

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

    // The same for a step that may raise: its message, or one `done` raises, goes to `failed`.
    template <class R>
    void RunGuarded(QObject* context, std::function<R()> work, std::function<void(R)> done,
                    std::function<void(const QString&)> failed) {
        struct Outcome {
            R value{};
            QString error;
        };
        Run<Outcome>(
            context,
            [work = std::move(work)] {
                Outcome o;
                try {
                    o.value = work();
                } catch (const std::exception& e) {
                    o.error = QString::fromUtf8(e.what());
                }
                return o;
            },
            [done = std::move(done), failed = std::move(failed)](Outcome o) {
                if (!o.error.isEmpty()) {
                    failed(o.error);
                    return;
                }
                try {
                    done(std::move(o.value));
                } catch (const std::exception& e) {
                    failed(QString::fromUtf8(e.what()));
                }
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
