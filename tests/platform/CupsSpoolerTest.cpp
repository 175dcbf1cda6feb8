// The CUPS backend against a private cupsd: its own configuration folder, listening on a free
// loopback port, started and stopped by the fixture.

#include "platform/CupsSpooler.h"

#include <atomic>
#include <thread>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <unistd.h>

#include "drivers/Lib_Printer.h"
#include "drivers/Lib_TaskFile.h"
#include "platform/SpoolerTestSupport.h"
#include "support/PrivateCupsd.h"
#include "support/TestSupport.h"

using spoolertest::LoopbackSink;
using testsupport::PrivateCupsd;

namespace {

// A small PPD driver (a PostScript printer with two page sizes).
QString PpdText() {
    return QStringLiteral(
        "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n*LanguageVersion: English\n"
        "*LanguageEncoding: ISOLatin1\n*PCFileName: \"VERADYNE.PPD\"\n*Manufacturer: \"Veradyne\"\n"
        "*Product: \"(X-300)\"\n*ModelName: \"Veradyne X-300\"\n*ShortNickName: \"Veradyne X-300\"\n"
        "*NickName: \"Veradyne X-300\"\n*PSVersion: \"(3010.000) 0\"\n"
        "*OpenUI *PageSize/Media Size: PickOne\n*OrderDependency: 10 AnySetup *PageSize\n"
        "*DefaultPageSize: A4\n*PageSize A4/A4: \"<</PageSize[595 842]>>setpagedevice\"\n"
        "*PageSize Letter/Letter: \"<</PageSize[612 792]>>setpagedevice\"\n*CloseUI: *PageSize\n"
        "*OpenUI *PageRegion: PickOne\n*OrderDependency: 10 AnySetup *PageRegion\n*DefaultPageRegion: "
        "A4\n"
        "*PageRegion A4/A4: \"<</PageSize[595 842]>>setpagedevice\"\n"
        "*PageRegion Letter/Letter: \"<</PageSize[612 792]>>setpagedevice\"\n*CloseUI: *PageRegion\n"
        "*DefaultImageableArea: A4\n*ImageableArea A4/A4: \"0 0 595 842\"\n"
        "*ImageableArea Letter/Letter: \"0 0 612 792\"\n*DefaultPaperDimension: A4\n"
        "*PaperDimension A4/A4: \"595 842\"\n*PaperDimension Letter/Letter: \"612 792\"\n");
}

class CupsSpoolerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_Cupsd = new PrivateCupsd;
        s_Why = s_Cupsd->Start();
    }
    static void TearDownTestSuite() {
        delete s_Cupsd;
        s_Cupsd = nullptr;
    }
    void SetUp() override {
        if (!s_Why.isEmpty()) {
            if (s_Why.startsWith(QLatin1String("cupsd is not installed")))
                GTEST_SKIP() << s_Why.toStdString();
            FAIL() << s_Why.toStdString();
        }
        m_Spooler =
            std::make_unique<CupsSpooler>(s_Cupsd->Server(), m_Dir.filePath(QStringLiteral("spooler")));
        const QString gpd = m_Dir.filePath(QStringLiteral("pkg/x.gpd"));
        testsupport::WriteText(gpd, QStringLiteral("*GPDFileVersion: \"1.0.0.3\"\n"));
        ASSERT_TRUE(m_Spooler->InstallDriver(QStringLiteral("Veradyne X-100"), gpd))
            << m_Spooler->LastError().toStdString();
    }
    void TearDown() override {
        if (!m_Spooler)
            return;
        m_Spooler->SetChangeCallback({});
        // Every queue a test made goes again.
        for (const SpoolerPrinter& p : m_Spooler->EnumPrinters())
            m_Spooler->DeletePrinter(p.name);
    }
    bool AddPrinter(const QString& name, const QString& port, const QString& comment = {}) {
        SpoolerPrinter p;
        p.name = name;
        p.port = port;
        p.driver = QStringLiteral("Veradyne X-100");
        p.comment = comment;
        p.printProcessor = QStringLiteral("winprint");
        return m_Spooler->AddPrinter(p);
    }
    QString DeviceOf(const QString& queue) {
        return s_Cupsd->Client(QStringLiteral("lpstat"), {QStringLiteral("-v"), queue}).trimmed();
    }

    static PrivateCupsd* s_Cupsd;
    static QString s_Why;
    QTemporaryDir m_Dir;
    std::unique_ptr<CupsSpooler> m_Spooler;
};

