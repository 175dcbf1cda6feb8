/*
 * Routes SIGINT and SIGTERM into the Qt event loop through a non-blocking self-pipe. The handler
 * only writes one byte, and a socket notifier on the read end drains the pipe and ends the loop
 * with code 0. A second call returns at once because the pipe already exists.
 */
#include "base/TerminationSignals.h"

#include <csignal>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

namespace {
int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(g_signalPipe[1], &c, 1);
}
} // namespace

void QuitOnTerminationSignals(QCoreApplication& app) {
    // If pipe2 fails, nothing is installed and the signals keep their default action.
    if (g_signalPipe[0] >= 0 || ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char buf[16];
        // The read end is non-blocking, so this loop drains every queued byte and stops; several
        // signals in a row lead to one exit.
        while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
        }
        // exit() rather than quit(): a window that refuses to close cannot veto it.
        QCoreApplication::exit(0);
    });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}
