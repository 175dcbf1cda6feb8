// nubiscopectl: asks the running program (nubiscoped or the tray program) of this user for its
// printers and jobs and hands it commands, through the per-user local socket.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <thread>

#include <QCoreApplication>
#include <QFile>
#include <QLocalSocket>
#include <QStringDecoder>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/SingleInstance.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Protocol number sent with every request under the key nubiscope.
constexpr int kProtocol = 1;
// Exit codes as listed in the usage text: 1 means refused or an unusable answer, 2 a usage error,
// and 3 that no program is listening.
constexpr int kExitOk = 0, kExitRefused = 1, kExitUsage = 2, kExitNotRunning = 3;
// Milliseconds to wait for the local socket to connect before treating the program as not running.
constexpr int kConnectTimeoutMs = 3000;
// Binding asks the cloud service twice; everything else answers at once.
constexpr int kAnswerTimeoutMs = 60000;
// Default line count for log -n.
constexpr int kLogLines = 100;
// Far above the largest honest answer (the job history with every field), far below what
// could exhaust memory.
constexpr qsizetype kMaxAnswer = 128 * 1024 * 1024;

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
Exit status: 0 done, 1 refused by the program or its answer not trusted (reason on
stderr), 2 usage error, 3 the program is not running.
)";

// Prints the problem, if any, and then the usage to stderr. It returns 2, so callers can return
// its result directly.
int Usage(const char* problem = nullptr) {
    if (problem)
        std::fprintf(stderr, "nubiscopectl: %s\n", problem);
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

// Text from the program's answer made fit for a terminal: no control character reaches it, so
// an answer cannot move the cursor, retitle the window or write the clipboard. Line breaks and
// tabs become blanks unless `keepLines`.
QString Printable(const QString& text, bool keepLines = false) {
    QString out;
    out.reserve(text.size());
    // Only characters in the Other_Control category are dropped or replaced. For example, ESC is
    // removed and a line break becomes a blank; with keepLines, a carriage return still becomes a
    // blank while line breaks and tabs stay.
    for (const QChar c : text) {
        if (c.category() != QChar::Other_Control)
            out += c;
        else if (keepLines && (c == QLatin1Char('\n') || c == QLatin1Char('\t')))
            out += c;
        else if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t'))
            out += QLatin1Char(' ');
    }
    return out;
}

// Any JSON value as one line fit for the terminal: null gives an empty string, a string gives its
// text, and anything else gives its compact JSON with invalid UTF-8 replaced; for example, 42
// gives 42.
std::string Str(const json& v) {
    if (v.is_null())
        return {};
    const std::string raw =
        v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, json::error_handler_t::replace);
    return Printable(QString::fromStdString(raw)).toStdString();
}

// The answer as JSON text for the terminal: the control characters JSON leaves raw (DEL and
// the C1 range) escaped as well, which keeps the text's meaning.
std::string JsonText(const json& v) {
    const std::string raw = v.dump(2, ' ', false, json::error_handler_t::replace);
    std::string out;
    out.reserve(raw.size());
    char escape[8];
    for (size_t i = 0; i < raw.size(); ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        // DEL is a single byte in UTF-8, and dump leaves it unescaped.
        if (c == 0x7F) {
            out += "\\u007f";
        } else if (c == 0xC2 && i + 1 < raw.size() && static_cast<unsigned char>(raw[i + 1]) < 0xA0) {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(raw[++i]));
            out += escape;
        } else {
            out += raw[i];
        }
    }
    return out;
}

