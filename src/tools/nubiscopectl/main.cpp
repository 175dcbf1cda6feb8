// nubiscopectl: asks the running program (nubiscoped or the tray program) of this user for its
// printers and jobs and hands it commands, through the per-user local socket.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

#include <QCoreApplication>
#include <QFile>
#include <QLocalSocket>
#include <QStringList>

#include <nlohmann/json.hpp>

#include "base/SingleInstance.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int kProtocol = 1;
constexpr int kExitOk = 0, kExitRefused = 1, kExitUsage = 2, kExitNotRunning = 3;
constexpr int kConnectTimeoutMs = 3000;
// Binding asks the cloud service twice; everything else answers at once.
constexpr int kAnswerTimeoutMs = 60000;
constexpr int kLogLines = 100;

const char kUsage[] = R"(Usage: nubiscopectl [--json] COMMAND [ARGUMENTS]
Shows and controls the running Nubiscope program (nubiscoped or the tray program) of this user.

Commands:
  status                     program state, push channel and every printer with its statuses
  printers                   the bound cloud printers
  jobs [--history] [--printer SN]
                             waiting jobs (with --history also the ended ones)
  job ID                     one job
  retry ID                   print an ended job again
  cancel ID                  remove a waiting job
  delete ID                  remove an ended job from the history
  test-print SN              send the test text or test page to a printer
  bind SN CODE NAME          bind a cloud printer (CODE from its name plate)
  unbind SN [--force]        unbind a printer (--force also removes its waiting jobs)
  log [-f] [-n LINES]        the program's log (last 100 lines; -f keeps following it)
  restart-listener           close and reopen the print-data ports

--json prints the program's answer as JSON.
Exit status: 0 done, 1 refused by the program (reason on stderr), 2 usage error,
3 the program is not running.
)";

int Usage(const char* problem = nullptr) {
    if (problem)
        std::fprintf(stderr, "nubiscopectl: %s\n", problem);
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

std::string Str(const json& v) {
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_null())
        return {};
    return v.dump();
}

