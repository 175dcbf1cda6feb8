#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <QIODevice>
#include <QString>
#include <QStringList>

#include "app/ServiceFactories.h"
#include "base/DateTime.h"
#include "base/NubiError.h"
#include "cloud/RPC_Print.h"
#include "domain/PrinterInfo.h"
#include "domain/PrinterRegistry.h"
#include "domain/ServerResult.h"

class TPrintDriverManager;
class TLogUploader;

// The registry of bound cloud printers with their loopback ports, transfer slots and status
// entry points. Main thread only, except the lookups marked thread-safe.
class TCloudPrintService final : public IPrinterRegistry {
public:
    explicit TCloudPrintService(ServiceFactories factories = DefaultServiceFactories());
    ~TCloudPrintService();
    TCloudPrintService(const TCloudPrintService&) = delete;
    TCloudPrintService& operator=(const TCloudPrintService&) = delete;

    void LoadConfig();
    void SaveConfig();

    // registry
    // A catalogue printer (printer_type 0) whose ServerPrinterInfo.DeviceTypeId is -1 has its
    // model asked first, unless `modelAsked` says the caller did that already (QueryModel on a
    // worker) and the record holds the outcome, a failure included.
    void AddCloudPrinter(TTPrinterInfo& aPrinter, bool modelAsked = false);
    // The model query of registration, for a worker: true with ServerPrinterInfo filled, false
    // with the unknown-model values. Thread-safe.
    bool QueryModel(TTPrinterInfo& aPrinter) const;
    bool DeletePrinter(const QString& SN);
    int GetPrinterCount() const override;
    TTPrinterInfo GetPrinterInfo(int Index) const override;
    int GetPrinterIndex(const QString& SN) const override;
    bool GetPrinterInfoFromSN(const QString& SN, TTPrinterInfo& pinfo) const;
    bool GetPrinterInfoFromPortNumber(int PortNumber, TTPrinterInfo& pinfo) const override; // thread-safe
    bool GetPrinterStatus(const QString& PrinterSN, int& StatusCodeInternet,
                          int& StatusCodeEnternet) const override;
    void GetPrintDriverInstanceFromSN(const QString& SN, QStringList& PrintDriverInstances) const;
    void UpdateAllDriverInstance();
    int GetUnUsedPrintPort() const;
    int AllocLocalPrintNetPort(int Index);
    int AllocLocalPrintNetPort(const QString& SN);
    std::vector<TTPrinterInfo> Printers() const override; // snapshot, thread-safe

    // transfer slots
    TTPrintTaskStatus GetPrintTaskStatus(int Index) const override;
    void ResetPrintTaskStatus(int PrinterIndex) override;
    bool StopTransfer(int PrinterIndex) override;
    void OnChanged_PrintTaskStatus(int PrinterIndex, TTPrintTaskStatus PrintTaskStatus) override;
    void OnFinish_Execute(int PrinterIndex, const TTServerResult& ServerResult) override;
    TTServerResult GetExecuteResult(int Index) const override;
    bool ExecutePrintFileEsc(const QString& CommID, int PrinterIndex, QString& ErrorMessage, int& JobStatus,
                             const QString& OrderID, const QString& FileName) override;
    void OnUpdateJobPrinterNetType(const QString& PrinterSN, const QString& JobID,
                                   int NetType) override; // thread-safe
    void OnJobEnd(const QString& PrinterSN, const QString& JobID) override;
    int SlotIndexOf(const ITransferThread* thread) const override;

    // status entry points
    void OnChanged_PrinterStatus(const QString& PrinterSN, int NetType, int StatusCode,
                                 const QString& StatusMessage, const QString& IP, bool FromPush) override;
    void OnChanged_PrinterModelInfo(const QString& PrinterSN,
                                    const TTServerPrinterInfo& ServerPrinterInfo) override;
    void OnChanged_PrinterConfig(const QString& PrinterSN, const TTPrinterInfo& pinfo);
    void UpdatePrinterExtraConfig(const QString& DestPrintDriver, const TTDriverExtraConfig& cfg);
    void OnChanged_NetWorkStatus(int Status) override;
    void UpdatePrinterStatus(const QString& PrinterSN);
    // Commands the service pushes: upload the logs for a printer, or another command
    // ("REBUILDPCLOG" starts a new log file).
    void OnChanged_UPPCLOG(const QString& PrinterSN) override;
    void OnChanged_OtherCMD(const QString& CMD, const QString& PrinterSN) override;
    // The same upload, with its result handed to `done` on the main thread (false at once for an
    // SN that no printer has).
    void UploadLogs(const QString& PrinterSN, std::function<void(bool ok, const QString& reply)> done);

