// nubiscopectl against a running nubiscoped whose cloud service is nubisim: every command's
// main path, its --json answer read back, the exit codes, and the socket's answers to requests
// that are malformed, oversized or come from another user.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/Config.h"
#include "base/SingleInstance.h"
#include "cloud/AppInfo.h"
#include "drivers/Lib_File.h"
#include "drivers/Lib_Printer.h"
#include "jobs/JobPacket.h"
#include "platform/EmbeddedSpooler.h"
#include "support/NubisimProcess.h"
#include "support/PrivateCupsd.h"
#include "support/TestSupport.h"

using nlohmann::json;
using testsupport::BinPath;
using testsupport::NubisimProcess;
using testsupport::ReadText;
using testsupport::TempFolders;
using testsupport::WaitUntil;
using testsupport::WriteText;

namespace {

const QString kSN = QStringLiteral("CTL0000001");
const QString kNewSN = QStringLiteral("CTL0000002");
constexpr int kPort = 9101;
constexpr auto kWait = std::chrono::seconds(20);

struct CtlRun {
    int exit = -1;
    QString out, err;
    json Json() const {
        try {
            return json::parse(out.toStdString());
        } catch (const json::exception&) {
            return nullptr;
        }
    }
};

// Reads every job file that appears in a folder, from a thread of its own, until destroyed.
class JobFileWatch {
public:
    explicit JobFileWatch(const QString& folder)
        : m_Thread([this, folder] {
              const QDir dir(folder);
              while (!m_Stop) {
                  for (const QString& name : dir.entryList({QStringLiteral("*.bin")}, QDir::Files)) {
                      const QString path = dir.filePath(name);
                      {
                          std::lock_guard lock(m_Mutex);
                          if (m_Data.count(path))
                              continue;
                      }
                      QFile f(path);
                      if (f.open(QIODevice::ReadOnly)) {
                          const QByteArray data = f.readAll();
                          std::lock_guard lock(m_Mutex);
                          m_Data.emplace(path, data);
                      }
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    ~JobFileWatch() {
        m_Stop = true;
        m_Thread.join();
    }
    std::optional<QByteArray> Data(const QString& path) {
        std::lock_guard lock(m_Mutex);
        const auto it = m_Data.find(path);
        return it == m_Data.end() ? std::nullopt : std::optional<QByteArray>(it->second);
    }

private:
    std::atomic<bool> m_Stop{false};
    std::mutex m_Mutex;
    std::map<QString, QByteArray> m_Data;
    std::thread m_Thread; // last: starts once the members it uses exist
};

// A stand-in for the program on a socket path: reads one request line per connection and
// answers it with a set text, or with an answer that never ends; keeps what it was sent.
class FakeProgram {
public:
    explicit FakeProgram(const QString& path) : m_Path(QFile::encodeName(path)) {
        m_Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, m_Path.constData(), sizeof addr.sun_path - 1);
        ::unlink(m_Path.constData());
        m_Listening =
            ::bind(m_Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(m_Fd, 4) == 0;
        m_Thread = std::thread([this] { Serve(); });
    }
    ~FakeProgram() {
        ::shutdown(m_Fd, SHUT_RDWR); // wakes the accept
        m_Thread.join();
        ::close(m_Fd);
        ::unlink(m_Path.constData());
    }
    bool Listening() const { return m_Listening; }
    void SetAnswer(const QByteArray& answer, bool endless = false) {
        std::lock_guard lock(m_Mutex);
        m_Answer = answer;
        m_Endless = endless;
        m_Received.clear();
    }
    QByteArray Received() {
        std::lock_guard lock(m_Mutex);
        return m_Received;
    }

private:
    void Serve() {
        for (;;) {
            const int c = ::accept4(m_Fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            QByteArray got;
            char buf[4096];
            ssize_t n = 0;
            while (!got.contains('\n') && (n = ::read(c, buf, sizeof buf)) > 0)
                got.append(buf, n);
            QByteArray answer;
            bool endless = false;
            {
                std::lock_guard lock(m_Mutex);
                m_Received += got;
                answer = m_Answer;
                endless = m_Endless;
            }
            if (!got.isEmpty()) {
                do {
                    if (::send(c, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL) < 0)
                        break;
                } while (endless);
            }
            ::close(c);
        }
    }

    QByteArray m_Path;
    int m_Fd = -1;
    bool m_Listening = false;
    std::mutex m_Mutex;
    QByteArray m_Answer;
    bool m_Endless = false;
    QByteArray m_Received;
    std::thread m_Thread; // last: starts once the members it uses exist
};

// Bytes no terminal should get from an answer: C0 controls other than the line break, DEL and
// the C1 controls in UTF-8.
bool HasControl(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        return c.category() == QChar::Other_Control && c != QLatin1Char('\n');
    });
}

class NubiscopectlTest : public ::testing::Test {
protected:
    // This process talks to the daemon's socket directly too.
    void SetUp() override {
        m_OldRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folders.RuntimeDir()));
    }
    void TearDown() override {
        qputenv("XDG_RUNTIME_DIR", m_OldRuntime);
        if (daemon.state() != QProcess::NotRunning) {
            ::kill(pid_t(daemon.processId()), SIGTERM);
            if (!daemon.waitForFinished(15000)) {
                daemon.kill();
                daemon.waitForFinished(5000);
            }
        }
    }

    // The daemon with one cloud printer whose Internet status does not allow printing (and no
    // LAN printer), so that jobs stay in the queue; the job files hold one waiting job and two
    // ended ones.
    // With the catalogue, the configuration program beside the daemon makes print queues with
    // the sample drivers, and the printers' SN suffixes pick their models.
    void StartDaemon(bool withCatalogue = false) {
        if (withCatalogue) {
            ASSERT_TRUE(Lib_CopyDir(QStringLiteral(NUBI_BIN_DIR "/Driver"),
                                    folders.ProgramDir() + QStringLiteral("/Driver")));
            ASSERT_TRUE(QFile::link(BinPath(QStringLiteral("nubitool")), NubitoolLink()));
        }
        QString error;
        ASSERT_TRUE(sim.Start(
            {QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:%1").arg(testsupport::ClosedLoopbackPort())},
            &error))
            << error.toStdString();
        ASSERT_TRUE(sim.SetPrinter({{"sn", kSN.toStdString()}, {"status_code", 2}}));
        WriteText(Paths::ProgramIni(),
                  QStringLiteral("[Setting]\nSpooler=%1\n").arg(cups.isEmpty() ? "embedded" : "cups"));
        sim.ConfigureClient();
        WriteText(
            Paths::DataIni(),
            QStringLiteral("[CloudPrinter]\nCloudPrinterCount=1\n[CloudPrinter01]\nSN=%1\nSrcLocalPort=%2\n"
                           "CloudPrinterName=Office\nbig_type=1\n")
                .arg(kSN)
                .arg(kPort));
        const QString jobDir = folders.DataDir() + QStringLiteral("/Job/PrintFile/");
        QDir().mkpath(jobDir);
        auto job = [&](const QString& id, int status, bool withFile) {
            TTJobInfo j;
            j.ID = id;
            j.Status = status;
            j.LocalFile = jobDir + id + QStringLiteral(".bin");
            if (withFile)
                WriteText(j.LocalFile, QStringLiteral("print data of ") + id);
            j.CreateTime = DateTime::Now();
            j.Title = QStringLiteral("文档 ") + id;
            j.Size = 20;
            j.SrcLocalPort = kPort;
            j.PrinterSN = kSN;
            return j;
        };
        JobPacket::Write(folders.DataDir() + QStringLiteral("/Job/JobList.xml"),
                         {job(QStringLiteral("W1"), -15, true)});
        JobPacket::Write(folders.DataDir() + QStringLiteral("/Job/JobHistory.xml"),
                         {job(QStringLiteral("H1"), 2, true), job(QStringLiteral("H2"), 1, false)});

        QProcessEnvironment env = folders.Environment();
        if (!cups.isEmpty())
            env.insert(QStringLiteral("CUPS_SERVER"), cups);
        daemon.setProcessEnvironment(env);
        daemon.setProcessChannelMode(QProcess::ForwardedChannels);
        daemon.start(BinPath(QStringLiteral("nubiscoped")), {QStringLiteral("/S")});
        ASSERT_TRUE(daemon.waitForStarted(5000));
        ASSERT_TRUE(WaitUntil([&] { return Log().contains(QStringLiteral("数据传输标志已打开。")); }, kWait));
        ASSERT_TRUE(
            WaitUntil([&] { return Log().contains(QStringLiteral("打印数据接收端口已绑定。")); }, kWait));
    }

    CtlRun Ctl(const QStringList& args, const std::function<void()>& childSetup = {},
               std::optional<QProcessEnvironment> env = {}) const {
        QProcess p;
        p.setProcessEnvironment(env.value_or(folders.Environment()));
        if (childSetup)
            p.setChildProcessModifier(childSetup);
        p.start(BinPath(QStringLiteral("nubiscopectl")), args);
        CtlRun r;
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        r.exit = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }
    json CtlJson(const QStringList& args) const {
        const CtlRun r = Ctl(QStringList{QStringLiteral("--json")} + args);
        EXPECT_EQ(r.exit, 0) << args.join(QLatin1Char(' ')).toStdString() << ": " << r.err.toStdString();
        return r.Json();
    }
    static QStringList Ids(const json& jobs) {
        QStringList ids;
        for (const json& j : jobs)
            ids << QString::fromStdString(j.value("id", ""));
        return ids;
    }

    // One raw line to the program's socket and its answer line.
    QByteArray Raw(const QByteArray& request) const {
        QLocalSocket socket;
        socket.connectToServer(SingleInstance::SocketPath());
        if (!socket.waitForConnected(3000))
            return "<not connected>";
        socket.write(request);
        socket.flush();
        QByteArray reply;
        while (!reply.contains('\n') && socket.waitForReadyRead(10000))
            reply += socket.readAll();
        return reply;
    }

    QString Log() const { return ReadText(folders.DataDir() + QStringLiteral("/Nubiscope.log")); }
    QString NubitoolLink() const { return folders.ProgramDir() + QStringLiteral("/nubitool"); }

    // The IDs of every job of the printer, ended ones included: a print may end, and leave the
    // working list, between two listings.
    std::set<std::string> JobIDs(const QString& sn) const {
        std::set<std::string> ids;
        for (const json& j :
             CtlJson({QStringLiteral("jobs"), QStringLiteral("--history"), QStringLiteral("--printer"), sn}))
            ids.insert(j.value("id", ""));
        return ids;
    }

    // The data of the job that arrives next for the printer (not one of `before`), read by `seen`
    // as soon as its file appeared: a job may be delivered, and its file removed, before the
    // listing names it (each request starts a client program, which takes a while under a
    // sanitizer).
    QByteArray NextJobData(const QString& sn, const std::set<std::string>& before, JobFileWatch& seen) const {
        json added;
        if (!WaitUntil(
                [&] {
                    for (const json& j : CtlJson({QStringLiteral("jobs"), QStringLiteral("--history"),
                                                  QStringLiteral("--printer"), sn}))
                        if (!before.count(j.value("id", ""))) {
                            added = j;
                            return true;
                        }
                    return false;
                },
                kWait)) {
            // What the daemon did instead, for whoever reads the failure (without the lines
            // every dispatch pass and push-channel retry repeats).
            QStringList lines = Log().split(QLatin1Char('\n'));
            lines.removeIf([](const QString& l) {
                return l.contains(QStringLiteral("状态有错")) || l.contains(QLatin1String("MQTT")) ||
                       l.contains(QLatin1String("MqttClient")) || l.contains(QStringLiteral("连接状态"));
            });
            std::fprintf(stderr, "daemon log:\n%s\n",
                         qUtf8Printable(lines.join(QLatin1Char('\n')).right(12000)));
            return "<no job>";
        }
        const QString path = QString::fromStdString(added.value("file", ""));
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            return file.readAll();
        return seen.Data(path).value_or(QByteArray("<no file>"));
    }
    QString JobFolder() const { return folders.DataDir() + QStringLiteral("/Job/PrintFile"); }

    TempFolders folders;
    // Stopped after the daemon that uses it.
    testsupport::PrivateCupsd cupsd;
    QString cups; // its address, when the daemon is to use it
    NubisimProcess sim;
    QProcess daemon;
    QByteArray m_OldRuntime;
};

TEST_F(NubiscopectlTest, UsageErrorsAndNoProgram) {
    struct Case {
        QStringList args;
        int exit;
    };
    const std::vector<Case> cases = {
        {{}, 2},
        {{QStringLiteral("frobnicate")}, 2},
        {{QStringLiteral("job")}, 2},
        {{QStringLiteral("bind"), kSN, QStringLiteral("ABCD")}, 2},
        {{QStringLiteral("jobs"), QStringLiteral("--printer")}, 2},
        {{QStringLiteral("status"), QStringLiteral("--force")}, 2},
        {{QStringLiteral("log"), QStringLiteral("-n"), QStringLiteral("many")}, 2},
        {{QStringLiteral("status")}, 3},
        {{QStringLiteral("--json"), QStringLiteral("jobs")}, 3},
        {{QStringLiteral("--version")}, 0},
        {{QStringLiteral("--help")}, 0},
    };
    for (const Case& c : cases) {
        const CtlRun r = Ctl(c.args);
        EXPECT_EQ(r.exit, c.exit) << c.args.join(QLatin1Char(' ')).toStdString() << "\n"
                                  << r.err.toStdString();
        if (c.exit == 3) {
            EXPECT_TRUE(r.err.contains(QLatin1String("not running"))) << r.err.toStdString();
        }
    }
}

TEST_F(NubiscopectlTest, StatusPrintersAndTestPrint) {
    StartDaemon();

    const json status = CtlJson({QStringLiteral("status")});
    EXPECT_TRUE(status.value("data_transfer", false));
    EXPECT_TRUE(status.value("listener", false));
    EXPECT_EQ(status.value("pid", 0LL), daemon.processId());
    EXPECT_FALSE(status["mqtt"].value("connected", true));
    ASSERT_EQ(status["printers"].size(), 1u);
    const json& p = status["printers"][0];
    EXPECT_EQ(p.value("sn", ""), kSN.toStdString());
    EXPECT_EQ(p.value("port", 0), kPort);
    EXPECT_EQ(p["slot"].value("text", ""), "idle");
    EXPECT_EQ(p["lan"].value("code", 0), -1);
    EXPECT_EQ(status.value("history_jobs", 0), 2);

    // The Internet poller brings the simulator's status in.
    ASSERT_TRUE(WaitUntil(
        [&] { return CtlJson({QStringLiteral("printers")})[0]["internet"].value("code", -1) == 2; }, kWait));

    const CtlRun table = Ctl({QStringLiteral("status")});
    ASSERT_EQ(table.exit, 0) << table.err.toStdString();
    EXPECT_TRUE(table.out.contains(QLatin1String("data transfer: open")));
    const QStringList lines = table.out.split(QLatin1Char('\n'));
    const auto head = std::find_if(lines.begin(), lines.end(),
                                   [](const QString& l) { return l.startsWith(QLatin1String("SN ")); });
    ASSERT_NE(head, lines.end()) << table.out.toStdString();
    const QString row = *(head + 1);
    EXPECT_TRUE(row.startsWith(kSN)) << row.toStdString();
    // Columns line up under their headings on a terminal, where the status texts' Chinese
    // characters take two columns each.
    auto column = [](const QString& line, const QString& text) {
        const qsizetype at = line.indexOf(text);
        int width = 0;
        for (qsizetype i = 0; i < at; ++i)
            width += line[i].unicode() >= 0x2E80 ? 2 : 1;
        return at < 0 ? -1 : width;
    };
    EXPECT_EQ(column(row, QStringLiteral("9101")), column(*head, QStringLiteral("PORT")));
    EXPECT_EQ(column(row, QStringLiteral("idle")), column(*head, QStringLiteral("TRANSFER")));

    // The test text travels through the printer's loopback port and becomes a waiting job.
    const int before = int(CtlJson({QStringLiteral("jobs")}).size());
    const CtlRun printed = Ctl({QStringLiteral("test-print"), kSN.toLower()});
    ASSERT_EQ(printed.exit, 0) << printed.err.toStdString();
    EXPECT_TRUE(printed.out.contains(QStringLiteral("测试打印任务已发送")));
    json jobs;
    ASSERT_TRUE(WaitUntil(
        [&] {
            jobs = CtlJson({QStringLiteral("jobs"), QStringLiteral("--printer"), kSN});
            return int(jobs.size()) == before + 1;
        },
        kWait));
    const json& added = jobs.back();
    QFile file(QString::fromStdString(added.value("file", "")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    EXPECT_TRUE(data.startsWith("\x1b@\x1b"
                                "C\x05\r\n"))
        << data.toHex().toStdString();
    EXPECT_TRUE(data.endsWith(QByteArray("\r\n").repeated(7)));
    EXPECT_FALSE(data.endsWith(QByteArray("\r\n").repeated(8))) << "the date comes before the feed";

    EXPECT_EQ(Ctl({QStringLiteral("test-print"), QStringLiteral("NOSUCHSN01")}).exit, 1);
}

TEST_F(NubiscopectlTest, JobCommands) {
    StartDaemon();

    EXPECT_EQ(Ids(CtlJson({QStringLiteral("jobs")})), QStringList{QStringLiteral("W1")});
    EXPECT_EQ(Ids(CtlJson({QStringLiteral("jobs"), QStringLiteral("--history")})),
              (QStringList{QStringLiteral("H1"), QStringLiteral("H2"), QStringLiteral("W1")}));
    EXPECT_TRUE(CtlJson({QStringLiteral("jobs"), QStringLiteral("--history"), QStringLiteral("--printer"),
                         QStringLiteral("OTHER00001")})
                    .empty());
    const CtlRun table = Ctl({QStringLiteral("jobs"), QStringLiteral("--history")});
    EXPECT_EQ(table.exit, 0);
    EXPECT_TRUE(table.out.contains(QStringLiteral("文档 H1")));

    const json h1 = CtlJson({QStringLiteral("job"), QStringLiteral("h1")});
    EXPECT_EQ(h1.value("list", ""), "history");
    EXPECT_EQ(h1.value("status", 0), 2);
    EXPECT_EQ(Ctl({QStringLiteral("job"), QStringLiteral("NOPE")}).exit, 1);

    struct Step {
        const char* cmd;
        const char* id;
        int exit;
        const char* error; // part of stderr when refused
    };
    const std::vector<Step> steps = {
        {"cancel", "W1", 0, ""},
        {"cancel", "W1", 1, "no waiting job"},
        {"retry", "H2", 1, "not printed again"}, // printed: nothing to print again
        {"retry", "H1", 0, ""},
        {"retry", "H1", 1, "当前任务正在重打中！"},
        {"delete", "H2", 0, ""},
        {"delete", "H2", 1, "no job"},
        {"retry", "NOPE", 1, "no job"},
    };
    for (const Step& s : steps) {
        const CtlRun r = Ctl({QLatin1String(s.cmd), QLatin1String(s.id)});
        EXPECT_EQ(r.exit, s.exit) << s.cmd << " " << s.id << ": " << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QString::fromUtf8(s.error)))
            << s.cmd << " " << s.id << ": " << r.err.toStdString();
    }
    EXPECT_FALSE(QFile::exists(folders.DataDir() + QStringLiteral("/Job/PrintFile/W1.bin")));
    const json again = CtlJson({QStringLiteral("job"), QStringLiteral("H1")});
    EXPECT_EQ(again.value("list", ""), "working");
    // The changes are in the files at once.
    const auto rows = JobPacket::Read(folders.DataDir() + QStringLiteral("/Job/JobList.xml")).rows;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].value(QStringLiteral("ID")), QStringLiteral("H1"));
    EXPECT_EQ(Ids(CtlJson({QStringLiteral("jobs"), QStringLiteral("--history")})),
              (QStringList{QStringLiteral("H1"), QStringLiteral("H1")}));
}

TEST_F(NubiscopectlTest, BindAndUnbind) {
    StartDaemon();
    const QString code = TAppInfo::SnCheckCode(kNewSN);
    const QString wrong = code == QStringLiteral("0000") ? QStringLiteral("0001") : QStringLiteral("0000");

    struct Refusal {
        QStringList args;
        const char* error;
    };
    const std::vector<Refusal> refusals = {
        {{kNewSN, wrong, QStringLiteral("Desk")}, "请输入正确的校验码"},
        {{QStringLiteral("CTL12"), code, QStringLiteral("Desk")}, "请输入完整的制造编号"},
        {{kSN, TAppInfo::SnCheckCode(kSN), QStringLiteral("Desk")}, "您已添加过该云打印机！"},
        {{kNewSN, code, QStringLiteral("  ")}, "请输入打印机名字"},
    };
    for (const Refusal& r : refusals) {
        const CtlRun run = Ctl(QStringList{QStringLiteral("bind")} + r.args);
        EXPECT_EQ(run.exit, 1) << r.args.join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(r.error))) << run.err.toStdString();
    }

    const json bound =
        CtlJson({QStringLiteral("bind"), kNewSN.toLower(), code.toLower(), QStringLiteral("Desk")});
    EXPECT_EQ(bound.value("sn", ""), kNewSN.toStdString());
    EXPECT_EQ(bound.value("port", 0), kPort + 1);
    // Not a catalogue model: bound without a print queue, and the answer says why.
    EXPECT_EQ(bound.value("driver_instance", "?"), "");
    EXPECT_NE(bound.value("warning", "").find("no print queue"), std::string::npos) << bound.dump();
    // The daemon's log is buffered: the line is on disk a moment after the answer.
    EXPECT_TRUE(WaitUntil(
        [&] { return Log().contains(QStringLiteral("添加（互联网）云打印机失败：") + kNewSN); }, kWait));
    const json printers = CtlJson({QStringLiteral("printers")});
    ASSERT_EQ(printers.size(), 2u);
    EXPECT_EQ(printers[1].value("sn", ""), kNewSN.toStdString());
    EXPECT_EQ(printers[1].value("driver_instance", "?"), "");
    EXPECT_TRUE(ReadText(Paths::DataIni()).contains(QStringLiteral("SN=") + kNewSN));

    // A printer with a waiting job goes only with --force, and takes its jobs with it.
    const CtlRun refused = Ctl({QStringLiteral("unbind"), kSN});
    EXPECT_EQ(refused.exit, 1);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("当前云打印机尚有1个任务等待传输")))
        << refused.err.toStdString();
    EXPECT_EQ(CtlJson({QStringLiteral("printers")}).size(), 2u);
    const json gone = CtlJson({QStringLiteral("unbind"), kSN, QStringLiteral("--force")});
    EXPECT_EQ(gone.value("removed_jobs", 0), 1);
    EXPECT_EQ(gone.value("removed_history", 0), 2);
    EXPECT_TRUE(CtlJson({QStringLiteral("jobs"), QStringLiteral("--history")}).empty());

    EXPECT_EQ(Ctl({QStringLiteral("unbind"), kNewSN}).exit, 0);
    EXPECT_TRUE(CtlJson({QStringLiteral("printers")}).empty());
    EXPECT_EQ(Ctl({QStringLiteral("unbind"), kNewSN}).exit, 1);
    EXPECT_TRUE(ReadText(Paths::DataIni()).contains(QStringLiteral("CloudPrinterCount=0")));

    // Without the service the bind is refused with the transport's number.
    sim.Stop();
    const CtlRun offline = Ctl({QStringLiteral("bind"), kNewSN, code, QStringLiteral("Desk")});
    EXPECT_EQ(offline.exit, 1);
    EXPECT_TRUE(offline.err.contains(QStringLiteral("网络错误："))) << offline.err.toStdString();
}

