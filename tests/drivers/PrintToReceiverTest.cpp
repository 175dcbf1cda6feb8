// End to end: a document printed to the printer of a cloud printer arrives in the running
// service's receiver byte-exact, through the embedded spooler's raw write and through a CUPS
// queue made by the CUPS backend and printed to with lp.

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include "base/Config.h"
#include "drivers/Lib_Printer.h"
#include "platform/CupsSpooler.h"
#include "platform/EmbeddedSpooler.h"
#include "platform/SpoolerTestSupport.h"
#include "support/PrivateCupsd.h"
#include "support/TestSupport.h"

namespace {

// Fixture giving each test its own temporary folders, a service running against them with one
// cloud printer (SN AAAA000001, receiver port 9101) and a minimal GPD file for the tests to
// install as a driver.
class PrintToReceiverTest : public ::testing::Test {
protected:
    // Both ini files are written before the service is started, because it is started only once
    // per test and its configuration has to be in place when it launches.
    void SetUp() override {
        testsupport::WriteText(Paths::ProgramIni(), QStringLiteral("[Setting]\nSpooler=embedded\n"));
        testsupport::WriteText(
            Paths::DataIni(),
            // big_type 7 admits the documents here: a job refused for its size
            // would have its file deleted by the pass admission asks for.
            QStringLiteral("[CloudPrinter]\nCloudPrinterCount=1\n"
                           "[CloudPrinter01]\nSN=AAAA000001\nSrcLocalPort=9101\nbig_type=7\n"));
        // The service gets the folders' environment, so the log and job files the test reads below
        // are the ones it writes.
        m_Daemon.setProcessEnvironment(m_Folders.Environment());
        // The service's standard output and error go straight to the test's own output.
        m_Daemon.setProcessChannelMode(QProcess::ForwardedChannels);
        m_Daemon.start(testsupport::BinPath(QStringLiteral("nubiscoped")), {QStringLiteral("/S")});
        ASSERT_TRUE(m_Daemon.waitForStarted(5000));
        // Blocks up to 20 seconds for this line to appear in the service's log; on a timeout the
        // whole log goes into the failure message.
        ASSERT_TRUE(
            testsupport::WaitUntil([&] { return Log().contains(QStringLiteral("打印数据接收端口已绑定。")); },
                                   std::chrono::seconds(20)))
            << Log().toStdString();
        // The GPD holds only a version line; both tests hand it to InstallDriver as the data file
        // of the driver they install.
        m_Gpd = m_Folders.ProgramDir() + QStringLiteral("/Driver/x100/x100.gpd");
        testsupport::WriteText(m_Gpd, QStringLiteral("*GPDFileVersion: \"1.0.0.0\"\n"));
    }
    // The spooler set by a test is dropped first, then the service gets 10 seconds to end on
    // terminate before it is killed.
    void TearDown() override {
        SetSpooler(nullptr);
        m_Daemon.terminate();
        if (!m_Daemon.waitForFinished(10000)) {
            m_Daemon.kill();
            m_Daemon.waitForFinished(5000);
        }
    }
    // Rereads the whole log file on each call; used both in polling conditions and in failure
    // messages.
    QString Log() const {
        return testsupport::ReadText(m_Folders.DataDir() + QStringLiteral("/Nubiscope.log"));
    }
    // The first captured job file once it holds `size` bytes.
    QByteArray CapturedJob(qsizetype size) {
        // Polls for up to 30 seconds. A file is taken only once its size equals the expected size
        // exactly, so a job still being written is skipped. On a timeout the empty array comes
        // back and the comparison at the call site fails.
        QByteArray data;
        testsupport::WaitUntil(
            [&] {
                const QDir dir(m_Folders.DataDir() + QStringLiteral("/Job/PrintFile"));
                for (const QString& name : dir.entryList({QStringLiteral("*.bin")}, QDir::Files)) {
                    QFile f(dir.filePath(name));
                    if (f.open(QIODevice::ReadOnly) && f.size() == size) {
                        data = f.readAll();
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(30));
        return data;
    }
    // Writes spoolertest::Pattern(size, 3) to path and returns the same bytes for the later
    // comparison. A failed open is only an expectation, so the test goes on and fails at that
    // comparison.
    QByteArray Document(const QString& path, int size) {
        const QByteArray data = spoolertest::Pattern(size, 3);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        return data;
    }

    testsupport::TempFolders m_Folders;
    QProcess m_Daemon;
    QString m_Gpd;
};

// Port, driver and a printer instance bound to that port and to the SN from the data ini are set
// up in this order; then a 2,097,157-byte file is written raw.
TEST_F(PrintToReceiverTest, EmbeddedRawWriteLandsInTheReceiver) {
    SetSpooler(std::make_unique<EmbeddedSpooler>());
    // The service may have made the port already (same data folder); either way it is there.
    Lib_AddPrinterNetPort(QStringLiteral("Nubiport001"), QStringLiteral("127.0.0.1"), 9101);
    ASSERT_TRUE(Lib_ExistPrintPort(QStringLiteral("Nubiport001")));
    ASSERT_TRUE(Spooler().InstallDriver(QStringLiteral("Veradyne X-100"), m_Gpd));
    ASSERT_TRUE(Lib_AddPrinterInstance(QStringLiteral("Veradyne X-100"), QStringLiteral("Cloud 1"),
                                       QStringLiteral("Nubiport001"), QStringLiteral("AAAA000001"),
                                       QStringLiteral("winprint")));
    const QString file = m_Folders.DataDir() + QStringLiteral("/doc.prn");
    const QByteArray data = Document(file, 2 * 1024 * 1024 + 5);
    ASSERT_GT(Lib_WriteFileToPrinter(QStringLiteral("Cloud 1"), file), 0);
    // Comparing with == inside EXPECT_TRUE prints only the log on a mismatch, not megabytes of job
    // bytes.
    EXPECT_TRUE(CapturedJob(data.size()) == data) << Log().toStdString();
}

TEST_F(PrintToReceiverTest, LpToACupsQueueLandsInTheReceiver) {
    // A non-empty reason means no private cupsd can run here, and the test is skipped rather than
    // failed.
    if (const QString why = testsupport::PrivateCupsd::Unavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    testsupport::PrivateCupsd cupsd;
    const QString why = cupsd.Start();
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    // This address is given both to the spooler and to lp's -h, so the queue creation and the
    // print job go to the same private daemon.
    const QString server = cupsd.Server();

    auto cups = std::make_unique<CupsSpooler>(server);
    // A raw pointer is kept before ownership moves into SetSpooler; it stays valid while the
    // spooler stays set, which is until TearDown.
    CupsSpooler* backend = cups.get();
    SetSpooler(std::move(cups));
    ASSERT_TRUE(Lib_AddPrinterNetPort(QStringLiteral("Nubiport001"), QStringLiteral("127.0.0.1"), 9101));
    ASSERT_TRUE(Spooler().InstallDriver(QStringLiteral("Veradyne X-100"), m_Gpd));
    ASSERT_TRUE(Lib_AddPrinterInstance(QStringLiteral("Veradyne X-100"), QStringLiteral("Cloud 1"),
                                       QStringLiteral("Nubiport001"), QStringLiteral("AAAA000001"),
                                       QStringLiteral("winprint")))
        << SpoolerLastErrorText().toStdString();

    const QString file = m_Folders.DataDir() + QStringLiteral("/doc.prn");
    const QByteArray data = Document(file, 1024 * 1024 + 3);
    QProcess lp;
    // -o raw asks CUPS to hand the 1,048,579-byte file through the queue without filtering, so the
    // receiver should see it unchanged.
    lp.start(QStringLiteral("lp"), {QStringLiteral("-h"), server, QStringLiteral("-d"),
                                    backend->QueueName(QStringLiteral("Cloud 1")), QStringLiteral("-o"),
                                    QStringLiteral("raw"), file});
    ASSERT_TRUE(lp.waitForFinished(30000));
    ASSERT_EQ(lp.exitCode(), 0) << lp.readAllStandardError().toStdString();
    EXPECT_TRUE(CapturedJob(data.size()) == data) << Log().toStdString();
    // Reached only if the earlier assertions pass.
    Spooler().DeletePrinter(QStringLiteral("Cloud 1"));
}

} // namespace
