// nubiscope: the service core with its windows and tray icon.
#include <cstdio>
#include <memory>

#include <QSessionManager>
#include <QTimer>

#include "app/AppCore.h"
#include "app/CloudPrintService.h"
#include "app/ControlServer.h"
#include "app/ProgramInstance.h"
#include "base/DateTime.h"
#include "base/Lib_Log.h"
#include "base/SingleInstance.h"
#include "base/TerminationSignals.h"
#include "drivers/InboxDriverInfo.h"
#include "drivers/PrintDriverManager.h"
#include "jobs/JobManager.h"
#include "jobs/PeriodicTimer.h"
#include "jobs/PrintDataReceiver.h"
#include "maintenance/Upgrade.h"
#include "ui/ExceptionHandler.h"
#include "ui/TrayNotifier.h"
#include "ui/frmAdminConfig.h"
#include "ui/frmCloudJobResult.h"
#include "ui/frmFuncTest.h"
#include "ui/frmInstallDriver.h"
#include "ui/frmMQTTTest.h"
#include "ui/frmMain2.h"
#include "ui/frmMessageBoxL.h"
#include "ui/frmPassword.h"
#include "ui/frmPrintJobInfo.h"
#include "ui/frmPrinterSetting.h"
#include "ui/frmSearchPrinter2.h"
#include "ui/frmSmallForms.h"
#include "ui/frmTransparentBG.h"

namespace {

// Printed unchanged by --help or -h; fputs is used, so nothing in the text is read as a format
// directive.
const char kUsage[] = R"(Usage: nubiscope [/S]
The tray program: captures print streams on 127.0.0.1:9101... and delivers them to cloud
printers, with its main window and tray icon. /S starts it in the tray.

Environment:
  NUBISCOPE_DATA_DIR     data folder (default $XDG_DATA_HOME/Nubiscope)
  NUBISCOPE_PROGRAM_DIR  program folder with Nubiscope.ini (default: this program's folder)
  NUBISCOPE_TIME_SCALE   factor applied to every period and time-out (default 1)
)";

// The windows, created once in the start-up order and kept for the life of the program.
struct TForms {
    // Built inside core.CreateWindows with its own set of links and the folded command line; the
    // other windows are then handed to it as raw pointers through its Set… calls.
    std::unique_ptr<TFormMain2> main;
    std::unique_ptr<TFormAgreement> agreement;
    std::unique_ptr<TForm_Password> password;
    std::unique_ptr<TFormAdminConfig> adminConfig;
    std::unique_ptr<TFormMQTTTest> mqttTest;
    std::unique_ptr<TFormBase2> base2;
    std::unique_ptr<TFormTransparentBG> overlay;
    std::unique_ptr<TFormMessageBox> messageBox;
    std::unique_ptr<TFormMessageBoxL> messageBoxL;
    std::unique_ptr<TFormInstallDriver> installDriver;
    std::unique_ptr<TFormSearchPrinter2> searchPrinter;
    std::unique_ptr<TFormPrinterSetting> printerSetting;
    std::unique_ptr<TFormFuncTest> funcTest;
    std::unique_ptr<TFormCloudJobResult> jobResult;
    // Made once the job manager exists, and gone before it.
    std::unique_ptr<TFormPrintJobInfo> jobDetails;
};

// Builds the callbacks shared by the main, test and job-details windows. They capture core, its
// service and started by reference, so they are only usable while those locals of main() live.
// started is read when a callback runs, not when the links are made, so links built before
// core.Start() returns still see the listener once started is set. MaxCloudPrinter,
// ProgramVersion, ServerAddress and JobIDPrefix are copied once, here.
TMainWindowLinks MakeLinks(AppCore& core, const bool& started) {
    TCloudPrintService& service = core.CloudPrintService();
    TMainWindowLinks links;
    links.MaxCloudPrinter = service.MaxCloudPrinter();
    links.Printers = [&service] { return service.Printers(); };
    links.UpdateAllDriverInstance = [&service] { service.UpdateAllDriverInstance(); };
    // Until start-up has finished, the receiver is reported inactive and is neither queried nor
    // restarted.
    links.ListenerActive = [&core, &started] { return started && core.Receiver().Active(); };
    links.RestartListener = [&core, &started] {
        if (started)
            core.Receiver().Restart();
    };
    // The same flag is passed as both arguments to GetUpdateFileURL, and only the url member of
    // its result is returned.
    links.UpdateAddress = [](bool force) { return Upgrade::GetUpdateFileURL(force, force).url; };
    links.UploadLogs = [&service](const QString& sn, std::function<void(bool)> done) {
        // Adapts the service's two-argument completion to the window's one-argument one: the
        // message text is dropped and an empty done is skipped.
        service.UploadLogs(sn, [done = std::move(done)](bool ok, const QString&) {
            if (done)
                done(ok);
        });
    };
    links.DelayedStartup = [&core] { core.DelayedStartup(); };
    links.ProgramVersion = TCloudPrintService::ProgramVersion(false);
    links.ServerAddress = service.ServerAddr();
    links.JobIDPrefix = service.PrefixID();
    // exit() rather than quit(): the main window refuses close requests, which would veto quit().
    links.Quit = [] { QCoreApplication::exit(0); };
    links.CheckAndAddNubiportPorts = [&core] { core.PrintDriverManager().CheckAndAddNubiportPorts(); };
    links.RefreshSystemPrinter = [&core] { core.PrintDriverManager().RefreshSystemPrinter(); };
    links.Service = &service;
    links.Catalogue = &core.InboxDriverInfo();
    links.Drivers = &core.PrintDriverManager();
    links.OnChanged_PrinterConfig = [&service](const QString& sn, const TTPrinterInfo& p) {
        service.OnChanged_PrinterConfig(sn, p);
    };
    return links;
}

} // namespace

