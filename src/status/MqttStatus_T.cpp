/*
 * Keeps a push connection to a broker for the listed printers and turns arriving messages into
 * printer, job and command reports. A worker thread runs Execute, which repeats Cycle. Each cycle
 * fetches server settings, connects, and waits for the connection callback to report state 1. It
 * then loops, draining the message and state queues, applying subscription changes and announcing
 * the printer list, until the cycle's time is up and no job is working. The library callbacks only
 * push into the global queues under g_QueueMutex, while device and topic lists are shared with
 * AddDevice and RemoveDevice under m_Mutex. Each report is handed to RunOnMainThread.
 */
#include "status/MqttStatus_T.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include <QDateTime>

#include "base/AnsiCodec.h"
#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/MainThread.h"
#include "base/Timing.h"
#include "cloud/RPC_Print.h"
#include "cloud/ServiceAddress.h"
#include "domain/PrinterRegistry.h"
#include "domain/PrinterStatusCode.h"
#include "jobs/JobManager.h"
#include "maintenance/Lib_NetWorkAdapterInfo.h"
#include "platform/MqttClient.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kServerRetry = 5s;
constexpr auto kBeforeConnect = 1s;
constexpr auto kAfterConnectStep = 1s;
constexpr int kAfterConnectSteps = 3;
constexpr auto kConnectPassWait = 1s;
constexpr auto kConnectTimeout = 60s;
constexpr auto kAfterDisconnect = 500ms;
constexpr auto kServiceTick = 100ms;
constexpr auto kBadNetworkWait = 10s;
constexpr auto kAnnounceEvery = 180s;
constexpr auto kMessageDelay = 1s; // before a job result or command is acted on
constexpr auto kCycleEndLead = 3s; // a printer added after the announcement reconnects this soon
constexpr auto kCycleRestartWait = 10s;
constexpr auto kErrorPause = 3s;
// Length of one connection cycle; once it has passed and no job is working, the connection is
// rebuilt.
constexpr std::chrono::minutes kCycle{TMqttStatus_T::kCycleMinute};
// Messages wait here only while no connection cycle drains them; a flood from outside must not
// grow without bound.
constexpr size_t kMaxQueuedMessages = 1000;

// Topic under which the channel reports its own connect and disconnect through messageSeen.
const QString kOwnTopic = QStringLiteral("本程序自发");
const QString kAnnounceTopic = QStringLiteral("printer/status");
// Each printer has its own topic; SN A1 subscribes to print/A1.
const QString kTopicPrefix = QStringLiteral("print/");

// State shared by the library callbacks and the thread.
std::atomic<int> g_ConnectionState{0};
std::atomic<unsigned> g_StateVersion{0}; // counts callback states, see Connect
std::mutex g_QueueMutex;
// Callback states and messages wait here in arrival order; each service tick of Cycle pops at most
// one of each.
std::deque<int> g_StateQueue;
std::deque<TMqttMessage> g_MessageQueue;

// Design durations pass through Timing::Scaled before being compared with elapsed seconds,
// matching the scaled waits.
double ScaledSeconds(std::chrono::milliseconds design) {
    return double(Timing::Scaled(design).count()) / 1000.0;
}

double SecondsSince(Timing::Clock::time_point t) {
    return std::chrono::duration<double>(Timing::Clock::now() - t).count();
}

// -1, 0 and 1 are the states the code here compares against; other values are logged as numbers.
QString StateName(int state) {
    switch (state) {
    case -1:
        return QStringLiteral("重新连接失败");
    case 0:
        return QStringLiteral("尚未连接");
    case 1:
        return QStringLiteral("已连接");
    default:
        return QString::number(state);
    }
}

// A test switch is on only when its setting is exactly "1".
bool TestSwitch(const SettingKey& key) {
    return Setting(key) == QLatin1String("1");
}

// Codes 63 to 66 and 73 to 76 are paper kinds, which DerivedStatusCode ranks below any other code.
bool IsPaperKind(int code) {
    return (code >= 63 && code <= 66) || (code >= 73 && code <= 76);
}

} // namespace