PrivateCupsd* CupsSpoolerTest::s_Cupsd = nullptr;
QString CupsSpoolerTest::s_Why;

TEST_F(CupsSpoolerTest, AnsweringServerIsTold) {
    EXPECT_TRUE(CupsSpooler::ServerAnswers(s_Cupsd->Server()));
    EXPECT_FALSE(CupsSpooler::ServerAnswers(QStringLiteral("127.0.0.1:%1").arg(LoopbackSink::FreePort())));

    // "auto" takes the cupsd that libcups is pointed at; "embedded" never asks.
    qputenv("CUPS_SERVER", s_Cupsd->Server().toUtf8());
    bool isCups = false, isEmbedded = false;
    std::thread([&] { // libcups reads CUPS_SERVER once per thread
        isCups = dynamic_cast<CupsSpooler*>(CreateSpooler(QStringLiteral("auto")).get()) != nullptr;
        isEmbedded =
            dynamic_cast<EmbeddedSpooler*>(CreateSpooler(QStringLiteral("embedded")).get()) != nullptr;
    })
        .join();
    qunsetenv("CUPS_SERVER");
    EXPECT_TRUE(isCups);
    EXPECT_TRUE(isEmbedded);
}

// Runs a 1 500 000-byte job through lp with -o raw and checks that the loopback sink gets exactly
// those bytes, then does the same for a smaller job sent through WriteRaw.
TEST_F(CupsSpoolerTest, ARawQueueOnALoopbackPortDeliversLpOutputByteExact) {
    LoopbackSink sink;
    ASSERT_TRUE(
        m_Spooler->AddTcpIpPort(QStringLiteral("Nubiport001"), QStringLiteral("127.0.0.1"), sink.Port()));
    ASSERT_TRUE(AddPrinter(QStringLiteral("Veradyne X-100 (云 1)"), QStringLiteral("Nubiport001"),
                           QStringLiteral("SN00000001")))
        << m_Spooler->LastError().toStdString() << s_Cupsd->ErrorLog().toStdString();
    // QueueName matches the printer's name case-insensitively, so the lowercase name still finds
    // the queue. Spaces become underscores and the CJK character is kept: "Veradyne X-100 (云 1)"
    // becomes "Veradyne_X-100_(云_1)".
    const QString queue = m_Spooler->QueueName(QStringLiteral("veradyne x-100 (云 1)"));
    EXPECT_EQ(queue, QStringLiteral("Veradyne_X-100_(云_1)"));
    // lpstat -v puts a prefix before the device URI, so only the end of its output is compared.
    EXPECT_TRUE(DeviceOf(queue).endsWith(QStringLiteral("socket://127.0.0.1:%1").arg(sink.Port())));

    const auto printer = m_Spooler->GetPrinter(QStringLiteral("Veradyne X-100 (云 1)"));
    ASSERT_TRUE(printer);
    EXPECT_EQ(printer->port, QStringLiteral("Nubiport001"));
    EXPECT_EQ(printer->driver, QStringLiteral("Veradyne X-100"));
    EXPECT_EQ(printer->comment, QStringLiteral("SN00000001")); // printer-info
    EXPECT_TRUE(printer->online);

    const QString file = m_Dir.filePath(QStringLiteral("doc.bin"));
    // The size is far above the 4096 bytes of the second job, so the delivery check covers a long
    // stream and not just a single short write.
    const QByteArray data = spoolertest::Pattern(1500000, 7);
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    }
    // rc starts at -1 so that the assertion below fails if Client never sets it.
    int rc = -1;
    const QString out = s_Cupsd->Client(
        QStringLiteral("lp"),
        {QStringLiteral("-d"), queue, QStringLiteral("-o"), QStringLiteral("raw"), file}, &rc);
    ASSERT_EQ(rc, 0) << out.toStdString();
    // The sink counts one stream per connection; the first connection must carry the whole lp job.
    ASSERT_TRUE(sink.WaitStreams(1, std::chrono::seconds(30)));
    EXPECT_TRUE(sink.Streams()[0] == data);

    const QByteArray small = spoolertest::Pattern(4096, 9);
    // WriteRaw returns a job id above zero on success; it returns -1 for a printer that does not
    // exist, as the last line shows.
    EXPECT_GT(m_Spooler->WriteRaw(QStringLiteral("Veradyne X-100 (云 1)"), small, QStringLiteral("doc")), 0)
        << m_Spooler->LastError().toStdString() << s_Cupsd->ErrorLog().toStdString();
    ASSERT_TRUE(sink.WaitStreams(2, std::chrono::seconds(30)));
    EXPECT_TRUE(sink.Streams()[1] == small);
    EXPECT_EQ(m_Spooler->WriteRaw(QStringLiteral("nobody"), small, QStringLiteral("doc")), -1);
}

