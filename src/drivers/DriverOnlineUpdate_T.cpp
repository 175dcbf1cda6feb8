/*
 * A background worker that fetches the online driver list, retrying until it loads or the thread
 * stops. It then checks each online entry whose driver is bound to a registered printer against
 * the shipped list and collects the entries that are newer. The collected list goes to the apply
 * callback through RunOnMainThread. m_Lock guards the online list, which GetOnlineDriverInfo and
 * GetDriverNameFromSN read from other threads. The destructor raises m_Cancel and then stops the
 * thread.
 */
#include "drivers/DriverOnlineUpdate_T.h"

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/MainThread.h"
#include "domain/PrinterRegistry.h"
#include "drivers/Lib_Printer.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kStartPause = 50ms;
constexpr auto kRetryPause = 5000ms;

// A version packed the way the worker compares: only "." splits, parts that are not numbers
// count 0.
quint32 PackVersion(const QString& v) {
    const QStringList parts = v.split(QLatin1Char('.'));
    quint32 value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) + ((i < parts.size() ? parts.at(i).toUInt() : 0) & 0xFF);
    return value;
}

} // namespace

TDriverOnlineUpdate_T::TDriverOnlineUpdate_T(std::vector<TTInboxDriverInfo> DriverList,
                                             std::function<void(const std::vector<TTInboxDriverInfo>&)> apply)
    : m_DriverList(std::move(DriverList)), m_Apply(std::move(apply)) {
    // The worker starts in the constructor body, after m_DriverList and m_Apply are set, because
    // Execute reads both.
    m_Thread.Start([this] { Execute(); });
}

TDriverOnlineUpdate_T::~TDriverOnlineUpdate_T() {
    // The cancel flag is raised before Stop; Execute passes the same flag to RunOnMainThread.
    m_Cancel = true;
    m_Thread.Stop();
}

void TDriverOnlineUpdate_T::GetOnlineDriverInfo(std::vector<TTInboxDriverInfo>& info) const {
    std::lock_guard lock(m_Lock);
    info = m_OnlineDriverList;
}

QString TDriverOnlineUpdate_T::GetDriverNameFromSN(const QString& PrinterSN) const {
    std::lock_guard lock(m_Lock);
    // Matching is by SN suffix, and the first matching entry wins. The result is empty until the
    // online list has loaded.
    const QString suffix = SNSuffix(PrinterSN);
    for (const TTInboxDriverInfo& d : m_OnlineDriverList)
        if (TInboxDriverInfo::ContainSNSuffix(d.PrinterSNSuffix, suffix))
            return d.Name;
    return {};
}

void TDriverOnlineUpdate_T::Execute() {
    // A false return from Wait ends Execute at once, here and at each retry pause.
    if (!m_Thread.Wait(kStartPause))
        return;
    TLog::Info(QString::fromUtf8("正在在线检查驱动列表。"));
    for (;;) {
        std::vector<TTInboxDriverInfo> online;
        // Loading is retried every kRetryPause until it succeeds. m_UpdateCount counts the failed
        // attempts, plus the one completed run.
        if (TInboxDriverInfo::LoadOnLineDriverInfo(online)) {
            std::lock_guard lock(m_Lock);
            m_OnlineDriverList = std::move(online);
            break;
        }
        ++m_UpdateCount;
        if (!m_Thread.Wait(kRetryPause))
            return;
    }
    int count = 0;
    {
        std::lock_guard lock(m_Lock);
        count = static_cast<int>(m_OnlineDriverList.size());
    }
    // Entries are walked from the last down, and the walk stops early once the thread is no longer
    // running. An exception from one entry is logged and the remaining entries still run.
    for (int i = count - 1; i >= 0 && m_Thread.Running(); --i) {
        try {
            CheckAndUpdateDriver(i);
        } catch (const std::exception& e) {
            TLog::Warn(QString::fromUtf8("获取在线信息出错：") + QString::fromUtf8(e.what()));
        }
    }
    m_LastUpdateTime = DateTime::Now();
    // The callback receives a copy of the entries collected in this run.
    const std::vector<TTInboxDriverInfo> updates = m_UpdateDriverList;
    RunOnMainThread(
        [this, &updates] {
            TLog::Info(QString::fromUtf8("Synchronize：正在同步更新驱动列表。"));
            if (m_Apply)
                m_Apply(updates);
        },
        &m_Cancel);
    ++m_UpdateCount;
    m_Thread.Wait(kRetryPause);
    m_Finished = true;
}

