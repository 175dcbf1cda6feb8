#pragma once

#include <atomic>
#include <vector>

#include <QString>

#include "base/DateTime.h"
#include "domain/PrinterInfo.h"
#include "domain/ServerResult.h"

class ITransferThread;

// What the features may ask of the cloud printer registry, which stands above them: the job
// manager, the listener, transfer threads, the delivery and the status pollers reach it only
// through this. Main thread only, except the members marked thread-safe.
class IPrinterRegistry {
public:
    static constexpr int kFirstPort = 9101; // loopback port of the first printer slot

    // Lookups.
    virtual std::vector<TTPrinterInfo> Printers() const = 0; // snapshot, thread-safe
    virtual int GetPrinterCount() const = 0;
    virtual TTPrinterInfo GetPrinterInfo(int Index) const = 0;
    virtual int GetPrinterIndex(const QString& SN) const = 0;
    virtual bool GetPrinterInfoFromPortNumber(int PortNumber, TTPrinterInfo& pinfo) const = 0; // thread-safe
    virtual bool GetPrinterStatus(const QString& PrinterSN, int& StatusCodeInternet,
                                  int& StatusCodeEnternet) const = 0;

    // Settings read at load, and the push channel's state.
    virtual int MaxCloudPrinter() const = 0;
    virtual bool StopOnAnyError() const = 0;
    virtual QString PrefixID() const = 0; // prefix of new job IDs
    virtual int MqttNetworkStatus() const = 0;
    virtual TDateTime MqttConnectTime() const = 0;
    virtual TDateTime MqttPrinterStatusUpdateTime() const = 0;

    // Transfer slots: one per printer, holding its transfer thread and last result.
    virtual TTPrintTaskStatus GetPrintTaskStatus(int Index) const = 0;
    virtual void ResetPrintTaskStatus(int PrinterIndex) = 0;
    // Tells the slot's transfer thread to stop (it ends within its current wait or send); true
    // once the slot holds no running thread, so that it may be given to another job.
    virtual bool StopTransfer(int PrinterIndex) = 0;
    virtual TTServerResult GetExecuteResult(int Index) const = 0;
    virtual bool ExecutePrintFileEsc(const QString& CommID, int PrinterIndex, QString& ErrorMessage,
                                     int& JobStatus, const QString& OrderID, const QString& FileName) = 0;
    virtual void OnChanged_PrintTaskStatus(int PrinterIndex, TTPrintTaskStatus PrintTaskStatus) = 0;
    virtual void OnFinish_Execute(int PrinterIndex, const TTServerResult& ServerResult) = 0;
    // The printer index whose slot runs `thread`, -1 when none does (any more). Printer indexes
    // move when a printer is deleted; a thread reports to the slot that holds it.
    virtual int SlotIndexOf(const ITransferThread* thread) const = 0;
    // The delivery names the path it took: 0 cloud, 1 LAN (thread-safe).
    virtual void OnUpdateJobPrinterNetType(const QString& PrinterSN, const QString& JobID, int NetType) = 0;
    virtual void OnJobEnd(const QString& PrinterSN, const QString& JobID) = 0;

    // Status entry points of the pollers and the push channel.
    virtual void OnChanged_PrinterStatus(const QString& PrinterSN, int NetType, int StatusCode,
                                         const QString& StatusMessage, const QString& IP, bool FromPush) = 0;
    virtual void OnChanged_PrinterModelInfo(const QString& PrinterSN,
                                            const TTServerPrinterInfo& ServerPrinterInfo) = 0;
    virtual void OnChanged_NetWorkStatus(int Status) = 0;
    // Commands the service pushes: upload the logs for a printer, or another command.
    virtual void OnChanged_UPPCLOG(const QString& PrinterSN) = 0;
    virtual void OnChanged_OtherCMD(const QString& CMD, const QString& PrinterSN) = 0;

    // The process-wide registry; null before it exists and once it is being destroyed. Transfer
    // threads may use it: the registry joins them before it goes.
    static IPrinterRegistry* Instance() { return s_Instance.load(); }

protected:
    IPrinterRegistry() = default;
    ~IPrinterRegistry() = default;
    static inline std::atomic<IPrinterRegistry*> s_Instance{nullptr};
};
