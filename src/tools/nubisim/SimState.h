#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

// What every simulated endpoint shares: the record of received requests, the scripted answers
// that tests install, and the control API (/_sim/...) through which tests drive both.
namespace nubisim {

using json = nlohmann::json;

// One scripted answer. A rule matches a request by path (exact, or the last path segment such
// as "PrintPcESC") and optionally by method; it answers `times` requests (-1: all).
struct Rule {
    std::string path;
    std::string method; // empty: any
    int status = 200;
    std::optional<std::string> body; // unset: the endpoint's own answer (after delay etc.)
    std::string contentType = "application/json; charset=utf-8";
    int delayMs = 0;         // wait before answering (or before closing)
    bool noBody = false;     // status line and headers, empty body
    bool close = false;      // close the connection after reading the request; no answer at all
    int truncate = -1;       // announce the whole body, send only this many bytes, close
    int chunkBytes = 0;      // with chunkIntervalMs: send the body this many bytes at a time ...
    int chunkIntervalMs = 0; // ... waiting this long before each piece (a slow transfer)
    int times = -1;

    static Rule FromJson(const json& j);
    bool Matches(const httplib::Request& req) const;
};

class SimState {
public:
    // Records the request; returns its sequence number.
    int Record(const httplib::Request& req);
    // The first rule that matches, consumed once.
    std::optional<Rule> TakeRule(const httplib::Request& req);
    void AddRules(const json& rules);
    // Forgets requests and rules, and runs every reset hook (endpoint state).
    void Reset();
    void OnReset(std::function<void()> hook);
    json Requests() const;

    // Sleeps `ms`, returning early when the simulator stops.
    void Sleep(int ms);
    void Stop();

    std::mutex& Lock() { return m_Lock; }

private:
    mutable std::mutex m_Lock;
    std::vector<json> m_Requests;
    std::deque<Rule> m_Rules;
    std::vector<std::function<void()>> m_ResetHooks;
    std::condition_variable m_Wake;
    bool m_Stopping = false;
};

// Closes the connection a request came in on (both directions), so that the client sees the
// connection end without an answer.
void CloseConnection(const httplib::Request& req);

// Answers `req` with the rule (when one matches) or with `fallback()`.
// Installs the control API on `server`: /_sim/ping, /_sim/reset, /_sim/script, /_sim/requests.
void InstallControl(httplib::Server& server, SimState& state);

std::string Base64(const std::string& bytes);

} // namespace nubisim
