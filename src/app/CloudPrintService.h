#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <QIODevice>
#include <QString>
#include <QStringList>

#include "app/ServiceInterfaces.h"
#include "base/DateTime.h"
#include "base/NubiError.h"
#include "cloud/RPC_Print.h"
#include "cloud/ServerResult.h"

enum TTJobTransmitAllocation : quint8 {
    jtaEnternetPriority = 0, // LAN first ("Enternet" = the local network)
    jtaInternetPriority = 1,
    jtaEnternetOnly = 2,
    jtaInternetOnly = 3,
};

enum TTUploadDataMethod : quint8 { udmBase64Str = 0, udmFileRaw = 1, udmFileZlib = 2 };

enum TTPrintTaskStatus : quint8 { ptsIdle = 0, ptsPrintEsc = 1, ptsQueryPrintTaskStatus = 2, ptsFinish = 3 };

struct TTServerPrinterInfo {
    int DeviceTypeId = -1;
    QString DeviceTypeName;
    int SoftType = -1;
    int DPI = -1;
    int big_type = 0;
};

struct TTPrinterInfo {
    QString SN;
    QString SNCheckSum;
    TDateTime UpdateTime1 = DateTime::Unknown();
    int StatusCode1 = -1;
    QString StatusMessage1 = QStringLiteral("等待更新");
    TDateTime UpdateTime2 = DateTime::Unknown();
    int StatusCode2 = -1;
    QString StatusMessage2 = QStringLiteral("不在当前局域网");
    QString IP;
    int SrcLocalPort = 0;
    QString DestPrintDriverInstance;
    QString DestPrintDriver;
    QString CloudPrinterName;
    TTJobTransmitAllocation JobTransmitAllocation = jtaInternetPriority;
    TTUploadDataMethod UploadDataMethod = udmFileZlib;
    qint64 JobMaxSize = 10485760;
    qint64 JobCompressMaxSize = 2097152;
    QString TestPageFile;
    TTServerPrinterInfo ServerPrinterInfo;
    QString TeamWorkSN;
    int printer_type = 0;
    int big_type = 0;
};

// Text of a LAN status code (-1 .. 3; anything else "未知错误").
QString LanStatusText(int code);
// Reachable over the LAN: StatusCode2 = 1 and an IP.
bool LanReachable(const TTPrinterInfo& p);

// The registry of bound cloud printers with their loopback ports, transfer slots and status
// entry points. Main thread only, except the lookups marked thread-safe.
class TCloudPrintService {
public:
    static constexpr int kFirstPort = 9101;

    explicit TCloudPrintService(ServiceFactories factories = DefaultServiceFactories());
    ~TCloudPrintService();
    TCloudPrintService(const TCloudPrintService&) = delete;
    TCloudPrintService& operator=(const TCloudPrintService&) = delete;

    void LoadConfig();
    void SaveConfig();

    // registry
    void AddCloudPrinter(TTPrinterInfo& aPrinter);
    bool DeletePrinter(const QString& SN);
    int GetPrinterCount() const;
    TTPrinterInfo GetPrinterInfo(int Index) const;
    int GetPrinterIndex(const QString& SN) const;
    bool GetPrinterInfoFromSN(const QString& SN, TTPrinterInfo& pinfo) const;
    bool GetPrinterInfoFromPortNumber(int PortNumber, TTPrinterInfo& pinfo) const; // thread-safe
    bool GetPrinterStatus(const QString& PrinterSN, int& StatusCodeInternet, int& StatusCodeEnternet) const;
    void GetPrintDriverInstanceFromSN(const QString& SN, QStringList& PrintDriverInstances) const;
    void UpdateAllDriverInstance();
    int GetUnUsedPrintPort() const;
    int AllocLocalPrintNetPort(int Index);
    int AllocLocalPrintNetPort(const QString& SN);
    std::vector<TTPrinterInfo> Printers() const; // snapshot, thread-safe

