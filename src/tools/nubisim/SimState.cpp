/*
 * Keeps the simulator's shared HTTP state under one mutex: a log of recorded requests, a list of
 * scripted response rules that TakeRule consumes, and hooks run on reset. InstallControl exposes
 * routes for tests to ping, reset, add rules and read the log. Sleep lets delays end early on
 * Stop, and CloseConnection shuts down the socket a request came in on.
 */
#include "SimState.h"

#include <QByteArray>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nubisim {

// Copies the bytes into a QByteArray and returns its standard base64 text.
std::string Base64(const std::string& bytes) {
    const QByteArray b = QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64();
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}

// Missing keys take defaults, and times defaults to -1. A non-string body is stored as its JSON
// text, so {"a":1} becomes the string {"a":1}.
Rule Rule::FromJson(const json& j) {
    Rule r;
    r.path = j.value("path", std::string());
    r.method = j.value("method", std::string());
    r.status = j.value("status", 200);
    if (j.contains("body"))
        r.body = j.at("body").is_string() ? j.at("body").get<std::string>() : j.at("body").dump();
    r.contentType = j.value("content_type", r.contentType);
    r.delayMs = j.value("delay_ms", 0);
    r.noBody = j.value("no_body", false);
    r.close = j.value("close", false);
    r.truncate = j.value("truncate", -1);
    r.chunkBytes = j.value("chunk_bytes", 0);
    r.chunkIntervalMs = j.value("chunk_interval_ms", 0);
    r.times = j.value("times", -1);
    return r;
}

// An empty method matches any method. The path matches either the whole request path or its last
// segment, so a rule path of upload matches /api/v1/upload.
bool Rule::Matches(const httplib::Request& req) const {
    if (!method.empty() && method != req.method)
        return false;
    if (path == req.path)
        return true;
    const auto slash = req.path.rfind('/');
    return slash != std::string::npos && req.path.substr(slash + 1) == path;
}

// The JSON is built before the lock is taken. seq is the current count plus 1, so it equals the
// returned position in the log.
int SimState::Record(const httplib::Request& req) {
    json r;
    r["method"] = req.method;
    r["path"] = req.path;
    const auto q = req.target.find('?');
    r["query"] = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    json headers = json::object();
    for (const auto& [k, v] : req.headers)
        headers[k] = v;
    r["headers"] = headers;
    r["body_b64"] = Base64(req.body);
    json params = json::object();
    for (const auto& [k, v] : req.params)
        params[k] = v;
    r["params"] = params;
    json files = json::array();
    for (const auto& [k, f] : req.files)
        files.push_back({{"name", f.name},
                         {"filename", f.filename},
                         {"content_type", f.content_type},
                         {"content_b64", Base64(f.content)}});
    r["files"] = files;
    std::lock_guard lock(m_Lock);
    r["seq"] = static_cast<int>(m_Requests.size()) + 1;
    m_Requests.push_back(std::move(r));
    return static_cast<int>(m_Requests.size());
}

// The first matching rule in insertion order wins. A positive times is counted down, and the rule
// is removed when it reaches zero, while times of 0 or below keeps it for good. The returned copy
// is taken before the count-down.
std::optional<Rule> SimState::TakeRule(const httplib::Request& req) {
    std::lock_guard lock(m_Lock);
    for (auto it = m_Rules.begin(); it != m_Rules.end(); ++it) {
        if (!it->Matches(req))
            continue;
        Rule r = *it;
        if (it->times > 0 && --it->times == 0)
            m_Rules.erase(it);
        return r;
    }
    return std::nullopt;
}

void SimState::AddRules(const json& rules) {
    std::lock_guard lock(m_Lock);
    if (rules.is_array()) {
        for (const json& j : rules)
            m_Rules.push_back(Rule::FromJson(j));
    } else {
        m_Rules.push_back(Rule::FromJson(rules));
    }
}

// Hooks are copied and run after the lock is released, because PrinterSim's hook blocks in Sync
// until its loop has applied the reset.
void SimState::Reset() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(m_Lock);
        m_Requests.clear();
        m_Rules.clear();
        hooks = m_ResetHooks;
    }
    for (const auto& hook : hooks)
        hook();
}

void SimState::OnReset(std::function<void()> hook) {
    std::lock_guard lock(m_Lock);
    m_ResetHooks.push_back(std::move(hook));
}

json SimState::Requests() const {
    std::lock_guard lock(m_Lock);
    return json(m_Requests);
}

// Waits ms milliseconds or until Stop, whichever comes first.
void SimState::Sleep(int ms) {
    std::unique_lock lock(m_Lock);
    m_Wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_Stopping; });
}

void SimState::Stop() {
    {
        std::lock_guard lock(m_Lock);
        m_Stopping = true;
    }
    m_Wake.notify_all();
}

// Scans this process's descriptors for the socket whose local and peer ports equal the request's,
// then shuts it down in both directions; the fd itself stays open.
void CloseConnection(const httplib::Request& req) {
    // httplib does not hand out the socket: find ours among the process's sockets by the two ports.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    while (dirent* e = readdir(dir)) {
        const int fd = atoi(e->d_name);
        // "." and ".." parse as 0 and are skipped along with descriptors 0 to 2 and the
        // directory's own fd. Descriptors that are not connected sockets fail getsockname or
        // getpeername and are skipped too.
        if (fd <= 2 || fd == dirfd(dir))
            continue;
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
            continue;
        auto port = [](const sockaddr_storage& s) {
            if (s.ss_family == AF_INET)
                return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port));
            if (s.ss_family == AF_INET6)
                return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in6&>(s).sin6_port));
            return -1;
        };
        if (port(local) == req.local_port && port(peer) == req.remote_port) {
            shutdown(fd, SHUT_RDWR);
            break;
        }
    }
    closedir(dir);
}

// Routes that act on the shared state. The lambdas keep a reference to it, so state must outlive
// the server.
void InstallControl(httplib::Server& server, SimState& state) {
    server.Get("/_sim/ping",
               [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    server.Post("/_sim/reset", [&state](const httplib::Request&, httplib::Response& res) {
        state.Reset();
        res.set_content("ok", "text/plain");
    });
    server.Post("/_sim/script", [&state](const httplib::Request& req, httplib::Response& res) {
        try {
            state.AddRules(json::parse(req.body));
            res.set_content("ok", "text/plain");
        } catch (const std::exception& e) {
            res.status = 400;
            res.set_content(e.what(), "text/plain");
        }
    });
    server.Get("/_sim/requests", [&state](const httplib::Request&, httplib::Response& res) {
        res.set_content(state.Requests().dump(), "application/json");
    });
}

} // namespace nubisim
