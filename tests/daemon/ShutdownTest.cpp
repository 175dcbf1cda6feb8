// SIGTERM ends nubiscoped within 10 s whatever its peers do: a printer that takes the job's
// connection and stops reading, a service that accepts requests and never answers, a broker
// that accepts the connection and never answers, and a SIGTERM that comes during start-up.
// The time scale is chosen so that the daemon's own limits (send stall, HTTP read time-out)
// would not end those waits in time: only the stop itself can.
#include <csignal>

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/Config.h"
#include "support/NubisimProcess.h"
#include "support/TestSupport.h"

using testsupport::BinPath;
using testsupport::NubisimProcess;
using testsupport::ReadText;
using testsupport::TempFolders;
using testsupport::WaitUntil;
using testsupport::WriteText;

namespace {

const QString kSN = QStringLiteral("STOP000001");
constexpr int kPort = 9101;
constexpr auto kEndLimit = std::chrono::seconds(10);
// 60 s send stall and 60 s HTTP read time-out become 12 s: longer than the end may take.
const QString kScale = QStringLiteral("0.2");

// A loopback listener that never accepts or reads: the kernel completes connections into its
// backlog, so a peer sees a service (or broker) that takes requests and never answers.
class SilentListener {
public:
    SilentListener() {
        m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(m_Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_Fd, 64);
        ::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_Port = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(m_Fd); }
    int Port() const { return m_Port; }
    QString HostPort() const { return QStringLiteral("127.0.0.1:%1").arg(m_Port); }

private:
    int m_Fd = -1;
    int m_Port = 0;
};

class ShutdownTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (daemon.state() != QProcess::NotRunning) {
            daemon.kill();
            daemon.waitForFinished(5000);
        }
    }

    void StartSim(const QString& mqtt, int internetStatus, bool onLan) {
        QStringList args{QStringLiteral("--mqtt"), mqtt};
        if (onLan)
            args += NubisimProcess::PrinterArgs(kSN, NubisimProcess::PrinterAddress(2));
        QString error;
        ASSERT_TRUE(sim.Start(args, &error)) << error.toStdString();
        ASSERT_TRUE(sim.SetPrinter({{"sn", kSN.toStdString()}, {"status_code", internetStatus}}));
    }

    void WriteSettings(int printers = 1) {
        WriteText(Paths::ProgramIni(), QStringLiteral("[Setting]\nSpooler=embedded\nStopOnAnyError=0\n"));
        sim.ConfigureClient();
        QString ini = QStringLiteral("[CloudPrinter]\nCloudPrinterCount=%1\n").arg(printers);
        for (int i = 1; i <= printers; ++i)
            ini += QStringLiteral("[CloudPrinter%1]\nSN=%2\nSrcLocalPort=%3\nCloudPrinterName=P%1\n"
                                  "big_type=3\nJobTransmitAllocation=0\n")
                       .arg(i, 2, 10, QLatin1Char('0'))
                       .arg(i == 1 ? kSN : QStringLiteral("STOP%1").arg(i, 6, 10, QLatin1Char('0')))
                       .arg(kPort + i - 1);
        WriteText(Paths::DataIni(), ini);
    }

    void StartDaemon() {
        QProcessEnvironment env = folders.Environment();
        env.insert(QStringLiteral("NUBISCOPE_TIME_SCALE"), kScale);
        env.insert(QStringLiteral("NUBISCOPE_LAN_BIND"), NubisimProcess::PrinterAddress(1));
        env.insert(QStringLiteral("NUBISCOPE_LAN_TARGETS"), NubisimProcess::PrinterAddress(2));
        daemon.setProcessEnvironment(env);
        daemon.setProcessChannelMode(QProcess::ForwardedChannels);
        daemon.start(BinPath(QStringLiteral("nubiscoped")), {QStringLiteral("/S")});
        ASSERT_TRUE(daemon.waitForStarted(5000));
    }

    QString Log() const { return ReadText(folders.DataDir() + QStringLiteral("/Nubiscope.log")); }
    bool WaitForLog(const QString& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return WaitUntil([&] { return Log().contains(text); }, timeout);
    }

    // SIGTERM, then the daemon must end on its own, cleanly, within the limit.
    void ExpectCleanEndAfterSigterm() {
        QElapsedTimer clock;
        clock.start();
        ::kill(pid_t(daemon.processId()), SIGTERM);
        const bool ended = daemon.waitForFinished(int(std::chrono::milliseconds(kEndLimit).count()));
        ASSERT_TRUE(ended) << "still running " << clock.elapsed() << " ms after SIGTERM\n"
                           << Log().toStdString();
        EXPECT_EQ(daemon.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(daemon.exitCode(), 0);
        EXPECT_TRUE(Log().contains(QStringLiteral("Nubiscope: Program Closeing...")));
    }

    TempFolders folders;
    NubisimProcess sim;
    QProcess daemon;
};

} // namespace

