// End to end: nubiscoped and nubisim on loopback addresses. A print stream sent to the cloud
// printer's loopback port travels to a simulated printer over the LAN, or to the simulated
// cloud service, and the job ends in the history with the result the statuses and the service
// call for. The printer statuses come from the daemon's own pollers: LAN discovery finds the
// simulated printer on its loopback address, the Internet poller asks the simulated service.
#include <csignal>
#include <memory>

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "base/Config.h"
#include "jobs/JobPacket.h"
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

const QString kSN = QStringLiteral("E2E0000001");
constexpr int kPort = 9101;
constexpr auto kWait = std::chrono::seconds(20);

QByteArray Pattern(qsizetype size, quint32 seed) {
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (char& c : data)
        c = static_cast<char>(gen.bounded(256));
    return data;
}

// A zlib stream (RFC 1950) inflated; qUncompress wants the length in front.
QByteArray Inflate(const QByteArray& zlib, qsizetype expected) {
    QByteArray framed(4, '\0');
    for (int i = 0; i < 4; ++i)
        framed[i] = char((expected >> (24 - 8 * i)) & 0xff);
    return qUncompress(framed + zlib);
}

class PrintDeliveryTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (daemon.state() != QProcess::NotRunning) {
            ::kill(pid_t(daemon.processId()), SIGTERM);
            if (!daemon.waitForFinished(15000)) {
                daemon.kill();
                daemon.waitForFinished(5000);
            }
        }
    }

    // nubisim with the cloud printer's Internet status, and its LAN printer when `onLan`.
    void StartSim(int internetStatus, bool onLan) {
        QStringList args{QStringLiteral("--mqtt"),
                         QStringLiteral("127.0.0.1:%1").arg(testsupport::ClosedLoopbackPort())};
        if (onLan)
            args += NubisimProcess::PrinterArgs(kSN, PrinterIP());
        QString error;
        ASSERT_TRUE(sim.Start(args, &error)) << error.toStdString();
        ASSERT_TRUE(sim.SetPrinter({{"sn", kSN.toStdString()}, {"status_code", internetStatus}}));
    }
    // The daemon on throw-away folders with one cloud printer on loopback port 9101, LAN first.
    void StartDaemon(bool stopOnAnyError, const QString& timeScale = {}) {
        WriteText(
            Paths::ProgramIni(),
            QStringLiteral("[Setting]\nSpooler=embedded\nStopOnAnyError=%1\n").arg(int(stopOnAnyError)));
        sim.ConfigureClient();
        WriteText(
            Paths::DataIni(),
            QStringLiteral("[CloudPrinter]\nCloudPrinterCount=1\n[CloudPrinter01]\nSN=%1\nSrcLocalPort=%2\n"
                           "CloudPrinterName=E2E Printer\nbig_type=3\nJobTransmitAllocation=0\n")
                .arg(kSN)
                .arg(kPort));
        QProcessEnvironment env = folders->Environment();
        // Discovery stays on this test's loopback addresses whatever the run's environment says.
        env.insert(QStringLiteral("NUBISCOPE_LAN_BIND"), NubisimProcess::PrinterAddress(1));
        env.insert(QStringLiteral("NUBISCOPE_LAN_TARGETS"), PrinterIP());
        if (!timeScale.isEmpty())
            env.insert(QStringLiteral("NUBISCOPE_TIME_SCALE"), timeScale);
        daemon.setProcessEnvironment(env);
        daemon.setProcessChannelMode(QProcess::ForwardedChannels);
        daemon.start(BinPath(QStringLiteral("nubiscoped")), {QStringLiteral("/S")});
        ASSERT_TRUE(daemon.waitForStarted(5000));
        ASSERT_TRUE(WaitForLog(QStringLiteral("打印数据接收端口已绑定。"))) << Log().toStdString();
        ASSERT_TRUE(WaitForLog(QStringLiteral("数据传输标志已打开。")));
    }
    // Sends a print stream to the printer's loopback port as the spooler would.
    QByteArray Print(qsizetype size, quint32 seed = 1) {
        const QByteArray data = Pattern(size, seed);
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), kPort);
        EXPECT_TRUE(socket.waitForConnected(5000));
        socket.write(data);
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(5000)) {
        }
        socket.disconnectFromHost();
        if (socket.state() != QAbstractSocket::UnconnectedState)
            socket.waitForDisconnected(5000);
        return data;
    }

    static QString PrinterIP() { return NubisimProcess::PrinterAddress(2); }
    QString Log() const { return ReadText(folders->DataDir() + QStringLiteral("/Nubiscope.log")); }
    bool WaitForLog(const QString& text, int count = 1) {
        return WaitUntil([&] { return Log().count(text) >= count; }, kWait);
    }
    std::vector<QHash<QString, QString>> Rows(const char* file) const {
        try {
            return JobPacket::Read(folders->DataDir() + QStringLiteral("/Job/") + QLatin1String(file)).rows;
        } catch (const std::exception&) {
            return {};
        }
    }
    // The job's record once it is in the history.
    QHash<QString, QString> Ended() {
        std::vector<QHash<QString, QString>> rows;
        WaitUntil(
            [&] {
                rows = Rows("JobHistory.xml");
                return !rows.empty();
            },
            kWait);
        return rows.empty() ? QHash<QString, QString>() : rows.front();
    }
    bool JobFilesGone(const QString& id) const {
        const QString base = folders->DataDir() + QStringLiteral("/Job/PrintFile/") + id;
        for (const char* ext : {".bin", ".zlib", ".new.bin", ".tmp.zlib"})
            if (QFile::exists(base + QLatin1String(ext)))
                return false;
        return true;
    }

    std::unique_ptr<TempFolders> folders = std::make_unique<TempFolders>();
    NubisimProcess sim;
    QProcess daemon;
};

