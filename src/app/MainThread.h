#pragma once

#include <functional>

// The one way for a worker to reach the main thread synchronously. On the main thread `fn`
// runs at once. From a worker it is queued to the event loop and the caller waits for it; an
// exception thrown by `fn` is rethrown in the caller. Once MainThread::Close() has run (after
// the shutdown pump) queued calls that have not started are abandoned and the helper returns
// false instead of blocking forever.
bool RunOnMainThread(const std::function<void()>& fn);

// Queues `fn` to the main thread without waiting (dropped after Close()).
void PostToMainThread(std::function<void()> fn);

namespace MainThread {
bool IsMainThread();
void Close();
void Reopen(); // tests that run several start-ups in one process
} // namespace MainThread