// The test page is the scheduler's own document, sent through the queue; the web page names the
// queue on this scheduler.
TEST_F(CupsSpoolerTest, TestPageAndWebPageOfAQueue) {
    // Without a listener on the port, the test page would never reach a stream and the wait below
    // would time out.
    LoopbackSink sink;
    ASSERT_TRUE(
        m_Spooler->AddTcpIpPort(QStringLiteral("Nubiport001"), QStringLiteral("127.0.0.1"), sink.Port()));
    ASSERT_TRUE(AddPrinter(QStringLiteral("Office 600"), QStringLiteral("Nubiport001")))
        << m_Spooler->LastError().toStdString();
    // A data folder of our own makes the page's bytes known.
    QTemporaryDir data;
    // These exact bytes stand in for the scheduler's test page, so whatever reaches the sink can
    // be compared with them.
    const QByteArray page = "%PDF-1.4\n% a test page of this scheduler\n%%EOF\n";
    testsupport::WriteText(data.filePath(QStringLiteral("data/default-testpage.pdf")),
                           QString::fromLatin1(page));
    // CUPS_DATADIR is set only around PrintTestPage, and the page is written to
    // data/default-testpage.pdf under it. It is unset right after the call so that no later test
    // sees the variable.
    qputenv("CUPS_DATADIR", data.path().toUtf8());
    const int job = m_Spooler->PrintTestPage(QStringLiteral("Office 600"));
    qunsetenv("CUPS_DATADIR");
    EXPECT_GT(job, 0) << m_Spooler->LastError().toStdString() << s_Cupsd->ErrorLog().toStdString();
    ASSERT_TRUE(sink.WaitStreams(1, std::chrono::seconds(30))) << s_Cupsd->ErrorLog().toStdString();
    // The bytes are compared for equality, so the raw queue must pass the page through unchanged.
    EXPECT_EQ(sink.Streams()[0], page);
    EXPECT_EQ(m_Spooler->PrintTestPage(QStringLiteral("nobody")), -1);

    // The lowercase name still resolves. false gives the queue's own page under /printers/, and
    // true gives the admin page that sets its options.
    EXPECT_EQ(m_Spooler->WebPage(QStringLiteral("office 600"), false),
              QStringLiteral("http://%1/printers/Office_600").arg(s_Cupsd->Server()));
    EXPECT_EQ(m_Spooler->WebPage(QStringLiteral("Office 600"), true),
              QStringLiteral("http://%1/admin/?op=set-printer-options&printer_name=Office_600")
                  .arg(s_Cupsd->Server()));
    EXPECT_TRUE(m_Spooler->WebPage(QStringLiteral("nobody"), false).isEmpty());
}