const QString kResend = QStringLiteral("打印线程成功发起打印后，发现通讯结果不正确。数据将被重发。");

} // namespace

// LAN status 1 on a loopback address: the stream reaches the printer's raw port unchanged, the
// job ends at once as a LAN success, and the service is not asked about it.
TEST_F(PrintDeliveryTest, LanPrinterGetsTheStreamByteExact) {
    StartSim(4, true); // offline on the Internet: only the LAN can take it
    StartDaemon(false);
    const QByteArray data = Print(300 * 1024);

    const auto row = Ended();
    ASSERT_FALSE(row.isEmpty()) << Log().toStdString();
    const auto sink = sim.WaitReceived(kSN, 19100, 1);
    ASSERT_EQ(sink.size(), 1u);
    EXPECT_TRUE(sink[0].complete);
    EXPECT_EQ(sink[0].data, data);
    EXPECT_TRUE(sim.Received(kSN, 9100).empty());

    EXPECT_EQ(row.value(QStringLiteral("Status")), QStringLiteral("1"));
    EXPECT_EQ(row.value(QStringLiteral("result_code")), QStringLiteral("10001"));
    EXPECT_EQ(row.value(QStringLiteral("result_msg")), QStringLiteral("传输成功"));
    EXPECT_EQ(row.value(QStringLiteral("PrinterNetType")), QStringLiteral("1"));
    EXPECT_EQ(row.value(QStringLiteral("order_status")), QStringLiteral("1"));
    EXPECT_EQ(row.value(QStringLiteral("PrinterSN")), kSN);
    const QString id = row.value(QStringLiteral("ID"));
    EXPECT_TRUE(WaitUntil([&] { return JobFilesGone(id); }));
    EXPECT_TRUE(Rows("JobList.xml").empty());
    EXPECT_TRUE(sim.RequestsTo(QStringLiteral("/QueryPrintTaskStatus")).empty());
    EXPECT_TRUE(sim.RequestsTo(QStringLiteral("/PrintESCFile")).empty());
    EXPECT_TRUE(
        Log().contains(QStringLiteral("（打印机NO：%1，任务ID：%2）已从监视队列中删除。").arg(kSN, id)));
}

// LAN not usable, Internet status 1: the job is uploaded compressed, waits at 0, and the
// thread's query (no push channel) brings the printed result.
TEST_F(PrintDeliveryTest, CloudUploadIsCompressedAndTheQueryEndsTheJob) {
    StartSim(1, false);
    StartDaemon(false);
    const QByteArray data = Print(300 * 1024);

    const auto row = Ended();
    ASSERT_FALSE(row.isEmpty()) << Log().toStdString();
    const QString id = row.value(QStringLiteral("ID"));
    const auto uploads = sim.RequestsTo(QStringLiteral("/PrintESCFile"));
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(QString::fromStdString(uploads[0].at("params").value("cus_orderid", std::string())), id);
    const QByteArray uploaded = NubisimProcess::FileContent(uploads[0], "file");
    const json file = uploads[0].at("files").at(0);
    EXPECT_EQ(QString::fromStdString(file.value("filename", std::string())), id + QStringLiteral(".zlib"));
    EXPECT_EQ(Inflate(uploaded, data.size()), data);

    EXPECT_TRUE(Log().contains(QStringLiteral("打印任务 %1 状态信息改变：0=").arg(id)))
        << Log().toStdString();
    bool queried = false;
    for (const json& q : sim.RequestsTo(QStringLiteral("/QueryPrintTaskStatus")))
        queried |= q.at("params").value("cus_orderid", std::string()) == id.toStdString();
    EXPECT_TRUE(queried);
    EXPECT_EQ(row.value(QStringLiteral("Status")), QStringLiteral("1"));
    EXPECT_EQ(row.value(QStringLiteral("order_status")), QStringLiteral("1"));
    EXPECT_EQ(row.value(QStringLiteral("PrinterNetType")), QStringLiteral("0"));
    EXPECT_TRUE(WaitUntil([&] { return JobFilesGone(id); }));
    EXPECT_TRUE(sim.Received(kSN).empty());
}