// The lambdas keep a reference to service, which must outlive the reports; messageSeen is left
// unset.
TMqttReports TMqttReports::ForService(IPrinterRegistry& service) {
    TMqttReports r;
    r.printerStatus = [&service](const QString& sn, int code, const QString& statusText) {
        service.OnChanged_PrinterStatus(sn, 0, code, statusText, QString(), true);
    };
    r.jobStatus = [](const TTMqttJobInfo& job) {
        // Before the job manager exists there is no job the result could belong to.
        if (TJobManager* jobs = TJobManager::Instance())
            jobs->OnChanged_JobStatus(job);
    };
    r.uploadLog = [&service](const QString& sn) { service.OnChanged_UPPCLOG(sn); };
    r.otherCommand = [&service](const QString& cmd, const QString& sn) {
        service.OnChanged_OtherCMD(cmd, sn);
    };
    r.networkStatus = [&service](int state) { service.OnChanged_NetWorkStatus(state); };
    // 0 while no job manager exists, so a cycle can still end.
    r.workingJobCount = [] {
        TJobManager* jobs = TJobManager::Instance();
        return jobs ? jobs->GetWorkingJobCount() : 0;
    };
    return r;
}

// Server settings come from the cloud RPC, the identity from Lib_GetAMAC, and the configured check
// from CloudServiceConfigured.
TMqttStatus_T::Links TMqttStatus_T::DefaultLinks() {
    Links links;
    links.fetchServer = [](const QString& sn, TTMqttServerInfo& info) {
        TMqttServer_ConfigInfo config;
        const int result = TRPC_Print::GetMQTTConfigList(sn, config);
        // Only a 200 result fills info; any other result is passed back and leaves info as it was.
        if (result == 200) {
            info.Host = config.address;
            info.Port = config.port;
            info.UserName = config.user_name;
            info.Password = config.password;
        }
        return result;
    };
    links.machineIdentity = [] { return Lib_GetAMAC(); };
    links.serviceConfigured = [] { return CloudServiceConfigured(); };
    return links;
}

// Picks one code from a comma list. The first code that is not a paper kind wins at once;
// otherwise the first paper code wins; an empty list gives -1. Items that are not numbers count as
// 999. Examples: "63,5,7" gives 5, "64,73" gives 64, "x,63" gives 999.
int TMqttStatus_T::DerivedStatusCode(const QString& codes) {
    int firstPaper = 0;
    bool anyPaper = false;
    for (const QString& item : codes.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool numeric = false;
        int code = item.trimmed().toInt(&numeric);
        if (!numeric)
            code = 999;
        if (!IsPaperKind(code))
            return code;
        if (!anyPaper) {
            anyPaper = true;
            firstPaper = code;
        }
    }
    return anyPaper ? firstPaper : -1;
}

// 99999 is kept as 10040, so it shows the generic failure text.
int TMqttStatus_T::StoredJobResultCode(int code) {
    return code == 99999 ? 10040 : code;
}

QString TMqttStatus_T::JobResultText(int code) {
    static const char* const kTexts[] = {
        "打印失败，打印机下载数据失败",         // 10000
        "打印成功",                             // 10001
        "打印失败，打印过程开盖",               // 10002
        "打印失败，打印过程缺纸",               // 10003
        "打印失败，通讯超时",                   // 10004
        "打印失败，推送时打印机掉线",           // 10005
        "打印失败，打印机未绑定",               // 10006
        "打印失败，未找到打印机",               // 10007
        "打印失败，超时未打印",                 // 10008
        "打印失败，解绑清理",                   // 10009
        "打印失败，推送时打印机开盖",           // 10010
        "打印失败，推送时打印机缺纸",           // 10011
        "打印失败，推送时打印机未注册",         // 10012
        "打印失败，打印机故障",                 // 10013
        "打印失败，用户取消任务",               // 10014
        "打印失败，",                           // 10015
        "打印失败，打印中切刀故障",             // 10016
        "打印失败，打印内容错误",               // 10017
        "打印失败，打印内容下载超时",           // 10018
        "打印失败，打印内容解析错误",           // 10019
        "打印任务已收到，请查看是否开始打印，", // 10020
    };
    // Codes 10000 to 10020 index the table directly: 10003 gives kTexts[3].
    if (code >= 10000 && code <= 10020)
        return QString::fromUtf8(kTexts[code - 10000]);
    if (code == 10040)
        return QStringLiteral("打印失败，其他错误");
    // Codes 10021 to 10039 share the bare failure prefix; all other codes besides 10040 are shown
    // as unknown along with their number.
    if (code > 10020 && code < 10040)
        return QStringLiteral("打印失败，");
    return QString::number(code) + QStringLiteral("（未知的错误代码）");
}