// Covers duplicate names that differ only by case, unknown ports, each single-field setter, a
// rename that has to make a new queue, and deletion by any letter case.
TEST_F(CupsSpoolerTest, PrinterSettingsMapToTheQueue) {
    ASSERT_TRUE(m_Spooler->AddTcpIpPort(QStringLiteral("Nubiport002"), QStringLiteral("127.0.0.1"), 9102));
    // The name differs from the existing port only by case, so it counts as the same port and is
    // refused with AlreadyExists.
    EXPECT_FALSE(m_Spooler->AddTcpIpPort(QStringLiteral("nubiport002"), QStringLiteral("127.0.0.1"), 9));
    EXPECT_EQ(m_Spooler->LastErrorCode(), SpoolerError::AlreadyExists);
    ASSERT_TRUE(AddPrinter(QStringLiteral("A"), QStringLiteral("FILE:")));
    EXPECT_FALSE(AddPrinter(QStringLiteral("a"), QStringLiteral("FILE:")));
    EXPECT_EQ(m_Spooler->LastErrorCode(), SpoolerError::PrinterAlreadyExists);
    // Nubiport009 was never added, so AddPrinter refuses it with UnknownPort.
    EXPECT_FALSE(AddPrinter(QStringLiteral("B"), QStringLiteral("Nubiport009")));
    EXPECT_EQ(m_Spooler->LastErrorCode(), SpoolerError::UnknownPort);

    EXPECT_EQ(m_Spooler->GetPrinter(QStringLiteral("A"))->port, QStringLiteral("FILE:"));
    // The port is named in upper case but stored with the spelling it was added with. The queue's
    // device becomes the port's socket URI.
    ASSERT_TRUE(m_Spooler->SetPrinterPort(QStringLiteral("A"), QStringLiteral("NUBIPORT002")));
    EXPECT_EQ(m_Spooler->GetPrinter(QStringLiteral("A"))->port, QStringLiteral("Nubiport002"));
    EXPECT_TRUE(DeviceOf(QStringLiteral("A")).endsWith(QLatin1String("socket://127.0.0.1:9102")));

    ASSERT_TRUE(m_Spooler->SetPrinterComment(QStringLiteral("A"), QStringLiteral("SN 二")));
    EXPECT_EQ(m_Spooler->GetPrinter(QStringLiteral("A"))->comment, QStringLiteral("SN 二"));
    ASSERT_TRUE(m_Spooler->SetPrinterOnline(QStringLiteral("A"), false));
    EXPECT_FALSE(m_Spooler->GetPrinter(QStringLiteral("A"))->online);
    ASSERT_TRUE(m_Spooler->SetPrinterOnline(QStringLiteral("A"), true));
    EXPECT_TRUE(m_Spooler->GetPrinter(QStringLiteral("A"))->online);

    // A rename that needs a new queue keeps port, comment and driver.
    ASSERT_TRUE(m_Spooler->RenamePrinter(QStringLiteral("A"), QStringLiteral("New \"name\" #1")))
        << m_Spooler->LastError().toStdString() << s_Cupsd->ErrorLog().toStdString();
    EXPECT_FALSE(m_Spooler->GetPrinter(QStringLiteral("A")));
    const auto renamed = m_Spooler->GetPrinter(QStringLiteral("new \"name\" #1"));
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->port, QStringLiteral("Nubiport002"));
    EXPECT_EQ(renamed->comment, QStringLiteral("SN 二"));
    EXPECT_EQ(renamed->driver, QStringLiteral("Veradyne X-100"));
    // A double quote, a space and '#' each become one underscore: New, space, quote, name, quote,
    // space, #, 1 gives "New__name___1".
    EXPECT_EQ(m_Spooler->QueueName(QStringLiteral("New \"name\" #1")), QStringLiteral("New__name___1"));
    // Only one queue is left, so the rename removed the queue named A.
    EXPECT_EQ(m_Spooler->EnumPrinters().size(), 1u);

    EXPECT_FALSE(m_Spooler->SetPrinterDriver(QStringLiteral("New \"name\" #1"), QStringLiteral("Nope")));
    EXPECT_EQ(m_Spooler->LastErrorCode(), SpoolerError::UnknownPrinterDriver);
    // Deletion matches the name in any letter case. A second delete of the old name A fails
    // because that queue is gone.
    EXPECT_TRUE(m_Spooler->DeletePrinter(QStringLiteral("NEW \"NAME\" #1")));
    EXPECT_TRUE(m_Spooler->EnumPrinters().empty());
    EXPECT_FALSE(m_Spooler->DeletePrinter(QStringLiteral("A")));
}

// A PPD driver gives its queue that PPD, and its page sizes come back as paper numbers; switching
// to a GPD-only driver makes the queue raw again.
TEST_F(CupsSpoolerTest, PpdDriversGoToTheQueueAndNameItsPapers) {
    const QString ppd = m_Dir.filePath(QStringLiteral("pkg/veradyne.ppd"));
    testsupport::WriteText(ppd, PpdText());
    ASSERT_TRUE(m_Spooler->InstallDriver(QStringLiteral("Veradyne X-300"), ppd));
    // The fields are given in order: name, port, driver, two empty fields, online set to true, and
    // 0.
    SpoolerPrinter p{
        QStringLiteral("P3"), QStringLiteral("FILE:"), QStringLiteral("Veradyne X-300"), {}, {}, true, 0};
    ASSERT_TRUE(m_Spooler->AddPrinter(p)) << m_Spooler->LastError().toStdString();
    const QString attrs =
        s_Cupsd->Client(QStringLiteral("lpoptions"), {QStringLiteral("-p"), QStringLiteral("P3")});
    EXPECT_TRUE(attrs.contains(QStringLiteral("printer-make-and-model='Veradyne X-300'")))
        << attrs.toStdString();
    // The PPD's two page sizes, A4 and Letter, come back in the PPD's order as paper numbers 9 and
    // 1. These match the A4 and Letter numbers in the embedded spooler's tests.
    EXPECT_EQ(m_Spooler->SupportedPapers(QStringLiteral("P3")), (std::vector<int>{9, 1}));

    // Back to a driver without PPD: the queue becomes raw again.
    ASSERT_TRUE(m_Spooler->SetPrinterDriver(QStringLiteral("P3"), QStringLiteral("Veradyne X-100")))
        << m_Spooler->LastError().toStdString() << s_Cupsd->ErrorLog().toStdString();
    // lpoptions reports the make and model of a raw queue as "Local Raw Printer".
    EXPECT_TRUE(s_Cupsd->Client(QStringLiteral("lpoptions"), {QStringLiteral("-p"), QStringLiteral("P3")})
                    .contains(QStringLiteral("printer-make-and-model='Local Raw Printer'")));
    EXPECT_EQ(m_Spooler->GetPrinter(QStringLiteral("P3"))->driver, QStringLiteral("Veradyne X-100"));
}

