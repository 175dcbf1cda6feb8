#pragma once

#include <functional>
#include <memory>

#include <QString>
#include <QStringList>

class INotifier;
class TCloudPrintService;
class TJobManager;
class TPeriodicTimer;
class TPrintDataReceiver;
class TInboxDriverInfo;
class TPrintDriverManager;
class TTSystemPrinterChange_T;
class QTimer;

// The program entry shared by the daemon and the tray program: start-up in its fixed order,
// the delayed start-up step, and the orderly shutdown. Owns the long-lived singletons.
class AppCore {
public:
    AppCore();
    ~AppCore();

    // Raises the soft limit of open descriptors to the hard limit: every local user can open
    // connections to our ports and socket. Both programs call it first thing; returns the
    // soft limit now in force.
    static long RaiseDescriptorLimit();

    // Folds the command line (arguments after the program name) into switches.
    static QStringList FoldCommandLine(const QStringList& args);

    // Runs the start-up up to the event loop. False with `error` set when the program cannot
    // start (the caller prints it and exits non-zero).
    bool Start(const QStringList& args, QString* error);
    // The step run half a second after the event loop has started (or the main window was
    // first activated): opens the data-transfer flag and the receiver's port timer.
    void DelayedStartup();
    // Everything after the event loop has ended.
    void Shutdown();

    bool StartHidden() const { return m_Switches.contains(QStringLiteral("/S")); }
    const QStringList& Switches() const { return m_Switches; }
    TCloudPrintService& CloudPrintService() { return *m_CloudPrintService; }
    TJobManager& JobManager() { return *m_JobManager; }
    TPrintDataReceiver& Receiver() { return *m_Receiver; }
    TPeriodicTimer& PeriodicTimer() { return *m_PeriodicTimer; }
    TInboxDriverInfo& InboxDriverInfo() { return *m_InboxDriverInfo; }
    TPrintDriverManager& PrintDriverManager() { return *m_PrintDriverManager; }

    // Runs on the main thread after the printers of the printing system changed and the
    // driver-instance list was rebuilt (a burst of changes gives one call, 1.5 s after the first).
    std::function<void()> OnSystemPrintersRefreshed;

    // Where job notices go; set before Start (the tray program's windows). Without one they
    // are logged.
    void SetNotifier(std::unique_ptr<INotifier> notifier);

    // The tray program creates its windows here (between the registry and the job manager).
    std::function<void()> CreateWindows;

private:
    void LogStartLines();
    void OnSystemPrinterChange();
    void RefreshDriverInstances();

    QStringList m_Switches;
    std::unique_ptr<TInboxDriverInfo> m_InboxDriverInfo;
    std::unique_ptr<TCloudPrintService> m_CloudPrintService;
    std::unique_ptr<TPrintDriverManager> m_PrintDriverManager;
    std::unique_ptr<TTSystemPrinterChange_T> m_tPrinterChange;
    std::unique_ptr<QTimer> m_PrinterChangeTimer;
    std::unique_ptr<INotifier> m_Notifier;
    std::unique_ptr<TJobManager> m_JobManager;
    std::unique_ptr<TPrintDataReceiver> m_Receiver;
    std::unique_ptr<TPeriodicTimer> m_PeriodicTimer;
    bool m_Started = false;
};