// Start-up order: time zone, application, --help and --version, the single-instance check, then
// core.Start(). The code after Start() uses forms.main without checking it, so Start() must have
// run CreateWindows. Only then come the job window, the instance handlers and the control server;
// after the event loop the callbacks are cut, the core shut down and the windows destroyed.
int main(int argc, char** argv) {
    DateTime::SetUpTimeZone();
    TNubiApplication app(argc, argv);
    // Closing or hiding every window keeps the process alive for the tray icon; the loop ends
    // through the Quit link or another call that ends the event loop.
    app.setQuitOnLastWindowClosed(false);
    // Drops the program path, so only the user's arguments are checked and folded.
    QStringList args = app.arguments().mid(1);
    // Handled before the single-instance check, so help and version output works even while
    // another copy is running.
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.contains(QStringLiteral("--version"))) {
        std::printf("nubiscope %s\n", NUBISCOPE_VERSION);
        return 0;
    }

    AppCore::RaiseDescriptorLimit();
    // A second start asks the running instance to come to the front and ends.
    SingleInstance instance;
    // A negative result means this process holds the instance and goes on; any other value is
    // returned as the exit code.
    if (const int exitCode = ProgramInstance::Take(instance, "nubiscope"); exitCode >= 0)
        return exitCode;
    UnhandledException::InstallTerminateHandler();

    AppCore core;
    // The core takes ownership of the notifier; the raw pointer is kept to give it the job-result
    // window once that exists.
    auto notifier = std::make_unique<TTrayNotifier>();
    TTrayNotifier* trayNotifier = notifier.get();
    core.SetNotifier(std::move(notifier));
    TForms forms;
    // Stays false while core.Start() runs and becomes true only on success; the links read it
    // through a reference.
    bool started = false;
    core.CreateWindows = [&] {
        // Each MakeLinks call yields an independent set of callbacks; the main and test windows
        // get one each.
        forms.main = std::make_unique<TFormMain2>(MakeLinks(core, started), AppCore::FoldCommandLine(args));
        forms.agreement = std::make_unique<TFormAgreement>();
        forms.password = std::make_unique<TForm_Password>();
        TLog::Warn(QStringLiteral("Create MainForm OK."));
        forms.adminConfig = std::make_unique<TFormAdminConfig>();
        forms.mqttTest =
            std::make_unique<TFormMQTTTest>([&core] { return core.CloudPrintService().Printers(); });
        forms.base2 = std::make_unique<TFormBase2>();
        forms.overlay = std::make_unique<TFormTransparentBG>();
        forms.messageBox = std::make_unique<TFormMessageBox>();
        forms.messageBoxL = std::make_unique<TFormMessageBoxL>();
        forms.installDriver = std::make_unique<TFormInstallDriver>();
        forms.searchPrinter = std::make_unique<TFormSearchPrinter2>();
        forms.printerSetting = std::make_unique<TFormPrinterSetting>();
        forms.funcTest = std::make_unique<TFormFuncTest>(MakeLinks(core, started));
        forms.main->SetDialogs(forms.overlay.get(), forms.messageBoxL.get());
        forms.main->SetBindWindows(forms.installDriver.get(), forms.searchPrinter.get());
        forms.main->SetCardWindows(forms.printerSetting.get());
        forms.main->SetAgreementWindow(forms.agreement.get());
        forms.main->SetMaintenanceWindows(forms.password.get(), forms.funcTest.get(), forms.mqttTest.get(),
                                          forms.adminConfig.get());
        forms.jobResult = std::make_unique<TFormCloudJobResult>(&core.InboxDriverInfo());
        // Captures the main window's raw pointer, which forms owns for the rest of the program.
        forms.jobResult->MainWindowShowing = [main = forms.main.get()] { return main->isVisible(); };
        trayNotifier->SetResultWindow(forms.jobResult.get());
        // This callback reaches into the main window; it is cleared after the event loop and
        // before the windows are destroyed.
        core.CloudPrintService().OnChanged_PrinterStatusInfos =
            [main = forms.main.get()](const QString& sn, int netType, const QString& message, int code) {
                main->OnChanged_PrinterStatusInfos(sn, netType, message, code);
            };
    };
    QString error;
    // On failure the error goes to stderr and the process ends with 1 before any handler or
    // control server is set up.
    if (!core.Start(args, &error)) {
        std::fprintf(stderr, "nubiscope: %s\n", qUtf8Printable(error));
        return 1;
    }
    started = true;
    TFormMain2* main = forms.main.get();
    // The job-details window gets its own links with Jobs filled in; the job manager is only taken
    // after Start() succeeded.
    TMainWindowLinks jobLinks = MakeLinks(core, started);
    jobLinks.Jobs = &core.JobManager();
    forms.jobDetails = std::make_unique<TFormPrintJobInfo>(jobLinks);
    main->SetJobDetailsWindow(forms.jobDetails.get());
    main->SetJobManager(&core.JobManager());
    // Both callbacks capture the raw main pointer and are reset to nullptr after app.exec()
    // returns.
    core.PeriodicTimer().OnRefresh = [main] { main->OnPeriodicRefresh(); };
    core.OnSystemPrintersRefreshed = [main] { main->OnSystemPrintersRefreshed(); };

    // Answers a second instance's show request by bringing the main window out of the tray and
    // replying OK.
    instance.SetHandler(QString::fromLatin1(SingleInstance::kShowRequest), [main](const QString&) {
        TLog::Info(QStringLiteral("另一个实例请求显示主窗口。"));
        main->ShowFromTray();
        return QStringLiteral("OK");
    });
    // Stays alive until main returns, so it outlives core.Shutdown().
    TControlServer control(core); // nubiscopectl
    ProgramInstance::Serve(instance, core, control);
    // Copied-data texts are the main window's to take, as on the desktop they were sent to it.
    instance.SetHandler(QString(), [main](const QString& text) { return main->CopyDataMsg(text); });

    QObject::connect(&app, &QGuiApplication::commitDataRequest,
                     [](QSessionManager&) { TLog::Warn(QStringLiteral("系统正在注销、关机或重启。")); });
    QuitOnTerminationSignals(app);

    // The start-up step runs half a second after the window is first shown or activated.
    main->show();
    // Its return value is ignored; main ends with 0 once the loop has run.
    app.exec();
    // Callbacks into the main window are cut first, so neither the periodic timer, the printer
    // refresh nor the service can reach it after it is destroyed.
    core.PeriodicTimer().OnRefresh = nullptr;
    core.OnSystemPrintersRefreshed = nullptr;
    core.CloudPrintService().OnChanged_PrinterStatusInfos = nullptr;
    forms.jobDetails.reset(); // waits for a print again still being admitted
    // The core shuts down while the remaining windows still exist.
    core.Shutdown();
    // Move-assigning an empty TForms resets the members in declaration order, so the main window
    // goes first and the job-details window last.
    forms = TForms{};
    return 0;
}