    // Who hears about status changes (the main window; the daemon leaves it empty).
    std::function<void(const QString& sn, int netType, const QString& message, int code)>
        OnChanged_PrinterStatusInfos;
    // Who hears that a transfer thread ended and its slot waits to be collected (main thread).
    std::function<void()> OnTransferFinished;

    // settings read at load
    QString ServerAddr() const { return m_ServerAddr; }
    QString TestPrintText() const { return m_TestPrintText; }
    unsigned JobTimeOut() const { return m_JobTimeOut; }
    bool StopOnAnyError() const override { return m_StopOnAnyError; }
    int MaxCloudPrinter() const override { return m_MaxCloudPrinter; }
    int MqttNetworkStatus() const override { return m_MqttNetworkStatus.load(); }
    TDateTime MqttConnectTime() const override { return m_MqttConnectTime; }
    TDateTime MqttPrinterStatusUpdateTime() const override { return m_MqttPrinterStatusUpdateTime; }
    IPushChannel* PushChannel() const { return m_MqttStatus_T.get(); }
    IJobStatusMonitor* JobStatusMonitor() const { return m_StatusUpdate_T.get(); }
    IDriverCatalogue* Catalogue() const { return m_Factories.catalogue; }
    // The driver-instance manager whose list names the printers of each cloud printer; without
    // one every printer of the printing system on the loopback port counts.
    void SetDriverManager(const TPrintDriverManager* manager) { m_DriverManager = manager; }
    QString PrefixID() const override { return m_PrefixID; }

    // Service information calls the windows ask through the service object.
    int GetPcDriveInfo(QString& retjson) const { return CloudServiceInfo::GetPcDriveInfo(retjson); }
    int GetUpgradeInfo(const QString& Version, QString& retjson) const {
        return CloudServiceInfo::GetUpgradeInfo(Version, retjson);
    }

    // Direct print without a job (test text and test page): LAN when StatusCode2 is 1 (19100,
    // then 9100), else the cloud's PrintPcESC when StatusCode1 is 1.
    bool _PrintEsc(const TTPrinterInfo& Device, TTServerResult& ret, const QByteArray& aContext,
                   const QString& OrderID);
    bool _PrintEsc(const TTPrinterInfo& Device, TTServerResult& ret, QIODevice& aStream,
                   const QString& OrderID);

    // Product version of the program; cut before its third "." when Bit3.
    static QString ProgramVersion(bool Bit3);

private:
    struct Slot {
        TTPrintTaskStatus status = ptsIdle;
        std::unique_ptr<ITransferThread> thread;
        // Kept with the slot (not in a fixed array by index) so that deleting a printer
        // cannot hand another printer's result to the dispatcher.
        TTServerResult result;
    };

    void StartPrinterStatusUpdate0();
    void StartPrinterStatusUpdate1();
    void AssignMissingPorts();
    void StopTransferThreads();
    void ApplySizeRules(TTPrinterInfo& p, int bigType) const;
    void EnsureWindowsPort(int port) const;
    void CheckSlotIndex(int index, const char* what) const;
    int FindIndexIgnoreCase(const QString& SN) const;

    const QString m_PrefixID;
    ServiceFactories m_Factories;
    const TPrintDriverManager* m_DriverManager = nullptr;
    mutable std::recursive_mutex m_csPrinterList;
    QString m_ServerAddr;
    QString m_TestPrintText;
    unsigned m_JobTimeOut = 0;
    bool m_StopOnAnyError = false;
    TTJobTransmitAllocation m_DefaultJobTransmitAllocation = jtaInternetPriority;
    int m_MaxCloudPrinter = 20;
    std::vector<TTPrinterInfo> m_PrinterInfoList;
    std::vector<Slot> m_Slots; // m_PrintTaskStatus and m_PrintTask_T of the design, same indexes
    // Threads taken out of their slot while still running; they end on their own and are
    // joined here once finished. Joining them on the main thread earlier could deadlock with
    // their main-thread reports.
    std::vector<std::unique_ptr<ITransferThread>> m_RetiredThreads;
    void Retire(std::unique_ptr<ITransferThread> thread);
    std::unique_ptr<IPrinterPoller> m_PrinterTask_T;
    std::unique_ptr<IPrinterPoller> m_LanPrinterTask_T;
    std::unique_ptr<IPushChannel> m_MqttStatus_T;
    std::unique_ptr<IJobStatusMonitor> m_StatusUpdate_T;
    std::unique_ptr<TLogUploader> m_LogUploader;
    std::atomic<int> m_MqttNetworkStatus{0}; // read by transfer threads without the list lock
    TDateTime m_MqttConnectTime;
    TDateTime m_MqttPrinterStatusUpdateTime;
};