// An inf package carries driver data for the driver code and a PPD for the queue: the queue is
// made with the PPD (else CUPS could not render documents for it), whose version line the
// version readers still find.
TEST_F(CupsSpoolerTest, InfPackageGivesItsQueueThePpd) {
    // The package folder holds an inf, a GPD and a PPD, and both data files carry version 2.0.0.1.
    const QString inf = m_Dir.filePath(QStringLiteral("pkg/x300/x300.inf"));
    testsupport::WriteText(inf, QStringLiteral("[Veradyne]\n"));
    testsupport::WriteText(m_Dir.filePath(QStringLiteral("pkg/x300/x300.gpd")),
                           QStringLiteral("*GPDFileVersion: \"2.0.0.1\"\n"));
    testsupport::WriteText(m_Dir.filePath(QStringLiteral("pkg/x300/x300.ppd")),
                           PpdText() + QStringLiteral("*%GPDFileVersion: \"2.0.0.1\"\n"));
    // Given the inf, the CUPS backend picks the package's PPD, not its GPD.
    EXPECT_TRUE(m_Spooler->DriverDataFile(inf).endsWith(QLatin1String("x300/x300.ppd")));
    ASSERT_TRUE(m_Spooler->InstallDriver(QStringLiteral("Veradyne X-300"), inf))
        << m_Spooler->LastError().toStdString();
    SpoolerPrinter p{
        QStringLiteral("P4"), QStringLiteral("FILE:"), QStringLiteral("Veradyne X-300"), {}, {}, true, 0};
    ASSERT_TRUE(m_Spooler->AddPrinter(p)) << m_Spooler->LastError().toStdString();
    EXPECT_TRUE(s_Cupsd->Client(QStringLiteral("lpoptions"), {QStringLiteral("-p"), QStringLiteral("P4")})
                    .contains(QStringLiteral("printer-make-and-model='Veradyne X-300'")));
    // SetSpooler installs the spooler that the library functions use. This second CupsSpooler
    // works on the same folder as m_Spooler and so reads the same table. It is reset to nullptr so
    // that it does not outlive the test.
    SetSpooler(std::make_unique<CupsSpooler>(s_Cupsd->Server(), m_Dir.filePath(QStringLiteral("spooler"))));
    EXPECT_EQ(GetSystemDriverGPDVersion(QStringLiteral("Veradyne X-300")), QStringLiteral("2.0.0.1"));
    SetSpooler(nullptr);
}

