#pragma once

#include <atomic>
#include <functional>

// The one way for a worker to reach the main thread synchronously. On the main thread `fn`
// runs at once. From a worker it is queued to the event loop and the caller waits for it; an
// exception thrown by `fn` is rethrown in the caller. Once MainThread::Close() has run (after
// the shutdown pump) queued calls that have not started are abandoned and the helper returns
// false instead of blocking forever.
// A worker that may itself be waited for by the main thread passes `cancel`: once it is set,
// a call that has not started is abandoned as well.
bool RunOnMainThread(const std::function<void()>& fn, const std::atomic<bool>* cancel = nullptr);

// Queues `fn` to the main thread without waiting (dropped after Close()).
void PostToMainThread(std::function<void()> fn);

namespace MainThread {
bool IsMainThread();
void Close();
void Reopen(); // tests that run several start-ups in one process
} // namespace MainThread
