// End to end: a receipt PDF printed with lp to the CUPS queue our driver code makes for a VP-80
// cloud printer reaches nubiscoped's receiver as ESC/POS raster, and the decoded raster is the
// page as it renders to 1-bit at the printer's 203 dpi, from its first black row to its last. The queue comes
// from the shipped catalogue the normal way: the driver is missing, so the configuration program installs the
// package (its PPD) and makes the printer on the loopback port the daemon created.
#include <csignal>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "RasterToEscPos.h"
#include "base/Config.h"
#include "drivers/InboxDriverInfo.h"
#include "drivers/Lib_File.h"
#include "drivers/Lib_Printer.h"
#include "drivers/PrintDriverManager.h"
#include "platform/CupsSpooler.h"
#include "support/NubisimProcess.h"
#include "support/PdfPage.h"
#include "support/PrivateCupsd.h"
#include "support/TestSupport.h"

using rastertonubi::Bitmap;
using testsupport::BinPath;
using testsupport::ReadText;
using testsupport::WaitUntil;
using testsupport::WriteText;

namespace {

const QString kSN = QStringLiteral("AB12345678"); // suffix 78: Veradyne VP-80
const QString kDriver = QStringLiteral("Veradyne VP-80");
const QString kPrinter = QStringLiteral("Cloud VP-80");
constexpr int kLocalPort = 9101;

// A binary PBM (P4, 1 = black) as a bitmap; empty on anything else.
Bitmap ReadPbm(const QByteArray& data) {
    Bitmap b;
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^P4\\s+(?:#[^\\n]*\\n\\s*)*(\\d+)\\s+(\\d+)\\s"))
            .match(QString::fromLatin1(data.left(200)));
    if (!m.hasMatch())
        return b;
    b.width = m.captured(1).toInt();
    b.bytesPerRow = (b.width + 7) / 8;
    const int height = m.captured(2).toInt();
    qsizetype at = m.capturedEnd(0);
    for (int y = 0; y < height && at + b.bytesPerRow <= data.size(); ++y, at += b.bytesPerRow)
        b.rows.emplace_back(data.begin() + at, data.begin() + at + b.bytesPerRow);
    return b;
}

struct Ink {
    long black = 0;
    int minX = 1 << 20, minY = 1 << 20, maxX = -1, maxY = -1;
};

Ink InkOf(const Bitmap& b) {
    Ink ink;
    for (int y = 0; y < int(b.rows.size()); ++y)
        for (int x = 0; x < b.width; ++x)
            if ((b.rows[size_t(y)][size_t(x) / 8] >> (7 - x % 8)) & 1) {
                ++ink.black;
                ink.minX = std::min(ink.minX, x);
                ink.maxX = std::max(ink.maxX, x);
                ink.minY = std::min(ink.minY, y);
                ink.maxY = std::max(ink.maxY, y);
            }
    return ink;
}

class LpPrintTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (m_Spooler) {
            Spooler().DeletePrinter(kPrinter);
            SetSpooler(nullptr);
        }
        if (m_Daemon.state() != QProcess::NotRunning) {
            ::kill(pid_t(m_Daemon.processId()), SIGTERM);
            if (!m_Daemon.waitForFinished(15000)) {
                m_Daemon.kill();
                m_Daemon.waitForFinished(5000);
            }
        }
        m_Cupsd.Stop();
        qunsetenv("CUPS_SERVER");
    }

    QString Log() const { return ReadText(m_Folders.DataDir() + QStringLiteral("/Nubiscope.log")); }

    // The job file the receiver wrote for the stream it reports, once it reports one.
    QByteArray ReceivedJob() {
        const QRegularExpression received(QStringLiteral("收到打印数据，Size=(\\d+)"));
        qsizetype size = -1;
        WaitUntil(
            [&] {
                const QRegularExpressionMatch m = received.match(Log());
                size = m.hasMatch() ? m.captured(1).toLongLong() : -1;
                return size > 0;
            },
            std::chrono::seconds(90));
        if (size <= 0)
            return {};
        QByteArray data;
        WaitUntil([&] {
            const QDir dir(m_Folders.DataDir() + QStringLiteral("/Job/PrintFile"));
            for (const QString& name : dir.entryList({QStringLiteral("*.bin")}, QDir::Files)) {
                QFile f(dir.filePath(name));
                if (f.size() == size && f.open(QIODevice::ReadOnly)) {
                    data = f.readAll();
                    return true;
                }
            }
            return false;
        });
        return data;
    }

    testsupport::TempFolders m_Folders;
    testsupport::PrivateCupsd m_Cupsd;
    testsupport::NubisimProcess m_Sim;
    QProcess m_Daemon;
    CupsSpooler* m_Spooler = nullptr;
};

