/*
 * Simulates LAN printers on loopback addresses: each added printer owns a UDP discovery socket and
 * two TCP listening sinks, all served by one background thread started in the constructor. That
 * thread polls the wake eventfd, every socket and every open connection, records discovery
 * datagrams and answers valid ones, and stores the bytes of each accepted connection. HTTP control
 * calls change shared state under m_Lock, then Sync bumps a generation counter, wakes the loop and
 * waits until the loop has run ApplyModes, which opens or closes listeners and performs resets. A
 * reset from SimState goes through the same handshake, because only the loop closes connections it
 * may be polling.
 */
#include "PrinterSim.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <QByteArray>
#include <QCryptographicHash>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cloud/AppInfo.h"

namespace nubisim {
namespace {

using Clock = std::chrono::steady_clock;

// Largest single recv into the per-thread buffer; slow and close modes ask for less.
constexpr size_t kReadChunk = 256 * 1024;
// Discovery datagrams carry a 6-byte header before the JSON text, and byte 5 of that header is the
// text length.
constexpr int kHeaderSize = 6;
// Poll timeout when no slow connection is waiting, so the loop passes through ApplyModes and the
// m_Stopping check at least once a second.
constexpr int kIdlePollMs = 1000;

bool IsLoopback(const std::string& address, sockaddr_in& out) {
    out = {};
    out.sin_family = AF_INET;
    return inet_pton(AF_INET, address.c_str(), &out.sin_addr) == 1 &&
           (ntohl(out.sin_addr.s_addr) >> 24) == 127;
}

// Opens a non-blocking, close-on-exec socket of the given type bound to address:port, listening
// with a backlog of 16 when it is TCP. Returns the fd, or -1 with a message in error and no fd
// left open.
int BindSocket(int type, const std::string& address, int port, std::string& error) {
    sockaddr_in addr{};
    if (!IsLoopback(address, addr)) {
        error = address + " is not a 127.0.0.0/8 address";
        return -1;
    }
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    // SO_REUSEADDR lets a sink bind its port again after refuse mode closed it, even while earlier
    // connections on that port linger.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Datagram sockets only bind. The errno in the message comes from whichever of bind or listen
    // failed.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
        error = address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Goes through unsigned char so that bytes above 127 never reach tolower as negative values.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Converts a steady-clock span to fractional milliseconds for the JSON reports.
double Milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Sets a plain-text reply; handlers write return Answer(...) to stop at an error.
void Answer(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain");
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Options

bool LanPrinterOptions::Parse(const std::string& text, LanPrinterOptions& out, std::string& error) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    // The SN must be non-empty, and neither the model nor the address is checked here; Add is
    // where a non-loopback address is rejected.
    if (parts.size() < 3 || parts.size() > 4 || parts[0].empty()) {
        error = "--printer needs SN,MODEL,ADDRESS[,PSTATUS]";
        return false;
    }
    // Resetting out first lets pstatus keep its default when the fourth field is absent.
    out = {};
    out.sn = parts[0];
    out.model = parts[1];
    out.address = parts[2];
    if (parts.size() == 4) {
        try {
            // stoi takes a leading number and ignores the rest, so "2x" gives 2. Empty,
            // non-numeric or out-of-range text throws and is reported.
            out.pstatus = std::stoi(parts[3]);
        } catch (const std::exception&) {
            error = "--printer: PSTATUS must be a number";
            return false;
        }
    }
    return true;
}

// sn and address are required, and at() throws for a missing key, which the HTTP handler turns
// into a 400. model and pstatus fall back to the struct defaults.
LanPrinterOptions LanPrinterOptions::FromJson(const json& j) {
    LanPrinterOptions o;
    o.sn = j.at("sn").get<std::string>();
    o.model = j.value("model", o.model);
    o.address = j.at("address").get<std::string>();
    o.pstatus = j.value("pstatus", o.pstatus);
    return o;
}

// Exact, case-sensitive match against the four mode names; mode is left untouched when the result
// is false.
bool SinkBehaviour::ModeFromText(const std::string& text, Mode& mode) {
    static const std::pair<const char*, Mode> names[] = {
        {"accept", Mode::Accept}, {"refuse", Mode::Refuse}, {"close", Mode::Close}, {"slow", Mode::Slow}};
    for (const auto& [name, m] : names) {
        if (text == name) {
            mode = m;
            return true;
        }
    }
    return false;
}

// The trailing "?" covers values outside the enum, which the switch does not name.
std::string SinkBehaviour::ModeText(Mode mode) {
    switch (mode) {
    case Mode::Accept:
        return "accept";
    case Mode::Refuse:
        return "refuse";
    case Mode::Close:
        return "close";
    case Mode::Slow:
        return "slow";
    }
    return "?";
}

// ---------------------------------------------------------------------------------------------
// State

struct PrinterSim::Connection {
    // Taken from m_NextSeq, which a reset does not rewind, so numbers keep rising across resets.
    int seq = 0;
    std::string sn;
    int port = 0;
    // Set to -1 once closed by either side; reports call a connection open while this is 0 or
    // more.
    int fd = -1;
    SinkBehaviour behaviour; // as it was when the connection came
    // Every byte received, in arrival order; ConnectionsOf hashes it and base64-encodes it.
    std::string data;
    bool complete = false;    // the sender closed its side after its last byte
    bool closedBySim = false; // the sink closed it (close mode)
    // accepted and ended give the reported duration; nextRead is the earliest time a slow
    // connection may be read again.
    Clock::time_point accepted, ended, nextRead;
    // Wall-clock time of the last byte, for comparison with a sender's own clock (-1: none).
    double lastByteUnixMs = -1;
};

struct PrinterSim::Sink {
    int port = 0;
    int fd = -1; // the listening socket; closed while the sink refuses
    // Copied into each new connection, so a change reaches only connections accepted afterwards.
    SinkBehaviour behaviour;
};

struct PrinterSim::Printer {
    // Current settings, which /_sim/printer/lan can change.
    LanPrinterOptions options;
    // The settings as added, restored by a reset.
    LanPrinterOptions initial;
    bool answerDiscovery = true;
    // The discovery socket, bound in Add and kept until destruction.
    int udp = -1;
    // Add sets sinks[0] to the raw port and sinks[1] to the fallback port.
    Sink sinks[2];
    std::vector<std::string> requests; // discovery datagrams as received
    int answers = 0;

    // Returns the sink listening on port, or nullptr when port is neither of the two.
    Sink* SinkOn(int port) {
        for (Sink& s : sinks)
            if (s.port == port)
                return &s;
        return nullptr;
    }
};

// The loop thread starts before any printer exists and only polls the wake fd until the first Add.
// The reset hook forwards SimState resets to the loop.
PrinterSim::PrinterSim(SimState& state) : m_State(state) {
    m_WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_Thread = std::thread([this] { Run(); });
    m_State.OnReset([this] { ResetState(); });
}

// Stop joins the loop first, so the sockets closed below are no longer being polled.
PrinterSim::~PrinterSim() {
    Stop();
    for (auto& p : m_Printers) {
        if (p->udp >= 0)
            ::close(p->udp);
        for (Sink& s : p->sinks)
            if (s.fd >= 0)
                ::close(s.fd);
    }
    for (auto& c : m_Connections)
        if (c->fd >= 0)
            ::close(c->fd);
    if (m_WakeFd >= 0)
        ::close(m_WakeFd);
}

// m_StopLock serialises concurrent callers, so only the first one joins. Setting m_Stopping under
// m_Lock and then notifying releases any Sync waiter, and the wake makes poll return at once.
void PrinterSim::Stop() {
    std::lock_guard stopLock(m_StopLock);
    {
        std::lock_guard lock(m_Lock);
        m_Stopping = true;
    }
    m_Applied.notify_all();
    Wake();
    if (m_Thread.joinable())
        m_Thread.join();
}

// Adds 1 to the eventfd counter, which makes it readable so the poll in the loop returns; the loop
// reads the counter back to zero.
void PrinterSim::Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(m_WakeFd, &one, sizeof one);
}

// The caller holds lock. Each call takes a new generation number, and wait releases the lock until
// the loop has applied a generation at least that high. For example, two callers holding 5 and 6
// are both released when the loop stores 6. Stopping also releases the wait, in which case the
// change may not have been applied.
void PrinterSim::Sync(std::unique_lock<std::mutex>& lock) {
    const unsigned long wanted = ++m_Generation;
    Wake();
    m_Applied.wait(lock, [&] { return m_AppliedGeneration >= wanted || m_Stopping; });
}

// Case-insensitive SN lookup; the caller holds m_Lock.
PrinterSim::Printer* PrinterSim::Find(const std::string& sn) {
    for (auto& p : m_Printers)
        if (Lower(p->options.sn) == Lower(sn))
            return p.get();
    return nullptr;
}

// The SN and address checks run before the lock is taken. The duplicate check runs under the lock,
// together with the push, so two adds of the same SN cannot both pass.
bool PrinterSim::Add(const LanPrinterOptions& options, std::string& error) {
    sockaddr_in addr{};
    if (options.sn.empty()) {
        error = "a printer needs an SN";
        return false;
    }
    if (!IsLoopback(options.address, addr)) {
        error = options.address + " is not a 127.0.0.0/8 address";
        return false;
    }
    std::unique_lock lock(m_Lock);
    if (Find(options.sn)) {
        error = "a printer with SN " + options.sn + " exists";
        return false;
    }
    auto p = std::make_unique<Printer>();
    p->options = p->initial = options;
    p->sinks[0].port = kRawPort;
    p->sinks[1].port = kFallbackPort;
    // Each printer binds its own address, so printers are told apart by address and share the port
    // numbers.
    p->udp = BindSocket(SOCK_DGRAM, options.address, kDiscoveryPort, error);
    if (p->udp < 0)
        return false;
    // If a sink bind fails, every socket opened so far is closed so nothing is left listening, and
    // error names the failing port.
    for (Sink& s : p->sinks) {
        s.fd = BindSocket(SOCK_STREAM, options.address, s.port, error);
        if (s.fd < 0) {
            ::close(p->udp);
            for (Sink& t : p->sinks)
                if (t.fd >= 0)
                    ::close(t.fd);
            return false;
        }
    }
    // The loop rebuilds its poll set on every pass, so after Sync the new sockets are served
    // before Add returns.
    m_Printers.push_back(std::move(p));
    Sync(lock);
    return true;
}

void PrinterSim::ResetState() {
    // Done by the loop: it may hold connections it is polling.
    std::unique_lock lock(m_Lock);
    m_ResetWanted = true;
    Sync(lock);
}

// ---------------------------------------------------------------------------------------------
// The loop: one thread serves every printer's sockets.

void PrinterSim::ApplyModes() {
    // A reset closes and forgets every connection, restores each printer's initial options, turns
    // discovery back on, empties the counters and puts every sink back into accept mode. The loop
    // below then rebinds any sink that refuse mode had closed.
    if (m_ResetWanted) {
        m_ResetWanted = false;
        for (auto& c : m_Connections)
            if (c->fd >= 0)
                ::close(c->fd);
        m_Connections.clear();
        for (auto& p : m_Printers) {
            p->options = p->initial;
            p->answerDiscovery = true;
            p->requests.clear();
            p->answers = 0;
            for (Sink& s : p->sinks)
                s.behaviour = SinkBehaviour{};
        }
    }
    for (auto& p : m_Printers) {
        for (Sink& s : p->sinks) {
            // Refuse is the only mode without a listener. With no listening socket, the kernel
            // refuses connections, while the other modes act only after accept.
            const bool listen = s.behaviour.mode != SinkBehaviour::Mode::Refuse;
            if (listen && s.fd < 0) {
                std::string error;
                // A failed rebind leaves fd at -1, so the next pass tries again.
                s.fd = BindSocket(SOCK_STREAM, p->options.address, s.port, error);
            } else if (!listen && s.fd >= 0) {
                ::close(s.fd); // connecting peers are refused from now on
                s.fd = -1;
            }
        }
    }
}

// Each pass applies wanted changes, releases Sync waiters and rebuilds the poll set from scratch.
// It then polls with m_Lock released so control calls can proceed; targets[i] says what fds[i]
// belongs to.
void PrinterSim::Run() {
    enum class Kind { Wake, Udp, Listener, Connection };
    struct Target {
        Kind kind;
        Printer* printer = nullptr;
        Sink* sink = nullptr;
        Connection* connection = nullptr;
    };
    std::vector<pollfd> fds;
    std::vector<Target> targets;
    std::unique_lock lock(m_Lock);
    while (!m_Stopping) {
        ApplyModes();
        // This comes after ApplyModes, so a Sync caller finds its change already in place.
        if (m_AppliedGeneration != m_Generation) {
            m_AppliedGeneration = m_Generation;
            m_Applied.notify_all();
        }
        fds.clear();
        targets.clear();
        fds.push_back({m_WakeFd, POLLIN, 0});
        targets.push_back({Kind::Wake});
        for (auto& p : m_Printers) {
            fds.push_back({p->udp, POLLIN, 0});
            targets.push_back({Kind::Udp, p.get()});
            for (Sink& s : p->sinks) {
                if (s.fd < 0)
                    continue;
                fds.push_back({s.fd, POLLIN, 0});
                targets.push_back({Kind::Listener, p.get(), &s});
            }
        }
        // A slow connection whose next read is still due later is left out of the poll set and
        // shortens the timeout instead. For example, a read due in 3.2 ms gives a ceiling of 4 ms,
        // so the loop wakes just after the connection may read again.
        const auto now = Clock::now();
        int timeout = kIdlePollMs;
        for (auto& c : m_Connections) {
            if (c->fd < 0)
                continue;
            if (c->behaviour.mode == SinkBehaviour::Mode::Slow && c->nextRead > now) {
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(c->nextRead - now).count();
                timeout = std::min(timeout, static_cast<int>(wait));
                continue;
            }
            fds.push_back({c->fd, POLLIN, 0});
            targets.push_back({Kind::Connection, nullptr, nullptr, c.get()});
        }

        // The lock is released only for the wait. Changes made meanwhile are picked up on the next
        // pass, and the fd values kept in fds are checked against the live ones before use.
        lock.unlock();
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        lock.lock();
        // Timeouts, signals and poll errors simply start a new pass.
        if (ready <= 0 || m_Stopping)
            continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            const Target& t = targets[i];
            switch (t.kind) {
            case Kind::Wake: {
                // Drains the eventfd counter; the wake was only needed to end poll.
                uint64_t count = 0;
                [[maybe_unused]] const auto n = ::read(m_WakeFd, &count, sizeof count);
                break;
            }
            case Kind::Udp:
                Discovery(*t.printer);
                break;
            case Kind::Listener:
                // A reset or a mode change in this pass may have closed it.
                if (t.sink->fd == fds[i].fd)
                    Accept(*t.printer, *t.sink);
                break;
            case Kind::Connection:
                if (t.connection->fd == fds[i].fd)
                    Read(*t.connection);
                break;
            }
        }
    }
}

// Accepts one pending connection and records it with a snapshot of the sink's behaviour; a failed
// accept is dropped without a record.
void PrinterSim::Accept(Printer& p, Sink& sink) {
    const int fd = ::accept4(sink.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    auto c = std::make_unique<Connection>();
    c->seq = m_NextSeq++;
    c->sn = p.options.sn;
    c->port = sink.port;
    c->fd = fd;
    c->behaviour = sink.behaviour;
    c->accepted = c->nextRead = Clock::now();
    // Close mode with close_after of 0 or less closes right after accept, before reading anything.
    // The record stays, with no data and closed_by_sim set.
    if (c->behaviour.mode == SinkBehaviour::Mode::Close && c->behaviour.closeAfter <= 0) {
        ::close(fd);
        c->fd = -1;
        c->closedBySim = true;
        c->ended = Clock::now();
    }
    m_Connections.push_back(std::move(c));
}

// Reads one chunk. It closes the connection at end of stream, on a read error other than
// would-block or interrupt, or once close mode holds closeAfter bytes.
void PrinterSim::Read(Connection& c) {
    static thread_local std::vector<char> buffer(kReadChunk);
    size_t want = kReadChunk;
    if (c.behaviour.mode == SinkBehaviour::Mode::Slow)
        want = static_cast<size_t>(std::max(1, c.behaviour.readBytes));
    if (c.behaviour.mode == SinkBehaviour::Mode::Close)
        want = std::min(want, static_cast<size_t>(c.behaviour.closeAfter) - c.data.size());
    const ssize_t n = ::recv(c.fd, buffer.data(), std::min(want, buffer.size()), 0);
    // Either nothing is ready or the read was interrupted; the connection stays open for a later
    // pass.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n > 0) {
        c.data.append(buffer.data(), static_cast<size_t>(n));
        c.lastByteUnixMs =
            std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        if (c.behaviour.mode == SinkBehaviour::Mode::Slow)
            c.nextRead = Clock::now() + std::chrono::milliseconds(c.behaviour.readIntervalMs);
        // Every mode except close stays open after data. Close stays open until its byte count is
        // reached.
        if (c.behaviour.mode != SinkBehaviour::Mode::Close ||
            static_cast<long long>(c.data.size()) < c.behaviour.closeAfter)
            return;
        c.closedBySim = true; // closed with the sender's bytes unread: the sender sees a reset
    } else if (n == 0) {
        c.complete = true;
    }
    ::close(c.fd);
    c.fd = -1;
    c.ended = Clock::now();
}

// Reads one datagram, records it whatever it holds, and answers only a well-formed request of the
// expected type.
void PrinterSim::Discovery(Printer& p) {
    char buf[2048];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(p.udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0)
        return;
    // Stored before any check, so short or malformed datagrams still appear in the request list.
    p.requests.emplace_back(buf, static_cast<size_t>(n));
    // The datagram needs more than the 6 header bytes and the two expected leading byte values.
    if (n <= kHeaderSize || static_cast<unsigned char>(buf[0]) != 0xBC ||
        static_cast<unsigned char>(buf[1]) != 0x01)
        return;
    // The length byte bounds the text; a zero byte ends it earlier.
    const size_t declared = static_cast<unsigned char>(buf[5]);
    // The text is the smaller of the declared length and what arrived. For example, a declared
    // length of 40 with 30 bytes after the header gives 30.
    std::string text(buf + kHeaderSize, std::min(declared, static_cast<size_t>(n) - kHeaderSize));
    // When there is no zero byte, find returns npos and substr keeps the whole text.
    text = text.substr(0, text.find('\0'));
    json request;
    try {
        request = json::parse(text);
    } catch (const json::exception&) {
        return;
    }
    // Only JSON objects whose tp is 1001 are answered; a missing tp counts as 0.
    if (!request.is_object() || request.value("tp", 0) != 1001)
        return;
    const std::string did = request.value("did", std::string());
    // A request with no did, or an empty one, reaches every printer. A non-empty did is answered
    // only by the printer whose SN matches it exactly, case-sensitively, unlike Find. A printer
    // with discovery turned off stays silent.
    if (!p.answerDiscovery || (!did.empty() && did != p.options.sn))
        return;
    // ordered_json keeps the keys in insertion order when dumped.
    nlohmann::ordered_json answer;
    answer["tp"] = 9001;
    answer["did"] = p.options.sn;
    answer["pstatus"] = p.options.pstatus;
    answer["mdl"] = p.options.model;
    answer["ip"] = p.options.address;
    const std::string body = answer.dump();
    // The reply reuses the two leading byte values and zeroes bytes 2 to 4. Byte 5 holds the body
    // length, capped at 255 because it is one byte, and the body is appended whole.
    std::string datagram("\xBC\x01\x00\x00\x00", 5);
    datagram += static_cast<char>(std::min<size_t>(body.size(), 255));
    datagram += body;
    ::sendto(p.udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    ++p.answers;
}

// ---------------------------------------------------------------------------------------------
// Control API

json PrinterSim::Describe(const Printer& p) const {
    // Reports each sink's mode and parameters, along with the printer's options, discovery switch
    // and counters; the caller holds m_Lock.
    json sinks = json::array();
    for (const Sink& s : p.sinks)
        sinks.push_back({{"port", s.port},
                         {"mode", SinkBehaviour::ModeText(s.behaviour.mode)},
                         {"close_after", s.behaviour.closeAfter},
                         {"read_bytes", s.behaviour.readBytes},
                         {"read_interval_ms", s.behaviour.readIntervalMs}});
    return {{"sn", p.options.sn},
            // What its name plate says, for whoever binds it.
            {"check_code", TAppInfo::SnCheckCode(QString::fromStdString(p.options.sn)).toStdString()},
            {"model", p.options.model},
            {"address", p.options.address},
            {"pstatus", p.options.pstatus},
            {"discovery", p.answerDiscovery},
            {"discovery_requests", p.requests.size()},
            {"discovery_answers", p.answers},
            {"sinks", sinks}};
}

// Filters by case-insensitive SN and by port, where an empty SN or port 0 matches all; the caller
// holds m_Lock.
json PrinterSim::ConnectionsOf(const std::string& sn, int port, bool withData) const {
    json out = json::array();
    for (const auto& c : m_Connections) {
        if ((!sn.empty() && Lower(c->sn) != Lower(sn)) || (port != 0 && c->port != port))
            continue;
        const bool open = c->fd >= 0;
        // ms is -1 while the connection is open, otherwise the time from accept to close; md5 is
        // the hex digest of all bytes received.
        json j = {{"seq", c->seq},
                  {"sn", c->sn},
                  {"port", c->port},
                  {"size", c->data.size()},
                  {"open", open},
                  {"complete", c->complete},
                  {"closed_by_sim", c->closedBySim},
                  {"md5", QCryptographicHash::hash(QByteArrayView(c->data.data(), qsizetype(c->data.size())),
                                                   QCryptographicHash::Md5)
                              .toHex()
                              .toStdString()},
                  {"ms", open ? -1.0 : Milliseconds(c->ended - c->accepted)},
                  {"last_byte_unix_ms", c->lastByteUnixMs}};
        if (withData)
            j["data_b64"] = Base64(c->data);
        out.push_back(std::move(j));
    }
    return out;
}

// Registers the printer control routes. Every handler reads or changes state under m_Lock, and the
// routes that add printers or change sinks wait through Sync for the loop.
void PrinterSim::Install(httplib::Server& server) {
    using Req = const httplib::Request&;
    using Res = httplib::Response&;

    server.Post("/_sim/printer/add", [this](Req req, Res res) {
        try {
            std::string error;
            // Malformed JSON or a missing sn or address throws, and the catch turns it into a 400.
            if (!Add(LanPrinterOptions::FromJson(json::parse(req.body)), error))
                return Answer(res, 400, error);
            Answer(res, 200, "ok");
        } catch (const std::exception& e) {
            Answer(res, 400, e.what());
        }
    });
    server.Post("/_sim/printer/lan", [this](Req req, Res res) {
        try {
            const json j = json::parse(req.body);
            // These changes need no Sync, because the loop reads options and answerDiscovery only
            // while handling a datagram, under the same lock.
            std::lock_guard lock(m_Lock);
            Printer* p = Find(j.at("sn").get<std::string>());
            if (!p)
                return Answer(res, 404, "no such printer");
            // Only the keys present in the request change; the others keep their current values.
            p->options.pstatus = j.value("pstatus", p->options.pstatus);
            p->options.model = j.value("model", p->options.model);
            p->answerDiscovery = j.value("discovery", p->answerDiscovery);
            Answer(res, 200, "ok");
        } catch (const std::exception& e) {
            Answer(res, 400, e.what());
        }
    });
    server.Post("/_sim/printer/sink", [this](Req req, Res res) {
        try {
            const json j = json::parse(req.body);
            SinkBehaviour::Mode mode = SinkBehaviour::Mode::Accept;
            // A missing mode means accept; the mode is validated before the lock is taken.
            if (!SinkBehaviour::ModeFromText(j.value("mode", std::string("accept")), mode))
                return Answer(res, 400, "mode is one of accept, refuse, close, slow");
            const int port = j.value("port", 0);
            std::unique_lock lock(m_Lock);
            Printer* p = Find(j.at("sn").get<std::string>());
            if (!p)
                return Answer(res, 404, "no such printer");
            // Port 0 selects both sinks; any other value must be one of the two sink ports.
            if (port != 0 && !p->SinkOn(port))
                return Answer(res, 400, "port is 19100 or 9100 (0: both)");
            for (Sink& s : p->sinks) {
                if (port != 0 && s.port != port)
                    continue;
                // Each call replaces all parameters. An absent close_after becomes 0, and absent
                // read settings return to their defaults rather than to the sink's previous
                // values.
                s.behaviour.mode = mode;
                s.behaviour.closeAfter = j.value("close_after", 0LL);
                s.behaviour.readBytes = j.value("read_bytes", SinkBehaviour{}.readBytes);
                s.behaviour.readIntervalMs = j.value("read_interval_ms", SinkBehaviour{}.readIntervalMs);
            }
            // Sync makes the loop open or close listeners before the answer is sent; connections
            // already open keep their earlier behaviour.
            Sync(lock);
            Answer(res, 200, "ok");
        } catch (const std::exception& e) {
            Answer(res, 400, e.what());
        }
    });
    server.Get("/_sim/printer/received", [this](Req req, Res res) {
        const std::string sn = req.has_param("sn") ? req.get_param_value("sn") : std::string();
        // atoi gives 0 for non-numeric text, which matches every port.
        const int port = req.has_param("port") ? std::atoi(req.get_param_value("port").c_str()) : 0;
        // Data is included unless data=0 is given.
        const bool withData = !req.has_param("data") || req.get_param_value("data") != "0";
        std::lock_guard lock(m_Lock);
        res.set_content(ConnectionsOf(sn, port, withData).dump(), "application/json");
    });
    server.Get("/_sim/printer/discovery", [this](Req req, Res res) {
        std::lock_guard lock(m_Lock);
        // A missing sn finds no printer, because Add requires a non-empty SN, so the reply is 404.
        Printer* p = Find(req.has_param("sn") ? req.get_param_value("sn") : std::string());
        if (!p)
            return Answer(res, 404, "no such printer");
        json requests = json::array();
        for (const std::string& r : p->requests)
            requests.push_back(Base64(r));
        res.set_content(json{{"requests", requests}, {"answers", p->answers}}.dump(), "application/json");
    });
    server.Get("/_sim/printers", [this](Req, Res res) {
        std::lock_guard lock(m_Lock);
        json out = json::array();
        for (const auto& p : m_Printers)
            out.push_back(Describe(*p));
        res.set_content(out.dump(), "application/json");
    });
}

} // namespace nubisim