// Terminal columns a text takes: East Asian wide characters take two.
int Width(const std::string& utf8) {
    int width = 0;
    for (const char32_t c : QString::fromStdString(utf8).toUcs4()) {
        const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                          (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                          (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                          (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
        width += wide ? 2 : 1;
    }
    return width;
}

void PrintTable(const std::vector<std::string>& head, const std::vector<std::vector<std::string>>& rows) {
    std::vector<int> widths(head.size());
    for (size_t c = 0; c < head.size(); ++c) {
        widths[c] = Width(head[c]);
        for (const auto& row : rows)
            widths[c] = std::max(widths[c], Width(row[c]));
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (size_t c = 0; c < cells.size(); ++c) {
            out += cells[c];
            if (c + 1 < cells.size())
                out += std::string(size_t(widths[c] - Width(cells[c]) + 2), ' ');
        }
        std::printf("%s\n", out.c_str());
    };
    line(head);
    for (const auto& row : rows)
        line(row);
}

std::string Status(const json& s) {
    if (!s.is_object())
        return {};
    return std::to_string(s.value("code", -1)) + " " + Str(s.value("text", json()));
}

void PrintPrinters(const json& printers) {
    std::vector<std::vector<std::string>> rows;
    for (json p : printers) // a copy: absent members read as null
        rows.push_back({Str(p["sn"]), std::to_string(p.value("port", 0)), Str(p["driver_instance"]),
                        Status(p["internet"]), Status(p["lan"]), Str(p["lan"].value("ip", json())),
                        Str(p["slot"]["text"]), std::to_string(p.value("working_jobs", 0))});
    PrintTable({"SN", "PORT", "QUEUE", "INTERNET", "LAN", "IP", "TRANSFER", "JOBS"}, rows);
}

void PrintJobs(const json& jobs) {
    std::vector<std::vector<std::string>> rows;
    for (json j : jobs)
        rows.push_back({Str(j["id"]), Str(j["printer"]), std::to_string(j.value("status", 0)),
                        Str(j["status_text"]), std::to_string(j.value("size", 0)), Str(j["created"]),
                        Str(j["list"]), Str(j["title"])});
    PrintTable({"ID", "PRINTER", "STATUS", "TEXT", "SIZE", "CREATED", "LIST", "TITLE"}, rows);
}

void PrintFields(const json& object) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& [key, value] : object.items())
        rows.push_back({key + ":", Str(value)});
    for (const auto& row : rows)
        std::printf("%-16s%s\n", row[0].c_str(), row[1].c_str());
}

struct Outcome {
    int exit = kExitOk;
    json data;
};

// One request, one answer.
Outcome Ask(const std::string& cmd, const json& args) {
    QLocalSocket socket;
    socket.connectToServer(SingleInstance::SocketPath());
    if (!socket.waitForConnected(kConnectTimeoutMs)) {
        std::fprintf(stderr, "nubiscopectl: Nubiscope is not running (no answer on %s)\n",
                     qUtf8Printable(SingleInstance::SocketPath()));
        return {kExitNotRunning, {}};
    }
    const json request{{"nubiscope", kProtocol}, {"cmd", cmd}, {"args", args}};
    socket.write(QByteArray::fromStdString(request.dump()) + '\n');
    socket.flush();
    QByteArray reply;
    while (!reply.contains('\n') &&
           (socket.bytesAvailable() > 0 || socket.waitForReadyRead(kAnswerTimeoutMs)))
        reply += socket.readAll();
    const qsizetype end = reply.indexOf('\n');
    json answer;
    try {
        answer = json::parse(reply.left(end < 0 ? reply.size() : end).toStdString());
    } catch (const json::exception&) {
        answer = nullptr;
    }
    if (!answer.is_object() || !answer.contains("ok")) {
        std::fprintf(stderr, "nubiscopectl: the program gave no usable answer\n");
        return {kExitRefused, {}};
    }
    if (!answer.value("ok", false)) {
        std::fprintf(stderr, "nubiscopectl: %s\n", Str(answer.value("error", json())).c_str());
        return {kExitRefused, answer};
    }
    return {kExitOk, answer.value("data", json())};
}

volatile std::sig_atomic_t g_stop = 0;
void OnStop(int) {
    g_stop = 1;
}

// The last `lines` lines, then (with `follow`) whatever is appended until interrupted; starts
// over when the file is replaced by a shorter one (the log rolls over at 10 MB).
int ShowLog(const QString& path, int lines, bool follow) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "nubiscopectl: cannot read the log %s\n", qUtf8Printable(path));
        return kExitRefused;
    }
    const QByteArray all = file.readAll();
    // Back from the end over `lines` line breaks, not counting the one that ends the file.
    qsizetype from = all.size();
    if (lines > 0) {
        qsizetype end = all.endsWith('\n') ? all.size() - 1 : all.size();
        for (int n = 0; n < lines; ++n) {
            const qsizetype at = end > 0 ? all.lastIndexOf('\n', end - 1) : -1;
            if (at < 0) {
                end = -1;
                break;
            }
            end = at;
        }
        from = end + 1;
    }
    std::fwrite(all.constData() + from, 1, size_t(all.size() - from), stdout);
    std::fflush(stdout);
    if (!follow)
        return kExitOk;
    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);
    qint64 pos = all.size();
    while (!g_stop) {
        std::this_thread::sleep_for(200ms);
        QFile now(path);
        if (!now.open(QIODevice::ReadOnly))
            continue;
        if (now.size() < pos)
            pos = 0;
        now.seek(pos);
        const QByteArray more = now.readAll();
        pos += more.size();
        std::fwrite(more.constData(), 1, size_t(more.size()), stdout);
        std::fflush(stdout);
    }
    return kExitOk;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (args.contains(QStringLiteral("--version"))) {
        std::printf("nubiscopectl %s\n", NUBISCOPE_VERSION);
        return kExitOk;
    }
    const bool asJson = args.removeAll(QStringLiteral("--json")) > 0;
    if (args.isEmpty())
        return Usage("no command given");
    const QString cmd = args.takeFirst();

    // Options of the command, then exactly the positional arguments it takes.
    bool history = false, force = false, follow = false;
    std::optional<QString> printer;
    int lines = kLogLines;
    QStringList positional;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--history") && cmd == QLatin1String("jobs")) {
            history = true;
        } else if (a == QLatin1String("--printer") && cmd == QLatin1String("jobs")) {
            if (++i >= args.size())
                return Usage("--printer needs an SN");
            printer = args[i];
        } else if (a == QLatin1String("--force") && cmd == QLatin1String("unbind")) {
            force = true;
        } else if (a == QLatin1String("-f") && cmd == QLatin1String("log")) {
            follow = true;
        } else if (a == QLatin1String("-n") && cmd == QLatin1String("log")) {
            bool ok = false;
            lines = ++i < args.size() ? args[i].toInt(&ok) : -1;
            if (!ok || lines < 0)
                return Usage("-n needs a number of lines");
        } else if (a.startsWith(QLatin1Char('-')) && a.size() > 1) {
            return Usage(qPrintable(QStringLiteral("unknown option %1 for %2").arg(a, cmd)));
        } else {
            positional << a;
        }
    }
    struct Shape {
        const char* name;
        std::vector<const char*> keys;
    };
    static const std::vector<Shape> shapes = {
        {"status", {}},
        {"printers", {}},
        {"jobs", {}},
        {"job", {"id"}},
        {"retry", {"id"}},
        {"cancel", {"id"}},
        {"delete", {"id"}},
        {"test-print", {"sn"}},
        {"bind", {"sn", "code", "name"}},
        {"unbind", {"sn"}},
        {"log", {}},
        {"restart-listener", {}},
    };
    const auto shape =
        std::ranges::find_if(shapes, [&](const Shape& s) { return cmd == QLatin1String(s.name); });
    if (shape == shapes.end())
        return Usage(qPrintable(QStringLiteral("unknown command %1").arg(cmd)));
    if (size_t(positional.size()) != shape->keys.size())
        return Usage(qPrintable(QStringLiteral("%1 takes %2 argument(s)").arg(cmd).arg(shape->keys.size())));

    json request = json::object();
    for (size_t k = 0; k < shape->keys.size(); ++k)
        request[shape->keys[k]] = positional[qsizetype(k)].toStdString();
    if (history)
        request["history"] = true;
    if (printer)
        request["printer"] = printer->toStdString();
    if (force)
        request["force"] = true;

    const Outcome out = Ask(cmd.toStdString(), request);
    if (out.exit != kExitOk) {
        if (asJson && out.data.is_object())
            std::printf("%s\n", out.data.dump(2).c_str());
        return out.exit;
    }
    if (cmd == QLatin1String("log") && !asJson)
        return ShowLog(QString::fromStdString(Str(out.data["path"])), lines, follow);
    if (asJson) {
        std::printf("%s\n", out.data.dump(2).c_str());
        return kExitOk;
    }

    json d = out.data; // a copy: absent members read as null
    if (cmd == QLatin1String("status")) {
        std::printf("Nubiscope %s, process %s\n", Str(d["version"]).c_str(), Str(d["pid"]).c_str());
        std::printf("data transfer: %s\n", d.value("data_transfer", false) ? "open" : "closed");
        std::printf("print-data ports: %s\n", d.value("listener", false) ? "listening" : "not listening");
        std::printf("push channel: %s (state %d%s%s)\n",
                    d["mqtt"].value("connected", false) ? "connected" : "not connected",
                    d["mqtt"].value("status", 0), Str(d["mqtt"]["connected_at"]).empty() ? "" : ", since ",
                    Str(d["mqtt"]["connected_at"]).c_str());
        std::printf("jobs: %d waiting, %d in the history\n\n", d.value("working_jobs", 0),
                    d.value("history_jobs", 0));
        PrintPrinters(d["printers"]);
    } else if (cmd == QLatin1String("printers")) {
        PrintPrinters(d);
    } else if (cmd == QLatin1String("jobs")) {
        PrintJobs(d);
    } else if (cmd == QLatin1String("job")) {
        PrintFields(d);
    } else if (cmd == QLatin1String("bind")) {
        std::printf("bound %s on 127.0.0.1:%d\n", Str(d["sn"]).c_str(), d.value("port", 0));
        if (!Str(d["driver_instance"]).empty())
            std::printf("print queue %s (driver %s)\n", Str(d["driver_instance"]).c_str(),
                        Str(d["driver"]).c_str());
        if (d.contains("warning"))
            std::printf("%s\nprint to it through a raw queue to socket://127.0.0.1:%d\n",
                        Str(d["warning"]).c_str(), d.value("port", 0));
        if (d.contains("newer_driver"))
            std::printf("a newer driver (%s) is offered; the tray program's driver window installs it\n",
                        Str(d["newer_driver"]).c_str());
        if (d.contains("message"))
            std::printf("%s\n", Str(d["message"]).c_str());
    } else if (cmd == QLatin1String("unbind")) {
        std::printf("unbound %s\n", Str(d["sn"]).c_str());
    } else if (cmd == QLatin1String("restart-listener")) {
        std::printf("print-data ports %s\n", d.value("listening", false) ? "reopened" : "closed, reopening");
    } else if (d.is_object() && d.contains("message")) {
        std::printf("%s\n", Str(d["message"]).c_str());
    } else {
        std::printf("done\n");
    }
    return kExitOk;
}