// The last announcement starts a day back, so the first connected cycle may announce at once.
TMqttStatus_T::TMqttStatus_T(const QString& PrinterSN, TMqttReports reports, Links links)
    : m_Reports(std::move(reports)), m_Links(std::move(links)),
      m_LastAnnounce(Timing::Clock::now() - std::chrono::hours(24)) { // as if a day ago
    // An empty SN falls back to kDefaultSN. Several SNs are separated by ';', and only the first
    // is used to fetch server settings.
    const QString sns = PrinterSN.isEmpty() ? QLatin1String(kDefaultSN) : PrinterSN;
    m_PrinterSN = sns.split(QLatin1Char(';'));
    const QString identity = m_Links.machineIdentity ? m_Links.machineIdentity() : QString();
    // NBCS, the identity, '_' and the creation time to the millisecond, so instances created at
    // different moments get different names.
    m_ClientName = QStringLiteral("NBCS") + identity + QLatin1Char('_') +
                   QDateTime::currentDateTime().toString(QStringLiteral("MMddhhmmsszzz"));
    {
        // The queues are global; clearing them drops anything left from an earlier instance before
        // this thread starts.
        std::lock_guard lock(g_QueueMutex);
        g_StateQueue.clear();
        g_MessageQueue.clear();
    }
    // Started last, after every member the thread reads has been set.
    m_Thread.Start([this] { Execute(); });
}

TMqttStatus_T::~TMqttStatus_T() {
    // After the thread leaves its loop, Execute clears the callbacks and disconnects.
    m_Thread.Stop();
}

// Each SN and its topic are added once. If the list was already announced on this connection,
// m_dtStart is moved so the cycle falls due kCycleEndLead from now, and the next connection
// announces the new printer.
void TMqttStatus_T::AddDevice(const QString& SN) {
    std::lock_guard lock(m_Mutex);
    if (std::find(m_Device.begin(), m_Device.end(), SN) == m_Device.end())
        m_Device.push_back(SN);
    const QString topic = kTopicPrefix + SN;
    if (std::find(m_SubscribeTopics.begin(), m_SubscribeTopics.end(), topic) == m_SubscribeTopics.end())
        m_SubscribeTopics.push_back(topic);
    if (m_bSubScribeAll)
        m_dtStart = Timing::Clock::now() - (Timing::Scaled(kCycle) - Timing::Scaled(kCycleEndLead));
}

void TMqttStatus_T::RemoveDevice(const QString& SN) {
    std::vector<QString> removed;
    {
        std::lock_guard lock(m_Mutex);
        // Matching ignores case, unlike AddDevice's exact check, so every spelling of the SN is
        // removed.
        for (auto it = m_Device.begin(); it != m_Device.end();) {
            if (it->compare(SN, Qt::CaseInsensitive) == 0) {
                removed.push_back(*it);
                it = m_Device.erase(it);
            } else {
                ++it;
            }
        }
        std::erase_if(m_SubscribeTopics, [&](const QString& topic) {
            return topic.compare(kTopicPrefix + SN, Qt::CaseInsensitive) == 0;
        });
    }
    // Unsubscribes at once, outside m_Mutex, for each spelling that was removed.
    for (const QString& sn : removed)
        MQTT_UnSubscribeTopic(AnsiCodec::FromUnicode(kTopicPrefix + sn).constData());
}

