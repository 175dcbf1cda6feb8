// nubiscoped: the service core without windows, for print servers, CI and tests.
#include <cstdio>

#include <QCoreApplication>
#include <QTimer>

#include "app/AppCore.h"
#include "app/ControlServer.h"
#include "app/ProgramInstance.h"
#include "base/DateTime.h"
#include "base/Lib_Log.h"
#include "base/SingleInstance.h"
#include "base/TerminationSignals.h"
#include "base/Timing.h"
#include "platform/SdNotify.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kStartupStepDelay = 500ms;
const char kUsage[] = R"(Usage: nubiscoped [/S]
Captures print streams on 127.0.0.1:9101... and delivers them to cloud printers.

Environment:
  NUBISCOPE_DATA_DIR     data folder (default $XDG_DATA_HOME/Nubiscope)
  NUBISCOPE_PROGRAM_DIR  program folder with Nubiscope.ini (default: this program's folder)
  NUBISCOPE_TIME_SCALE   factor applied to every period and time-out (default 1)

SIGINT or SIGTERM shuts the service down cleanly.
)";

} // namespace

int main(int argc, char** argv) {
    DateTime::SetUpTimeZone();
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.contains(QStringLiteral("--version"))) {
        std::printf("nubiscoped %s\n", NUBISCOPE_VERSION);
        return 0;
    }

    AppCore::RaiseDescriptorLimit();
    // The guard runs before anything touches the data folder: a second start changes no file.
    SingleInstance instance;
    if (const int exitCode = ProgramInstance::Take(instance, "nubiscoped"); exitCode >= 0)
        return exitCode;

    // Before the start-up, which can take a while with a large registry: a SIGTERM meanwhile
    // waits in the pipe and ends the program the clean way as soon as the event loop runs,
    // instead of killing it half-written.
    QuitOnTerminationSignals(app);

    AppCore core;
    QString error;
    if (!core.Start(args, &error)) {
        std::fprintf(stderr, "nubiscoped: %s\n", qUtf8Printable(error));
        return 1;
    }
    instance.SetHandler(QString::fromLatin1(SingleInstance::kShowRequest), [](const QString&) {
        TLog::Info(QStringLiteral("另一个实例请求显示主窗口（无窗口运行，忽略）。"));
        return QStringLiteral("OK");
    });
    TControlServer control(core); // nubiscopectl
    ProgramInstance::Serve(instance, core, control);

    QTimer::singleShot(Timing::TimerMs(kStartupStepDelay), &app, [&core] {
        core.DelayedStartup();
        SdNotify("READY=1");
    });
    app.exec();
    SdNotify("STOPPING=1");
    core.Shutdown();
    return 0;
}
