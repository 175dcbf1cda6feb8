#include "base/MainThread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include <QCoreApplication>
#include <QThread>

namespace {

std::atomic<bool> g_closed{false};

// Orders everything a thread did before posting a call with that call's run on the main thread
// in a form race detectors see: Qt's event queue hands events over with locks of its own that
// they cannot. The poster holds it until the call is queued; the call takes it first thing.
std::mutex g_handoff;

void TakeHandoff() {
    std::lock_guard lock(g_handoff);
}

enum class CallState { Pending, Running, Done, Abandoned };

struct Call {
    std::mutex mutex;
    std::condition_variable cv;
    CallState state = CallState::Pending;
    std::exception_ptr error;
};

} // namespace

namespace MainThread {

bool IsMainThread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void Close() {
    g_closed.store(true);
}
void Reopen() {
    g_closed.store(false);
}

} // namespace MainThread

bool RunOnMainThread(const std::function<void()>& fn, const std::atomic<bool>* cancel) {
    auto* app = QCoreApplication::instance();
    if (MainThread::IsMainThread()) {
        fn();
        return true;
    }
    if (!app || g_closed.load() || (cancel && cancel->load()))
        return false;

    auto call = std::make_shared<Call>();
    std::unique_lock handoff(g_handoff);
    QMetaObject::invokeMethod(
        app,
        [call, fn] {
            TakeHandoff();
            {
                std::lock_guard lock(call->mutex);
                if (call->state != CallState::Pending)
                    return;
                call->state = CallState::Running;
            }
            try {
                fn();
            } catch (...) {
                call->error = std::current_exception();
            }
            {
                std::lock_guard lock(call->mutex);
                call->state = CallState::Done;
            }
            call->cv.notify_all();
        },
        Qt::QueuedConnection);
    handoff.unlock();

    std::unique_lock lock(call->mutex);
    while (call->state != CallState::Done) {
        call->cv.wait_for(lock, std::chrono::milliseconds(20));
        if (call->state == CallState::Pending && (g_closed.load() || (cancel && cancel->load()))) {
            call->state = CallState::Abandoned;
            return false;
        }
    }
    if (call->error)
        std::rethrow_exception(call->error);
    return true;
}

void PostToMainThread(std::function<void()> fn) {
    auto* app = QCoreApplication::instance();
    if (!app || g_closed.load())
        return;
    std::lock_guard handoff(g_handoff);
    QMetaObject::invokeMethod(
        app,
        [fn = std::move(fn)] {
            TakeHandoff();
            if (!g_closed.load())
                fn();
        },
        Qt::QueuedConnection);
}
