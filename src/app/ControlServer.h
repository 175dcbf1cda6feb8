#pragma once

#include <stdexcept>
#include <string>

#include <QString>

#include <nlohmann/json.hpp>

class AppCore;

// The requests of the command-line client nubiscopectl, which reach the running program
// through the per-user local socket beside the copied-data texts. One request per line:
//   {"nubiscope": 1, "cmd": "jobs", "args": {"history": true}}
// and one answer per line:
//   {"nubiscope": 1, "ok": true, "data": ...}   or   {"nubiscope": 1, "ok": false, "error": "..."}
// "nubiscope" is the protocol version; a client that speaks a newer one is refused so that it
// never misreads an older program's answer.
class TControlServer {
public:
    using json = nlohmann::json;

    static constexpr int kVersion = 1;
    // Every request of the protocol fits in a few hundred bytes.
    static constexpr qsizetype kMaxRequest = 64 * 1024;

    explicit TControlServer(AppCore& core);

    // One request line (without its line break) to one answer line (without it). Never throws.
    QString Handle(const QString& line);

    // A request the program refuses; its text is the answer's "error".
    struct Refused : std::runtime_error {
        using std::runtime_error::runtime_error;
        explicit Refused(const QString& text) : std::runtime_error(text.toStdString()) {}
    };

private:
    json Execute(const std::string& cmd, const json& args);

    json Status();
    json PrinterList();
    json Jobs(const json& args);
    json Job(const QString& id);
    json Retry(const QString& id);
    json Cancel(const QString& id);
    json Delete(const QString& id);
    json TestPrint(const QString& sn);
    json Bind(const QString& sn, const QString& code, const QString& name);
    json Unbind(const QString& sn, bool force);
    json RestartListener();
    json LogInfo();

    void SaveJobs();

    AppCore& m_Core;
};
