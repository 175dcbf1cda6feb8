#include "app/AppCore.h"

#include <climits>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <sys/resource.h>
#include <sys/utsname.h>

#include "app/CloudPrintService.h"
#include "base/Config.h"
#include "base/Flags.h"
#include "base/Lib_Log.h"
#include "base/MainThread.h"
#include "base/Timing.h"
#include "drivers/Lib_TaskFile.h"
#include "jobs/JobManager.h"
#include "jobs/Notifier.h"
#include "jobs/PeriodicTimer.h"
#include "jobs/PrintDataReceiver.h"
#include "status/StatusLinks.h"

using namespace std::chrono_literals;

namespace {

constexpr int kShutdownPumpPasses = 10;
constexpr auto kShutdownPumpPause = 100ms;

QString KernelVersion() {
    utsname u{};
    int major = 0, minor = 0;
    if (::uname(&u) == 0)
        std::sscanf(u.release, "%d.%d", &major, &minor);
    return QString::asprintf("SystemVersion=%d.%d", major, minor);
}

// Runs one group of destructions; the first exception ends the group and is swallowed.
void DestroyGroup(const std::initializer_list<std::function<void()>>& steps) {
    try {
        for (const auto& step : steps)
            step();
    } catch (...) {
    }
}

} // namespace

AppCore::AppCore() = default;

void AppCore::SetNotifier(std::unique_ptr<INotifier> notifier) {
    m_Notifier = std::move(notifier);
}

AppCore::~AppCore() {
    if (m_Started)
        Shutdown();
}

QStringList AppCore::FoldCommandLine(const QStringList& args) {
    QStringList switches;
    for (const QString& arg : args) {
        const QString upper = arg.toUpper();
        // A word before any switch has nothing to join; it stands on its own.
        if (arg.contains(QLatin1Char('/')) || arg.contains(QLatin1Char('-')) || switches.isEmpty())
            switches << upper;
        else
            switches.last() += QLatin1Char(' ') + upper;
    }
    return switches;
}

void AppCore::LogStartLines() {
    const QString program = QCoreApplication::applicationFilePath();
    const QString version = TCloudPrintService::ProgramVersion(false);
    const QString fileTime =
        QFileInfo(program).lastModified().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    TLog::Warn(QStringLiteral(" "));
    TLog::Warn(QString(100, QLatin1Char('-')));
    TLog::Warn(KernelVersion());
    TLog::Warn(QStringLiteral("ProductVersion=%1, FileVersion=%2").arg(version, version));
    TLog::Warn(QStringLiteral("Program file modify time = %1").arg(fileTime));
    TLog::Warn(QStringLiteral("Nubiscope: Program Start..."));
    TLog::Warn(QStringLiteral("数据传输标志默认关闭。"));
}

long AppCore::RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? LONG_MAX : static_cast<long>(limit.rlim_cur);
}

bool AppCore::Start(const QStringList& args, QString* error) {
    Flags::SetProgramRunning(true);
    Flags::SetDataTransfer(false);
    MainThread::Reopen();
    Flags::SetDebugOutput(SettingOn(Keys::OutputDBGSTR));

    const QString dataDir = Paths::DataDir();
    if (!QFileInfo(dataDir).isDir() || !QFileInfo(dataDir).isWritable()) {
        if (error)
            *error = QStringLiteral("cannot create or write the data folder %1").arg(dataDir);
        Flags::SetProgramRunning(false);
        return false;
    }
    QString logProblem;
    Logging::Configure(dataDir, &logProblem);
    if (!logProblem.isEmpty())
        std::fprintf(stderr, "nubiscope: running without a file log: %s\n", qUtf8Printable(logProblem));
    QDir::setCurrent(dataDir);
    LogStartLines();

    m_Switches = FoldCommandLine(args);
    m_CloudPrintService = std::make_unique<TCloudPrintService>();
    if (CreateWindows)
        CreateWindows();
    StatusLinks::CreateSharedLanStatus();
    if (!m_Notifier)
        m_Notifier = std::make_unique<TLogNotifier>();
    m_JobManager = std::make_unique<TJobManager>(*m_CloudPrintService, *m_Notifier);
    // The listener is set up here but binds only once the start-up step enables its timer.
    m_Receiver = std::make_unique<TPrintDataReceiver>(*m_CloudPrintService, *m_JobManager, *m_Notifier);
    m_PeriodicTimer = std::make_unique<TPeriodicTimer>(*m_JobManager);
    TLog::Warn(QStringLiteral("Nubiscope: Initialized OK."));
    m_Started = true;
    return true;
}

void AppCore::DelayedStartup() {
    Flags::SetDataTransfer(true);
    TLog::Warn(QStringLiteral("数据传输标志已打开。"));
    if (m_Receiver)
        m_Receiver->EnablePortTimer();
    // Task files are named after their creation time; only today's are still of use.
    Lib_CleanTaskFolder(Paths::DataPath(QStringLiteral("task")));
}

void AppCore::Shutdown() {
    if (!m_Started)
        return;
    m_Started = false;
    TLog::Warn(QStringLiteral("Nubiscope: Ending..."));
    Flags::SetProgramRunning(false);
    // Workers waiting for a main-thread call get it answered and then see the cleared flag.
    for (int i = 0; i < kShutdownPumpPasses; ++i) {
        Timing::Sleep(kShutdownPumpPause);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    MainThread::Close();
    TLog::Warn(QStringLiteral("Nubiscope: Ending step2."));

    // The listener and the timer stop first: nothing may reach the job manager once it is gone.
    DestroyGroup({
        [this] { m_PeriodicTimer.reset(); },
        [this] { m_Receiver.reset(); },
    });
    DestroyGroup({
        [this] { m_JobManager.reset(); },
        // Pollers hold their own reference for the length of a query, so this cannot pull
        // the object from under a running one.
        [] { StatusLinks::DestroySharedLanStatus(); },
    });
    DestroyGroup({
        [this] { m_CloudPrintService.reset(); },
        [this] { m_Switches.clear(); },
    });
    TLog::Warn(QStringLiteral("Nubiscope: Program Closeing..."));
    Logging::Shutdown();
}
