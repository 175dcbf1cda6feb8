/*
 * Runs the nubiscoped binary as a child process inside temporary program, data and runtime
 * folders, and judges it only from outside: its log file, exit codes, standard streams, files on
 * disk and a service-manager notify socket. The fixture writes a program ini that selects the
 * embedded spooler before each test, and TearDown kills any of its two processes still running.
 * Log checks re-read the whole log from disk on each call, so WaitForLog polls for up to 15 s
 * until a line appears. Snapshot and Messages turn the data folder and the log into sorted or
 * ordered string lists that tests compare.
 */
#include <csignal>
#include <cstring>
#include <thread>

#include <QDirIterator>
#include <QProcess>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/NubisimProcess.h"
#include "support/TestSupport.h"

using testsupport::BinPath;
using testsupport::ReadText;
using testsupport::TempFolders;
using testsupport::WaitUntil;
using testsupport::WriteText;

namespace {

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test starts from this program-folder ini; a test that needs cloud or driver server
        // settings overwrites it before starting the daemon.
        WriteText(folders.ProgramDir() + QStringLiteral("/Nubiscope.ini"),
                  QStringLiteral("[Setting]\nSpooler=embedded\n"));
    }
    void TearDown() override {
        // A failed assertion can leave either instance running; killing it here keeps it from
        // holding the folders, ports or sockets that the next test uses.
        for (QProcess* p : {&first, &second}) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }

    void Start(QProcess& p, const QStringList& args = {}) {
        p.setProcessEnvironment(folders.Environment());
        // Forwarded channels send the daemon's output straight to the test's own output, so it
        // cannot be read back with readAll; the version test uses its own QProcess for that
        // reason.
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(BinPath(QStringLiteral("nubiscoped")), args);
        ASSERT_TRUE(p.waitForStarted(5000));
    }
    // The log is buffered by the daemon, so a line can reach the disk some time after the event;
    // callers poll instead of reading once.
    QString Log() const { return ReadText(folders.DataDir() + QStringLiteral("/Nubiscope.log")); }
    bool WaitForLog(const QString& text) {
        return WaitUntil([&] { return Log().contains(text); }, std::chrono::seconds(15));
    }
    // Every file below the data folder with its size and modification time.
    QStringList Snapshot() const {
        QStringList out;
        // Hidden files and subdirectories are included, so any write anywhere below the data
        // folder changes a line's size or time.
        QDirIterator it(folders.DataDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            out << QStringLiteral("%1 %2 %3")
                       .arg(it.filePath())
                       .arg(it.fileInfo().size())
                       .arg(it.fileInfo().lastModified().toMSecsSinceEpoch());
        }
        // Sorting makes two snapshots comparable whatever order the directory iterator returns the
        // files in.
        out.sort();
        return out;
    }
    // Lines of the log after their date/level prefix.
    QStringList Messages() const {
        QStringList out;
        // Keeps the text after the first "] ", e.g. "[ WARN] Nubiscope: Program Start..." gives
        // "Nubiscope: Program Start...".
        for (const QString& line : Log().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            out << line.mid(line.indexOf(QLatin1String("] ")) + 2);
        return out;
    }

    TempFolders folders;
    QProcess first, second;
};

} // namespace

