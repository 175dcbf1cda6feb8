/*
 * Finds printers on the LAN over UDP: a request is a 6-byte header (0xBC, 0x01, body length in
 * byte 5) followed by a short JSON body, sent either to one address or to every broadcast target.
 * One shared TLanEndpoint socket receives all answers on its own thread and hands each datagram to
 * every live TNetPrinterStatus_Lan. Each listener parses the answer, records it in its found list,
 * and, when the SN is the one it is waiting for, runs the callback and wakes QueryPrinterStatus.
 * Prepare must run before Send, because it resets the awaited SN and builds the datagram that Send
 * copies.
 */
#include "status/NetPrinterStatus_Lan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <QRegularExpression>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/AnsiCodec.h"
#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/OutsideText.h"
#include "base/Timing.h"

using namespace std::chrono_literals;

namespace {

// A request is at most 64 bytes with a 6-byte header, so the JSON body may use 58 bytes;
// RequestDatagram returns nothing beyond that.
constexpr int kDatagramSize = 64;
constexpr int kHeaderSize = 6;
constexpr auto kAnswerWait = 2000ms;
// How late the receiver thread notices that its object is going away.
constexpr int kReceiveTickMs = 200;

// The port is always kPort; text that is not a dotted IPv4 address (after trimming) gives false.
bool ToAddress(const QString& ip, sockaddr_in& addr) {
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(TNetPrinterStatus_Lan::kPort);
    return inet_pton(AF_INET, ip.trimmed().toLatin1().constData(), &addr.sin_addr) == 1;
}

// A test run keeps every discovery datagram on loopback addresses for all programs it starts
// by setting these variables once, whatever the settings files of its folders say.
QString Overridden(const char* variable, const SettingKey& key) {
    // A non-empty environment variable wins; an unset or empty one falls back to the setting.
    const QByteArray value = qgetenv(variable);
    return value.isEmpty() ? Setting(key) : QString::fromLocal8Bit(value);
}

// Only quotes and backslashes are escaped, e.g. a"b becomes a\"b; control characters pass through
// unchanged.
QString JsonEscaped(const QString& text) {
    QString out;
    for (QChar c : text) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

} // namespace

// The one socket on UDP 10002 of the process and its receiver thread, shared by every
// TNetPrinterStatus_Lan alive; it goes with the last of them.
class TLanEndpoint {
public:
    // The weak_ptr lets the endpoint be built on first demand and freed when the last listener
    // drops its shared_ptr; the lock keeps concurrent first calls on a single endpoint.
    static std::shared_ptr<TLanEndpoint> Get() {
        static std::mutex lock;
        static std::weak_ptr<TLanEndpoint> shared;
        std::lock_guard guard(lock);
        std::shared_ptr<TLanEndpoint> endpoint = shared.lock();
        if (!endpoint) {
            endpoint = std::make_shared<TLanEndpoint>();
            shared = endpoint;
        }
        return endpoint;
    }