int TMqttStatus_T::ConnectionState() {
    return g_ConnectionState.load();
}

// Runs on the library's thread. With the no-connect simulation on, states are ignored and the
// channel stays where it was.
void TMqttStatus_T::OnConnectStatus(int state) {
    if (TestSwitch(Keys::SimulationForMqttNoConnect))
        return;
    g_ConnectionState.store(state);
    // Counted before the state is queued, so Connect notices a state delivered during
    // MQTT_ConnectAsync.
    ++g_StateVersion;
    {
        std::lock_guard lock(g_QueueMutex);
        g_StateQueue.push_back(state);
    }
    TLog::Warn(QStringLiteral("连接状态已改变：%1").arg(StateName(state)));
}

void TMqttStatus_T::OnSubscribeMessage(const char* topic, const char* payload) {
    QueueMessage(topic, payload);
}

// Fed both by the library and by CopyDataMsg. It returns false only when 1000 messages already
// wait, and a null topic or payload becomes empty text.
bool TMqttStatus_T::QueueMessage(const char* topic, const char* payload) {
    // The simulated losses drop the message as if it had been taken.
    if (TestSwitch(Keys::SimulationForMqttMessageNoArrive))
        return true;
    const QString t = AnsiCodec::ToUnicode(QByteArray(topic ? topic : ""));
    if (TestSwitch(Keys::SimulationForMqttTaskMessageNoArrive) &&
        t.contains(QStringLiteral("TASK/"), Qt::CaseInsensitive))
        return true;
    std::lock_guard lock(g_QueueMutex);
    if (g_MessageQueue.size() >= kMaxQueuedMessages)
        return false;
    g_MessageQueue.push_back({t, AnsiCodec::ToUnicode(QByteArray(payload ? payload : ""))});
    return true;
}

void TMqttStatus_T::OnLog(int level, const char* text) {
    // Levels below 2 are dropped; 2 logs as a warning, 3 as an error and 4 as fatal.
    static const char* const kNames[] = {"[INFO ]", "[TRACE]", "[WARN ]", "[ERROR]", "[FAILT]"};
    if (level < 2 || level > 4)
        return;
    const QString line = QString::asprintf("%s MqttClient - %s", kNames[level], text ? text : "");
    if (level == 2)
        TLog::Warn(line);
    else if (level == 3)
        TLog::Error(line);
    else
        TLog::Fatal(line);
}

double TMqttStatus_T::SecondsSinceStart() const {
    std::lock_guard lock(m_Mutex);
    return SecondsSince(m_dtStart);
}

// An exception from a cycle is logged and, after kErrorPause, a new cycle begins; the loop ends
// only when the thread stops running.
void TMqttStatus_T::Execute() {
    g_ConnectionState.store(0);
    while (m_Thread.Running()) {
        try {
            Cycle();
        } catch (const std::exception& e) {
            TLog::Info(QStringLiteral("MQTT状态线程出现异常，将会重新开始！！！\r\n") +
                       QString::fromUtf8(e.what()));
            m_Thread.Wait(kErrorPause);
        }
    }
    // The program is ending or the channel is being freed: nothing may call back into it.
    MQTT_SetCallback(MqttClient::kMessage, nullptr);
    MQTT_SetCallback(MqttClient::kConnectionState, nullptr);
    MQTT_DisConnect();
}