// Terminal columns a text takes: East Asian wide characters take two.
int Width(const std::string& utf8) {
    int width = 0;
    for (const char32_t c : QString::fromStdString(utf8).toUcs4()) {
        // These are Hangul Jamo, CJK through Yi, Hangul syllables, compatibility ideographs and
        // forms, fullwidth forms and signs, and the supplementary ideographic planes. Every code
        // point outside them counts as one column.
        const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                          (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                          (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                          (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
        width += wide ? 2 : 1;
    }
    return width;
}

void PrintTable(std::string& out, const std::vector<std::string>& head,
                const std::vector<std::vector<std::string>>& rows) {
    // Each column is as wide as its widest cell, header included, measured in terminal columns.
    // Each cell but the last is padded to that width plus two blanks; for example, a column of
    // width 4 and the cell ab gives ab followed by four blanks. Every row needs at least as many
    // cells as the header.
    std::vector<int> widths(head.size());
    for (size_t c = 0; c < head.size(); ++c) {
        widths[c] = Width(head[c]);
        for (const auto& row : rows)
            widths[c] = std::max(widths[c], Width(row[c]));
    }
    auto line = [&](const std::vector<std::string>& cells) {
        for (size_t c = 0; c < cells.size(); ++c) {
            out += cells[c];
            if (c + 1 < cells.size())
                out += std::string(size_t(widths[c] - Width(cells[c]) + 2), ' ');
        }
        out += '\n';
    };
    line(head);
    for (const auto& row : rows)
        line(row);
}

// An answer of another shape than the program gives.
struct Malformed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An integer member; `fallback` when it is absent.
std::string Num(const json& object, const char* key, long long fallback = 0) {
    // A parent that is not an object raises, and so does a member of another type. For example, a
    // port given as the string 9100 raises Malformed, while an absent or null port gives the
    // fallback 0.
    if (!object.is_object())
        throw Malformed(std::string("not an object where ") + key + " was expected");
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::to_string(fallback);
    if (!it->is_number_integer())
        throw Malformed(std::string(key) + " is not an integer");
    // dump writes the integer as plain digits, sign included.
    return it->dump();
}

std::string Status(const json& s) {
    if (!s.is_object())
        return {};
    // For example, code 3 with text ready gives 3 ready, and a status without a code shows -1. A
    // status that is not an object shows as empty.
    return Num(s, "code", -1) + " " + Str(s.value("text", json()));
}

void PrintPrinters(std::string& out, const json& printers) {
    std::vector<std::vector<std::string>> rows;
    // Taking each element by value lets operator[] add missing members as null. A null list
    // iterates as nothing, leaving just the header.
    for (json p : printers) // a copy: absent members read as null
        rows.push_back({Str(p["sn"]), Num(p, "port"), Str(p["driver_instance"]), Status(p["internet"]),
                        Status(p["lan"]), Str(p["lan"].value("ip", json())), Str(p["slot"]["text"]),
                        Num(p, "working_jobs")});
    PrintTable(out, {"SN", "PORT", "QUEUE", "INTERNET", "LAN", "IP", "TRANSFER", "JOBS"}, rows);
}

void PrintJobs(std::string& out, const json& jobs) {
    std::vector<std::vector<std::string>> rows;
    for (json j : jobs)
        rows.push_back({Str(j["id"]), Str(j["printer"]), Num(j, "status"), Str(j["status_text"]),
                        Num(j, "size"), Str(j["created"]), Str(j["list"]), Str(j["title"])});
    PrintTable(out, {"ID", "PRINTER", "STATUS", "TEXT", "SIZE", "CREATED", "LIST", "TITLE"}, rows);
}

void PrintFields(std::string& out, const json& object) {
    for (const auto& [key, value] : object.items()) {
        const std::string name = Str(key) + ":";
        // Names are padded to 16 columns, with at least one blank after longer ones; for example,
        // id: takes 3 columns and gets 13 blanks.
        out += name + std::string(size_t(std::max(1, 16 - Width(name))), ' ') + Str(value) + '\n';
    }
}

// The exit code with the answer's data on success, or with the whole answer when the program
// refused.
struct Outcome {
    int exit = kExitOk;
    json data;
};

void Complain(const QString& text) {
    // Goes to stderr with control characters removed, since the text can come from the program.
    std::fprintf(stderr, "nubiscopectl: %s\n", qUtf8Printable(Printable(text)));
}

// One request, one answer. The program is trusted only where the program itself would run:
// a runtime folder of ours that nobody else may enter, and a server of our own user.
Outcome Ask(const std::string& cmd, const json& args) {
    // Checked before connecting, so nothing is sent while RuntimeDirProblem reports a problem.
    if (const QString problem = SingleInstance::RuntimeDirProblem(); !problem.isEmpty()) {
        Complain(QStringLiteral("not asking the program: %1").arg(problem));
        return {kExitRefused, {}};
    }
    const QString path = SingleInstance::SocketPath();
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(kConnectTimeoutMs)) {
        Complain(QStringLiteral("Nubiscope is not running (no answer on %1)").arg(path));
        return {kExitNotRunning, {}};
    }
    // The peer's uid is compared with our own before the request is written, so a server run by
    // another user is sent nothing.
    if (const long long peer = SingleInstance::PeerUid(socket.socketDescriptor()); peer != ::getuid()) {
        Complain(
            QStringLiteral("%1 is served by another user (uid %2); nothing was sent").arg(path).arg(peer));
        return {kExitRefused, {}};
    }
    // The request is one JSON line holding the protocol number, the command and its arguments; the
    // newline ends it.
    const json request{{"nubiscope", kProtocol}, {"cmd", cmd}, {"args", args}};
    socket.write(QByteArray::fromStdString(request.dump()) + '\n');
    socket.flush();
    QByteArray reply;
    qsizetype end = -1;
    // Reads until a newline, the size cap, or a wait of 60 s without data. Each read is limited to
    // what still fits into the cap plus one byte, so going over the cap shows as a reply of
    // exactly kMaxAnswer + 1 bytes with no newline. Only the new bytes are searched for the
    // newline.
    while (end < 0 && reply.size() <= kMaxAnswer &&
           (socket.bytesAvailable() > 0 || socket.waitForReadyRead(kAnswerTimeoutMs))) {
        const qsizetype from = reply.size();
        reply += socket.read(kMaxAnswer + 1 - reply.size());
        end = reply.indexOf('\n', from);
    }
    // A timeout with no newline is not refused here; the bytes that did arrive are parsed as they
    // are.
    if (end < 0 && reply.size() > kMaxAnswer) {
        Complain(QStringLiteral("the program's answer is larger than %1 MiB").arg(kMaxAnswer >> 20));
        return {kExitRefused, {}};
    }
    json answer;
    try {
        // Only the text before the newline is parsed. A parse error becomes null, which fails the
        // shape test below.
        answer = json::parse(reply.left(end < 0 ? reply.size() : end).toStdString());
    } catch (const json::exception&) {
        answer = nullptr;
    }
    // The answer must be an object with a boolean ok; anything else, including ok given as 1, is
    // refused.
    const auto ok = answer.is_object() ? answer.find("ok") : answer.end();
    if (!answer.is_object() || ok == answer.end() || !ok->is_boolean()) {
        Complain(QStringLiteral("the program gave no usable answer"));
        return {kExitRefused, {}};
    }
    // A refusal's error text goes to stderr, and the whole answer is kept for --json.
    if (!ok->get<bool>()) {
        const auto error = answer.find("error");
        Complain(QString::fromStdString(error == answer.end() ? std::string() : Str(*error)));
        return {kExitRefused, answer};
    }
    const auto data = answer.find("data");
    // A missing data member becomes null.
    return {kExitOk, data == answer.end() ? json() : *data};
}

// Set only from the signal handler and read by the follow loop; volatile sig_atomic_t makes that
// exchange defined.
volatile std::sig_atomic_t g_stop = 0;
void OnStop(int) {
    g_stop = 1;
}

// Where the last `lines` lines of the file begin (not counting the line break that ends it),
// found by reading back from the end in blocks.
qint64 TailStart(QFile& file, int lines) {
    // Reads back in 64 KiB blocks. The final line break is skipped so that it does not end an
    // extra, empty line.
    constexpr qint64 kBlock = 64 * 1024;
    qint64 end = file.size();
    if (lines <= 0)
        return end;
    if (end > 0 && file.seek(end - 1) && file.read(1) == "\n")
        --end;
    int seen = 0;
    // For the lines a, b and c and a count of 2, the end moves from 6 to 5 and the backward scan
    // meets line breaks at 3 and then 1, so 2 is returned and b and c are shown. Fewer lines than
    // asked, or a failed seek, give 0, which means the whole file.
    for (qint64 pos = end; pos > 0;) {
        const qint64 from = std::max<qint64>(0, pos - kBlock);
        if (!file.seek(from))
            return 0;
        const QByteArray block = file.read(pos - from);
        for (qsizetype i = block.size() - 1; i >= 0; --i)
            if (block[i] == '\n' && ++seen == lines)
                return from + i + 1;
        pos = from;
    }
    return 0;
}

// The log's text as far as it is there, decoded across reads, without control characters.
void Copy(QFile& file, QStringDecoder& decode) {
    // The decoder persists across calls, so a UTF-8 character split between two reads, or between
    // two polls of the followed log, is still decoded whole. Line breaks and tabs are kept.
    while (true) {
        const QByteArray block = file.read(64 * 1024);
        if (block.isEmpty())
            break;
        const QByteArray text = Printable(decode(block), true).toUtf8();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    }
    std::fflush(stdout);
}

// The last `lines` lines of our own data folder's log, then (with `follow`) whatever is
// appended until interrupted; starts over when the file is replaced by a shorter one (the log
// rolls over at 10 MB).
int ShowLog(int lines, bool follow) {
    const QString path = Logging::LogFilePath(Paths::DataDir());
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        Complain(QStringLiteral("cannot read the log %1").arg(path));
        return kExitRefused;
    }
    QStringDecoder decode(QStringDecoder::Utf8);
    // A count of 0 starts at the end, so with -f only new text is shown.
    file.seek(TailStart(file, lines));
    Copy(file, decode);
    if (!follow)
        return kExitOk;
    // Handlers are installed only for following, so an interrupt ends the loop and the command
    // still exits with 0.
    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);
    qint64 pos = file.pos();
    while (!g_stop) {
        std::this_thread::sleep_for(200ms);
        // The file is opened afresh each round, so after the log rolls over the new file is read
        // rather than the old one.
        QFile now(path);
        if (!now.open(QIODevice::ReadOnly))
            continue;
        // A file shorter than the read position is taken as replaced and read from its start.
        if (now.size() < pos)
            pos = 0;
        now.seek(pos);
        Copy(now, decode);
        pos = now.pos();
    }
    return kExitOk;
}