    TLanEndpoint() {
        m_Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // On failure m_Socket stays -1: Bound() is false, Send does nothing and no receiver thread
        // starts.
        if (m_Socket < 0)
            return;
        const int on = 1;
        ::setsockopt(m_Socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in local{};
        const QString bindAddress = Overridden("NUBISCOPE_LAN_BIND", Keys::LanDiscoveryBindAddress).trimmed();
        // An empty bind address means INADDR_ANY; otherwise the address must parse, and if it does
        // not, errno is meaningless, so EINVAL is reported.
        bool ok = bindAddress.isEmpty() || ToAddress(bindAddress, local);
        if (bindAddress.isEmpty()) {
            local.sin_family = AF_INET;
            local.sin_port = htons(TNetPrinterStatus_Lan::kPort);
            local.sin_addr.s_addr = htonl(INADDR_ANY);
        }
        if (!ok || ::bind(m_Socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            TLog::Error(QStringLiteral("局域网打印机搜索端口（%1:%2）无法使用：%3")
                            .arg(bindAddress.isEmpty() ? QStringLiteral("*") : bindAddress)
                            .arg(TNetPrinterStatus_Lan::kPort)
                            .arg(QString::fromLocal8Bit(std::strerror(ok ? errno : EINVAL))));
            ::close(m_Socket);
            m_Socket = -1;
            return;
        }
        // The thread starts only after the bind succeeds; the destructor joins it before closing
        // the socket.
        m_Receiver = std::thread([this] { Receive(); });
    }
    ~TLanEndpoint() {
        // The order matters: set the flag, shut the socket down so poll wakes, join, and only then
        // close, so the receiver never uses a descriptor that was already closed.
        m_Stop = true;
        if (m_Socket >= 0)
            ::shutdown(m_Socket, SHUT_RDWR);
        if (m_Receiver.joinable())
            m_Receiver.join();
        if (m_Socket >= 0)
            ::close(m_Socket);
    }
    TLanEndpoint(const TLanEndpoint&) = delete;
    TLanEndpoint& operator=(const TLanEndpoint&) = delete;

    bool Bound() const { return m_Socket >= 0; }

    void Add(TNetPrinterStatus_Lan* listener) {
        std::lock_guard lock(m_ListenersLock);
        m_Listeners.push_back(listener);
    }
    // Once this returns, no answer is being handed to the listener.
    void Remove(TNetPrinterStatus_Lan* listener) {
        std::lock_guard lock(m_ListenersLock);
        std::erase(m_Listeners, listener);
    }

    // Targets that are not IPv4 text are skipped; sendto errors are ignored.
    void Send(const QByteArray& buf, const QStringList& targets) const {
        if (m_Socket < 0 || buf.isEmpty())
            return;
        for (const QString& target : targets) {
            sockaddr_in to{};
            if (ToAddress(target, to))
                ::sendto(m_Socket, buf.constData(), size_t(buf.size()), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to);
        }
    }

private:
    void Receive() {
        // Datagrams longer than 2048 bytes are cut to this size.
        QByteArray buf(2048, '\0');
        while (!m_Stop) {
            pollfd pfd{m_Socket, POLLIN, 0};
            // The 200 ms poll timeout makes the loop recheck m_Stop; MSG_DONTWAIT keeps a
            // readiness report with no datagram behind it from blocking.
            const int n = ::poll(&pfd, 1, kReceiveTickMs);
            if (n <= 0 || m_Stop)
                continue;
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t got = ::recvfrom(m_Socket, buf.data(), size_t(buf.size()), MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (got <= 0)
                continue;
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            const QByteArray datagram = buf.left(got);
            // Listeners are called under m_ListenersLock, so OnAnswer must not call Add or Remove.
            // A listener being constructed or destroyed waits until the dispatch finishes.
            std::lock_guard lock(m_ListenersLock);
            for (TNetPrinterStatus_Lan* listener : m_Listeners) {
                try {
                    listener->OnAnswer(datagram, ntohs(from.sin_port), QLatin1String(text));
                } catch (...) {
                    // A foreign datagram must never end the receiver.
                }
            }
        }
    }

    int m_Socket = -1;
    std::thread m_Receiver;
    std::atomic<bool> m_Stop{false};
    std::mutex m_ListenersLock;
    std::vector<TNetPrinterStatus_Lan*> m_Listeners;
};

// Registration happens at construction, so answers can reach this object before any search is
// prepared.
TNetPrinterStatus_Lan::TNetPrinterStatus_Lan() : m_Endpoint(TLanEndpoint::Get()) {
    m_Endpoint->Add(this);
}

TNetPrinterStatus_Lan::~TNetPrinterStatus_Lan() {
    m_Endpoint->Remove(this);
}

bool TNetPrinterStatus_Lan::Bound() const {
    return m_Endpoint->Bound();
}

// For SN ABC the body {"tp":1001,"did":"ABC"} is 23 bytes; with the header that gives 29 bytes,
// and byte 5 holds 23. The fixed JSON text is 20 bytes, so the encoded, escaped SN may use up to
// 38 bytes.
QByteArray TNetPrinterStatus_Lan::RequestDatagram(const QString& SN) {
    const QByteArray text =
        AnsiCodec::FromUnicode(QStringLiteral("{\"tp\":1001,\"did\":\"%1\"}").arg(JsonEscaped(SN)));
    if (text.size() > kDatagramSize - kHeaderSize)
        return {};
    QByteArray buf(kHeaderSize, '\0');
    buf[0] = char(0xBC);
    buf[1] = char(0x01);
    buf[5] = char(text.size());
    return buf + text;
}

bool TNetPrinterStatus_Lan::ParseAnswer(const QByteArray& datagram, quint16 sourcePort, const QString& sender,
                                        TTPrinterInfo& entry) {
    // The answer must come from port kPort and start with the same magic bytes. The length byte is
    // not read; the body ends at its first NUL.
    if (sourcePort != kPort || datagram.size() <= kHeaderSize || quint8(datagram[0]) != 0xBC ||
        quint8(datagram[1]) != 0x01)
        return false;
    QByteArray raw = datagram.mid(kHeaderSize);
    const qsizetype zero = raw.indexOf('\0');
    if (zero >= 0)
        raw.truncate(zero);
    const QString text = AnsiCodec::ToUnicode(raw);
    // This cheap substring check runs before the JSON parse. It only matches the exact text
    // "tp":9001, with no space after the colon.
    if (!text.contains(QStringLiteral("\"tp\":9001")))
        return false;
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(text.toStdString());
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    if (!answer.is_object())
        return false;
    // Strings come back without quotes, any other value as its JSON text (the number 3 gives "3"),
    // and a missing or null key gives an empty string.
    auto str = [&](const char* key) {
        const auto it = answer.find(key);
        if (it == answer.end() || it->is_null())
            return QString();
        return it->is_string() ? QString::fromStdString(it->get<std::string>())
                               : QString::fromStdString(it->dump());
    };
    // "2" gives 2; a missing value or one such as "abc" gives -1.
    int pstatus = -1;
    const QString pstatusText = str("pstatus");
    if (!pstatusText.isEmpty()) {
        bool numeric = false;
        pstatus = pstatusText.toInt(&numeric);
        // A status far outside the printer's codes is no status (and must not overflow below).
        if (!numeric)
            pstatus = -1;
    }
    entry = TTPrinterInfo{};
    entry.SN = OutsideText::Clean(str("did"));
    entry.StatusCode2 = pstatus;
    // Any code past the table is "未知错误"; the largest int must not overflow on the way.
    entry.StatusMessage2 = LanStatusText(pstatus < 5 ? pstatus + 1 : 5);
    entry.UpdateTime2 = DateTime::Now();
    entry.ServerPrinterInfo.DeviceTypeName = OutsideText::Clean(str("mdl"));
    const QString special = Setting(Keys::LanSpecialSender).trimmed();
    // The address is stored and later connected to: only a plain IPv4 address is taken.
    const QString ip = str("ip").trimmed();
    // If the sender is the configured special sender, its source address is used; otherwise the ip
    // field is used when it is dotted IPv4; otherwise the IP stays empty.
    entry.IP = (!special.isEmpty() && sender == special) ? sender
               : OutsideText::IsDottedIPv4(ip)           ? ip
                                                         : QString();
    entry.SNCheckSum.clear();
    return true;
}

// Configured targets are split on commas, semicolons and whitespace, with duplicates dropped ("a;
// a,b" gives a and b), and no interfaces are scanned. Otherwise the broadcast addresses of up IPv4
// interfaces are used, and the list is empty if getifaddrs fails.
QStringList TNetPrinterStatus_Lan::BroadcastTargets() {
    QStringList targets;
    const QString configured = Overridden("NUBISCOPE_LAN_TARGETS", Keys::LanDiscoveryTargets);
    if (!configured.trimmed().isEmpty()) {
        for (const QString& t :
             configured.split(QRegularExpression(QStringLiteral("[,;\\s]+")), Qt::SkipEmptyParts))
            if (!targets.contains(t))
                targets << t;
        return targets;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return targets;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP) ||
            !(a->ifa_flags & IFF_BROADCAST) || !a->ifa_broadaddr)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* b = reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr);
        if (inet_ntop(AF_INET, &b->sin_addr, text, sizeof text) && !targets.contains(QLatin1String(text)))
            targets << QLatin1String(text);
    }
    ::freeifaddrs(list);
    return targets;
}

// Clearing the list and replacing the awaited SN keeps an answer meant for an earlier search from
// counting as this one's.
void TNetPrinterStatus_Lan::Prepare(const QString& SN, const QString& IP, TOnFoundDevice OnFoundDevice) {
    std::lock_guard lock(m_Mutex);
    m_PrinterInfoList.clear();
    m_jmp = TTPrinterInfo{};
    m_jmp.SN = SN;
    m_jmp.IP = IP;
    m_jmp.StatusCode2 = -1;
    m_Answered = false;
    m_OnFoundDevice = std::move(OnFoundDevice);
    m_buf = RequestDatagram(SN);
}

// The buffer is copied under the lock and sent outside it. An empty IP means broadcast; an empty
// buffer (SN too long) sends nothing.
void TNetPrinterStatus_Lan::Send(const QString& IP) {
    QByteArray buf;
    {
        std::lock_guard lock(m_Mutex);
        buf = m_buf;
    }
    m_Endpoint->Send(buf, IP.isEmpty() ? BroadcastTargets() : QStringList{IP});
}

void TNetPrinterStatus_Lan::SearchPrinter(const QString& SN, const QString& IP) {
    SearchPrinter(SN, IP, nullptr);
}

void TNetPrinterStatus_Lan::SearchPrinter(const QString& SN, const QString& IP,
                                          TOnFoundDevice OnFoundDevice) {
    Prepare(SN, IP, std::move(OnFoundDevice));
    Send(IP);
    TLog::Warn(QStringLiteral("已发起搜索打印机操作。"));
}

void TNetPrinterStatus_Lan::GetSearchResult(std::vector<TTPrinterInfo>& PrinterList) const {
    std::lock_guard lock(m_Mutex);
    PrinterList = m_PrinterInfoList;
}

bool TNetPrinterStatus_Lan::ExistDevice(TTPrinterInfo& pinfo) const {
    std::lock_guard lock(m_Mutex);
    for (const auto& p : m_PrinterInfoList) {
        if (p.SN == pinfo.SN) {
            pinfo = p;
            return true;
        }
    }
    return false;
}

// The result is false both for the simulation SN (ret is filled with 200 and code 1) and when no
// answer arrives (CommResult stays -1). The first try goes to IP and the second is a broadcast. On
// success, pstatus 0 is reported as code 1.
bool TNetPrinterStatus_Lan::QueryPrinterStatus(const QString& SN, QString& IP, TTServerResult& ret) {
    ret.CommResult = -1;
    ret.StatusMessage = QStringLiteral("等待广播查询");
    Prepare(SN, IP, nullptr);
    if (SN.contains(QLatin1String(kSimulationSN))) {
        IP = QStringLiteral("127.0.0.1");
        ret.CommResult = 200;
        ret.StatusCode = 1;
        ret.StatusMessage = QStringLiteral("正常");
        return false;
    }

    auto waitForAnswer = [this] {
        std::unique_lock lock(m_Mutex);
        // Because wait_for has a predicate, a spurious wakeup does not end the wait, and the value
        // returned is m_Answered at the end.
        return m_hEvent.wait_for(lock, Timing::Scaled(kAnswerWait), [this] { return m_Answered; });
    };
    Send(IP);
    bool answered = waitForAnswer();
    // These are set before the outcome is known, so a query that gets no answer reports -1 with
    // its text.
    ret.StatusCode = -1;
    ret.StatusMessage = LanStatusText(-1);
    if (!answered) {
        Send(QString());
        answered = waitForAnswer();
        if (!answered)
            return false;
    }
    std::lock_guard lock(m_Mutex);
    ret.CommResult = 200;
    ret.StatusCode = m_jmp.StatusCode2 + 1;
    ret.StatusMessage = LanStatusText(ret.StatusCode);
    IP = m_jmp.IP;
    return true;
}

// Runs on the endpoint's receiver thread. Every valid answer is stored, replacing any entry with
// the same SN, but only the awaited SN triggers the callback (with a null first argument) and the
// wake-up.
void TNetPrinterStatus_Lan::OnAnswer(const QByteArray& datagram, quint16 sourcePort, const QString& sender) {
    TTPrinterInfo entry;
    if (!ParseAnswer(datagram, sourcePort, sender, entry))
        return;
    TOnFoundDevice callback;
    bool awaited = false;
    {
        std::lock_guard lock(m_Mutex);
        auto it = std::find_if(m_PrinterInfoList.begin(), m_PrinterInfoList.end(),
                               [&](const TTPrinterInfo& p) { return p.SN == entry.SN; });
        if (it != m_PrinterInfoList.end())
            *it = entry;
        else
            m_PrinterInfoList.push_back(entry);
        awaited = entry.SN == m_jmp.SN;
        if (awaited)
            callback = m_OnFoundDevice;
    }
    if (!awaited)
        return;
    // The callback runs outside m_Mutex, so it may call back into this object without deadlocking.
    if (callback)
        callback(nullptr, entry);
    {
        std::lock_guard lock(m_Mutex);
        // The awaited SN is checked again because a Prepare for a new search may have run while
        // the callback was executing.
        if (entry.SN == m_jmp.SN) {
            m_jmp = entry;
            m_Answered = true;
        }
    }
    m_hEvent.notify_all();
}