int TDriverOnlineUpdate_T::CheckAndUpdateDriver(int Index) {
    TTInboxDriverInfo e;
    {
        std::lock_guard lock(m_Lock);
        // The index is checked again under the lock. An out-of-range index returns 0, as every
        // early return does; 1 means one entry was added to m_UpdateDriverList.
        if (Index < 0 || Index >= static_cast<int>(m_OnlineDriverList.size()))
            return 0;
        e = m_OnlineDriverList[static_cast<size_t>(Index)];
    }
    IPrinterRegistry* registry = IPrinterRegistry::Instance();
    if (!registry)
        return 0;
    // Only drivers bound to a registered printer are compared. The binding is found by the driver
    // name of each printer's DestPrintDriverInstance, and there is no check when the registry does
    // not exist.
    bool used = false;
    for (const TTPrinterInfo& p : registry->Printers()) {
        if (p.DestPrintDriverInstance.isEmpty() ||
            Lib_GetPrinterDriverName(p.DestPrintDriverInstance) != e.Name)
            continue;
        TLog::Debug(QString::asprintf("匹配到已绑定打印机：%s，在线驱动：%s，后续将会检查驱动版本。",
                                      qUtf8Printable(p.DestPrintDriverInstance), qUtf8Printable(e.Name)));
        used = true;
        break;
    }
    if (!used)
        return 0;
    // A failure recorded for this driver name under DriverUpdateErrorLog stops the check for it.
    const QString failed = Config_Get(QStringLiteral("DriverUpdateErrorLog"), e.Name, QString(), true);
    if (!failed.isEmpty()) {
        TLog::Debug(QString::asprintf("检测到当前打印驱动：%s，更新失败：%s，当前在线更新被取消（1）。",
                                      qUtf8Printable(e.Name), qUtf8Printable(failed)));
        return 0;
    }
    const quint32 onlineVersion = PackVersion(e.Version);
    const TTInboxDriverInfo* local = nullptr;
    // The shipped list is searched from the end without regard to case, so the last entry with
    // that name is the one compared.
    for (auto it = m_DriverList.rbegin(); it != m_DriverList.rend(); ++it) {
        if (it->Name.compare(e.Name, Qt::CaseInsensitive) == 0) {
            local = &*it;
            break;
        }
    }
    if (!local)
        return 0;
    const quint32 localVersion = PackVersion(local->Version);
    // An entry is newer when its packed version is higher, or when the versions are equal and its
    // PublishDate is later. For example, 2.1.10 against 2.1.9 counts as newer, while equal
    // versions with equal dates are skipped.
    if (!(onlineVersion > localVersion ||
          (onlineVersion == localVersion && e.PublishDate > local->PublishDate)))
        return 0;
    TLog::Warn(QString::asprintf("本地驱动【%s】版本：%u -> %u，发布日期：%d -> %d。",
                                 qUtf8Printable(local->Name), localVersion, onlineVersion, local->PublishDate,
                                 e.PublishDate));
    if (e.ZipFile.isEmpty()) {
        e.Version = local->Version;
        TLog::Warn(QString::asprintf("驱动（%s）文件URL为空，不会更新！", qUtf8Printable(e.Name)));
    } else {
        TLog::Warn(QString::asprintf("驱动（%s）文件改为添加打印机时再更新！", qUtf8Printable(e.Name)));
    }
    // Only the list's descriptive fields are new; the package stays the shipped one until a
    // printer is added or its driver updated.
    e.ZipFile = local->ZipFile;
    e.InfFile = local->InfFile;
    e.Name = local->Name;
    e.Version = local->Version;
    e.PublishDate = local->PublishDate;
    e.GPDVersion = local->GPDVersion;
    m_UpdateDriverList.push_back(e);
    return 1;
}
