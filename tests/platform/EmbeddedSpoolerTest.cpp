/*
 * These tests exercise EmbeddedSpooler, a spooler that keeps its ports, drivers, printers and jobs
 * in one folder: a state file spooler.json, queued jobs under jobs/ and FILE-port output under
 * FILE/. Each test gets a fresh temporary folder with one driver installed from an inf package.
 * Several tests open a second EmbeddedSpooler on the same folder, standing for another process, to
 * check shared state, change notification and delivery of each job exactly once. Raw output is
 * checked against a LoopbackSink, which records each incoming TCP connection as one byte stream.
 */
#include "platform/EmbeddedSpooler.h"

#include <atomic>
#include <thread>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include "platform/SpoolerTestSupport.h"
#include "support/TestSupport.h"

using spoolertest::LoopbackSink;

namespace {

class EmbeddedSpoolerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Dir.isValid());
        m_Folder = m_Dir.filePath(QStringLiteral("spooler"));
        m_Spooler = std::make_unique<EmbeddedSpooler>(m_Folder);
        // m_Gpd is kept so that tests can rewrite the package's GPD and reinstall it, or pass it
        // as a data file directly.
        m_Gpd = m_Dir.filePath(QStringLiteral("pkg/Win8_x64/veradyne.gpd"));
        testsupport::WriteText(
            m_Gpd, QStringLiteral("*GPDFileName: \"veradyne.gpd\"\n*GPDFileVersion: \"1.2.0.0\"\n"));
        testsupport::WriteText(m_Dir.filePath(QStringLiteral("pkg/Win8_x64/veradyne.inf")),
                               QStringLiteral("[Veradyne]\n"));
        ASSERT_TRUE(m_Spooler->InstallDriver(QStringLiteral("Veradyne X-100"),
                                             m_Dir.filePath(QStringLiteral("pkg/Win8_x64/veradyne.inf"))));
    }

    // Every printer made by this helper uses the fixture's driver, the comment SN0000001 and the
    // winprint processor. The tests compare GetPrinter's output with these values.
    bool AddPrinter(const QString& name, const QString& port) {
        SpoolerPrinter p;
        p.name = name;
        p.port = port;
        p.driver = QStringLiteral("Veradyne X-100");
        p.comment = QStringLiteral("SN0000001");
        p.printProcessor = QStringLiteral("winprint");
        return m_Spooler->AddPrinter(p);
    }

    QTemporaryDir m_Dir;
    // m_Folder is the spooler's folder; other spoolers are opened on it, and job and output files
    // are looked up under it.
    QString m_Folder;
    QString m_Gpd;
    std::unique_ptr<EmbeddedSpooler> m_Spooler;
};