// Returns true once a host is known. While the cloud service is not configured it only waits. A
// failed fetch keeps the previous cycle's host, so the cycle goes on with the older settings.
bool TMqttStatus_T::FetchServerSettings() {
    while (m_Thread.Running()) {
        if (m_Links.serviceConfigured && !m_Links.serviceConfigured()) {
            if (!m_Thread.Wait(kServerRetry))
                return false;
            continue;
        }
        TTMqttServerInfo info;
        // Settings are fetched for the first SN only.
        const int result = m_Links.fetchServer ? m_Links.fetchServer(m_PrinterSN.value(0), info) : -1;
        if (result == 200) {
            m_MqttServerInfo.Host = info.Host;
            m_MqttServerInfo.Port = info.Port;
            m_MqttServerInfo.UserName = info.UserName;
            m_MqttServerInfo.Password = info.Password;
            m_MqttServerInfo.ClientName = m_ClientName;
            TLog::Info(QString::asprintf("获取到的MQTT连接信息：ClientName=%s, Host=%s, Port=%d",
                                         qUtf8Printable(m_MqttServerInfo.ClientName),
                                         qUtf8Printable(m_MqttServerInfo.Host), m_MqttServerInfo.Port));
        } else {
            TLog::Error(QString::asprintf("获取MQTT连接信息失败：%d", result));
        }
        if (!m_MqttServerInfo.Host.isEmpty())
            return true;
        if (!m_Thread.Wait(kServerRetry))
            return false;
        TLog::Info(QStringLiteral("等待重新获取MQTT服务器配置信息。"));
    }
    return false;
}

