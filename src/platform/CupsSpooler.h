#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include <QString>

#include "platform/ChangeWatcher.h"
#include "platform/EmbeddedSpooler.h"
#include "platform/ISpooler.h"

// The spooler over a running cupsd (libcups/IPP). Every printer is a CUPS queue. CUPS has no
// port objects, so the port table (name -> host:port) is ours, kept in
// <data folder>/spooler/cups.json, and applied to a queue as its device URI socket://host:port
// ("FILE:" leaves the queue on CUPS's own file:///dev/null). Drivers are data files installed
// into the same folder; a PPD driver is given to its queues, other drivers make raw queues.
// printer-info is the comment; enable/disable is the online state. Queue names allow fewer
// characters than printer names, so the table maps each printer name to its queue name. A queue
// we create is marked (printer-location) with the user it was made for; another user's queue is
// never taken for one of ours.
class CupsSpooler : public ISpooler {
public:
    // server: "host:port" or a local socket path; empty means libcups's own choice
    // (CUPS_SERVER, client.conf, the local socket).
    explicit CupsSpooler(QString server = {}, QString stateFolder = {});
    ~CupsSpooler() override;

    // True when a cupsd answers an IPP request at `server` (same meaning as above).
    static bool ServerAnswers(const QString& server = {});
    // The CUPS queue behind a printer name; empty when there is none.
    QString QueueName(const QString& printer);

    bool AddTcpIpPort(const QString& name, const QString& host, int portNumber) override;
    std::optional<SpoolerPort> GetPort(const QString& name) override;
    std::vector<SpoolerPort> EnumPorts() override;

    bool AddPrinter(const SpoolerPrinter& printer) override;
    bool DeletePrinter(const QString& name) override;
    std::optional<SpoolerPrinter> GetPrinter(const QString& name) override;
    std::vector<SpoolerPrinter> EnumPrinters() override;
    bool SetPrinterPort(const QString& name, const QString& port) override;
    bool RenamePrinter(const QString& name, const QString& newName) override;
    bool SetPrinterComment(const QString& name, const QString& comment) override;
    bool SetPrinterDriver(const QString& name, const QString& driver) override;
    bool SetPrinterOnline(const QString& name, bool online) override;
    int JobCount(const QString& name) override;

    std::vector<SpoolerForm> EnumForms(const QString& printer) override;
    std::vector<int> SupportedPapers(const QString& printer) override;
    std::optional<SpoolerDevMode> GetDefaultDevMode(const QString& printer) override;
    bool SetDefaultDevMode(const QString& printer, const SpoolerDevMode& mode) override;

    std::vector<SpoolerDriver> EnumDrivers() override;
    // An inf package installs its PPD: the queue renders documents with it and its filters.
    QString DriverDataFile(const QString& packageFile) const override;
    bool InstallDriver(const QString& driverName, const QString& packageFile) override;

    int WriteRaw(const QString& printer, const QByteArray& data, const QString& documentName) override;
    int PrintTestPage(const QString& printer) override;
    QString WebPage(const QString& printer, bool documentDefaults) override;

    void SetChangeCallback(std::function<void()> onChange) override;
    bool AdminNeedsElevation() const override;

private:
    struct Table;
    struct Queue;
    struct Resolved;
    bool ReadTable(Table& table) const;
    bool ModifyTable(const std::function<bool(Table&)>& change);
    bool ListQueues(std::vector<Queue>& queues);
    std::vector<Resolved> Resolve();
    std::optional<Resolved> Find(const QString& name);
    bool ModifyQueue(const QString& queue, const std::function<void(void* request)>& fill,
                     const QString& ppdFile = {});
    bool QueueControl(const QString& queue, int op);
    // While acting for a user under root, only queues carrying that user's mark may be changed
    // (and, with `mayCreate`, a queue that does not exist yet may be made).
    bool MayAdminister(const QString& queue, bool mayCreate);
    QString Snapshot();

    QString m_Server;
    SpoolerStateFile m_State;

    ChangeWatcher m_Watcher;
};