TEST_F(EmbeddedSpoolerTest, PortsAreTcpIpOrTheFilePort) {
    ASSERT_TRUE(m_Spooler->AddTcpIpPort(QStringLiteral("Nubiport001"), QStringLiteral("127.0.0.1"), 9101));
    // The name matches the existing port in another letter case, so it is refused, and its
    // different host must not overwrite the stored one.
    EXPECT_FALSE(m_Spooler->AddTcpIpPort(QStringLiteral("NUBIPORT001"), QStringLiteral("10.0.0.1"), 9999));
    EXPECT_EQ(m_Spooler->LastErrorCode(), SpoolerError::AlreadyExists);
    // The name "file:" matches the built-in FILE: port without regard to case, so it is refused.
    EXPECT_FALSE(m_Spooler->AddTcpIpPort(QStringLiteral("file:"), QStringLiteral("127.0.0.1"), 1));

    auto port = m_Spooler->GetPort(QStringLiteral("nubiport001"));
    ASSERT_TRUE(port);
    EXPECT_EQ(port->name, QStringLiteral("Nubiport001"));
    EXPECT_EQ(port->host, QStringLiteral("127.0.0.1")); // the refused second add changed nothing
    EXPECT_EQ(port->portNumber, 9101);
    EXPECT_TRUE(port->IsTcpIp());
    EXPECT_TRUE(port->monitor.toUpper().contains(QLatin1String("TCPMON")));

    auto file = m_Spooler->GetPort(QStringLiteral("FILE:"));
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->IsTcpIp());
    EXPECT_FALSE(m_Spooler->GetPort(QStringLiteral("Nubiport002")));
    EXPECT_EQ(m_Spooler->LastErrorCode(), SpoolerError::UnknownPort);
    // The two ports are the one just added and the built-in FILE: port.
    EXPECT_EQ(m_Spooler->EnumPorts().size(), 2u);

    struct Bad {
        const char* what;
        QString name, host;
        int port;
    };
    // A name may be neither empty nor contain a comma, the host may not be empty, and the port
    // must lie between 1 and 65535; 70000 is above that range.
    for (const Bad& b : {Bad{"empty name", {}, QStringLiteral("127.0.0.1"), 9101},
                         Bad{"comma", QStringLiteral("a,b"), QStringLiteral("127.0.0.1"), 9101},
                         Bad{"no host", QStringLiteral("P"), {}, 9101},
                         Bad{"port 0", QStringLiteral("P"), QStringLiteral("127.0.0.1"), 0},
                         Bad{"port too big", QStringLiteral("P"), QStringLiteral("127.0.0.1"), 70000}}) {
        EXPECT_FALSE(m_Spooler->AddTcpIpPort(b.name, b.host, b.port)) << b.what;
        EXPECT_EQ(m_Spooler->LastErrorCode(), SpoolerError::InvalidParameter) << b.what;
    }
}