TEST_F(DaemonTest, StartsLogsAndShutsDownInOrderOnSigterm) {
    // Two printers are registered; the daemon is expected to rewrite this data ini with CRLF line
    // endings and a changed SrcLocalPort for the first printer.
    WriteText(folders.DataDir() + QStringLiteral("/Nubiscope.ini"),
              QStringLiteral("[CloudPrinter]\nCloudPrinterCount=2\n"
                             "[CloudPrinter01]\nSN=AAAA000001\nSrcLocalPort=9100\n"
                             "[CloudPrinter02]\nSN=BBBB000002\nSrcLocalPort=9101\n"));
    Start(first, {QStringLiteral("/S")});
    ASSERT_TRUE(WaitForLog(QStringLiteral("数据传输标志已打开。")));

    const QString ini = ReadText(folders.DataDir() + QStringLiteral("/Nubiscope.ini"));
    EXPECT_TRUE(ini.contains(QStringLiteral("[CloudPrinter01]\r\nSN=AAAA000001\r\nSrcLocalPort=9102")))
        << ini.toStdString();

    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    // Exit status NormalExit with code 0 shows that SIGTERM was handled by the program and did not
    // kill it with the signal's default action.
    ASSERT_TRUE(first.waitForFinished(15000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);

    const QStringList m = Messages();
    // Prefixes that must appear in this order; other lines may come between them, and " " matches
    // the first message that starts with a space.
    const QStringList expectedOrder = {
        QStringLiteral(" "),
        QString(100, QLatin1Char('-')),
        QStringLiteral("SystemVersion="),
        QStringLiteral("ProductVersion="),
        QStringLiteral("Program file modify time = "),
        QStringLiteral("Nubiscope: Program Start..."),
        QStringLiteral("数据传输标志默认关闭。"),
        QStringLiteral("Nubiscope: Initialized OK."),
        QStringLiteral("数据传输标志已打开。"),
        QStringLiteral("Nubiscope: Ending..."),
        QStringLiteral("Nubiscope: Ending step2."),
        QStringLiteral("正在退出云打印管理服务。"),
        QStringLiteral("Nubiscope: Program Closeing..."),
    };
    qsizetype at = 0;
    // A forward scan: each prefix is searched for only after the line that matched the previous
    // one, and at moves past the match so one line never satisfies two entries.
    for (const QString& expected : expectedOrder) {
        while (at < m.size() && !m[at].startsWith(expected))
            ++at;
        ASSERT_LT(at, m.size()) << "missing or out of order: " << expected.toStdString() << "\n"
                                << m.join(QLatin1Char('\n')).toStdString();
        ++at;
    }
    // Start-up is logged at WARN level, which the prefix-stripped messages above cannot show.
    EXPECT_TRUE(Log().contains(QStringLiteral("[ WARN] Nubiscope: Program Start...")));
}

TEST_F(DaemonTest, SecondInstanceAsksTheFirstAndChangesNothing) {
    Start(first);
    ASSERT_TRUE(WaitForLog(QStringLiteral("Nubiscope: Initialized OK.")));
    ASSERT_TRUE(WaitForLog(QStringLiteral("数据传输标志已打开。")));
    // Taken only after the first instance has logged both start-up lines, so its own start-up
    // writes are not mistaken for changes caused by the second.
    const QStringList before = Snapshot();

    Start(second);
    // The second instance must end by itself with code 0 after handing its request to the first,
    // which logs that it was asked.
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 0);
    ASSERT_TRUE(WaitForLog(QStringLiteral("另一个实例请求显示主窗口")));
    // A single start line shows the second instance never ran its own start-up into the shared
    // log.
    EXPECT_EQ(Log().count(QStringLiteral("Nubiscope: Program Start...")), 1);
    // The first instance's log grows by its own line; nothing else changes.
    auto withoutLog = [](QStringList l) {
        // The trailing space matches only the log file's own entry ("path size time"), not other
        // files whose names begin the same way.
        l.removeIf([](const QString& s) { return s.contains(QLatin1String("/Nubiscope.log ")); });
        return l;
    };
    EXPECT_EQ(withoutLog(Snapshot()), withoutLog(before));

    ::kill(static_cast<pid_t>(first.processId()), SIGINT);
    ASSERT_TRUE(first.waitForFinished(15000));
    EXPECT_TRUE(Log().contains(QStringLiteral("Nubiscope: Program Closeing...")));
}

