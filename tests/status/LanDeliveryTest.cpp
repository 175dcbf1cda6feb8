/*
 * Checks that a print job for a printer known only by its SN is delivered over the LAN. A
 * FakeLanPrinter answers discovery on the second test loopback address, and a PrintSink listens on
 * that address's raw print port. The service is built with a push channel factory that returns an
 * empty pointer, and the test waits until the printer entry becomes LAN-reachable. The job manager
 * is then polled until the job reaches history, and the sink must hold the job's bytes. The
 * fixture sets the program flags and time scale before each test and restores them afterwards.
 */
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "app/CloudPrintService.h"
#include "base/Config.h"
#include "base/Flags.h"
#include "base/Lib_Log.h"
#include "base/Timing.h"
#include "jobs/JobManager.h"
#include "jobs/Notifier.h"
#include "status/FakeLanPrinter.h"
#include "status/StatusLinks.h"
#include "support/TestSupport.h"

using testsupport::ReadText;
using testsupport::TempFolders;
using testsupport::WaitUntil;
using testsupport::WriteText;

namespace {

const QString kSN = QStringLiteral("LANSN00001");

// The raw print port of the fake printer: collects what the connections bring.
class PrintSink {
public:
    // Listens on port 19100 of the given address. Every accepted socket appends what it reads to
    // the one shared buffer, so data from several connections would be joined in arrival order.
    // Each socket deletes itself once it disconnects.
    explicit PrintSink(const QString& address) {
        m_Server.listen(QHostAddress(address), 19100);
        QObject::connect(&m_Server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = m_Server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, [this, s] { m_Data += s->readAll(); });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    bool Listening() const { return m_Server.isListening(); }
    QByteArray Data() const { return m_Data; }

private:
    QTcpServer m_Server;
    QByteArray m_Data;
};

class LanDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        Flags::SetProgramRunning(true);
        Flags::SetDataTransfer(true);
        Timing::SetScale(std::max(m_Scale, 0.05)); // LAN answers within the scaled 2 s wait
        Logging::Configure(folders.DataDir());
    }
    void TearDown() override {
        // The shared LAN status is destroyed before logging shuts down and before the time scale
        // is restored.
        StatusLinks::DestroySharedLanStatus();
        Logging::Shutdown();
        Flags::SetDataTransfer(false);
        Timing::SetScale(m_Scale);
    }
    QString Log() const { return ReadText(Logging::LogFilePath(folders.DataDir())); }

    LanOverridesCleared overrides;
    TempFolders folders;
    // Read when the fixture is constructed, before SetUp changes the scale, so TearDown can put
    // the previous value back.
    const double m_Scale = Timing::Scale();
};

} // namespace

TEST_F(LanDeliveryTest, JobGoesToThePrinterThatDiscoveryFound) {
    WriteText(Paths::ProgramIni(), QStringLiteral("[Setting]\nSpooler=embedded\nLanDiscoveryBindAddress=%1\n"
                                                  "LanDiscoveryTargets=%2\n")
                                       .arg(TestLoopback(1), TestLoopback(2)));
    // Nothing is known of the printer but its SN: no address, no Internet status.
    WriteText(Paths::DataIni(),
              QStringLiteral("[CloudPrinter]\nCloudPrinterCount=1\n[CloudPrinter01]\nSN=%1\n"
                             "SrcLocalPort=9101\nJobTransmitAllocation=0\nbig_type=3\n")
                  .arg(kSN));
    FakeLanPrinter printer(TestLoopback(2));
    ASSERT_TRUE(printer.Bound());
    printer.SetPrinter(kSN, 0, TestLoopback(2));
    PrintSink sink(TestLoopback(2));
    ASSERT_TRUE(sink.Listening());
    StatusLinks::CreateSharedLanStatus();

    ServiceFactories factories = DefaultServiceFactories();
    factories.pushChannel = [](TCloudPrintService&, const QString&) {
        return std::unique_ptr<IPushChannel>();
    };
    TCloudPrintService service(factories);
    // Allows up to 20 s for discovery. The IP checked next appears nowhere in the data ini, so it
    // can only have come from the fake printer's answer.
    ASSERT_TRUE(WaitUntil([&] { return LanReachable(service.GetPrinterInfo(0)); }, std::chrono::seconds(20)));
    EXPECT_EQ(service.GetPrinterInfo(0).IP, TestLoopback(2));

    TLogNotifier notifier;
    TJobManager jobs(service, notifier);
    // A 10-byte head followed by 3000 filler bytes gives 3010 bytes, which the sink must receive
    // exactly.
    const QByteArray data = QByteArray("\x1b@LAN job\n", 10) + QByteArray(3000, 'x');
    const QString file = Paths::DataPath(QStringLiteral("Job/PrintFile/L1.bin"));
    WriteText(file, QString::fromLatin1(data));
    TTJobInfo job;
    job.ID = QStringLiteral("L1");
    job.Status = -15;
    job.LocalFile = file;
    job.CreateTime = DateTime::Now();
    job.Title = QStringLiteral("LAN job");
    // Matches the SrcLocalPort of 9101 in the printer entry written to the data ini.
    job.SrcLocalPort = 9101;
    ASSERT_EQ(jobs.AddWorkingJob(job, true), -2);

    // UpdateJobInfo runs on each poll because nothing else drives dispatch passes here. On
    // timeout, the program log is printed to help diagnosis.
    ASSERT_TRUE(WaitUntil(
        [&] {
            jobs.UpdateJobInfo();
            return jobs.GetHistoryJobCount() == 1;
        },
        std::chrono::seconds(20)))
        << Log().toStdString();
    EXPECT_EQ(jobs.GetHistoryJobInfo(0).Status, 1);
    // The test expects status 1 and PrinterNetType 1 for a job that completed over the LAN.
    EXPECT_EQ(jobs.GetHistoryJobInfo(0).PrinterNetType, 1);
    // The history entry can appear before the sink has read every byte, so the byte count is
    // awaited on its own before the exact comparison.
    ASSERT_TRUE(WaitUntil([&] { return sink.Data().size() >= data.size(); }));
    EXPECT_EQ(sink.Data(), data);
}
