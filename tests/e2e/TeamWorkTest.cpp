// End to end: team work through nubiscoped. A printer's stream is copied to the printers of its
// team only when they have a driver instance, which the daemon finds by itself: from the
// catalogue it unpacks at start and the printers of the printing system on the loopback ports.
#include <csignal>
#include <memory>

#include <QDir>
#include <QProcess>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "base/Config.h"
#include "drivers/DriverTestSupport.h"
#include "jobs/JobPacket.h"
#include "platform/EmbeddedSpooler.h"
#include "support/NubisimProcess.h"
#include "support/TestSupport.h"

using nlohmann::json;
using testsupport::BinPath;
using testsupport::NubisimProcess;
using testsupport::ReadText;
using testsupport::TempFolders;
using testsupport::WaitUntil;
using testsupport::WriteText;

namespace {

// The three serial numbers are registered on ports 9101, 9102 and 9103 in StartDaemon, and only
// kMain names the other two as its team.
const QString kMain = QStringLiteral("TEAM000012");
const QString kMate = QStringLiteral("TEAM000013");
const QString kLoner = QStringLiteral("TEAM000014"); // in the team, but without a driver instance
const QString kDriver = QStringLiteral("Veradyne Team-58");
// Upper bound for every poll of the log or the history, so a slow daemon start or transfer fails
// the test only after 30 s.
constexpr auto kWait = std::chrono::seconds(30);

class TeamWorkTest : public ::testing::Test {
protected:
    // SIGTERM comes first so the daemon can shut down in order; a forced kill follows only if it
    // has not ended within 15 s, and the last wait keeps the process from outliving the fixture.
    void TearDown() override {
        if (daemon.state() != QProcess::NotRunning) {
            ::kill(pid_t(daemon.processId()), SIGTERM);
            if (!daemon.waitForFinished(15000)) {
                daemon.kill();
                daemon.waitForFinished(5000);
            }
        }
    }

    // The shipped catalogue and, in the printing system, the driver and one printer per port.
    void PreparePrinters(const std::vector<std::pair<QString, int>>& instances) {
        // Driver/team.zip, holding an .inf and a .gpd, together with the DriverList.ini that names
        // it, form the catalogue the daemon unpacks when it starts.
        const QString driverDir = folders.ProgramDir() + QStringLiteral("/Driver");
        QDir().mkpath(driverDir);
        ASSERT_TRUE(drivertest::WriteZip(
            driverDir + QStringLiteral("/team.zip"),
            {{"team/team.inf", "[Veradyne]\n"}, {"team/team.gpd", "*GPDFileVersion: \"1.0.0.0\"\n"}}));
        WriteText(driverDir + QStringLiteral("/DriverList.ini"),
                  drivertest::CatalogueText(20240101, {{"team.zip", "team/team.inf", kDriver, "12,13,14"}}));
        // The spooler is set only for the installs below and cleared again at the end; the driver
        // itself is installed from its own .gpd copy under installed/.
        SetSpooler(std::make_unique<EmbeddedSpooler>());
        const QString gpd = folders.ProgramDir() + QStringLiteral("/installed/team.gpd");
        WriteText(gpd, QStringLiteral("*GPDFileVersion: \"1.0.0.0\"\n"));
        ASSERT_TRUE(Spooler().InstallDriver(kDriver, gpd));
        for (const auto& [name, port] : instances) {
            // Port names follow the offset from 9100: port 9101 becomes Nubiport001 and 9102
            // becomes Nubiport002.
            const QString portName = QString::asprintf("Nubiport%.3d", port - 9100);
            ASSERT_TRUE(Spooler().AddTcpIpPort(portName, QStringLiteral("127.0.0.1"), port));
            SpoolerPrinter p;
            p.name = name;
            p.port = portName;
            p.driver = kDriver;
            ASSERT_TRUE(Spooler().AddPrinter(p));
        }
        SetSpooler(nullptr);
    }