// A printer the catalogue knows gets its print queue on its own loopback port; the queue shows
// in the status, carries the test print (the test page for the 600 dpi model) and goes with
// the printer. A queue that cannot be made leaves the printer bound.
TEST_F(NubiscopectlTest, BindMakesThePrintQueueOfACataloguePrinter) {
    StartDaemon(true);
    SetSpooler(std::make_unique<EmbeddedSpooler>());
    struct SpoolerReset {
        ~SpoolerReset() { SetSpooler(nullptr); }
    } reset;
    const QString receipt = QStringLiteral("CTL0000078"); // Veradyne VP-80, 203 dpi
    const QString page = QStringLiteral("CTL0000060");    // Veradyne VX-600, 600 dpi

    const json bound =
        CtlJson({QStringLiteral("bind"), receipt, TAppInfo::SnCheckCode(receipt), QStringLiteral("Kitchen")});
    EXPECT_EQ(bound.value("driver", ""), "Veradyne VP-80");
    EXPECT_EQ(bound.value("driver_instance", ""), "Kitchen");
    EXPECT_EQ(bound.value("port", 0), kPort + 1);
    EXPECT_EQ(bound.value("message", ""), "绑定云打印机成功。");
    EXPECT_EQ(Lib_GetPrinterDriverName(QStringLiteral("Kitchen")), QStringLiteral("Veradyne VP-80"));
    EXPECT_EQ(Lib_GetPrinterComment(QStringLiteral("Kitchen")), receipt);
    SpoolerPort port;
    ASSERT_TRUE(Lib_GetNetPortInfo(Lib_GetPrinterPort(QStringLiteral("Kitchen")), port));
    EXPECT_EQ(port.host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(port.portNumber, kPort + 1);
    EXPECT_TRUE(WaitUntil(
        [&] { return Log().contains(QStringLiteral("已添加（互联网）云打印机：") + receipt); }, kWait));

    // The catalogue's model does without a check code; the name of a queue is taken.
    const QString wrong = TAppInfo::SnCheckCode(page) == QStringLiteral("0000") ? QStringLiteral("0001")
                                                                                : QStringLiteral("0000");
    const CtlRun taken = Ctl({QStringLiteral("bind"), page, wrong, QStringLiteral("kitchen")});
    EXPECT_EQ(taken.exit, 1);
    EXPECT_TRUE(taken.err.contains(QStringLiteral("该名称已被使用"))) << taken.err.toStdString();
    const CtlRun office = Ctl({QStringLiteral("bind"), page, wrong, QStringLiteral("Office 600")});
    ASSERT_EQ(office.exit, 0) << office.err.toStdString();
    EXPECT_TRUE(office.out.contains(QStringLiteral("print queue Office 600 (driver Veradyne VX-600)")))
        << office.out.toStdString();
    EXPECT_TRUE(office.out.contains(QStringLiteral("绑定云打印机成功。"))) << office.out.toStdString();

    const json printers = CtlJson({QStringLiteral("status")})["printers"];
    ASSERT_EQ(printers.size(), 3u);
    EXPECT_EQ(printers[1].value("driver_instance", ""), "Kitchen");
    EXPECT_EQ(printers[2].value("driver_instance", ""), "Office 600");
    EXPECT_EQ(printers[2].value("port", 0), kPort + 2);
    const CtlRun table = Ctl({QStringLiteral("printers")});
    EXPECT_TRUE(table.out.contains(QRegularExpression(receipt + QStringLiteral(" +9102 +Kitchen "))))
        << table.out.toStdString();

    // Test prints travel through the queues to the printers' ports: the receipt model's
    // catalogue page as it is, and for the page printer the printing system's own test page.
    struct Print {
        QString sn;
        const char* queue;
        const char* kind;
        int dpi;
        const char* model; // package folder in the catalogue; none for the system's page
    };
    for (const Print& t : {Print{receipt, "Kitchen", "catalogue test page", 0, "vp80"},
                           Print{page, "Office 600", "test page", 600, nullptr}}) {
        SCOPED_TRACE(t.kind);
        const std::set<std::string> before = JobIDs(t.sn);
        JobFileWatch seen(JobFolder());
        const json sent = CtlJson({QStringLiteral("test-print"), t.sn});
        EXPECT_EQ(sent.value("kind", ""), t.kind);
        EXPECT_EQ(sent.value("dpi", -1), t.dpi);
        EXPECT_EQ(sent.value("via", ""), t.queue);
        const QString sentFile = QString::fromStdString(sent.value("file", ""));
        if (!t.model) {
            EXPECT_TRUE(sentFile.isEmpty()) << sentFile.toStdString();
            const QByteArray data = NextJobData(t.sn, before, seen);
            EXPECT_TRUE(data.startsWith("%!PS")) << data.left(40).toStdString();
            EXPECT_TRUE(data.contains("Printer: Office 600")) << data.toStdString();
            continue;
        }
        // The model's own page from its package in the catalogue folder.
        EXPECT_TRUE(sentFile.startsWith(folders.DataDir() + QStringLiteral("/Driver/") +
                                        QLatin1String(t.model) + QLatin1Char('/')))
            << sentFile.toStdString();
        QFile file(sentFile);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(NextJobData(t.sn, before, seen), file.readAll());
    }

    // Without the configuration program a driver not yet installed cannot be set up: the
    // printer stays bound without a queue.
    ASSERT_TRUE(QFile::remove(NubitoolLink()));
    const QString third = QStringLiteral("CTL0000201"); // Veradyne VP-58
    const CtlRun failed =
        Ctl({QStringLiteral("bind"), third, TAppInfo::SnCheckCode(third), QStringLiteral("Bar")});
    EXPECT_EQ(failed.exit, 1);
    EXPECT_TRUE(
        failed.err.contains(QStringLiteral("添加打印驱动失败，请在“未安装云驱动”页面中重新安装打印驱动！")))
        << failed.err.toStdString();
    const json after = CtlJson({QStringLiteral("printers")});
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[3].value("sn", ""), third.toStdString());
    EXPECT_EQ(after[3].value("driver_instance", "?"), "");
    EXPECT_FALSE(Lib_ExistPrinter(QStringLiteral("Bar")));

    // Unbinding takes the queue with it (--force: the test print may still be waiting).
    EXPECT_EQ(Ctl({QStringLiteral("unbind"), receipt, QStringLiteral("--force")}).exit, 0);
    EXPECT_FALSE(Lib_ExistPrinter(QStringLiteral("Kitchen")));
    EXPECT_TRUE(Lib_ExistPrinter(QStringLiteral("Office 600")));
}