// Drives the library's printer functions through a CUPS-backed spooler: adding a port and a
// printer, holding a job, refusing to delete while a job is queued, and deleting once the queue is
// empty.
TEST_F(CupsSpoolerTest, SpoolerFunctionsOverCups) {
    SetSpooler(std::make_unique<CupsSpooler>(s_Cupsd->Server(), m_Dir.filePath(QStringLiteral("spooler"))));
    ASSERT_TRUE(Lib_AddPrinterNetPort(QStringLiteral("Nubiport003"), QStringLiteral("127.0.0.1"),
                                      LoopbackSink::FreePort())); // nobody listens: jobs wait
    ASSERT_TRUE(Lib_AddPrinterInstance(QStringLiteral("Veradyne X-100"), QStringLiteral("Cloud 3"),
                                       QStringLiteral("Nubiport003"), QStringLiteral("SN3"),
                                       QStringLiteral("winprint")));
    EXPECT_TRUE(Lib_ExistPrinter(QStringLiteral("cloud 3")));
    EXPECT_TRUE(Lib_ExistPrintDriver(QStringLiteral("Veradyne X-100")));
    EXPECT_EQ(GetSystemDriverGPDVersion(QStringLiteral("Veradyne X-100")), QStringLiteral("1.0.0.3"));
    // The GPD installed in SetUp has only a version line, and its maximum resolution reads as 0.
    EXPECT_EQ(GetSystemDriverMaxRes(QStringLiteral("Veradyne X-100")), 0);

    ASSERT_TRUE(Lib_OnLinePrinter(QStringLiteral("Cloud 3"), false)); // held while paused
    EXPECT_GT(Lib_WriteRawStringToPrinter(QStringLiteral("Cloud 3"), "queued", QStringLiteral("doc")), 0);
    // The paused queue keeps the job, so exactly one job is counted.
    EXPECT_EQ(GetJobCount(QStringLiteral("Cloud 3")), 1);
    QString message;
    // Lib_DeletePrinter returns false and puts the Chinese message for "the driver still has print
    // jobs" into message.
    EXPECT_FALSE(Lib_DeletePrinter(QStringLiteral("Cloud 3"), message));
    EXPECT_EQ(message, QStringLiteral("当前打印驱动还有打印任务，不能删除！"));
    // The job is cancelled with the scheduler's own cancel tool on the queue's real name, not the
    // printer's display name.
    s_Cupsd->Client(QStringLiteral("cancel"),
                    {QStringLiteral("-a"), m_Spooler->QueueName(QStringLiteral("Cloud 3"))});
    // Cancellation finishes asynchronously, so the count is polled and not read once.
    EXPECT_TRUE(testsupport::WaitUntil([] { return GetJobCount(QStringLiteral("Cloud 3")) == 0; }));
    EXPECT_TRUE(Lib_DeletePrinter(QStringLiteral("Cloud 3"), message)) << message.toStdString();
    EXPECT_FALSE(Lib_ExistPrinter(QStringLiteral("Cloud 3")));
    SetSpooler(nullptr);
}

// A queue added directly with lpadmin, not through the spooler, still reaches the change callback.
// The spooler then lists it with its raw device URI as the port.
TEST_F(CupsSpoolerTest, WatcherHearsOfQueuesMadeByOthers) {
    std::atomic<int> calls{0};
    // The counter is atomic because the callback may run on a thread other than the test's.
    m_Spooler->SetChangeCallback([&] { ++calls; });
    int rc = -1;
    s_Cupsd->Client(QStringLiteral("lpadmin"),
                    {QStringLiteral("-p"), QStringLiteral("Foreign"), QStringLiteral("-E"),
                     QStringLiteral("-v"), QStringLiteral("socket://127.0.0.1:9")},
                    &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return calls.load() >= 1; }));
    const auto foreign = m_Spooler->GetPrinter(QStringLiteral("foreign"));
    ASSERT_TRUE(foreign);
    // A queue that is not ours has no port name in our table, so its device URI is reported as the
    // port.
    EXPECT_EQ(foreign->port, QStringLiteral("socket://127.0.0.1:9"));
    m_Spooler->SetChangeCallback({});
}