// The service refuses the job: it ends as -18 with the service's code and message.
TEST_F(PrintDeliveryTest, ServiceRefusalEndsTheJob) {
    StartSim(1, false);
    ASSERT_TRUE(
        sim.Script({{"path", "PrintESCFile"},
                    {"body", R"({"return_code":40010,"return_msg":"设备不在线","return_data":""})"}}));
    StartDaemon(false);
    Print(4096);

    const auto row = Ended();
    ASSERT_FALSE(row.isEmpty()) << Log().toStdString();
    EXPECT_EQ(row.value(QStringLiteral("Status")), QStringLiteral("-18"));
    EXPECT_TRUE(row.value(QStringLiteral("result_msg")).contains(QStringLiteral("40010=设备不在线")))
        << row.value(QStringLiteral("result_msg")).toStdString();
    EXPECT_EQ(sim.RequestsTo(QStringLiteral("/PrintESCFile")).size(), 1u);
    EXPECT_TRUE(sim.RequestsTo(QStringLiteral("/QueryPrintTaskStatus")).empty());
    // Not a success: the job file stays for a retry.
    EXPECT_TRUE(QFile::exists(folders->DataDir() + QStringLiteral("/Job/PrintFile/") +
                              row.value(QStringLiteral("ID")) + QStringLiteral(".bin")));
}

// The service cannot be reached: every attempt logs that the data will be sent again, until the
// service is back; with StopOnAnyError=1 the first failure ends the job as -20.
TEST_F(PrintDeliveryTest, UnreachableServiceIsRetriedOrStops) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "StopOnAnyError=1" : "StopOnAnyError=0");
        folders.reset(); // the old one puts the environment back first
        folders = std::make_unique<TempFolders>();
        StartSim(1, false);
        StartDaemon(stop);
        // The Internet status is known while the service still answers; then it goes away.
        ASSERT_TRUE(WaitForLog(QStringLiteral("云打印服务内部已更新打印机（%1）的互联网状态：1=").arg(kSN)))
            << Log().toStdString();
        sim.Stop();
        Print(8192);

        if (stop) {
            const auto row = Ended();
            ASSERT_FALSE(row.isEmpty()) << Log().toStdString();
            EXPECT_EQ(row.value(QStringLiteral("Status")), QStringLiteral("-20"));
            EXPECT_EQ(Log().count(QStringLiteral("发起打印操作失败。")), 1);
            EXPECT_EQ(Log().count(kResend), 0);
            EXPECT_TRUE(Log().contains(QStringLiteral("已启用在遇到任何错误时停止打印")));
        } else {
            ASSERT_TRUE(WaitForLog(kResend, 3)) << Log().toStdString();
            // The job is retrying, not ended: it stays in the working list and says so.
            EXPECT_TRUE(Rows("JobHistory.xml").empty());
            const auto waiting = Rows("JobList.xml");
            ASSERT_EQ(waiting.size(), 1u);
            const QString id = waiting[0].value(QStringLiteral("ID"));
            QString error;
            ASSERT_TRUE(sim.Restart(&error)) << error.toStdString();
            // Once the service answers, the job is sent once and its result ends it.
            const auto row = Ended();
            ASSERT_FALSE(row.isEmpty()) << Log().toStdString();
            EXPECT_EQ(row.value(QStringLiteral("ID")), id);
            EXPECT_EQ(row.value(QStringLiteral("Status")), QStringLiteral("1"));
            EXPECT_EQ(sim.RequestsTo(QStringLiteral("/PrintESCFile")).size(), 1u);
            EXPECT_FALSE(Log().contains(QStringLiteral("状态：-20=")));
            // One ERROR line for every failed attempt.
            EXPECT_EQ(Log().count(kResend), Log().count(QStringLiteral("发起打印操作失败。")));
        }
        TearDown();
        sim.Stop();
    }
}