// The same with a CUPS printing system: the queue is a CUPS queue to the loopback port.
TEST_F(NubiscopectlTest, BindMakesACupsQueue) {
    if (const QString why = testsupport::PrivateCupsd::Unavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    const QString why = cupsd.Start();
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    cups = cupsd.Server();
    StartDaemon(true);
    const QString sn = QStringLiteral("CTL0000078"); // Veradyne VP-80

    const json bound =
        CtlJson({QStringLiteral("bind"), sn, TAppInfo::SnCheckCode(sn), QStringLiteral("Kitchen")});
    ASSERT_EQ(bound.value("driver_instance", ""), "Kitchen") << cupsd.ErrorLog().toStdString();
    EXPECT_TRUE(cupsd.Client(QStringLiteral("lpstat"), {QStringLiteral("-v")})
                    .contains(QStringLiteral("socket://127.0.0.1:%1").arg(kPort + 1)));
    EXPECT_EQ(CtlJson({QStringLiteral("printers")})[1].value("driver_instance", ""), "Kitchen");

    const std::set<std::string> before = JobIDs(sn);
    JobFileWatch seen(JobFolder());
    const json sent = CtlJson({QStringLiteral("test-print"), sn});
    EXPECT_EQ(sent.value("via", ""), "Kitchen");
    QFile page(QString::fromStdString(sent.value("file", "")));
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    EXPECT_EQ(NextJobData(sn, before, seen), page.readAll()) << cupsd.ErrorLog().toStdString();

    // --force: the test print may still be waiting.
    const CtlRun unbound = Ctl({QStringLiteral("unbind"), sn, QStringLiteral("--force")});
    EXPECT_EQ(unbound.exit, 0) << unbound.err.toStdString();
    EXPECT_FALSE(cupsd.Client(QStringLiteral("lpstat"), {QStringLiteral("-v")})
                     .contains(QStringLiteral("socket://127.0.0.1:%1").arg(kPort + 1)));
}

TEST_F(NubiscopectlTest, LogAndRestartListener) {
    StartDaemon();
    const CtlRun tail = Ctl({QStringLiteral("log"), QStringLiteral("-n"), QStringLiteral("3")});
    ASSERT_EQ(tail.exit, 0) << tail.err.toStdString();
    EXPECT_EQ(tail.out.count(QLatin1Char('\n')), 3) << tail.out.toStdString();
    EXPECT_EQ(CtlJson({QStringLiteral("log")}).value("path", ""),
              QString(folders.DataDir() + QStringLiteral("/Nubiscope.log")).toStdString());

    // Following: the last line first, then what the program writes afterwards.
    QProcess follow;
    follow.setProcessEnvironment(folders.Environment());
    follow.start(BinPath(QStringLiteral("nubiscopectl")),
                 {QStringLiteral("log"), QStringLiteral("-f"), QStringLiteral("-n"), QStringLiteral("1")});
    ASSERT_TRUE(follow.waitForStarted());
    QByteArray seen;
    ASSERT_TRUE(WaitUntil(
        [&] {
            seen += follow.readAllStandardOutput();
            return seen.contains('\n');
        },
        kWait));
    EXPECT_FALSE(seen.contains("正在重新打开打印数据接收端口"));

    EXPECT_TRUE(CtlJson({QStringLiteral("restart-listener")}).is_object());
    EXPECT_TRUE(WaitUntil(
        [&] {
            seen += follow.readAllStandardOutput();
            return seen.contains("正在重新打开打印数据接收端口！！！");
        },
        kWait))
        << seen.toStdString();
    ::kill(pid_t(follow.processId()), SIGTERM);
    ASSERT_TRUE(follow.waitForFinished(5000));
    EXPECT_EQ(follow.exitCode(), 0);
    EXPECT_TRUE(
        WaitUntil([&] { return CtlJson({QStringLiteral("status")}).value("listener", false); }, kWait));
}

TEST_F(NubiscopectlTest, BadRequestsAreAnsweredAndChangeNothing) {
    StartDaemon();
    auto error = [](const QByteArray& reply) {
        try {
            const json j = json::parse(reply.trimmed().toStdString());
            return j.value("ok", true) ? std::string("<ok>")
                                       : j.value("error", std::string("<no error text>"));
        } catch (const json::exception&) {
            return std::string("<not json: ") + reply.left(80).toStdString() + ">";
        }
    };
    struct Case {
        const char* name;
        QByteArray request;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"not JSON", "{garbage\n", "malformed request"},
        {"not an object", "{\"cmd\" \"status\"}\n", "malformed request"},
        {"no version", "{\"cmd\":\"status\"}\n", "malformed request"},
        {"newer version", "{\"nubiscope\":2,\"cmd\":\"status\"}\n", "unsupported protocol version 2"},
        {"unknown command", "{\"nubiscope\":1,\"cmd\":\"format-disk\"}\n", "unknown command"},
        {"argument missing", "{\"nubiscope\":1,\"cmd\":\"job\",\"args\":{}}\n", "missing argument: id"},
        {"argument of another type", "{\"nubiscope\":1,\"cmd\":\"job\",\"args\":{\"id\":5}}\n",
         "missing argument"},
        {"10 MB",
         "{\"nubiscope\":1,\"cmd\":\"status\",\"x\":\"" + QByteArray(10 * 1024 * 1024, 'a') + "\"}\n",
         "too large"},
    };
    for (const Case& c : cases)
        EXPECT_NE(error(Raw(c.request)).find(c.error), std::string::npos)
            << c.name << ": " << error(Raw(c.request));

    // The copied-data texts still reach the program beside the protocol.
    EXPECT_EQ(SingleInstance::Send(QStringLiteral("NewMqttMessage:print/%1={};").arg(kSN)),
              QStringLiteral("OK"));
    EXPECT_EQ(daemon.state(), QProcess::Running);
    EXPECT_EQ(CtlJson({QStringLiteral("status")})["printers"].size(), 1u);
}

