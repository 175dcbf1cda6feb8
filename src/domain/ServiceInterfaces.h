#pragma once

#include <QString>

struct TTServerPrinterInfo;

// What the registry starts and talks to, implemented by the features below it and created
// through the registry's factories.

// Status poller (network type 0 = Internet, 1 = LAN).
class IPrinterPoller {
public:
    virtual ~IPrinterPoller() = default;
    virtual void AddPrinter(const QString& sn, const TTServerPrinterInfo& model) = 0;
    virtual void RemovePrinter(const QString& sn) = 0;
    virtual void RestartCountdown() = 0;
};

// MQTT push channel.
class IPushChannel {
public:
    virtual ~IPushChannel() = default;
    virtual void AddDevice(const QString& sn) = 0;
    virtual void RemoveDevice(const QString& sn) = 0;
};

// Job status monitor: follows jobs whose result has not arrived.
class IJobStatusMonitor {
public:
    virtual ~IJobStatusMonitor() = default;
    virtual void AddJob(const QString& printerSN, const QString& jobID) = 0;
    virtual void RemoveJob(const QString& printerSN, const QString& jobID) = 0;
};

// The transfer thread of one dispatched job.
class ITransferThread {
public:
    virtual ~ITransferThread() = default;
    virtual void Start() = 0;
    virtual unsigned long ThreadId() const = 0; // 0 when the thread could not be created
    virtual bool Finished() const = 0;
    virtual void Terminate() = 0; // asks the thread to end; does not wait
    // A status change of the printer while the job is under way (runs on the main thread).
    virtual void OnChanged_DeviceInfo(int netType, int statusCode, const QString& ip) = 0;
};

// Size rules and test page a catalogue entry gives its printers.
struct TTDriverExtraConfig {
    int UploadDataMethod = 2; // TTUploadDataMethod
    qint64 JobMaxSize = 0;
    qint64 JobCompressMaxSize = 0;
    QString TestPageFile;
};

// The built-in driver catalogue as the registry needs it.
class IDriverCatalogue {
public:
    virtual ~IDriverCatalogue() = default;
    // Name of the built-in driver that belongs to the SN; empty when none.
    virtual QString DriverNameForSN(const QString& sn) = 0;
    // The catalogue entry's size rules for the SN; false when the catalogue has no entry.
    virtual bool ExtraConfigForSN(const QString& sn, TTDriverExtraConfig& cfg) = 0;
};