void TMqttStatus_T::Cycle() {
    {
        std::lock_guard lock(m_Mutex);
        // The connect timeout and the cycle length are both measured from this moment, fetch time
        // included, and AddDevice may move it back.
        m_dtStart = Timing::Clock::now();
    }
    if (!FetchServerSettings() || !m_Thread.Wait(kBeforeConnect))
        return;
    {
        std::lock_guard lock(m_Mutex);
        // A new connection has announced nothing yet.
        m_bSubScribeAll = false;
    }
    Connect();
    bool ending = false;
    // A fixed pause of kAfterConnectSteps steps, cut short only by a failed wait.
    for (int i = 0; i < kAfterConnectSteps && !ending; ++i)
        ending = !m_Thread.Wait(kAfterConnectStep);

    // Polls every two waits until state 1 and logs every tenth pass. Once kConnectTimeout has
    // passed since the cycle start, it disconnects, resets the state to 0 and returns, so Execute
    // starts over with a new fetch.
    for (int passes = 0; !ending && g_ConnectionState.load() != 1; ++passes) {
        if (passes % 10 == 0)
            TLog::Info(QString::asprintf("等待MQTT服务器连接（%d）。", passes));
        if (!m_Thread.Wait(kConnectPassWait))
            break;
        if (SecondsSinceStart() >= ScaledSeconds(kConnectTimeout)) {
            TLog::Info(QStringLiteral("等待MQTT服务器连接已超过60秒，主动断开重连！"));
            Disconnect();
            Timing::Sleep(kAfterDisconnect);
            g_ConnectionState.store(0);
            return;
        }
        if (!m_Thread.Wait(kConnectPassWait))
            break;
    }
    // A stop during the waits still disconnects before leaving.
    if (!m_Thread.Running()) {
        Disconnect();
        return;
    }

    {
        // Every device is subscribed anew on this connection.
        std::lock_guard lock(m_Mutex);
        m_SubscribeTopics.clear();
        for (const QString& sn : m_Device)
            m_SubscribeTopics.push_back(kTopicPrefix + sn);
    }

    // One tick handles at most one message and one state, so a backlog drains over several ticks.
    while (m_Thread.Running()) {
        std::optional<TMqttMessage> message;
        std::optional<int> state;
        {
            std::lock_guard lock(g_QueueMutex);
            if (!g_MessageQueue.empty()) {
                message = g_MessageQueue.front();
                g_MessageQueue.pop_front();
            }
            if (!g_StateQueue.empty()) {
                state = g_StateQueue.front();
                g_StateQueue.pop_front();
            }
        }
        if (message) {
            ReportMessageSeen(message->Topic, message->Context);
            HandleMessage(*message);
        }
        if (state) {
            ReportNetworkStatus(*state);
            // Any state other than 1 adds a kBadNetworkWait pause to this tick.
            if (*state != 1) {
                TLog::Warn(QStringLiteral("网络不畅，额外等待10秒！"));
                m_Thread.Wait(kBadNetworkWait);
            }
        }

        // Both lists are swapped out under m_Mutex and used without it, so the library calls never
        // run under the lock.
        std::deque<QString> unsubscribe, subscribe;
        {
            std::lock_guard lock(m_Mutex);
            unsubscribe.swap(m_UnsubscribeTopics);
            subscribe.swap(m_SubscribeTopics);
        }
        for (const QString& topic : unsubscribe)
            MQTT_UnSubscribeTopic(AnsiCodec::FromUnicode(topic).constData());
        std::deque<QString> pending;
        // Nothing is subscribed while the connection is down. Skipped or failed topics go back
        // into the list, unless AddDevice has already re-added them.
        for (const QString& topic : subscribe)
            if (g_ConnectionState.load() != 1 ||
                MQTT_SubscribeTopic(AnsiCodec::FromUnicode(topic).constData()) < 0)
                pending.push_back(topic);
        if (!pending.empty()) {
            // Asked for while the connection is down: kept until it is back, or a printer added
            // during an outage would get no pushed results until the next cycle.
            std::lock_guard lock(m_Mutex);
            for (const QString& topic : pending)
                if (std::find(m_SubscribeTopics.begin(), m_SubscribeTopics.end(), topic) ==
                    m_SubscribeTopics.end())
                    m_SubscribeTopics.push_back(topic);
        }

        bool announce = false;
        {
            std::lock_guard lock(m_Mutex);
            // Announces once per connection, only after every subscription has gone through, and
            // at most once every kAnnounceEvery.
            announce = !m_bSubScribeAll && m_SubscribeTopics.empty() &&
                       SecondsSince(m_LastAnnounce) > ScaledSeconds(kAnnounceEvery);
        }
        if (announce) {
            Announce(); // sets m_bSubScribeAll when it published
            std::lock_guard lock(m_Mutex);
            // Set even when Announce published nothing, so a refused announcement is retried only
            // after kAnnounceEvery.
            m_LastAnnounce = Timing::Clock::now();
        }

        // The cycle ends only when its time is up and no job is working, so a running job keeps
        // the connection. Without a connection, there is an extra kCycleRestartWait first.
        if (SecondsSinceStart() >= ScaledSeconds(kCycle) && WorkingJobCount() < 1) {
            if (g_ConnectionState.load() > 0) {
                TLog::Info(QStringLiteral("准备重启MQTT连接。"));
            } else {
                TLog::Info(QStringLiteral("网络中断，10秒后重启MQTT连接。"));
                m_Thread.Wait(kCycleRestartWait);
            }
            break;
        }
        if (!m_Thread.Wait(kServiceTick))
            break;
    }

    TLog::Info(QStringLiteral("即将取消所有订阅。"));
    {
        // The next cycle's first service tick sends these unsubscribes after it connects, and only
        // then the fresh subscriptions.
        std::lock_guard lock(m_Mutex);
        m_UnsubscribeTopics.clear();
        for (const QString& sn : m_Device)
            m_UnsubscribeTopics.push_back(kTopicPrefix + sn);
    }
    Disconnect();
}

void TMqttStatus_T::Connect() {
    // AnsiCodec converts the strings for the C interface. The user and password copies are
    // overwritten after MQTT_SetOption, so the credentials do not remain in these buffers.
    const QByteArray host = AnsiCodec::FromUnicode(m_MqttServerInfo.Host);
    const QByteArray client = AnsiCodec::FromUnicode(m_MqttServerInfo.ClientName);
    QByteArray user = AnsiCodec::FromUnicode(m_MqttServerInfo.UserName);
    QByteArray password = AnsiCodec::FromUnicode(m_MqttServerInfo.Password);
    MQTT_SetCallback(MqttClient::kLog, MqttClient::Callback(&TMqttStatus_T::OnLog));
    MQTT_SetCallback(MqttClient::kMessage, MqttClient::Callback(&TMqttStatus_T::OnSubscribeMessage));
    MQTT_SetCallback(MqttClient::kConnectionState, MqttClient::Callback(&TMqttStatus_T::OnConnectStatus));
    MQTT_SetOption(host.constData(), m_MqttServerInfo.Port, client.constData(), user.constData(),
                   password.constData());
    password.fill('\0');
    user.fill('\0');
    // The connect may complete before MQTT_ConnectAsync returns; a state the callback already
    // reported is newer than the value returned.
    const unsigned before = g_StateVersion.load();
    const int state = MQTT_ConnectAsync();
    if (g_StateVersion.load() == before)
        g_ConnectionState.store(state);
    ReportMessageSeen(kOwnTopic, QStringLiteral("发起连接MQTT服务器。"));
}

