/*
 * Runs one polling thread per poller. Once a second it takes the shared LAN status object and,
 * while one exists, does a step. The LAN poller asks every followed printer over the local network
 * once per period. The Internet poller first fills unknown printer models from the cloud, and asks
 * the cloud for status only as a fallback decided from the push channel's state. Each pass works
 * on a snapshot of the list, so network waits hold no lock; results are written back into the
 * matching entries under m_Mutex and reported to the registry through RunOnMainThread.
 */
#include "status/PrinterTask_T.h"

#include <algorithm>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/MainThread.h"
#include "base/Timing.h"
#include "cloud/NetPrinterStatus.h"
#include "status/NetPrinterStatus_Lan.h"
#include "status/StatusLinks.h"

using namespace std::chrono_literals;

namespace {

// Pause between steps; each step decides itself whether a period has passed, so a pass starts at
// most about this much after its period ends.
constexpr auto kStepPause = 1s;
// Without a connection the Internet poller asks once, this long after its start.
constexpr auto kNoPushFallback = 60s;
// A connect time this far back (which includes "never") means the push channel never
// connected; this is a date test, not a wait, and is not scaled.
constexpr double kConnectTimeStaleDays = 365;

// Period after Timing's scaling, in seconds as a double, so it can be compared with
// DateTime::SecondsBetween.
double ScaledSeconds(std::chrono::milliseconds design) {
    return double(Timing::Scaled(design).count()) / 1000.0;
}

// Only the year is tested, so any time in 1999, not just the exact Never() value, reads as never.
bool IsNever(TDateTime t) {
    return DateTime::ToQDateTime(t).date().year() == 1999;
}

const QString kNoNetwork = QStringLiteral("当前网络不通");

} // namespace

TDateTime TPrinterTask_T::Never() {
    return DateTime::Encode(1999, 12, 31, 0, 59, 59, 23);
}

TPrinterTask_T::Links TPrinterTask_T::DefaultLinks() {
    // A reply the cloud client cannot read raises; it counts as a failed query of that printer
    // only, so the other printers of the pass are still asked.
    Links links;
    links.queryCloudStatus = [](const QString& sn, TTServerResult& ret) {
        TNetPrinterStatus::QueryPrinterStatusLogged(sn, ret);
    };
    links.queryDeviceModel = [](const QString& sn, TTServerPrinterInfo& model) {
        return TNetPrinterStatus::QueryDeviceModelLogged(sn, model);
    };
    // Asked afresh on every step, so a poller sees the object being created or destroyed through
    // StatusLinks without holding it between steps.
    links.lanStatus = [] { return StatusLinks::SharedLanStatus(); };
    return links;
}

// The period is clamped before it is logged and used; for example, an Interval of 5 becomes 10.
// The thread starts last in the body, after every member is set, because Execute reads them at
// once.
TPrinterTask_T::TPrinterTask_T(IPrinterRegistry& service, int NetType, int Interval, Links links)
    : m_Service(service), m_Links(std::move(links)), m_Interval(std::max(Interval, kMinInterval)),
      m_Tickcount(m_Interval), m_NetType(quint8(NetType)) {
    TLog::Info(QString::asprintf("打印机网络类型：%d，状态更新周期=%d秒。", int(m_NetType), m_Interval));
    m_Thread.Start([this] { Execute(); });
}

TPrinterTask_T::~TPrinterTask_T() {
    // Stops the thread before the members it uses are destroyed.
    m_Thread.Stop();
}

// There is no duplicate test. Adding an SN twice gives two entries, and later updates write both,
// because they match every entry with that SN.
void TPrinterTask_T::AddDevice(const QString& SN, const TTServerPrinterInfo& ServerPrinterInfo) {
    Entry e;
    e.info.SN = SN;
    e.info.ServerPrinterInfo = ServerPrinterInfo;
    std::lock_guard lock(m_Mutex);
    m_Device.push_back(e);
}

void TPrinterTask_T::RemoveDevice(const QString& SN) {
    std::lock_guard lock(m_Mutex);
    // Matches SNs without regard to case and removes every matching entry.
    std::erase_if(m_Device, [&](const Entry& e) { return e.info.SN.compare(SN, Qt::CaseInsensitive) == 0; });
}