// A queue is ours only by the mark we set when we make it: another user's queue, or one an
// administrator made, is never taken for a printer of ours because its URI points at one of our
// loopback ports or because our table names it.
TEST_F(CupsSpoolerTest, AnotherUsersQueueIsNeverTakenForOurs) {
    // A free loopback port with nothing listening; all three queues below point at it.
    const int port = LoopbackSink::FreePort();
    ASSERT_TRUE(m_Spooler->AddTcpIpPort(QStringLiteral("Nubiport009"), QStringLiteral("127.0.0.1"), port));
    const QString uri = QStringLiteral("socket://127.0.0.1:%1").arg(port);
    // "Neighbour" carries the location mark with another user's uid. "Unmarked" has no location at
    // all.
    for (const auto& [queue, location] :
         {std::pair{QStringLiteral("Neighbour"), QStringLiteral("Nubiscope queue of user 4242")},
          std::pair{QStringLiteral("Unmarked"), QString()}}) {
        QStringList args{QStringLiteral("-p"), queue, QStringLiteral("-E"), QStringLiteral("-v"), uri};
        if (!location.isEmpty())
            args << QStringLiteral("-L") << location;
        int rc = -1;
        s_Cupsd->Client(QStringLiteral("lpadmin"), args, &rc);
        ASSERT_EQ(rc, 0);
    }
    // The printer made through the spooler gets the mark with this process's effective uid in its
    // location, as the lpstat -l check below confirms.
    ASSERT_TRUE(AddPrinter(QStringLiteral("Mine"), QStringLiteral("Nubiport009")));
    EXPECT_EQ(m_Spooler->GetPrinter(QStringLiteral("Mine"))->port, QStringLiteral("Nubiport009"));
    EXPECT_TRUE(s_Cupsd
                    ->Client(QStringLiteral("lpstat"),
                             {QStringLiteral("-l"), QStringLiteral("-p"), QStringLiteral("Mine")})
                    .contains(QStringLiteral("Nubiscope queue of user %1").arg(::geteuid())));
    // Both foreign URIs equal Nubiport009's socket address, yet they are still reported by the URI
    // and not by the port name.
    EXPECT_EQ(m_Spooler->GetPrinter(QStringLiteral("Neighbour"))->port, uri);
    EXPECT_EQ(m_Spooler->GetPrinter(QStringLiteral("Unmarked"))->port, uri);
    // Settings live in our table: a queue that is not ours has none of ours to change.
    const std::optional<SpoolerDevMode> mode = m_Spooler->GetDefaultDevMode(QStringLiteral("Mine"));
    ASSERT_TRUE(mode);
    EXPECT_TRUE(m_Spooler->SetDefaultDevMode(QStringLiteral("Mine"), *mode));
    // Our table holds no settings for either foreign queue, so the call is refused with
    // AccessDenied.
    for (const char* queue : {"Neighbour", "Unmarked"}) {
        EXPECT_FALSE(m_Spooler->SetDefaultDevMode(QLatin1String(queue), *mode)) << queue;
        EXPECT_EQ(m_Spooler->LastErrorCode(), SpoolerError::AccessDenied) << queue;
    }
    // Changing a neighbour's queue does not make it ours either.
    ASSERT_TRUE(m_Spooler->SetPrinterPort(QStringLiteral("Neighbour"), QStringLiteral("Nubiport009")));
    // The port change succeeded, but the queue is still reported by its URI. It did not gain our
    // mark or an entry in our table.
    EXPECT_EQ(m_Spooler->GetPrinter(QStringLiteral("Neighbour"))->port, uri);
}