void TMqttStatus_T::Disconnect() {
    TLog::Info(QStringLiteral("即将进行断开mqtt服务器。"));
    // Callbacks are removed first, so the disconnect's own state change is not queued; Connect
    // installs them again.
    MQTT_SetCallback(MqttClient::kMessage, nullptr);
    MQTT_SetCallback(MqttClient::kConnectionState, nullptr);
    MQTT_DisConnect();
    ReportMessageSeen(kOwnTopic, QStringLiteral("发起关闭MQTT服务器连接。"));
}

// Publishes the comma-joined device list to printer/status. It returns false without publishing
// when not connected or when there are no devices.
bool TMqttStatus_T::Announce() {
    QString payload;
    {
        // Marked as announced together with taking the list: a printer added from now on is
        // missing from this announcement and must get the fresh connection of AddDevice.
        std::lock_guard lock(m_Mutex);
        if (g_ConnectionState.load() != 1 || m_Device.empty())
            return false;
        payload = QStringList(m_Device.begin(), m_Device.end()).join(QLatin1Char(','));
        m_bSubScribeAll = true;
    }
    MQTT_PublishMessage(AnsiCodec::FromUnicode(kAnnounceTopic).constData(),
                        AnsiCodec::FromUnicode(payload).constData());
    TLog::Info(QString::asprintf("正在发布：主题=%s，消息=%s", qUtf8Printable(kAnnounceTopic),
                                 qUtf8Printable(payload)));
    return true;
}

// The payload holds '/'-separated fields: P/codes is a printer status, T/job/code a job result and
// C/flag/command a command. The SN is the topic's second segment. For example, "T/J7/10001" on
// print/A1 gives JobStatus for A1 with J7 and 10001. Too few fields give Unknown.
TMqttPayload TMqttStatus_T::ReadMessage(const TMqttMessage& msg) {
    const QStringList fields = msg.Context.split(QLatin1Char('/'));
    TMqttPayload out;
    out.sn = msg.Topic.split(QLatin1Char('/')).value(1);
    const QString kind = fields.value(0).toUpper();
    if (kind == QLatin1String("P") && fields.size() >= 2)
        out.kind = TMqttPayload::PrinterStatus;
    else if (kind == QLatin1String("T") && fields.size() >= 3)
        out.kind = TMqttPayload::JobStatus;
    else if (kind == QLatin1String("C") && fields.size() >= 3)
        out.kind = TMqttPayload::Command;
    else
        return out;
    out.first = fields[1];
    out.second = fields.value(2);
    return out;
}

void TMqttStatus_T::HandleMessage(const TMqttMessage& msg) {
    const TMqttPayload p = ReadMessage(msg);
    switch (p.kind) {
    case TMqttPayload::PrinterStatus:
        ReportPrinterStatus(p.sn, p.first);
        break;
    case TMqttPayload::JobStatus:
        // Job results and commands wait kMessageDelay first and are dropped when that wait fails;
        // printer statuses are reported at once.
        if (m_Thread.Wait(kMessageDelay))
            ReportJobStatus(p.sn, p.first, p.second);
        break;
    case TMqttPayload::Command:
        if (m_Thread.Wait(kMessageDelay))
            ReportCommand(p.sn, p.first, p.second);
        break;
    case TMqttPayload::Unknown:
        TLog::Warn(QString::asprintf("不能处理的MQTT消息：%s --- %s", qUtf8Printable(msg.Topic),
                                     qUtf8Printable(msg.Context)));
        break;
    }
}