// Root only: the socket made reachable for everybody, a connection from nobody is still
// refused, because the program asks the kernel who is calling. (The client itself does not
// even ask a program in another user's folder.)
TEST_F(NubiscopectlTest, AnotherUserIsRefused) {
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    StartDaemon();
    ASSERT_EQ(::chmod(QFile::encodeName(folders.RuntimeDir()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(SingleInstance::SocketPath()).constData(), 0777), 0);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const auto asNobody = [uid, gid] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(99);
    };
    const CtlRun r = Ctl({QStringLiteral("status")}, asNobody);
    EXPECT_EQ(r.exit, 1) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QLatin1String("belongs to another user"))) << r.err.toStdString();

    QProcess raw;
    raw.setChildProcessModifier(asNobody);
    raw.start(QStringLiteral("socat"),
              {QStringLiteral("-"), QStringLiteral("UNIX-CONNECT:") + SingleInstance::SocketPath()});
    ASSERT_TRUE(raw.waitForStarted());
    raw.write(R"({"nubiscope":1,"cmd":"status"})"
              "\n");
    raw.closeWriteChannel();
    ASSERT_TRUE(raw.waitForFinished(30000));
    EXPECT_TRUE(raw.readAllStandardOutput().contains("refused: the request comes from another user"));
    EXPECT_TRUE(
        WaitUntil([&] { return Log().contains(QStringLiteral("拒绝了来自其他用户（uid=%1）").arg(uid)); }));
    ASSERT_EQ(::chmod(QFile::encodeName(folders.RuntimeDir()).constData(), 0700), 0);
    // The owner is still served.
    EXPECT_EQ(Ctl({QStringLiteral("status")}).exit, 0);
}