// Neither path usable: the job waits in -10 and each dispatch pass logs the ERROR line; with
// StopOnAnyError=1 it ends as -19.
TEST_F(PrintDeliveryTest, BothPathsDown) {
    const QString line =
        QStringLiteral("*** 云打印机【%1】状态有错，等待正常后才能传输打印任务！ ***").arg(kSN);
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "StopOnAnyError=1" : "StopOnAnyError=0");
        folders.reset(); // the old one puts the environment back first
        folders = std::make_unique<TempFolders>();
        StartSim(4, false);
        StartDaemon(stop);
        Print(2048);
        if (stop) {
            const auto row = Ended();
            ASSERT_FALSE(row.isEmpty()) << Log().toStdString();
            EXPECT_EQ(row.value(QStringLiteral("Status")), QStringLiteral("-19"));
            EXPECT_TRUE(row.value(QStringLiteral("result_msg")).contains(QStringLiteral("局域网：")));
        } else {
            ASSERT_TRUE(WaitForLog(line, 4)) << Log().toStdString();
            EXPECT_EQ(Rows("JobList.xml").size(), 1u);
            EXPECT_TRUE(Rows("JobHistory.xml").empty());
        }
        EXPECT_TRUE(sim.RequestsTo(QStringLiteral("/PrintESCFile")).empty());
        EXPECT_TRUE(sim.Received(kSN).empty());
        TearDown();
        sim.Stop();
    }
}

// The printer refuses the first attempts: the job is retried in its one transfer and reaches
// the printer once, and the printer's next job starts only after the first has ended.
TEST_F(PrintDeliveryTest, OneTransferPerPrinterUntilItsJobEnds) {
    StartSim(4, true);
    ASSERT_TRUE(sim.SetSink({{"sn", kSN.toStdString()}, {"port", 0}, {"mode", "refuse"}}));
    StartDaemon(false, QStringLiteral("0.1")); // attempts 550 ms apart: time to let the printer back
    const QByteArray first = Print(4096, 1);
    ASSERT_TRUE(WaitForLog(QStringLiteral("发起打印操作失败。"))) << Log().toStdString();
    const QByteArray second = Print(4096, 2);
    ASSERT_TRUE(WaitForLog(QStringLiteral("发起打印操作失败。"), 2)) << Log().toStdString();
    ASSERT_TRUE(sim.SetSink({{"sn", kSN.toStdString()}, {"port", 0}, {"mode", "accept"}}));

    std::vector<QHash<QString, QString>> rows;
    ASSERT_TRUE(WaitUntil(
        [&] {
            rows = Rows("JobHistory.xml");
            return rows.size() == 2;
        },
        kWait))
        << Log().toStdString();
    for (const auto& row : rows)
        EXPECT_EQ(row.value(QStringLiteral("Status")), QStringLiteral("1")) << Log().toStdString();
    EXPECT_FALSE(Log().contains(QStringLiteral("状态：-20=")));
    const auto got = sim.WaitReceived(kSN, 19100, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, first);
    EXPECT_EQ(got[1].data, second);

    // The second job's transfer began after the first job had ended.
    const QString log = Log();
    const QString dispatch = QStringLiteral("准备分配线程用于传输任务");
    const auto at = log.indexOf(dispatch) + dispatch.size();
    const QString firstID = log.mid(at, log.indexOf(QStringLiteral("，局域网（"), at) - at);
    const QString secondID = rows[0].value(QStringLiteral("ID")) == firstID
                                 ? rows[1].value(QStringLiteral("ID"))
                                 : rows[0].value(QStringLiteral("ID"));
    const auto firstEnded =
        log.indexOf(QStringLiteral("打印任务ID（%1）将从当前列表移动到历史任务").arg(firstID));
    const auto secondStarted = log.indexOf(dispatch + secondID);
    ASSERT_GE(firstEnded, 0) << firstID.toStdString();
    EXPECT_GT(secondStarted, firstEnded);
}

// A printer that takes the connection and stops reading ends the attempt after the stall limit
// (60 s, scaled) instead of holding the transfer forever.
TEST_F(PrintDeliveryTest, PrinterThatStopsReadingEndsTheAttempt) {
    StartSim(4, true);
    ASSERT_TRUE(sim.SetSink({{"sn", kSN.toStdString()},
                             {"port", 0},
                             {"mode", "slow"},
                             {"read_bytes", 1},
                             {"read_interval_ms", 3600000}}));
    StartDaemon(true);
    Print(9 * 1024 * 1024); // under the 10 MB limit, far above the socket buffers
    const auto row = Ended();
    ASSERT_FALSE(row.isEmpty()) << Log().toStdString();
    EXPECT_EQ(row.value(QStringLiteral("Status")), QStringLiteral("-20")) << Log().toStdString();
    EXPECT_TRUE(Log().contains(QStringLiteral("TCP发送数据时出现异常！")));
}
