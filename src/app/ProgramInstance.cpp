/*
 * Start-up logic for the per-user instance lock. Take decides whether this process goes on or
 * exits after asking the running instance to show itself. Serve registers the socket handlers and
 * then listens.
 */
#include "app/ProgramInstance.h"

#include <cstdio>

#include "app/AppCore.h"
#include "app/ControlServer.h"
#include "base/Lib_Log.h"
#include "base/SingleInstance.h"
#include "jobs/PrintDataReceiver.h"
#include "status/CopyDataMsg.h"

namespace ProgramInstance {

int Take(SingleInstance& instance, const char* program) {
    // A successful Acquire means this process is the instance and goes on.
    if (instance.Acquire())
        return -1;
    // Only a lock held by a live instance of this user means "already running".
    if (!instance.Error().isEmpty()) {
        std::fprintf(stderr, "%s: %s\n", program, qUtf8Printable(instance.Error()));
        return 1;
    }
    // An empty answer is reported on stderr, but the exit code is still 0.
    const QString answer = SingleInstance::Send(QString::fromLatin1(SingleInstance::kShowRequest));
    if (answer.isEmpty())
        std::fprintf(stderr, "%s: another instance holds the lock but does not answer\n", program);
    return 0;
}

void Serve(SingleInstance& instance, AppCore& core, TControlServer& control) {
    instance.SetHandler(QStringLiteral("重启数据网口监控"), [&core](const QString&) {
        core.Receiver().Restart();
        return QStringLiteral("OK");
    });
    // Control-protocol requests are JSON objects and so begin with "{", the key this handler is
    // registered under.
    instance.SetHandler(QStringLiteral("{"),
                        [&control](const QString& text) { return control.Handle(text); });
    instance.SetHandler(QString(), &CopyDataMsg); // any other copied-data text
    // A failed Listen is only logged; the program carries on without the socket.
    if (!instance.Listen())
        TLog::Error(QStringLiteral("无法打开单实例通讯接口：%1").arg(SingleInstance::SocketPath()));
}

} // namespace ProgramInstance