TEST_F(DaemonTest, HelpVersionAndUnusableDataFolder) {
    QProcess p;
    p.setProcessEnvironment(folders.Environment());
    // No forwarded channels here, so the version text can be read from standard output.
    p.start(BinPath(QStringLiteral("nubiscoped")), {QStringLiteral("--version")});
    ASSERT_TRUE(p.waitForFinished(5000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_TRUE(p.readAllStandardOutput().startsWith("nubiscoped "));

    QProcessEnvironment env = folders.Environment();
    // A regular file named "file" makes "file/sub" impossible to create as a folder, which gives
    // an unusable data folder.
    WriteText(folders.DataDir() + QStringLiteral("/file"), QStringLiteral("x"));
    env.insert(QStringLiteral("NUBISCOPE_DATA_DIR"), folders.DataDir() + QStringLiteral("/file/sub"));
    p.setProcessEnvironment(env);
    p.start(BinPath(QStringLiteral("nubiscoped")));
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_NE(p.exitCode(), 0);
    EXPECT_TRUE(p.readAllStandardError().contains("data folder"));
}

// As a notify-type service: READY=1 once the start-up step has run, STOPPING=1 when it ends.
TEST_F(DaemonTest, TellsTheServiceManagerWhenReadyAndStopping) {
    const QString path = folders.RuntimeDir() + QStringLiteral("/notify");
    // The test plays the service manager: a datagram socket bound at the path passed as
    // NOTIFY_SOCKET receives the daemon's status messages.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    // addr is zero-initialised, so the copied path stays NUL-terminated as long as it is shorter
    // than sun_path.
    std::memcpy(addr.sun_path, native.constData(), size_t(native.size()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Each call takes one datagram, waiting up to 15 s; it returns "<nothing>" on time-out and
    // "<error>" when recv fails, so READY and STOPPING are checked in the order sent.
    auto receive = [fd]() -> std::string {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 15000) != 1)
            return "<nothing>";
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : "<error>";
    };

    QProcessEnvironment env = folders.Environment();
    env.insert(QStringLiteral("NOTIFY_SOCKET"), path);
    first.setProcessEnvironment(env);
    first.setProcessChannelMode(QProcess::ForwardedChannels);
    first.start(BinPath(QStringLiteral("nubiscoped")), {QStringLiteral("/S")});
    ASSERT_TRUE(first.waitForStarted(5000));
    EXPECT_EQ(receive(), "READY=1");
    // The log file is buffered: the line may reach the disk a moment after READY.
    EXPECT_TRUE(WaitForLog(QStringLiteral("数据传输标志已打开。")));
    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    EXPECT_EQ(receive(), "STOPPING=1");
    ASSERT_TRUE(first.waitForFinished(15000));
    EXPECT_EQ(first.exitCode(), 0);
    ::close(fd);
}

TEST_F(DaemonTest, WithoutCloudCredentialsSaysSoOnceAndCallsNothing) {
    // The simulator is started only so that any request the daemon makes would be recorded; the
    // ini points the cloud and driver servers at it but gives no credentials.
    testsupport::NubisimProcess sim;
    QString error;
    ASSERT_TRUE(sim.Start({}, &error)) << error.toStdString();
    WriteText(folders.ProgramDir() + QStringLiteral("/Nubiscope.ini"),
              QStringLiteral("[Setting]\nSpooler=embedded\n[CloudServer]\nAddress=%1\nApiPath=mcp/v2/sys\n"
                             "[DriverServer]\nAddress=%1\n")
                  .arg(sim.BaseUrl()));
    Start(first);
    const QString unset =
        QStringLiteral("云打印服务的地址和凭据未设置（[Credentials] AppID、[Credentials] Token）");
    ASSERT_TRUE(WaitForLog(unset));
    ASSERT_TRUE(WaitForLog(QStringLiteral("打印数据接收端口已绑定。")));

    QProcess ctl;
    ctl.setProcessEnvironment(folders.Environment());
    // The control tool's status output must report the same unset-credentials text after "cloud
    // service: ".
    ctl.start(BinPath(QStringLiteral("nubiscopectl")), {QStringLiteral("status")});
    ASSERT_TRUE(ctl.waitForFinished(15000));
    EXPECT_EQ(ctl.exitCode(), 0);
    EXPECT_TRUE(
        QString::fromUtf8(ctl.readAllStandardOutput()).contains(QStringLiteral("cloud service: ") + unset));

    // The push channel and the driver list would have asked many times by now (their retry
    // periods are scaled down): they wait quietly instead.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // No request of any kind reached the simulator, and the warning was logged exactly once.
    EXPECT_TRUE(sim.Requests().empty());
    EXPECT_EQ(Log().count(unset), 1);
    EXPECT_FALSE(Log().contains(QStringLiteral("获取MQTT连接信息失败")));
    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    EXPECT_TRUE(first.waitForFinished(15000));
}