    void StartDaemon() {
        // Both files are written before the daemon starts: the program settings choose the
        // embedded spooler, and the data file holds the registry of cloud printers.
        WriteText(Paths::ProgramIni(), QStringLiteral("[Setting]\nSpooler=embedded\n"));
        sim.ConfigureClient();
        // The sections are numbered by ++n, so CloudPrinter01 to CloudPrinter03 match
        // CloudPrinterCount=3; only the kMain section gets EnabledTeamWork and a TeamWorkSN list
        // naming kMate and kLoner.
        QString registry = QStringLiteral("[CloudPrinter]\nCloudPrinterCount=3\n");
        int n = 0;
        for (const auto& [sn, port] :
             {std::pair{kMain, 9101}, std::pair{kMate, 9102}, std::pair{kLoner, 9103}})
            registry +=
                QStringLiteral("[CloudPrinter0%1]\nSN=%2\nSrcLocalPort=%3\nCloudPrinterName=Registered %2\n"
                               "big_type=3\nJobTransmitAllocation=1\n%4")
                    .arg(++n)
                    .arg(sn)
                    .arg(port)
                    .arg(sn == kMain
                             ? QStringLiteral("EnabledTeamWork=1\nTeamWorkSN=%1,%2\n").arg(kMate, kLoner)
                             : QString());
        WriteText(Paths::DataIni(), registry);
        daemon.setProcessEnvironment(folders.Environment());
        daemon.setProcessChannelMode(QProcess::ForwardedChannels);
        daemon.start(BinPath(QStringLiteral("nubiscoped")), {QStringLiteral("/S")});
        ASSERT_TRUE(daemon.waitForStarted(5000));
        // Waiting for the log line that the receiving port is bound keeps Print from connecting
        // before the daemon listens.
        ASSERT_TRUE(WaitForLog(QStringLiteral("打印数据接收端口已绑定。"))) << Log().toStdString();
    }
    // Sends the whole stream and closes our side; unlike SendStream it does not wait for the
    // daemon's answer, so the test learns whether the job was taken only from the history.
    void Print(int port, const QByteArray& data) {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        ASSERT_TRUE(socket.waitForConnected(5000));
        socket.write(data);
        // Loops until Qt's write buffer is empty or a 5 s wait fails, so every byte has left
        // before the close.
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(5000)) {
        }
        socket.disconnectFromHost();
        if (socket.state() != QAbstractSocket::UnconnectedState)
            socket.waitForDisconnected(5000);
    }
    QString Log() const { return ReadText(folders.DataDir() + QStringLiteral("/Nubiscope.log")); }
    bool WaitForLog(const QString& text) {
        return WaitUntil([&] { return Log().contains(text); }, kWait);
    }
    // A history file that is missing or cannot be read counts as empty, so a WaitUntil poll keeps
    // trying instead of ending on an exception.
    std::vector<QHash<QString, QString>> History() const {
        try {
            return JobPacket::Read(folders.DataDir() + QStringLiteral("/Job/JobHistory.xml")).rows;
        } catch (const std::exception&) {
            return {};
        }
    }

    TempFolders folders;
    NubisimProcess sim;
    QProcess daemon;
};

} // namespace

TEST_F(TeamWorkTest, CopiesGoToTeamPrintersWithADriverInstance) {
    QString error;
    ASSERT_TRUE(sim.Start(
        {QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:%1").arg(testsupport::ClosedLoopbackPort())},
        &error))
        << error.toStdString();
    // Every serial number, kLoner included, gets status code 1 in the simulator, so a missing copy
    // for kLoner can only come from its missing driver instance.
    for (const QString& sn : {kMain, kMate, kLoner})
        ASSERT_TRUE(sim.SetPrinter({{"sn", sn.toStdString()}, {"status_code", 1}}));
    // kLoner gets no spooler printer on 9103 and therefore no driver instance.
    PreparePrinters({{QStringLiteral("Team main"), 9101}, {QStringLiteral("Team mate"), 9102}});
    StartDaemon();

    // Printed on kMain's port: the daemon should queue the main job and one copy for kMate.
    Print(9101, QByteArray(5000, 'T'));
    ASSERT_TRUE(WaitUntil([&] { return History().size() >= 2; }, kWait)) << Log().toStdString();
    QStringList ids, names;
    for (const auto& row : History()) {
        ids << row.value(QStringLiteral("ID"));
        names << row.value(QStringLiteral("PrinterSN"));
        EXPECT_EQ(row.value(QStringLiteral("Status")), QStringLiteral("1"));
    }
    // Sorting puts the main ID first, because the copy's ID is the main ID with _1 appended, e.g.
    // X before X_1.
    ids.sort();
    ASSERT_EQ(ids.size(), 2);
    EXPECT_EQ(ids[1], ids[0] + QStringLiteral("_1"));
    names.sort();
    EXPECT_EQ(names, QStringList({kMain, kMate}));
    // Two uploads reach the simulator: one for the main job and one for kMate's copy.
    EXPECT_EQ(sim.RequestsTo(QStringLiteral("/PrintESCFile")).size(), 2u);
    // kLoner's copy takes suffix _2 from its place in the team list and is only logged as not
    // queued, because its cloud driver is not installed.
    EXPECT_TRUE(
        Log().contains(QStringLiteral("多机打印任务（ID=%1_2）不能加入队列，因为(%2)对应的云驱动没有安装。")
                           .arg(ids[0], kLoner)))
        << Log().toStdString();
}
