#pragma once

#include <functional>
#include <vector>

#include <QString>

#include "domain/PrinterInfo.h"

class TCloudPrintService;
class TInboxDriverInfo;
class TJobManager;
class TPrintDriverManager;

// What the main window needs from the rest of the program, filled by the program entry.
// Tests fill it with plain data; an empty member means "not available" and does nothing.
struct TMainWindowLinks {
    int MaxCloudPrinter = 20;
    // The registered printers in registration order (thread-safe snapshot of the registry).
    std::function<std::vector<TTPrinterInfo>()> Printers;
    // Re-detects the driver instance of every printer before a snapshot.
    std::function<void()> UpdateAllDriverInstance;
    // Makes sure the loopback ports exist and re-reads the system printers.
    std::function<void()> CheckAndAddNubiportPorts;
    std::function<void()> RefreshSystemPrinter;
    // Whether the print-data listener is active, and its restart.
    std::function<bool()> ListenerActive;
    std::function<void()> RestartListener;
    // Uploads the logs for a printer; `done` hears the result on the main thread.
    std::function<void(const QString& sn, std::function<void(bool ok)> done)> UploadLogs;
    // The delayed start-up step of the program entry (data-transfer flag, listener, task folder).
    std::function<void()> DelayedStartup;
    // Address of an update package (`force`: the manual check, which offers any newer version;
    // otherwise only one the service marks as mandatory); empty when there is none. Called on a
    // worker thread.
    std::function<QString(bool force)> UpdateAddress;
    // The program version and the cloud service address, for the version label.
    QString ProgramVersion;
    QString ServerAddress;
    // The prefix of the job IDs (and of the order numbers the test windows make).
    QString JobIDPrefix;
    // Ends the application.
    std::function<void()> Quit;
    // What the bind page binds with: the registry, the driver catalogue and the driver-instance
    // manager. Without them the page checks nothing and binds nothing.
    TCloudPrintService* Service = nullptr;
    TInboxDriverInfo* Catalogue = nullptr;
    TPrintDriverManager* Drivers = nullptr;
    // The job lists the job details window shows and changes; without them it lists nothing.
    TJobManager* Jobs = nullptr;
};