// The printer reads one byte of a 9 MB job and then nothing: the transfer thread sits in its
// send until the stop breaks it off.
TEST_F(ShutdownTest, PrinterThatNeverReads) {
    StartSim(QStringLiteral("127.0.0.1:%1").arg(testsupport::ClosedLoopbackPort()), 4, true);
    ASSERT_TRUE(sim.SetSink({{"sn", kSN.toStdString()},
                             {"port", 0},
                             {"mode", "slow"},
                             {"read_bytes", 1},
                             {"read_interval_ms", 3600000}}));
    WriteSettings();
    StartDaemon();
    ASSERT_TRUE(WaitForLog(QStringLiteral("打印数据接收端口已绑定。"))) << Log().toStdString();

    QByteArray data(9 * 1024 * 1024, Qt::Uninitialized); // under the 10 MB limit
    QRandomGenerator gen(7);
    for (char& c : data)
        c = char(gen.bounded(256));
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), kPort);
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write(data);
    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(5000)) {
    }
    socket.disconnectFromHost();

    ASSERT_TRUE(WaitForLog(QStringLiteral("已通过TCP连接打印机。"))) << Log().toStdString();
    ASSERT_TRUE(WaitUntil([&] {
        const auto got = sim.Received(kSN, 19100, false);
        return !got.empty() && got.back().open && got.back().size > 0;
    }));
    WaitUntil([] { return false; }, std::chrono::milliseconds(500)); // let the send block
    ExpectCleanEndAfterSigterm();
}

// Every service request (status polls, server information) is taken and never answered.
TEST_F(ShutdownTest, ServiceThatNeverAnswers) {
    SilentListener service;
    StartSim(QStringLiteral("127.0.0.1:%1").arg(testsupport::ClosedLoopbackPort()), 1, false);
    WriteSettings();
    const QString silent = QStringLiteral("http://") + service.HostPort();
    SaveSetting(Keys::CloudServerAddress, silent);
    SaveSetting(Keys::DriverServerAddress, silent);
    SaveSetting(Keys::ADServer, silent);
    sim.Stop();
    StartDaemon();
    ASSERT_TRUE(WaitForLog(QStringLiteral("数据传输标志已打开。"))) << Log().toStdString();
    WaitUntil([] { return false; }, std::chrono::seconds(2)); // the pollers are in their requests
    ExpectCleanEndAfterSigterm();
}

// The service names a broker that accepts the connection and never answers it.
TEST_F(ShutdownTest, BrokerThatStalls) {
    SilentListener broker;
    StartSim(broker.HostPort(), 1, false);
    WriteSettings();
    StartDaemon();
    ASSERT_TRUE(WaitForLog(QStringLiteral("获取到的MQTT连接信息"))) << Log().toStdString();
    WaitUntil([] { return false; }, std::chrono::seconds(2));
    ExpectCleanEndAfterSigterm();
}

// A SIGTERM while the registry of many printers is still being read ends the program the clean
// way, not by the signal's default action.
TEST_F(ShutdownTest, SigtermDuringStartup) {
    StartSim(QStringLiteral("127.0.0.1:%1").arg(testsupport::ClosedLoopbackPort()), 1, false);
    WriteSettings(300);
    StartDaemon();
    ASSERT_TRUE(WaitForLog(QStringLiteral("Nubiscope: Program Start..."), std::chrono::seconds(10)));
    ExpectCleanEndAfterSigterm();
}