// Elevated on a user's behalf, the helper changes only queues marked as that user's: a table
// that names someone else's queue gets no PPD sent to it, and the new printer is marked.
TEST_F(CupsSpoolerTest, ElevatedHelperChangesOnlyTheUsersOwnQueues) {
    // Runs the elevated helper as the user nobody. It makes a new printer from a task file while a
    // planted table names two foreign queues, and a driver data file outside nobody's folders must
    // stay unchanged.
    const passwd* pw = ::getpwnam("nobody");
    if (!pw)
        GTEST_SKIP() << "needs the user nobody";
    const QString uri = QStringLiteral("socket://127.0.0.1:%1").arg(LoopbackSink::FreePort());
    for (const QString& queue : {QStringLiteral("Neighbour"), QStringLiteral("Unmarked")}) {
        QStringList args{QStringLiteral("-p"), queue, QStringLiteral("-E"), QStringLiteral("-v"), uri};
        if (queue == QLatin1String("Neighbour"))
            args << QStringLiteral("-L") << QStringLiteral("Nubiscope queue of user 4242");
        int rc = -1;
        s_Cupsd->Client(QStringLiteral("lpadmin"), args, &rc);
        ASSERT_EQ(rc, 0);
    }
    testsupport::TempFolders folders;
    QTemporaryDir outside; // root's
    const QString victim = outside.filePath(QStringLiteral("victim"));
    testsupport::WriteText(victim, QStringLiteral("keep me"));
    const QString spooler = folders.DataDir() + QStringLiteral("/spooler");
    const QString ppd = folders.ProgramDir() + QStringLiteral("/Driver/veradyne.ppd");
    testsupport::WriteText(ppd, PpdText());
    testsupport::WriteText(folders.ProgramDir() + QStringLiteral("/Nubiscope.ini"),
                           QStringLiteral("[Setting]\nSpooler=cups\n"));
    // The planted table maps printers "Theirs" and "Admins" onto the two foreign queues. Their
    // driver's dataFile points at the file outside the user's folders.
    nlohmann::json table = {{"ports", {{{"name", "Nubiport001"}, {"host", "127.0.0.1"}, {"port", 9}}}},
                            {"drivers", {{{"name", "Veradyne X-300"}, {"dataFile", victim.toStdString()}}}},
                            {"printers",
                             {{{"name", "Theirs"}, {"queue", "Neighbour"}, {"driver", "Veradyne X-300"}},
                              {{"name", "Admins"}, {"queue", "Unmarked"}, {"driver", "Veradyne X-300"}}}}};
    testsupport::WriteText(spooler + QStringLiteral("/cups.json"), QString::fromStdString(table.dump()));
    // The task file holds one line of print-UI arguments that ask for a printer "New" with the
    // test PPD on Nubiport001, ended by CRLF.
    const QString task = folders.DataDir() + QStringLiteral("/task/240101000000");
    testsupport::WriteText(task,
                           Lib_PrintUIArguments(QStringLiteral("New"), ppd, QStringLiteral("Nubiport001"),
                                                QStringLiteral("Veradyne X-300")) +
                               QStringLiteral("\r\n"));
    // Both folder trees, including hidden entries, are given to nobody so that the helper, acting
    // for that uid, owns everything it reads. Each chown must succeed or the test stops.
    for (const QString& root : {folders.DataDir(), folders.ProgramDir()}) {
        ASSERT_EQ(::chown(QFile::encodeName(root).constData(), pw->pw_uid, pw->pw_gid), 0);
        QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            ASSERT_EQ(::chown(QFile::encodeName(it.next()).constData(), pw->pw_uid, pw->pw_gid), 0);
    }
    QProcess p;
    QProcessEnvironment env = folders.Environment();
    testsupport::ForUserChangingChild(env);
    // PKEXEC_UID names the user the elevated helper acts for, as pkexec itself would set it.
    // CUPS_SERVER points the helper's libcups at the private scheduler.
    env.insert(QStringLiteral("PKEXEC_UID"), QString::number(pw->pw_uid));
    env.insert(QStringLiteral("CUPS_SERVER"), s_Cupsd->Server());
    p.setProcessEnvironment(env);
    p.start(testsupport::BinPath(QStringLiteral("nubitool")), {QStringLiteral("/rundll32"), task});
    // The helper gets 60 seconds; a hang fails the test instead of blocking it.
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString() << s_Cupsd->ErrorLog().toStdString();

    // The scheduler keeps one PPD file per queue under etc/ppd, so a missing file shows that
    // neither foreign queue was sent a PPD.
    for (const char* queue : {"Neighbour", "Unmarked"})
        EXPECT_FALSE(
            QFile::exists(s_Cupsd->Root() + QStringLiteral("/etc/ppd/%1.ppd").arg(QLatin1String(queue))))
            << queue << " got the user's PPD";
    EXPECT_EQ(testsupport::ReadText(victim), QStringLiteral("keep me"));
    // The new queue carries the mark with nobody's uid, not the uid of the process that started
    // the helper.
    EXPECT_TRUE(s_Cupsd
                    ->Client(QStringLiteral("lpstat"),
                             {QStringLiteral("-l"), QStringLiteral("-p"), QStringLiteral("New")})
                    .contains(QStringLiteral("Nubiscope queue of user %1").arg(pw->pw_uid)));
    // The three queues are removed with lpadmin directly, so that none of them is left on the
    // shared scheduler for later tests.
    for (const QString& queue :
         {QStringLiteral("Neighbour"), QStringLiteral("Unmarked"), QStringLiteral("New")})
        s_Cupsd->Client(QStringLiteral("lpadmin"), {QStringLiteral("-x"), queue});
}

// A table that cannot be read is kept aside before the first change replaces it, like the
// embedded spooler's state file: the queues it named are still worth a look.
TEST_F(CupsSpoolerTest, ABrokenTableIsSetAsideNotSilentlyReplaced) {
    // Unreadable JSON is written where the spooler keeps its table, before any call reads it.
    const QString table = m_Dir.filePath(QStringLiteral("spooler/cups.json"));
    testsupport::WriteText(table, QStringLiteral("{ broken"));
    EXPECT_TRUE(m_Spooler->AddTcpIpPort(QStringLiteral("Nubiport001"), QStringLiteral("127.0.0.1"), 9101))
        << m_Spooler->LastError().toStdString();
    // The first change succeeds, and the broken text survives in cups.json.broken byte for byte.
    EXPECT_EQ(testsupport::ReadText(table + QStringLiteral(".broken")), QStringLiteral("{ broken"));
    EXPECT_TRUE(m_Spooler->GetPort(QStringLiteral("Nubiport001")));
}

} // namespace
