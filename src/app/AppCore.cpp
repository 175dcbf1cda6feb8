#include "app/AppCore.h"

#include <climits>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <sys/resource.h>
#include <sys/utsname.h>

#include "app/CloudPrintService.h"
#include "app/ServiceFactories.h"
#include "base/Config.h"
#include "base/Flags.h"
#include "base/Lib_Log.h"
#include "base/MainThread.h"
#include "base/Timing.h"
#include "cloud/ServiceAddress.h"
#include "drivers/InboxDriverInfo.h"
#include "drivers/Lib_TaskFile.h"
#include "drivers/PrintDriverManager.h"
#include "jobs/JobManager.h"
#include "jobs/Notifier.h"
#include "jobs/PeriodicTimer.h"
#include "jobs/PrintDataReceiver.h"
#include "status/StatusLinks.h"

using namespace std::chrono_literals;

namespace {

constexpr int kShutdownPumpPasses = 10;
constexpr auto kShutdownPumpPause = 100ms;
// A burst of printer changes gives one refresh this long after its first change.
constexpr auto kPrinterChangeDelay = 1500ms;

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
    CloudServiceConfigured(); // says once when the service cannot be used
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
    m_InboxDriverInfo = std::make_unique<TInboxDriverInfo>();
    ServiceFactories factories = DefaultServiceFactories();
    factories.catalogue = m_InboxDriverInfo.get();
    m_CloudPrintService = std::make_unique<TCloudPrintService>(std::move(factories));
    m_PrintDriverManager = std::make_unique<TPrintDriverManager>();
    m_CloudPrintService->SetDriverManager(m_PrintDriverManager.get());
    m_InboxDriverInfo->OnDriversChanged = [this] { m_PrintDriverManager->RefreshSystemPrinter(); };
    m_InboxDriverInfo->OnUpdatePrinterExtraConfig = [this](const QString& driver,
                                                           const TTDriverExtraConfig& cfg) {
        m_CloudPrintService->UpdatePrinterExtraConfig(driver, cfg);
    };
    if (CreateWindows)
        CreateWindows();
    m_PrinterChangeTimer = std::make_unique<QTimer>();
    m_PrinterChangeTimer->setSingleShot(true);
    m_PrinterChangeTimer->setInterval(Timing::TimerMs(kPrinterChangeDelay));
    QObject::connect(m_PrinterChangeTimer.get(), &QTimer::timeout, [this] { RefreshDriverInstances(); });
    m_tPrinterChange = std::make_unique<TTSystemPrinterChange_T>([this] { OnSystemPrinterChange(); });
    // What the main window does when first shown: the ports exist and our printers are known.
    m_PrintDriverManager->CheckAndAddNubiportPorts();
    m_PrintDriverManager->RefreshSystemPrinter();
    m_CloudPrintService->UpdateAllDriverInstance();
    StatusLinks::CreateSharedLanStatus();
    if (!m_Notifier)
        m_Notifier = std::make_unique<TLogNotifier>();
    m_JobManager = std::make_unique<TJobManager>(*m_CloudPrintService, *m_Notifier);
    // The listener is set up here but binds only once the start-up step enables its timer.
    m_Receiver = std::make_unique<TPrintDataReceiver>(*m_CloudPrintService, *m_JobManager, *m_Notifier);
    m_PeriodicTimer = std::make_unique<TPeriodicTimer>(*m_JobManager);
    m_PeriodicTimer->OnUpdateDriverInstances = [this] { m_CloudPrintService->UpdateAllDriverInstance(); };
    // The printer's next job need not wait for the timer's pass.
    m_CloudPrintService->OnTransferFinished = [] {
        if (TJobManager* jobs = TJobManager::Instance())
            jobs->RequestDispatch();
    };
    TLog::Warn(QStringLiteral("Nubiscope: Initialized OK."));
    m_Started = true;
    return true;
}

void AppCore::OnSystemPrinterChange() {
    if (!m_PrinterChangeTimer->isActive())
        m_PrinterChangeTimer->start();
}

void AppCore::RefreshDriverInstances() {
    try {
        // A port removed behind our back comes back, and a port created since start is known.
        m_PrintDriverManager->CheckAndAddNubiportPorts();
        m_PrintDriverManager->RefreshSystemPrinter();
        m_CloudPrintService->UpdateAllDriverInstance();
        if (OnSystemPrintersRefreshed)
            OnSystemPrintersRefreshed();
    } catch (const std::exception& e) {
        TLog::Error(QStringLiteral("ERRLOG: 定时任务发生错误：") + QString::fromUtf8(e.what()));
    }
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
        // The online update reads the registry and the manager: it ends before them.
        [this] { m_InboxDriverInfo->StopOnlineUpdate(); },
        [this] { m_tPrinterChange.reset(); },
        [this] { m_PrinterChangeTimer.reset(); },
        [this] {
            m_CloudPrintService->SetDriverManager(nullptr);
            m_PrintDriverManager.reset();
        },
    });
    DestroyGroup({
        [this] { m_CloudPrintService.reset(); },
        [this] { m_InboxDriverInfo.reset(); },
        [this] { m_Switches.clear(); },
    });
    TLog::Warn(QStringLiteral("Nubiscope: Program Closeing..."));
    Logging::Shutdown();
}