// The answer as the table or lines a person reads. Raises json::exception or Malformed for an
// answer of another shape; nothing is printed until all of it is read.
std::string Render(const QString& cmd, json d) { // a copy: absent members read as null
    // Because d is a non-const copy, d[...] on an absent member yields null. value() with a
    // default needs an object and otherwise raises json::exception.
    std::string out;
    if (cmd == QLatin1String("status")) {
        const json& mqtt = d["mqtt"];
        const std::string since = Str(d["mqtt"]["connected_at"]);
        out += "Nubiscope " + Str(d["version"]) + ", process " + Str(d["pid"]) + '\n';
        if (!Str(d["cloud_service"]).empty())
            out += "cloud service: " + Str(d["cloud_service"]) + '\n';
        out += std::string("data transfer: ") + (d.value("data_transfer", false) ? "open" : "closed") + '\n';
        out += std::string("print-data ports: ") +
               (d.value("listener", false) ? "listening" : "not listening") + '\n';
        out += std::string("push channel: ") +
               (mqtt.value("connected", false) ? "connected" : "not connected") + " (state " +
               Num(mqtt, "status") + (since.empty() ? "" : ", since " + since) + ")\n";
        out +=
            "jobs: " + Num(d, "working_jobs") + " waiting, " + Num(d, "history_jobs") + " in the history\n\n";
        PrintPrinters(out, d["printers"]);
    } else if (cmd == QLatin1String("printers")) {
        PrintPrinters(out, d);
    } else if (cmd == QLatin1String("jobs")) {
        PrintJobs(out, d);
    } else if (cmd == QLatin1String("job")) {
        PrintFields(out, d);
    } else if (cmd == QLatin1String("bind")) {
        // The bound port is on 127.0.0.1. A warning, when present, is followed by the raw-queue
        // address to print through.
        out += "bound " + Str(d["sn"]) + " on 127.0.0.1:" + Num(d, "port") + '\n';
        if (!Str(d["driver_instance"]).empty())
            out += "print queue " + Str(d["driver_instance"]) + " (driver " + Str(d["driver"]) + ")\n";
        if (d.contains("warning"))
            out += Str(d["warning"]) +
                   "\nprint to it through a raw queue to socket://127.0.0.1:" + Num(d, "port") + '\n';
        if (d.contains("newer_driver"))
            out += "a newer driver (" + Str(d["newer_driver"]) +
                   ") is offered; the tray program's driver window installs it\n";
        if (d.contains("message"))
            out += Str(d["message"]) + '\n';
    } else if (cmd == QLatin1String("unbind")) {
        out += "unbound " + Str(d["sn"]) + '\n';
    } else if (cmd == QLatin1String("restart-listener")) {
        out += std::string("print-data ports ") +
               (d.value("listening", false) ? "reopened" : "closed, reopening") + '\n';
    } else if (d.is_object() && d.contains("message")) {
        out += Str(d["message"]) + '\n';
    } else {
        out += "done\n";
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Help and version win wherever they stand among the arguments. --json is likewise taken from
    // any position, and the first remaining argument is the command.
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
    // An option counts only for the command it belongs to; any other argument starting with a dash
    // is a usage error, while a lone dash counts as positional. For example, log -n 20 -f sets
    // lines to 20 and follow, while jobs -f is refused.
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
            // A missing or non-numeric count leaves ok false and a negative count fails too, so -n
            // at the end or -n x is a usage error; -n 0 is allowed.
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
    // Positional arguments map to these keys in order, and their count must match exactly.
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

    // For example, bind A1 C2 Office becomes sn A1, code C2 and name Office; the options add
    // history, printer or force.
    json request = json::object();
    for (size_t k = 0; k < shape->keys.size(); ++k)
        request[shape->keys[k]] = positional[qsizetype(k)].toStdString();
    if (history)
        request["history"] = true;
    if (printer)
        request["printer"] = printer->toStdString();
    if (force)
        request["force"] = true;

    // Even log asks the program first, which shows whether it runs and passes the folder and user
    // checks.
    const Outcome out = Ask(cmd.toStdString(), request);
    if (out.exit != kExitOk) {
        // On a refusal, --json still prints the program's answer when there is one, with the same
        // exit code.
        if (asJson && out.data.is_object())
            std::printf("%s\n", JsonText(out.data).c_str());
        return out.exit;
    }
    // The answer only says the program runs: the log read is the one of our own data folder.
    if (cmd == QLatin1String("log") && !asJson)
        return ShowLog(lines, follow);
    std::string text;
    try {
        // The whole text is built before anything is written, so a malformed answer prints no
        // partial table.
        text = asJson ? JsonText(out.data) + '\n' : Render(cmd, out.data);
    } catch (const std::exception& e) { // json::exception or Malformed
        Complain(QStringLiteral("the program's answer is malformed: %1").arg(QString::fromUtf8(e.what())));
        return kExitRefused;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    return kExitOk;
}
