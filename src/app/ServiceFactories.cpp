#include <set>

#include "app/CloudPrintService.h"
#include "app/Lib_Log.h"
#include "app/ServiceInterfaces.h"
#include "status/MqttStatus_T.h"
#include "status/PrinterTask_T.h"

namespace {

// Logs once per process that a part of the system is not built, so a missing feature is
// visible in the log instead of silently doing nothing.
void LogUnavailable(const QString& what) {
    static std::set<QString> logged;
    if (logged.insert(what).second)
        TLog::Warn(QStringLiteral("%1不可用：此版本尚未包含该功能。").arg(what));
}

class UnavailablePoller : public IPrinterPoller {
public:
    explicit UnavailablePoller(int netType)
        : m_Name(netType == 0 ? QStringLiteral("互联网状态轮询") : QStringLiteral("局域网状态轮询")) {
        LogUnavailable(m_Name);
    }
    void AddPrinter(const QString&, const TTServerPrinterInfo&) override {}
    void RemovePrinter(const QString&) override {}
    void RestartCountdown() override {}

private:
    QString m_Name;
};

class UnavailablePushChannel : public IPushChannel {
public:
    UnavailablePushChannel() { LogUnavailable(QStringLiteral("消息推送通道")); }
    void AddDevice(const QString&) override {}
    void RemoveDevice(const QString&) override {}
};

class UnavailableJobStatusMonitor : public IJobStatusMonitor {
public:
    UnavailableJobStatusMonitor() { LogUnavailable(QStringLiteral("任务状态监视")); }
    void AddJob(const QString&, const QString&) override {}
    void RemoveJob(const QString&, const QString&) override {}
};

} // namespace

ServiceFactories DefaultServiceFactories() {
    ServiceFactories f;
    f.poller = [](TCloudPrintService& service, int netType, int period) -> std::unique_ptr<IPrinterPoller> {
        return std::make_unique<TPrinterTask_T>(service, netType, period);
    };
    f.pushChannel = [](TCloudPrintService& service, const QString& snList) -> std::unique_ptr<IPushChannel> {
        return std::make_unique<TMqttStatus_T>(snList, TMqttReports::ForService(service));
    };
    f.jobStatusMonitor = [](TCloudPrintService&) -> std::unique_ptr<IJobStatusMonitor> {
        return std::make_unique<UnavailableJobStatusMonitor>();
    };
    f.transferThread = [](TCloudPrintService&, const TTPrinterInfo&, const QString&, const QString&,
                          int) -> std::unique_ptr<ITransferThread> {
        LogUnavailable(QStringLiteral("打印传输线程"));
        return nullptr;
    };
    f.queryDeviceModel = [](const QString&, TTServerPrinterInfo&) {
        LogUnavailable(QStringLiteral("云服务查询"));
        return false;
    };
    f.queryPrinterStatus = [](const QString&, int&, QString&, QString&) {
        LogUnavailable(QStringLiteral("云服务查询"));
        return false;
    };
    return f;
}