    // transfer slots
    TTPrintTaskStatus GetPrintTaskStatus(int Index) const;
    void ResetPrintTaskStatus(int PrinterIndex);
    void OnChanged_PrintTaskStatus(int PrinterIndex, TTPrintTaskStatus PrintTaskStatus);
    void OnFinish_Execute(int PrinterIndex, const TTServerResult& ServerResult);
    TTServerResult GetExecuteResult(int Index) const;
    bool ExecutePrintFileEsc(const QString& CommID, int PrinterIndex, QString& ErrorMessage, int& JobStatus,
                             const QString& OrderID, const QString& FileName);
    void OnUpdateJobPrinterNetType(const QString& PrinterSN, const QString& JobID,
                                   int NetType); // thread-safe
    void OnJobEnd(const QString& PrinterSN, const QString& JobID);
    // The printer index whose slot runs `thread`, -1 when none does (any more). Printer indexes
    // move when a printer is deleted; a thread reports to the slot that holds it.
    int SlotIndexOf(const ITransferThread* thread) const;

    // status entry points
    void OnChanged_PrinterStatus(const QString& PrinterSN, int NetType, int StatusCode,
                                 const QString& StatusMessage, const QString& IP, bool FromPush);
    void OnChanged_PrinterModelInfo(const QString& PrinterSN, const TTServerPrinterInfo& ServerPrinterInfo);
    void OnChanged_PrinterConfig(const QString& PrinterSN, const TTPrinterInfo& pinfo);
    void UpdatePrinterExtraConfig(const QString& DestPrintDriver, const TTDriverExtraConfig& cfg);
    void OnChanged_NetWorkStatus(int Status);
    void UpdatePrinterStatus(const QString& PrinterSN);
    // Commands the service pushes: upload the logs for a printer, or another command
    // ("REBUILDPCLOG" starts a new log file).
    void OnChanged_UPPCLOG(const QString& PrinterSN);
    void OnChanged_OtherCMD(const QString& CMD, const QString& PrinterSN);

    // Who hears about status changes (the main window; the daemon leaves it empty).
    std::function<void(const QString& sn, int netType, const QString& message, int code)>
        OnChanged_PrinterStatusInfos;

    // settings read at load
    QString ServerAddr() const { return m_ServerAddr; }
    QString TestPrintText() const { return m_TestPrintText; }
    unsigned JobTimeOut() const { return m_JobTimeOut; }
    bool StopOnAnyError() const { return m_StopOnAnyError; }
    int MaxCloudPrinter() const { return m_MaxCloudPrinter; }
    int MqttNetworkStatus() const { return m_MqttNetworkStatus.load(); }
    TDateTime MqttConnectTime() const { return m_MqttConnectTime; }
    TDateTime MqttPrinterStatusUpdateTime() const { return m_MqttPrinterStatusUpdateTime; }
    IPushChannel* PushChannel() const { return m_MqttStatus_T.get(); }
    IJobStatusMonitor* JobStatusMonitor() const { return m_StatusUpdate_T.get(); }
    IDriverCatalogue* Catalogue() const { return m_Factories.catalogue; }
    const QString PrefixID;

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

    // The process-wide registry; null before it exists and once it is being destroyed. Transfer
    // threads may use it: the registry joins them before it goes.
    static TCloudPrintService* Instance() { return s_Instance.load(); }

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
    void StopTransferThreads();
    void ApplySizeRules(TTPrinterInfo& p, int bigType) const;
    void EnsureWindowsPort(int port) const;
    void CheckSlotIndex(int index, const char* what) const;
    int FindIndexIgnoreCase(const QString& SN) const;

    static std::atomic<TCloudPrintService*> s_Instance;
    ServiceFactories m_Factories;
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
    std::atomic<int> m_MqttNetworkStatus{0}; // read by transfer threads without the list lock
    TDateTime m_MqttConnectTime;
    TDateTime m_MqttPrinterStatusUpdateTime;
};
