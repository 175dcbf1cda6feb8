#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <QDateTime>
#include <QString>

#include "platform/ChangeWatcher.h"
#include "platform/ISpooler.h"

// A small JSON (or other text) state file shared by every process of one user: each access
// holds an exclusive lock on <folder>/.lock, every write replaces the file atomically. When an
// elevated helper (root) writes into a folder owned by the user, the files keep the user as
// owner so the user's own program can still change them.
class SpoolerStateFile {
public:
    // folder empty: <data folder>/spooler, looked up at each access.
    explicit SpoolerStateFile(QString fileName, QString folder = {});

    QString Folder() const;
    QString FilePath() const;
    // Creates the folder (and gives it to the owner of its parent when running as root).
    bool EnsureFolder() const;
    // The file's text; empty when it does not exist yet. False when the folder cannot be used.
    bool Read(QByteArray& text) const;
    // Read, change, write under one lock. `change` returns false to write nothing.
    bool Modify(const std::function<bool(QByteArray& text)>& change) const;
    // Keeps a copy of a file that cannot be read as <file>.broken (one generation), from
    // inside Modify, before the file is replaced.
    void SetAside() const;

    // Gives a path created by root to the owner of the spooler folder (no-op otherwise).
    void KeepOwner(const QString& path) const;
    // Removes a file a state file names, but only one below the spooler folder: the state files
    // belong to the user and may name anything.
    bool RemoveOwnFile(const QString& path) const;

private:
    QString m_FileName;
    QString m_Folder;
};

// Rules both backends share.
namespace SpoolerRules {
// Names the spooler refuses: empty, too long, or with the separators of printer lists.
bool ValidPrinterName(const QString& name);
bool ValidPortName(const QString& name);
// Which data file of an inf package a backend installs when the package holds several.
enum class DriverDataOrder {
    GpdFirst, // GPD, then PPD, then XML: the embedded spooler's choice
    PpdFirst, // PPD, then GPD, then XML: a CUPS queue needs the PPD to render documents
};
// Copies the data file of a driver package (see EmbeddedSpooler::FindDriverDataFile) into
// <state folder>/<subFolder>/<hash of the name>/; sets the last error on failure.
bool StoreDriverDataFile(const SpoolerStateFile& state, const QString& subFolder, const QString& driverName,
                         const QString& packageFile, DriverDataOrder order, QString& target);
} // namespace SpoolerRules

// The spooler that keeps printers, ports, drivers and queued jobs in <data folder>/spooler.
// Raw output to a printer on a TCP/IP port is sent to that host and port (so printing to a
// cloud printer's printer lands in our own receiver); output to "FILE:" is written to
// <spooler folder>/FILE/. A job that cannot be delivered (receiver down, printer offline)
// stays queued and is retried when the printer comes online, on the next write to it, and
// while a change watcher runs.
class EmbeddedSpooler : public ISpooler {
public:
    explicit EmbeddedSpooler(QString folder = {});
    ~EmbeddedSpooler() override;

    QString Folder() const { return m_State.Folder(); }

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
    bool InstallDriver(const QString& driverName, const QString& packageFile) override;

    int WriteRaw(const QString& printer, const QByteArray& data, const QString& documentName) override;
    int PrintTestPage(const QString& printer) override;
    QString WebPage(const QString&, bool) override { return {}; }
    // The page PrintTestPage sends: one PostScript page naming the printer, its driver and port.
    static QByteArray TestPageDocument(const SpoolerPrinter& printer, const QDateTime& when);

    void SetChangeCallback(std::function<void()> onChange) override;
    bool AdminNeedsElevation() const override { return false; }

    // Tries to deliver the queued jobs of every online printer.
    void RetryQueuedJobs();

    // The built-in forms, in paper-number order (form k is paper number k + 1).
    static std::vector<SpoolerForm> BuiltInForms();
    // The paper part of a new printer's default document settings (A4).
    static SpoolerDevMode DefaultDevMode();
    // Merges a requested paper as a driver does: the form name, else the paper number, else
    // width and length (within 2 tenths of a millimetre of a form, else a user size) decide;
    // false when the request names no usable paper.
    static bool MergeDevMode(const SpoolerDevMode& requested, SpoolerDevMode& merged);
    QString DriverDataFile(const QString& packageFile) const override {
        return FindDriverDataFile(packageFile, SpoolerRules::DriverDataOrder::GpdFirst);
    }

    // Finds the data file a driver package provides: a data file given directly is itself; for an
    // inf file, the first kind in `order` found in its folder tree. Empty when the package file
    // does not exist.
    static QString FindDriverDataFile(const QString& packageFile, SpoolerRules::DriverDataOrder order);

private:
    struct State;
    bool ReadState(State& state) const;
    // configChange: printers, ports or drivers change (watchers hear of it); job queues do not.
    bool ModifyState(const std::function<bool(State&)>& change, bool configChange = true);
    void DeliverQueued(const QString& printer);
    qint64 Generation() const;

    SpoolerStateFile m_State;
    std::mutex m_DeliverLock;
    std::set<int> m_WarnedJobs; // under m_DeliverLock

    ChangeWatcher m_Watcher;
};