void TPrinterTask_T::RestartUpdate() {
    m_Tickcount = m_Interval;
}

std::vector<TTPrinterInfo> TPrinterTask_T::Devices() const {
    std::lock_guard lock(m_Mutex);
    std::vector<TTPrinterInfo> out;
    for (const Entry& e : m_Device)
        out.push_back(e.info);
    return out;
}

std::vector<TPrinterTask_T::Entry> TPrinterTask_T::Snapshot() const {
    std::lock_guard lock(m_Mutex);
    return m_Device;
}

bool TPrinterTask_T::IntervalPassedSince(const std::optional<Timing::Clock::time_point>& t) const {
    // An empty time counts as passed; otherwise the steady-clock age is compared with the scaled
    // period.
    return !t || Timing::Clock::now() - *t >= Timing::Scaled(std::chrono::seconds(m_Interval));
}

void TPrinterTask_T::Execute() {
    m_StartTime = Timing::Clock::now();
    m_UpdateTime.reset();
    while (m_Thread.Running()) {
        if (m_Links.lanStatus) {
            if (std::shared_ptr<TNetPrinterStatus_Lan> lan = m_Links.lanStatus()) {
                // The catch keeps an exception in a pass from ending the thread; the next step
                // tries again after the pause.
                try {
                    Step(*lan);
                } catch (...) {
                }
            }
        }
        m_Thread.Wait(kStepPause);
    }
}

void TPrinterTask_T::Step(TNetPrinterStatus_Lan& lan) {
    // Steps run only while the LAN object exists, even for the Internet poller, whose path does
    // not use it. Model filling runs on every step until the first Internet pass, then stops.
    if (m_NetType == 1) {
        if (IntervalPassedSince(m_UpdateTime))
            PollLan(lan);
        return;
    }
    if (!m_UpdateTime)
        FillModels();
    if (ShouldPollInternet() && IntervalPassedSince(m_UpdateTime))
        PollInternet();
}

void TPrinterTask_T::FillModels() {
    if (!m_Links.queryDeviceModel)
        return;
    const std::vector<Entry> entries = Snapshot();
    // Goes from the newest entry to the oldest and stops early when the thread is asked to stop.
    // The model query runs without the lock, so AddDevice and RemoveDevice are not held up by the
    // cloud.
    for (auto it = entries.rbegin(); it != entries.rend() && m_Thread.Running(); ++it) {
        // A model the service does not know is asked for again once a period, not every step.
        if (it->info.ServerPrinterInfo.DeviceTypeId != -1 || !IntervalPassedSince(it->modelTried))
            continue;
        const QString sn = it->info.SN;
        TTServerPrinterInfo model; // fresh for every printer: never another printer's model
        const bool ok = m_Links.queryDeviceModel(sn, model);
        {
            std::lock_guard lock(m_Mutex);
            // Every entry with that SN is stamped, even on failure, so a failing printer waits a
            // full period before its next try. A printer removed meanwhile is simply not found.
            for (Entry& e : m_Device) {
                if (e.info.SN != sn)
                    continue;
                e.modelTried = Timing::Clock::now();
                if (ok)
                    e.info.ServerPrinterInfo = model;
            }
        }
        // An empty SN is stored but never reported to the service.
        if (!ok || sn.isEmpty())
            continue;
        RunOnMainThread([&] {
            TLog::Info(QStringLiteral("Synchronize：状态更新线程正在通知打印服务更新打印机型号信息。"));
            m_Service.OnChanged_PrinterModelInfo(sn, model);
        });
    }
}