void TMqttStatus_T::ReportPrinterStatus(const QString& sn, const QString& codes) {
    const QString statusText = Get_PrinterErrorInfo(codes);
    TLog::Info(QString::asprintf("收到打印机状态变更的消息，SN=%s, StatusCode=%s, StatusMessage=%s",
                                 qUtf8Printable(sn), qUtf8Printable(codes), qUtf8Printable(statusText)));
    // The status is logged even when it cannot be reported.
    if (sn.isEmpty() || !m_Reports.printerStatus)
        return;
    const int code = DerivedStatusCode(codes);
    RunOnMainThread([&] { m_Reports.printerStatus(sn, code, statusText); });
}

void TMqttStatus_T::ReportJobStatus(const QString& sn, const QString& jobId, const QString& codeText) {
    bool numeric = false;
    // A code that is not a number becomes -1, which JobResultText shows as unknown.
    int received = codeText.toInt(&numeric);
    if (!numeric)
        received = -1;
    TTMqttJobInfo job;
    job.PrinterSN = sn;
    job.JobID = jobId;
    job.MqttJobStatusCode = StoredJobResultCode(received);
    job.StatusText = JobResultText(job.MqttJobStatusCode);
    job.UpdateTime = DateTime::Now();
    TLog::Info(QString::asprintf("收到任务状态变更的消息，SN=%s, JobID=%s, StatusCode=%d", qUtf8Printable(sn),
                                 qUtf8Printable(jobId), job.MqttJobStatusCode));
    // Without a job id the result is only logged.
    if (jobId.isEmpty() || !m_Reports.jobStatus)
        return;
    RunOnMainThread([&] {
        TLog::Info(QStringLiteral("Synchronize：状态更新线程正在通知打印任务管理更新任务状态。"));
        m_Reports.jobStatus(job);
    });
}

void TMqttStatus_T::ReportCommand(const QString& sn, const QString& flag, const QString& command) {
    // Runs only when the trimmed flag is exactly "1". UPPCLOG, in any letter case, asks for a log
    // upload; any other command goes to otherCommand.
    if (flag.trimmed() != QLatin1String("1"))
        return;
    if (command.compare(QLatin1String("UPPCLOG"), Qt::CaseInsensitive) == 0) {
        TLog::Info(QString::asprintf("收到上传日志的消息，SN=%s", qUtf8Printable(sn)));
        if (!m_Reports.uploadLog)
            return;
        RunOnMainThread([&] {
            TLog::Info(QStringLiteral("Synchronize：状态更新线程正在通过SN") + sn +
                       QStringLiteral("通知上传日志文件。"));
            m_Reports.uploadLog(sn);
        });
        return;
    }
    TLog::Info(
        QString::asprintf("收到其它类型的消息，SN=%s, CMD=%s", qUtf8Printable(sn), qUtf8Printable(command)));
    if (!m_Reports.otherCommand)
        return;
    RunOnMainThread([&] {
        TLog::Info(QStringLiteral("Synchronize：状态更新线程通过SN") + sn +
                   QStringLiteral("正在通知执行命令：") + command);
        m_Reports.otherCommand(command, sn);
    });
}

void TMqttStatus_T::ReportNetworkStatus(int state) {
    TLog::Info(QString::asprintf("网络状态已变更：%d", state));
    if (m_Reports.networkStatus)
        RunOnMainThread([&] { m_Reports.networkStatus(state); });
}

void TMqttStatus_T::ReportMessageSeen(const QString& topic, const QString& payload) {
    if (m_Reports.messageSeen)
        RunOnMainThread([&] { m_Reports.messageSeen(topic, payload); });
}

// 0 when there is no workingJobCount report, which lets every cycle end on time.
int TMqttStatus_T::WorkingJobCount() {
    int count = 0;
    if (m_Reports.workingJobCount)
        RunOnMainThread([&] { count = m_Reports.workingJobCount(); });
    return count;
}