TEST_F(LpPrintTest, PdfThroughACupsQueueArrivesAsTheRenderedRaster) {
    if (const QString why = testsupport::PrivateCupsd::Unavailable(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    const QString pdftoppm = QStandardPaths::findExecutable(QStringLiteral("pdftoppm"));
    if (!QFile::exists(QStringLiteral("/usr/lib/cups/filter/gstoraster")) &&
        !QFile::exists(QStringLiteral("/usr/lib/cups/filter/pdftoraster")))
        GTEST_SKIP() << "cups-filters is not installed (scripts/install-deps.sh installs it)";
    if (pdftoppm.isEmpty())
        GTEST_SKIP() << "pdftoppm is not installed (poppler-utils; scripts/install-deps.sh installs it)";

    // cupsd finds our filter beside its own; the system's filter folder is not touched.
    const QString why = m_Cupsd.Start({BinPath(QStringLiteral("rastertonubi"))});
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    qputenv("CUPS_SERVER", m_Cupsd.Server().toUtf8()); // for the configuration program

    // The program folder as installed: the catalogue and the configuration program beside it.
    ASSERT_TRUE(Lib_CopyDir(QStringLiteral(NUBI_BIN_DIR "/Driver"),
                            m_Folders.ProgramDir() + QStringLiteral("/Driver")));
    ASSERT_TRUE(QFile::link(BinPath(QStringLiteral("nubitool")),
                            m_Folders.ProgramDir() + QStringLiteral("/nubitool")));
    WriteText(Paths::ProgramIni(), QStringLiteral("[Setting]\nSpooler=cups\n"));
    QString error;
    // The printer is unknown to the service: the job stays with the receiver's file.
    ASSERT_TRUE(m_Sim.Start(
        {QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:%1").arg(testsupport::ClosedLoopbackPort())},
        &error))
        << error.toStdString();
    m_Sim.ConfigureClient();
    WriteText(Paths::DataIni(),
              QStringLiteral("[CloudPrinter]\nCloudPrinterCount=1\n[CloudPrinter01]\nSN=%1\nSrcLocalPort=%2\n"
                             "CloudPrinterName=%3\nbig_type=3\n")
                  .arg(kSN)
                  .arg(kLocalPort)
                  .arg(kPrinter));
    QProcessEnvironment env = m_Folders.Environment();
    env.insert(QStringLiteral("CUPS_SERVER"), m_Cupsd.Server());
    m_Daemon.setProcessEnvironment(env);
    m_Daemon.setProcessChannelMode(QProcess::ForwardedChannels);
    m_Daemon.start(BinPath(QStringLiteral("nubiscoped")), {QStringLiteral("/S")});
    ASSERT_TRUE(m_Daemon.waitForStarted(5000));
    ASSERT_TRUE(WaitUntil([&] { return Log().contains(QStringLiteral("打印数据接收端口已绑定。")); },
                          std::chrono::seconds(30)))
        << Log().toStdString();

    auto backend = std::make_unique<CupsSpooler>(m_Cupsd.Server());
    m_Spooler = backend.get();
    SetSpooler(std::move(backend));
    // The daemon made the cloud printer's port at start.
    ASSERT_TRUE(WaitUntil([] { return Lib_ExistPrintPort(QStringLiteral("Nubiport001")); }));
    TInboxDriverInfo catalogue(false);
    ASSERT_FALSE(Lib_ExistPrintDriver(kDriver));
    ASSERT_EQ(
        TPrintDriverManager::AddPrintDriverInstance(kPrinter, kDriver, QStringLiteral("Nubiport001"), kSN),
        kPrinter)
        << m_Cupsd.ErrorLog().toStdString();
    const QString queue = m_Spooler->QueueName(kPrinter);
    const QString options = m_Cupsd.Client(QStringLiteral("lpoptions"), {QStringLiteral("-p"), queue});
    EXPECT_TRUE(options.contains(QStringLiteral("printer-make-and-model='Veradyne VP-80'")))
        << options.toStdString();
    EXPECT_TRUE(m_Cupsd.Client(QStringLiteral("lpstat"), {QStringLiteral("-v"), queue})
                    .contains(QStringLiteral("socket://127.0.0.1:%1").arg(kLocalPort)));
    EXPECT_EQ(Lib_GetPrinterComment(kPrinter), kSN);

    // A receipt 72 x 120 mm (204 x 340 pt) with a 100 x 50 pt box, 50 pt from the left and
    // 90 pt from the top.
    const QString page = m_Folders.DataDir() + QStringLiteral("/page.pdf");
    {
        QFile f(page);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(testsupport::PdfPage(204, 340, {QRectF(50, 200, 100, 50)}));
    }
    int rc = -1;
    const QString lp = m_Cupsd.Client(QStringLiteral("lp"), {QStringLiteral("-d"), queue, page}, &rc);
    ASSERT_EQ(rc, 0) << lp.toStdString();

    const QByteArray job = ReceivedJob();
    ASSERT_FALSE(job.isEmpty()) << m_Cupsd.ErrorLog().toStdString() << Log().toStdString();
    EXPECT_TRUE(job.startsWith("\x1b@")) << "the stream starts with ESC @";
    const std::vector<Bitmap> pages = rastertonubi::DecodeEscPos(job.toStdString());
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].width, 576);

    QProcess render;
    render.start(pdftoppm, {QStringLiteral("-mono"), QStringLiteral("-r"), QStringLiteral("203"), page});
    ASSERT_TRUE(render.waitForFinished(60000));
    const Bitmap reference = ReadPbm(render.readAllStandardOutput());
    ASSERT_GT(reference.rows.size(), 0u);

    const Ink got = InkOf(pages[0]);
    const Ink want = InkOf(reference);
    // 100 x 50 pt at 203 dpi: about 282 x 141 dots, at its size and across where the page has
    // it; the paper starts with the box and is cut right after it.
    ASSERT_GT(want.black, 35000);
    EXPECT_NEAR(double(got.black), double(want.black), want.black * 0.02);
    EXPECT_NEAR(got.minX, want.minX, 2);
    EXPECT_NEAR(got.maxX, want.maxX, 2);
    EXPECT_EQ(got.minY, 0);
    EXPECT_NEAR(got.maxY, want.maxY - want.minY, 2);
    EXPECT_EQ(int(pages[0].rows.size()), got.maxY + 1);
    EXPECT_TRUE(job.endsWith(QByteArray("\x1DVB\x00", 4)));
}

} // namespace