TEST_F(EmbeddedSpoolerTest, PrintersNeedAnExistingPortDriverAndFreeName) {
    ASSERT_TRUE(m_Spooler->AddTcpIpPort(QStringLiteral("Nubiport001"), QStringLiteral("127.0.0.1"), 9101));
    EXPECT_FALSE(AddPrinter(QStringLiteral("A"), QStringLiteral("Nubiport009")));
    EXPECT_EQ(m_Spooler->LastErrorCode(), SpoolerError::UnknownPort);
    // The fields are given in order: name, port, driver "Other" (never installed), two empty
    // fields, online, and 0.
    SpoolerPrinter noDriver{
        QStringLiteral("A"), QStringLiteral("FILE:"), QStringLiteral("Other"), {}, {}, true, 0};
    EXPECT_FALSE(m_Spooler->AddPrinter(noDriver));
    EXPECT_EQ(m_Spooler->LastErrorCode(), SpoolerError::UnknownPrinterDriver);
    // A comma in a printer name is refused, as it is for port names.
    EXPECT_FALSE(AddPrinter(QStringLiteral("a,b"), QStringLiteral("FILE:")));
    EXPECT_EQ(m_Spooler->LastErrorCode(), SpoolerError::InvalidPrinterName);

    // The port is named in lower case here and is stored as "Nubiport001", as the check on p->port
    // below shows.
    ASSERT_TRUE(AddPrinter(QStringLiteral("Veradyne X-100 (云)"), QStringLiteral("nubiport001")));
    EXPECT_FALSE(AddPrinter(QStringLiteral("VERADYNE x-100 (云)"), QStringLiteral("FILE:")));
    EXPECT_EQ(m_Spooler->LastErrorCode(), SpoolerError::PrinterAlreadyExists);

    auto p = m_Spooler->GetPrinter(QStringLiteral("veradyne X-100 (云)"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->port, QStringLiteral("Nubiport001"));
    EXPECT_EQ(p->driver, QStringLiteral("Veradyne X-100"));
    EXPECT_EQ(p->comment, QStringLiteral("SN0000001"));
    EXPECT_EQ(p->printProcessor, QStringLiteral("winprint"));
    EXPECT_TRUE(p->online);

    // Another process (the configuration program) sees the same state.
    EmbeddedSpooler other(m_Folder);
    // A second spooler opened on the same folder reads the printer the first one wrote, with its
    // name in the original spelling.
    ASSERT_EQ(other.EnumPrinters().size(), 1u);
    EXPECT_EQ(other.EnumPrinters()[0].name, QStringLiteral("Veradyne X-100 (云)"));
}

TEST_F(EmbeddedSpoolerTest, PrinterSettingsChangeOneFieldEach) {
    ASSERT_TRUE(AddPrinter(QStringLiteral("A"), QStringLiteral("FILE:")));
    ASSERT_TRUE(AddPrinter(QStringLiteral("B"), QStringLiteral("FILE:")));
    ASSERT_TRUE(m_Spooler->AddTcpIpPort(QStringLiteral("Nubiport002"), QStringLiteral("127.0.0.1"), 9102));

    // Both the printer name and the port name are matched without regard to case.
    EXPECT_TRUE(m_Spooler->SetPrinterPort(QStringLiteral("a"), QStringLiteral("NUBIPORT002")));
    EXPECT_EQ(m_Spooler->GetPrinter(QStringLiteral("A"))->port, QStringLiteral("Nubiport002"));
    EXPECT_FALSE(m_Spooler->SetPrinterPort(QStringLiteral("A"), QStringLiteral("LPT9:")));
    EXPECT_EQ(m_Spooler->LastErrorCode(), SpoolerError::UnknownPort);

    EXPECT_TRUE(m_Spooler->SetPrinterComment(QStringLiteral("A"), QStringLiteral("SN123")));
    EXPECT_EQ(m_Spooler->GetPrinter(QStringLiteral("A"))->comment, QStringLiteral("SN123"));

    EXPECT_TRUE(m_Spooler->SetPrinterOnline(QStringLiteral("A"), false));
    EXPECT_FALSE(m_Spooler->GetPrinter(QStringLiteral("A"))->online);

    EXPECT_FALSE(m_Spooler->SetPrinterDriver(QStringLiteral("A"), QStringLiteral("Nope")));
    EXPECT_EQ(m_Spooler->LastErrorCode(), SpoolerError::UnknownPrinterDriver);

    // Renaming to "b" collides with printer B, so it is refused. Renaming A to "a" collides only
    // with itself and succeeds.
    EXPECT_FALSE(m_Spooler->RenamePrinter(QStringLiteral("A"), QStringLiteral("b")));
    EXPECT_EQ(m_Spooler->LastErrorCode(), SpoolerError::PrinterAlreadyExists);
    EXPECT_TRUE(m_Spooler->RenamePrinter(QStringLiteral("A"), QStringLiteral("a"))); // only the case changes
    EXPECT_TRUE(m_Spooler->RenamePrinter(QStringLiteral("a"), QStringLiteral("C 新")));
    EXPECT_FALSE(m_Spooler->GetPrinter(QStringLiteral("A")));
    EXPECT_EQ(m_Spooler->GetPrinter(QStringLiteral("C 新"))->comment, QStringLiteral("SN123"));

    EXPECT_TRUE(m_Spooler->DeletePrinter(QStringLiteral("c 新")));
    // The second delete finds no printer and fails with InvalidPrinterName. Printer B is the one
    // printer left.
    EXPECT_FALSE(m_Spooler->DeletePrinter(QStringLiteral("C 新")));
    EXPECT_EQ(m_Spooler->LastErrorCode(), SpoolerError::InvalidPrinterName);
    EXPECT_EQ(m_Spooler->EnumPrinters().size(), 1u);
}

TEST_F(EmbeddedSpoolerTest, RawOutputReachesTheTcpIpPortByteExact) {
    LoopbackSink sink;
    ASSERT_TRUE(sink.Listening());
    ASSERT_TRUE(
        m_Spooler->AddTcpIpPort(QStringLiteral("Nubiport001"), QStringLiteral("127.0.0.1"), sink.Port()));
    ASSERT_TRUE(AddPrinter(QStringLiteral("P"), QStringLiteral("Nubiport001")));
    // 3 MiB plus 17 bytes: a length that is not a round number, so the check would catch a lost
    // tail.
    const QByteArray data = spoolertest::Pattern(3 * 1024 * 1024 + 17);
    const int job = m_Spooler->WriteRaw(QStringLiteral("P"), data, QStringLiteral("doc"));
    EXPECT_GT(job, 0);
    ASSERT_TRUE(sink.WaitStreams(1));
    EXPECT_TRUE(sink.Streams()[0] == data);
    // After delivery the job is neither counted nor left as a file in jobs/.
    EXPECT_EQ(m_Spooler->JobCount(QStringLiteral("P")), 0);
    EXPECT_TRUE(QDir(m_Folder + QStringLiteral("/jobs")).entryList(QDir::Files).isEmpty());

    EXPECT_EQ(m_Spooler->WriteRaw(QStringLiteral("nobody"), data, QStringLiteral("doc")), -1);
    // An empty job still gets a job id above the first one, and it reaches the sink as an empty
    // stream.
    EXPECT_GT(m_Spooler->WriteRaw(QStringLiteral("P"), {}, QStringLiteral("empty")), job);
    ASSERT_TRUE(sink.WaitStreams(2));
    EXPECT_TRUE(sink.Streams()[1].isEmpty());
}

// Jobs to a port with nothing listening stay queued. When a listener appears on the same port,
// RetryQueuedJobs delivers them in the order they were written.
TEST_F(EmbeddedSpoolerTest, UndeliveredJobsStayQueuedUntilTheReceiverListens) {
    const int port = LoopbackSink::FreePort();
    ASSERT_TRUE(m_Spooler->AddTcpIpPort(QStringLiteral("Nubiport001"), QStringLiteral("127.0.0.1"), port));
    ASSERT_TRUE(AddPrinter(QStringLiteral("P"), QStringLiteral("Nubiport001")));
    const QByteArray first = spoolertest::Pattern(1000, 1), second = spoolertest::Pattern(2000, 2);
    EXPECT_GT(m_Spooler->WriteRaw(QStringLiteral("P"), first, QStringLiteral("1")), 0);
    EXPECT_GT(m_Spooler->WriteRaw(QStringLiteral("P"), second, QStringLiteral("2")), 0);
    EXPECT_EQ(m_Spooler->JobCount(QStringLiteral("P")), 2);

    LoopbackSink sink(port);
    ASSERT_TRUE(sink.Listening());
    // Delivery is retried here explicitly, once the sink is listening.
    m_Spooler->RetryQueuedJobs();
    ASSERT_TRUE(sink.WaitStreams(2));
    EXPECT_TRUE(sink.Streams()[0] == first); // in the order they were printed
    EXPECT_TRUE(sink.Streams()[1] == second);
    EXPECT_EQ(m_Spooler->JobCount(QStringLiteral("P")), 0);
}

// Two spoolers on one folder (the daemon's and a helper's) deliver each queued job once.
TEST_F(EmbeddedSpoolerTest, TwoSpoolersOnOneFolderDeliverEachJobOnce) {
    LoopbackSink sink;
    ASSERT_TRUE(
        m_Spooler->AddTcpIpPort(QStringLiteral("Nubiport001"), QStringLiteral("127.0.0.1"), sink.Port()));
    ASSERT_TRUE(AddPrinter(QStringLiteral("P"), QStringLiteral("Nubiport001")));
    // The printer is offline so that all 20 jobs are queued before either spooler tries to deliver
    // them.
    ASSERT_TRUE(m_Spooler->SetPrinterOnline(QStringLiteral("P"), false));
    constexpr int kJobs = 20;
    for (int i = 0; i < kJobs; ++i)
        ASSERT_GT(
            m_Spooler->WriteRaw(QStringLiteral("P"), spoolertest::Pattern(200000, i), QStringLiteral("d")),
            0);
    EmbeddedSpooler other(m_Folder);
    std::atomic<bool> done{false};
    // The second spooler retries in a tight loop. This makes it race the first spooler, which
    // starts delivering when the printer goes online.
    std::thread second([&] {
        while (!done)
            other.RetryQueuedJobs();
    });
    EXPECT_TRUE(m_Spooler->SetPrinterOnline(QStringLiteral("P"), true)); // delivers from here
    EXPECT_TRUE(sink.WaitStreams(kJobs));
    QThread::msleep(200); // a duplicate would arrive by now
    done = true;
    second.join();
    // A job delivered by both spoolers would raise the count above 20.
    EXPECT_EQ(sink.Streams().size(), size_t(kJobs));
    EXPECT_EQ(m_Spooler->JobCount(QStringLiteral("P")), 0);
}

// Jobs written to an offline printer wait until it goes online; deleting the printer removes the
// job files it still holds.
TEST_F(EmbeddedSpoolerTest, AnOfflinePrinterHoldsItsJobsAndADeletedPrinterDropsThem) {
    LoopbackSink sink;
    ASSERT_TRUE(
        m_Spooler->AddTcpIpPort(QStringLiteral("Nubiport001"), QStringLiteral("127.0.0.1"), sink.Port()));
    ASSERT_TRUE(AddPrinter(QStringLiteral("P"), QStringLiteral("Nubiport001")));
    ASSERT_TRUE(m_Spooler->SetPrinterOnline(QStringLiteral("P"), false));
    EXPECT_GT(m_Spooler->WriteRaw(QStringLiteral("P"), "held", QStringLiteral("d")), 0);
    EXPECT_EQ(m_Spooler->JobCount(QStringLiteral("P")), 1);
    EXPECT_TRUE(sink.Streams().empty());
    ASSERT_TRUE(m_Spooler->SetPrinterOnline(QStringLiteral("P"), true));
    ASSERT_TRUE(sink.WaitStreams(1));
    EXPECT_EQ(sink.Streams()[0], QByteArray("held"));

    ASSERT_TRUE(m_Spooler->SetPrinterOnline(QStringLiteral("P"), false));
    EXPECT_GT(m_Spooler->WriteRaw(QStringLiteral("P"), "dropped", QStringLiteral("d")), 0);
    EXPECT_TRUE(m_Spooler->DeletePrinter(QStringLiteral("P")));
    // The job written while the printer was offline was still queued, and deleting the printer
    // removed its file from jobs/.
    EXPECT_TRUE(QDir(m_Folder + QStringLiteral("/jobs")).entryList(QDir::Files).isEmpty());
}

TEST_F(EmbeddedSpoolerTest, FilePortWritesIntoTheSpoolerFolder) {
    ASSERT_TRUE(AddPrinter(QStringLiteral("F"), QStringLiteral("FILE:")));
    // The document name tries to climb out of the folder, but the output is named by job number
    // inside FILE/, as the path checked below shows.
    const int job = m_Spooler->WriteRaw(QStringLiteral("F"), "to file", QStringLiteral("../../escape"));
    ASSERT_GT(job, 0);
    EXPECT_EQ(testsupport::ReadText(m_Folder + QStringLiteral("/FILE/job%1.prn").arg(job)),
              QStringLiteral("to file"));
}

TEST_F(EmbeddedSpoolerTest, DriversComeFromTheirPackageAndAreReplacedByANewOne) {
    auto drivers = m_Spooler->EnumDrivers();
    ASSERT_EQ(drivers.size(), 1u);
    EXPECT_EQ(drivers[0].name, QStringLiteral("Veradyne X-100"));
    EXPECT_TRUE(drivers[0].dataFile.startsWith(m_Folder)); // a copy, not the package itself
    EXPECT_TRUE(drivers[0].dataFile.endsWith(QLatin1String("veradyne.gpd")));
    EXPECT_EQ(drivers[0].version, QStringLiteral("1.2.0.0"));

    ASSERT_TRUE(AddPrinter(QStringLiteral("P"), QStringLiteral("FILE:")));
    testsupport::WriteText(m_Gpd, QStringLiteral("*GPDFileVersion: \"1.3.0.0\"\n"));
    ASSERT_TRUE(m_Spooler->InstallDriver(QStringLiteral("VERADYNE X-100"), m_Gpd));
    drivers = m_Spooler->EnumDrivers();
    ASSERT_EQ(drivers.size(), 1u);
    EXPECT_EQ(drivers[0].version, QStringLiteral("1.3.0.0"));
    EXPECT_EQ(m_Spooler->GetPrinter(QStringLiteral("P"))->driver, QStringLiteral("Veradyne X-100"));

    EXPECT_FALSE(
        m_Spooler->InstallDriver(QStringLiteral("D"), m_Dir.filePath(QStringLiteral("missing.inf"))));
    EXPECT_EQ(m_Spooler->LastErrorCode(), SpoolerError::FileNotFound);
}

// An inf package may hold several data files: the driver code reads GPD/XML, a CUPS queue
// needs the PPD. Each backend takes its own kind first and falls back to the others.
TEST_F(EmbeddedSpoolerTest, InfPackagesGiveTheDataFileEachBackendUses) {
    using Order = SpoolerRules::DriverDataOrder;
    // Each case lists the files placed beside <pkg>/a.inf and the data file each order should
    // pick. With GpdFirst the order is GPD, then PPD, then XML; with PpdFirst it is PPD, then GPD,
    // then XML. The inf itself is the last resort. Files in subfolders such as sub/ are found too.
    const struct {
        const char* name;
        QStringList files; // beside <pkg>/a.inf
        const char* gpdFirst;
        const char* ppdFirst;
    } cases[] = {
        {"all three", {"m.gpd", "sub/m.ppd", "m.xml"}, "m.gpd", "sub/m.ppd"},
        {"no gpd", {"sub/m.ppd", "sub/ink.xml"}, "sub/m.ppd", "sub/m.ppd"},
        {"no ppd", {"m.gpd"}, "m.gpd", "m.gpd"},
        {"xml only", {"sub/ink.xml"}, "sub/ink.xml", "sub/ink.xml"},
        {"nothing but the inf", {}, "a.inf", "a.inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir pkg;
        const QString inf = pkg.filePath(QStringLiteral("a.inf"));
        testsupport::WriteText(inf, QStringLiteral("x"));
        for (const QString& f : c.files)
            testsupport::WriteText(pkg.filePath(f), QStringLiteral("x"));
        EXPECT_EQ(EmbeddedSpooler::FindDriverDataFile(inf, Order::GpdFirst),
                  pkg.filePath(QString::fromLatin1(c.gpdFirst)));
        EXPECT_EQ(EmbeddedSpooler::FindDriverDataFile(inf, Order::PpdFirst),
                  pkg.filePath(QString::fromLatin1(c.ppdFirst)));
        // The embedded spooler's own DriverDataFile follows the GPD-first order.
        EXPECT_EQ(m_Spooler->DriverDataFile(inf), pkg.filePath(QString::fromLatin1(c.gpdFirst)));
    }
    // A data file given directly is taken as it is; a missing package gives nothing.
    EXPECT_EQ(EmbeddedSpooler::FindDriverDataFile(m_Gpd, Order::PpdFirst),
              QFileInfo(m_Gpd).absoluteFilePath());
    EXPECT_TRUE(
        EmbeddedSpooler::FindDriverDataFile(m_Dir.filePath(QStringLiteral("missing.inf")), Order::GpdFirst)
            .isEmpty());
}

// A new printer's default paper is A4, paper number 9. SetDefaultDevMode picks the paper from
// whichever fields the flags declare and refuses a request it cannot resolve.
TEST_F(EmbeddedSpoolerTest, DefaultPaperIsMergedLikeADriverDoes) {
    ASSERT_TRUE(AddPrinter(QStringLiteral("P"), QStringLiteral("FILE:")));
    auto dm = m_Spooler->GetDefaultDevMode(QStringLiteral("P"));
    ASSERT_TRUE(dm);
    EXPECT_EQ(dm->formName, QStringLiteral("A4"));
    EXPECT_EQ(dm->paperSize, 9);
    const auto forms = m_Spooler->EnumForms(QStringLiteral("P"));
    ASSERT_GE(forms.size(), 9u);
    EXPECT_EQ(forms[8].name, QStringLiteral("A4")); // form k is paper number k + 1
    // Form widths are in thousandths of a millimetre: A4's 210 mm is 210000.
    EXPECT_EQ(forms[8].width, 210000);

    struct Row {
        const char* what;
        SpoolerDevMode in;
        bool ok;
        QString form;
        int paper;
    };
    // Each input gives the flags, form name, paper number, width and length, in that order. Form
    // names match without regard to case ("letter" gives "Letter"). A size of 2098 × 2972 lies
    // within 2 of A4's 2100 × 2970 in tenths of a millimetre, so it resolves to A4. A size that
    // matches no form gives paper 256 with an empty form name. Flags of 0 are refused even though
    // the values name A4.
    const Row rows[] = {
        {"by form name", {SpoolerDevMode::kFormName, QStringLiteral("letter"), 0, 0, 0}, true, "Letter", 1},
        {"by paper number", {SpoolerDevMode::kPaperSize, {}, 11, 0, 0}, true, "A5", 11},
        {"by size within 2",
         {SpoolerDevMode::kPaperWidth | SpoolerDevMode::kPaperLength, {}, 0, 2098, 2972},
         true,
         "A4",
         9},
        {"user size",
         {SpoolerDevMode::kPaperWidth | SpoolerDevMode::kPaperLength, {}, 0, 800, 1200},
         true,
         "",
         256},
        {"unknown form", {SpoolerDevMode::kFormName, QStringLiteral("Napkin"), 0, 0, 0}, false, "", 0},
        {"nothing declared", {0, QStringLiteral("A4"), 9, 0, 0}, false, "", 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(m_Spooler->SetDefaultDevMode(QStringLiteral("P"), r.in), r.ok) << r.what;
        if (!r.ok)
            continue;
        dm = m_Spooler->GetDefaultDevMode(QStringLiteral("P"));
        EXPECT_EQ(dm->formName, r.form) << r.what;
        EXPECT_EQ(dm->paperSize, r.paper) << r.what;
    }
}

// A printer added by a second spooler on the same folder triggers the first spooler's callback
// once. A job does not trigger it, and a deletion after the callback is cleared is not reported.
TEST_F(EmbeddedSpoolerTest, WatcherHearsOfPrinterChangesFromAnotherProcess) {
    std::atomic<int> calls{0};
    m_Spooler->SetChangeCallback([&] { ++calls; });
    EmbeddedSpooler other(m_Folder);
    SpoolerPrinter p{
        QStringLiteral("New"), QStringLiteral("FILE:"), QStringLiteral("Veradyne X-100"), {}, {}, true, 0};
    ASSERT_TRUE(other.AddPrinter(p));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return calls.load() == 1; }));

    // Jobs passing through are no printer change.
    other.WriteRaw(QStringLiteral("New"), "x", QStringLiteral("d"));
    // The condition never holds, so this call only waits 100 ms, time enough for a stray
    // notification to arrive.
    testsupport::WaitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(calls.load(), 1);
    // The callback is cleared before the delete, so the count must stay at 1.
    m_Spooler->SetChangeCallback({});
    ASSERT_TRUE(other.DeletePrinter(QStringLiteral("New")));
    testsupport::WaitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(EmbeddedSpoolerTest, ABrokenStateFileIsSetAsideNotFatal) {
    ASSERT_TRUE(AddPrinter(QStringLiteral("P"), QStringLiteral("FILE:")));
    testsupport::WriteText(m_Folder + QStringLiteral("/spooler.json"), QStringLiteral("{ broken"));
    // The broken state file reads as holding no printers, and no error is thrown.
    EXPECT_TRUE(m_Spooler->EnumPrinters().empty());
    EXPECT_TRUE(m_Spooler->AddTcpIpPort(QStringLiteral("Nubiport001"), QStringLiteral("127.0.0.1"), 9101));
    // The first change keeps the unreadable text in spooler.json.broken before it writes a new
    // state file.
    EXPECT_EQ(testsupport::ReadText(m_Folder + QStringLiteral("/spooler.json.broken")),
              QStringLiteral("{ broken"));
    EXPECT_TRUE(m_Spooler->GetPort(QStringLiteral("Nubiport001")));
}

} // namespace