// Whatever answers on the socket is read with care: an answer of another shape ends the client
// with a message, control characters never reach the terminal, an endless answer is cut off,
// and `log` shows the log of our own data folder whatever path the answer names.
TEST_F(NubiscopectlTest, AnswersAreReadWithCare) {
    FakeProgram fake(SingleInstance::SocketPath());
    ASSERT_TRUE(fake.Listening());
    WriteText(folders.DataDir() + QStringLiteral("/Nubiscope.log"),
              QStringLiteral("first\nour line \x1b]52;c;cm0gLXJm\x07 end\n"));
    const QString esc = QStringLiteral("\x1b");
    struct Case {
        const char* name;
        QStringList args;
        QByteArray answer;
        int exit;
        QString out; // part of stdout
        QString err; // part of stderr
        bool endless = false;
    };
    const std::vector<Case> cases = {
        {"not JSON", {QStringLiteral("status")}, "hello\n", 1, {}, QStringLiteral("no usable answer")},
        {"ok of another type",
         {QStringLiteral("status")},
         R"({"nubiscope":1,"ok":"yes"})"
         "\n",
         1,
         {},
         QStringLiteral("no usable answer")},
        {"printers not a list",
         {QStringLiteral("status")},
         R"({"nubiscope":1,"ok":true,"data":{"version":"1","printers":"many"}})"
         "\n",
         1,
         {},
         QStringLiteral("malformed")},
        {"port of another type",
         {QStringLiteral("printers")},
         R"({"nubiscope":1,"ok":true,"data":[{"sn":"A","port":"9101"}]})"
         "\n",
         1,
         {},
         QStringLiteral("malformed")},
        {"escapes in a job",
         {QStringLiteral("job"), QStringLiteral("J")},
         "{\"nubiscope\":1,\"ok\":true,\"data\":{\"id\":\"J\\u001b]52;c;cm0gLXJm\\u0007\",\"title\":"
         "\"a\\u009b31mb\\r\\nc\"}}\n",
         0,
         QStringLiteral("J]52;c;cm0gLXJm"),
         {}},
        {"escapes in a refusal",
         {QStringLiteral("status")},
         R"({"nubiscope":1,"ok":false,"error":"no\u001b[2J\u001b]0;title\u0007"})"
         "\n",
         1,
         {},
         QStringLiteral("no[2J]0;title")},
        {"an answer without end",
         {QStringLiteral("status")},
         QByteArray(1 << 20, 'a'),
         1,
         {},
         QStringLiteral("larger than"),
         true},
        {"log names another file",
         {QStringLiteral("log")},
         R"({"nubiscope":1,"ok":true,"data":{"path":"/etc/passwd"}})"
         "\n",
         0,
         QStringLiteral("first\nour line ]52;c;cm0gLXJm end\n"),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.SetAnswer(c.answer, c.endless);
        const CtlRun r = Ctl(c.args);
        EXPECT_EQ(r.exit, c.exit) << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(c.out)) << r.out.toStdString();
        EXPECT_TRUE(r.err.contains(c.err)) << r.err.toStdString();
        EXPECT_FALSE(HasControl(r.out)) << r.out.toStdString();
        EXPECT_FALSE(HasControl(r.err)) << r.err.toStdString();
        EXPECT_FALSE(r.out.contains(QLatin1String("root:")));
        if (c.exit != 0) {
            EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        }
    }

    // The JSON form keeps every character, escaped.
    const QByteArray data = R"({"id":"J\u001b[31m\u009b\u007f"})";
    fake.SetAnswer(R"({"nubiscope":1,"ok":true,"data":)" + data + "}\n");
    const CtlRun asJson = Ctl({QStringLiteral("--json"), QStringLiteral("job"), QStringLiteral("J")});
    EXPECT_EQ(asJson.exit, 0);
    EXPECT_FALSE(HasControl(asJson.out)) << asJson.out.toStdString();
    EXPECT_EQ(asJson.Json(), json::parse(data.toStdString()));
}

// The client talks only where the program itself would run: a runtime folder of this user,
// no link, closed to others, and a server of this user; otherwise it sends nothing.
TEST_F(NubiscopectlTest, TheClientSendsNothingToAStranger) {
    const QString real = folders.RuntimeDir() + QStringLiteral("/real");
    ASSERT_EQ(::mkdir(QFile::encodeName(real).constData(), 0700), 0);
    const QString link = folders.RuntimeDir() + QStringLiteral("/link");
    ASSERT_TRUE(QFile::link(real, link));
    QProcessEnvironment viaLink = folders.Environment();
    viaLink.insert(QStringLiteral("XDG_RUNTIME_DIR"), link);
    FakeProgram inRuntime(SingleInstance::SocketPath());
    FakeProgram inReal(real + QLatin1Char('/') + QLatin1String(SingleInstance::kName));
    const QByteArray ok = R"({"nubiscope":1,"ok":true,"data":{}})"
                          "\n";
    inRuntime.SetAnswer(ok);
    inReal.SetAnswer(ok);

    // Served as it should be: the request arrives.
    EXPECT_EQ(Ctl({QStringLiteral("restart-listener")}).exit, 0);
    EXPECT_FALSE(inRuntime.Received().isEmpty());

    inRuntime.SetAnswer(ok);
    ASSERT_EQ(::chmod(QFile::encodeName(folders.RuntimeDir()).constData(), 0755), 0);
    const CtlRun open = Ctl({QStringLiteral("bind"), kNewSN, QStringLiteral("1234"), QStringLiteral("Desk")});
    EXPECT_EQ(open.exit, 1);
    EXPECT_TRUE(open.err.contains(QLatin1String("open to other users"))) << open.err.toStdString();
    EXPECT_TRUE(inRuntime.Received().isEmpty());
    ASSERT_EQ(::chmod(QFile::encodeName(folders.RuntimeDir()).constData(), 0700), 0);

    const CtlRun linked = Ctl({QStringLiteral("status")}, {}, viaLink);
    EXPECT_EQ(linked.exit, 1);
    EXPECT_TRUE(linked.err.contains(QLatin1String("not a folder"))) << linked.err.toStdString();
    EXPECT_TRUE(inReal.Received().isEmpty());
}

// Root only: a server that listens as another user (in a folder that passes every check) gets
// nothing, not even the request's command.
TEST_F(NubiscopectlTest, AServerOfAnotherUserGetsNothing) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::getuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root to serve the socket as another user";
    const QByteArray path = QFile::encodeName(SingleInstance::SocketPath());
    int ready[2], told[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(told), 0);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only plain system calls between fork and exit.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.constData(), sizeof addr.sun_path - 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::listen(fd, 1) != 0)
            ::_exit(1);
        ::write(ready[1], "r", 1);
        const int c = ::accept(fd, nullptr, nullptr);
        char buf[4096];
        ssize_t n = 0, total = 0;
        while (c >= 0 && (n = ::read(c, buf, sizeof buf)) > 0)
            total += n;
        ::write(told[1], &total, sizeof total);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(told[1]);
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    const CtlRun run = Ctl({QStringLiteral("bind"), kNewSN, QStringLiteral("1234"), QStringLiteral("Desk")});
    ssize_t received = -1;
    EXPECT_EQ(::read(told[0], &received, sizeof received), ssize_t(sizeof received));
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(told[0]);
    ::unlink(path.constData());
    EXPECT_EQ(run.exit, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("another user (uid %1)").arg(uid))) << run.err.toStdString();
    EXPECT_EQ(received, 0);
}

} // namespace