bool TPrinterTask_T::ShouldPollInternet() {
    // With EnabledQueryStatus set to 1, a pass runs every period. Otherwise both tests below also
    // need a pass that has never run, so the cloud is asked at most once. For example, with a 60 s
    // period, a push channel that connected 90 s ago and no pushed status yet, the last test holds
    // and one pass runs.
    if (Setting(Keys::EnabledQueryStatus) == QLatin1String("1"))
        return true;
    int mqttStatus = 0;
    TDateTime connectTime = DateTime::Unknown(), pushTime = DateTime::Unknown();
    // The push channel's state is read from the registry on the main thread; when that call does
    // not run, no pass is made.
    if (!RunOnMainThread([&] {
            mqttStatus = m_Service.MqttNetworkStatus();
            connectTime = m_Service.MqttConnectTime();
            pushTime = m_Service.MqttPrinterStatusUpdateTime();
        }))
        return false;
    const TDateTime now = DateTime::Now();
    const bool neverPolled = !m_UpdateTime;
    if (mqttStatus != 1 && IsNever(connectTime)) {
        if (Timing::Elapsed(m_StartTime, kNoPushFallback) && neverPolled)
            return true;
    }
    // A connect time a year or more back, which includes the 1999 never value, rules out the test
    // below.
    if (now - connectTime >= kConnectTimeStaleDays)
        return false;
    return DateTime::SecondsBetween(connectTime, now) > ScaledSeconds(std::chrono::seconds(m_Interval)) &&
           IsNever(pushTime) && neverPolled;
}

void TPrinterTask_T::PollInternet() {
    const std::vector<Entry> entries = Snapshot();
    for (auto it = entries.rbegin(); it != entries.rend() && m_Thread.Running(); ++it) {
        TTServerResult ret;
        // Each query starts from -1 and the no-network text, so a missing link or a failed query
        // still stores and reports that.
        ret.StatusCode = -1;
        ret.StatusMessage = kNoNetwork;
        if (m_Links.queryCloudStatus)
            m_Links.queryCloudStatus(it->info.SN, ret);
        DoUpdatePrinterStatus(it->info.SN, ret, it->info.IP);
        ReportStatus(it->info.SN, ret.StatusCode, ret.StatusMessage, it->info.IP);
    }
    // Set after the whole pass; this ends the fallback for the Internet poller.
    m_UpdateTime = Timing::Clock::now();
}

void TPrinterTask_T::PollLan(TNetPrinterStatus_Lan& lan) {
    const std::vector<Entry> entries = Snapshot();
    for (auto it = entries.rbegin(); it != entries.rend() && m_Thread.Running(); ++it) {
        TTServerResult ret;
        QString ip = it->info.IP;
        // ip starts at the stored address and may come back as the address that answered. It is
        // stored and reported either way.
        lan.QueryPrinterStatus(it->info.SN, ip, ret);
        DoUpdatePrinterStatus(it->info.SN, ret, ip);
        ReportStatus(it->info.SN, ret.StatusCode, ret.StatusMessage, ip);
    }
    m_UpdateTime = Timing::Clock::now();
}

void TPrinterTask_T::DoUpdatePrinterStatus(const QString& sn, const TTServerResult& ret, const QString& ip) {
    const int code = ret.StatusCode;
    // Codes outside -1..99 are logged and not stored, but the caller still reports them to the
    // registry.
    if (code < -1 || code > 99) {
        const QString msg =
            QString::asprintf(m_NetType == 1 ? "（不更新状态）获取局域网云打印机（%s）信息失败：%d=%s"
                                             : "（不更新状态）获取互联网云打印机（%s）信息失败：%d=%s",
                              qUtf8Printable(sn), code, qUtf8Printable(ret.StatusMessage));
        TLog::Warn(msg);
        DebugOutputString(msg, 2);
        return;
    }
    std::lock_guard lock(m_Mutex);
    for (Entry& e : m_Device) {
        if (e.info.SN != sn)
            continue;
        // The LAN poller owns the second status set and the address; the Internet poller writes
        // only the first set.
        if (m_NetType == 1) {
            e.info.UpdateTime2 = DateTime::Now();
            e.info.StatusCode2 = code;
            e.info.StatusMessage2 = ret.StatusMessage;
            e.info.IP = ip;
        } else {
            e.info.UpdateTime1 = DateTime::Now();
            e.info.StatusCode1 = code;
            e.info.StatusMessage1 = ret.StatusMessage;
        }
    }
}

void TPrinterTask_T::ReportStatus(const QString& sn, int code, const QString& message, const QString& ip) {
    if (sn.isEmpty())
        return;
    // Reports with the poller's own net type.
    RunOnMainThread([&] { m_Service.OnChanged_PrinterStatus(sn, m_NetType, code, message, ip, false); });
}
