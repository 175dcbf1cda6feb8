/*
 * Runs the nubiscoped daemon as a child process and follows printer statuses from two sources into
 * its log. One source is a publish on a private mosquitto broker that requires a user name and
 * password. The other is a text sent through SingleInstance. nubisim is started with the broker's
 * address and credentials, and ConfigureClient points the client settings at it before the daemon
 * launches. The test waits for the broker to log the daemon's subscription before it publishes
 * anything. It then sends SIGTERM and checks the shutdown log lines and the broker's disconnect
 * message.
 */
#include <csignal>

#include <QProcess>

#include <gtest/gtest.h>

#include "base/Config.h"
#include "base/SingleInstance.h"
#include "status/FakeLanPrinter.h"
#include "support/MosquittoBroker.h"
#include "support/NubisimProcess.h"
#include "support/TestSupport.h"

using testsupport::BinPath;
using testsupport::MosquittoBroker;
using testsupport::NubisimProcess;
using testsupport::ReadText;
using testsupport::TempFolders;
using testsupport::WaitUntil;
using testsupport::WriteText;

namespace {

// The single printer in the data ini. The daemon subscribes to print/<kSN>.
const QString kSN = QStringLiteral("DMNSN00001");

// The daemon with its push channel on a private broker that nubisim names.
class StatusDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Discovery, should the daemon run it, stays on this program's loopback addresses.
        WriteText(Paths::ProgramIni(),
                  QStringLiteral("[Setting]\nSpooler=embedded\nLanDiscoveryBindAddress=%1\n"
                                 "LanDiscoveryTargets=%2\n")
                      .arg(TestLoopback(1), TestLoopback(2)));
        WriteText(Paths::DataIni(),
                  QStringLiteral("[CloudPrinter]\nCloudPrinterCount=1\n[CloudPrinter01]\nSN=%1\nbig_type=3\n")
                      .arg(kSN));
        // Saved so that TearDown can restore it, because qputenv changes this test process's
        // environment too, not only the daemon's.
        m_OldRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", folders.RuntimeDir().toLocal8Bit());
    }
    void TearDown() override {
        // Only a daemon the test left running is killed, with a 5 s wait for it to end.
        if (daemon.state() != QProcess::NotRunning) {
            daemon.kill();
            daemon.waitForFinished(5000);
        }
        qputenv("XDG_RUNTIME_DIR", m_OldRuntime);
    }
    QString Log() const { return ReadText(folders.DataDir() + QStringLiteral("/Nubiscope.log")); }
    bool WaitForLog(const QString& text) {
        return WaitUntil([&] { return Log().contains(text); }, std::chrono::seconds(20));
    }

    TempFolders folders;
    MosquittoBroker broker;
    NubisimProcess sim;
    QProcess daemon;
    QByteArray m_OldRuntime;
};

} // namespace

TEST_F(StatusDaemonTest, PushedAndCopiedStatusesReachTheRegistry) {
    ASSERT_TRUE(broker.Start(QStringLiteral("daemonuser"), QStringLiteral("Daemon-Broker-Pass")));
    QString error;
    ASSERT_TRUE(sim.Start({QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:%1").arg(broker.Port()),
                           QStringLiteral("--mqtt-user"), QStringLiteral("daemonuser"),
                           QStringLiteral("--mqtt-password"), QStringLiteral("Daemon-Broker-Pass")},
                          &error))
        << error.toStdString();
    sim.ConfigureClient();

    daemon.setProcessEnvironment(folders.Environment());
    daemon.setProcessChannelMode(QProcess::ForwardedChannels);
    daemon.start(BinPath(QStringLiteral("nubiscoped")), {QStringLiteral("/S")});
    ASSERT_TRUE(daemon.waitForStarted(5000));
    ASSERT_TRUE(WaitUntil(
        [&] { return broker.Log().contains(QStringLiteral(" 1 print/") + kSN + QLatin1Char('\n')); },
        std::chrono::seconds(20)))
        << broker.Log().toStdString() << Log().toStdString();

    ASSERT_TRUE(broker.Publish(QStringLiteral("print/") + kSN, QStringLiteral("P/2,63")));
    EXPECT_TRUE(WaitForLog(
        QStringLiteral("收到打印机状态变更的消息，SN=%1, StatusCode=2,63, StatusMessage=缺纸").arg(kSN)));
    EXPECT_TRUE(WaitForLog(QStringLiteral("云打印服务内部已更新打印机（%1）的互联网状态：2=缺纸").arg(kSN)))
        << Log().toStdString();

    // A copied-data text from another program, through the per-user socket.
    EXPECT_EQ(SingleInstance::Send(QStringLiteral("NewMqttMessage:print/%1=P/1,63;").arg(kSN)),
              QStringLiteral("OK"));
    EXPECT_TRUE(WaitForLog(QStringLiteral("云打印服务内部已更新打印机（%1）的互联网状态：1=正常").arg(kSN)));
    EXPECT_EQ(SingleInstance::Send(QStringLiteral("something else")), QString());
    EXPECT_TRUE(WaitForLog(QStringLiteral("收到新消息：something else")));

    ::kill(pid_t(daemon.processId()), SIGTERM);
    ASSERT_TRUE(daemon.waitForFinished(15000));
    EXPECT_TRUE(Log().contains(QStringLiteral("即将进行断开mqtt服务器。")));
    EXPECT_TRUE(WaitUntil([&] { return broker.Log().contains(QStringLiteral(" disconnected.")); }));
    // The broker password reached the daemon through its settings and must never appear in its
    // log.
    EXPECT_FALSE(Log().contains(QStringLiteral("Daemon-Broker-Pass")));
}
