/*
 * Tests TNetPrinterStatus_Lan, the UDP status query and discovery for LAN printers. The cases
 * cover the exact request datagram, the checks ParseAnswer applies to answers, queries by address
 * with a broadcast fallback, the search list and how broadcast targets are chosen. FakeLanPrinter
 * instances bound to further loopback addresses play the printers. The fixture writes a program
 * ini that binds the program to the first test loopback address and lists the broadcast targets,
 * and it raises the time scale to at least 0.05 until TearDown restores it.
 */
#include <gtest/gtest.h>

#include "base/Config.h"
#include "base/Flags.h"
#include "base/Timing.h"
#include "status/FakeLanPrinter.h"
#include "status/NetPrinterStatus_Lan.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using testsupport::TempFolders;
using testsupport::WaitUntil;
using testsupport::WriteText;

namespace {

class LanStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        Flags::SetProgramRunning(true);
        // Answers must arrive within the (scaled) 2 s wait even on a busy machine.
        Timing::SetScale(std::max(m_Scale, 0.05));
        // By default, the second and third test loopback addresses are the broadcast targets.
        // Tests that need others call Configure again, which rewrites the program ini.
        Configure(TestLoopback(2) + QLatin1Char(',') + TestLoopback(3));
    }
    void TearDown() override { Timing::SetScale(m_Scale); }
    // Every datagram of these tests stays on this program's own loopback addresses.
    void Configure(const QString& targets, const QString& extra = {}) {
        WriteText(Paths::ProgramIni(),
                  QStringLiteral("[Setting]\nLanDiscoveryBindAddress=%1\nLanDiscoveryTargets=%2\n%3")
                      .arg(TestLoopback(1), targets, extra));
    }
    LanOverridesCleared overrides;
    TempFolders folders;
    const double m_Scale = Timing::Scale();
};

} // namespace

// A request is a 6-byte header followed by compact JSON carrying tp 1001 and the SN as did. A
// 38-character SN gives 6 + 20 + 38 = 64 bytes. With 39 characters the request would exceed 64
// bytes, and the result is empty instead.
TEST(LanDatagrams, RequestIsByteExact) {
    const QByteArray expected =
        QByteArray("\xBC\x01\x00\x00\x00\x17", 6) + QByteArray(R"({"tp":1001,"did":"ABC"})");
    EXPECT_EQ(TNetPrinterStatus_Lan::RequestDatagram(QStringLiteral("ABC")), expected);
    EXPECT_EQ(TNetPrinterStatus_Lan::RequestDatagram(QString()).mid(6),
              QByteArray(R"({"tp":1001,"did":""})"));
    EXPECT_EQ(TNetPrinterStatus_Lan::RequestDatagram(QString(38, QLatin1Char('S'))).size(), 64);
    EXPECT_TRUE(TNetPrinterStatus_Lan::RequestDatagram(QString(39, QLatin1Char('S'))).isEmpty());
    // A quote in the SN cannot break the JSON text.
    EXPECT_EQ(TNetPrinterStatus_Lan::RequestDatagram(QStringLiteral("A\"B")).mid(6),
              QByteArray(R"({"tp":1001,"did":"A\"B"})"));
}

TEST_F(LanStatusTest, AnswerChecks) {
    Configure(QString(), QStringLiteral("LanSpecialSender=10.9.8.7\n"));
    const QString good =
        QStringLiteral(R"({"tp":9001,"did":"SN1","pstatus":2,"mdl":"Model X","ip":"192.0.2.5"})");
    // Accepted answers come from source port 10002 and carry tp 9001 behind a valid header with
    // parseable JSON. An ip that is not dotted IPv4 does not reject the answer; it leaves IP
    // empty, and the test then expects pstatus -1.
    struct Case {
        const char* name;
        QByteArray datagram;
        quint16 port;
        QString sender;
        bool accepted;
        QString ip;
        int pstatus;
    } cases[] = {
        {"good", FakeLanPrinter::AnswerDatagram(good), 10002, QStringLiteral("127.0.0.9"), true,
         QStringLiteral("192.0.2.5"), 2},
        {"special sender keeps its address", FakeLanPrinter::AnswerDatagram(good), 10002,
         QStringLiteral("10.9.8.7"), true, QStringLiteral("10.9.8.7"), 2},
        {"trailing zero bytes", FakeLanPrinter::AnswerDatagram(good) + QByteArray(8, '\0'), 10002,
         QStringLiteral("127.0.0.9"), true, QStringLiteral("192.0.2.5"), 2},
        {"pstatus missing", FakeLanPrinter::AnswerDatagram(QStringLiteral(R"({"tp":9001,"did":"SN1"})")),
         10002, QStringLiteral("127.0.0.9"), true, QString(), -1},
        // An address is stored in the registry and connected to: nothing but dotted IPv4 counts.
        {"ip carrying a line break",
         FakeLanPrinter::AnswerDatagram(
             QStringLiteral(R"({"tp":9001,"did":"SN1","ip":"192.0.2.5\r\nTeamWorkSN=X"})")),
         10002, QStringLiteral("127.0.0.9"), true, QString(), -1},
        {"ip that is a host name",
         FakeLanPrinter::AnswerDatagram(QStringLiteral(R"({"tp":9001,"did":"SN1","ip":"evil.example"})")),
         10002, QStringLiteral("127.0.0.9"), true, QString(), -1},
        {"source port 3040",
         FakeLanPrinter::AnswerDatagram(good),
         3040,
         QStringLiteral("127.0.0.9"),
         false,
         {},
         0},
        {"not an answer",
         FakeLanPrinter::AnswerDatagram(QStringLiteral(R"({"tp":1001,"did":"SN1"})")),
         10002,
         QStringLiteral("127.0.0.9"),
         false,
         {},
         0},
        {"wrong header",
         QByteArray("\xBC\x02\x00\x00\x00\x00", 6) + good.toUtf8(),
         10002,
         QStringLiteral("127.0.0.9"),
         false,
         {},
         0},
        {"only the header",
         QByteArray("\xBC\x01\x00\x00\x00\x00", 6),
         10002,
         QStringLiteral("127.0.0.9"),
         false,
         {},
         0},
        {"not JSON",
         FakeLanPrinter::AnswerDatagram(QStringLiteral(R"({"tp":9001,"did":)")),
         10002,
         QStringLiteral("127.0.0.9"),
         false,
         {},
         0},
    };
    for (const Case& c : cases) {
        TTPrinterInfo entry;
        EXPECT_EQ(TNetPrinterStatus_Lan::ParseAnswer(c.datagram, c.port, c.sender, entry), c.accepted)
            << c.name;
        if (!c.accepted)
            continue;
        EXPECT_EQ(entry.SN, QStringLiteral("SN1")) << c.name;
        EXPECT_EQ(entry.IP, c.ip) << c.name;
        EXPECT_EQ(entry.StatusCode2, c.pstatus) << c.name;
        // The text is looked up with pstatus + 1. A missing pstatus (-1) uses 0, and pstatus 2
        // uses 3.
        EXPECT_EQ(entry.StatusMessage2, LanStatusText(c.pstatus + 1)) << c.name;
    }
    TTPrinterInfo entry;
    ASSERT_TRUE(TNetPrinterStatus_Lan::ParseAnswer(FakeLanPrinter::AnswerDatagram(good), 10002,
                                                   QStringLiteral("127.0.0.9"), entry));
    EXPECT_EQ(entry.ServerPrinterInfo.DeviceTypeName, QStringLiteral("Model X"));

    // Names and model texts lose control characters before they are stored.
    ASSERT_TRUE(TNetPrinterStatus_Lan::ParseAnswer(
        FakeLanPrinter::AnswerDatagram(
            QStringLiteral(R"({"tp":9001,"did":"SN1\r\n","mdl":"M\r\nTeamWorkSN=X","ip":"192.0.2.5"})")),
        10002, QStringLiteral("127.0.0.9"), entry));
    EXPECT_EQ(entry.SN, QStringLiteral("SN1"));
    EXPECT_EQ(entry.ServerPrinterInfo.DeviceTypeName, QStringLiteral("MTeamWorkSN=X"));

    // The largest code an answer can carry is just unknown.
    ASSERT_TRUE(TNetPrinterStatus_Lan::ParseAnswer(
        FakeLanPrinter::AnswerDatagram(QStringLiteral(R"({"tp":9001,"did":"SN1","pstatus":2147483647})")),
        10002, QStringLiteral("127.0.0.9"), entry));
    // The int maximum is kept as it is in StatusCode2, and the unknown-error text is attached.
    EXPECT_EQ(entry.StatusCode2, 2147483647);
    EXPECT_EQ(entry.StatusMessage2, QStringLiteral("未知错误"));
}

// For each case, StatusCode is one above pstatus: pstatus 2 gives 3, and pstatus 7 gives 8 with
// the unknown text. ip is an in/out argument and stays the printer's address after a direct
// answer.
TEST_F(LanStatusTest, StatusQueryGivesTheLanStatusCode) {
    FakeLanPrinter printer(TestLoopback(2));
    ASSERT_TRUE(printer.Bound());
    TNetPrinterStatus_Lan lan;
    ASSERT_TRUE(lan.Bound());
    const std::tuple<int, int, const char*> cases[] = {
        {0, 1, "正常"}, {2, 3, "开盖或缺纸"}, {7, 8, "未知错误"}, {1, 2, "忙碌"}};
    for (const auto& [pstatus, code, text] : cases) {
        printer.SetPrinter(QStringLiteral("SN0001"), pstatus, TestLoopback(2));
        QString ip = TestLoopback(2);
        TTServerResult ret;
        ASSERT_TRUE(lan.QueryPrinterStatus(QStringLiteral("SN0001"), ip, ret)) << pstatus;
        EXPECT_EQ(ret.CommResult, 200);
        EXPECT_EQ(ret.StatusCode, code);
        EXPECT_EQ(ret.StatusMessage, QString::fromUtf8(text));
        EXPECT_EQ(ip, TestLoopback(2));
    }
    // Asked by address, the printer got exactly one request per query.
    EXPECT_EQ(printer.Requests().size(), 4u);
    EXPECT_EQ(printer.Requests()[0], TNetPrinterStatus_Lan::RequestDatagram(QStringLiteral("SN0001")));
}

// The known address, .9, has no listener, so the query broadcasts to .2 and .3 and takes the
// address from .3's answer. The silent printer at .2 still receives that broadcast.
TEST_F(LanStatusTest, AQueryAsksTheAddressThenBroadcasts) {
    FakeLanPrinter printer(TestLoopback(3)); // one of the broadcast targets
    FakeLanPrinter silent(TestLoopback(2));
    printer.SetPrinter(QStringLiteral("SN0001"), 0, TestLoopback(3));
    TNetPrinterStatus_Lan lan;

    // The known address (.9) does not answer any more: the broadcast finds the printer elsewhere.
    QString ip = TestLoopback(9);
    TTServerResult ret;
    ASSERT_TRUE(lan.QueryPrinterStatus(QStringLiteral("SN0001"), ip, ret));
    EXPECT_EQ(ip, TestLoopback(3));
    EXPECT_EQ(printer.Requests().size(), 1u);
    // The silent printer's receiver may record the broadcast a moment after the answer came.
    EXPECT_TRUE(WaitUntil([&] { return silent.Requests().size() == 1u; }, std::chrono::seconds(2)));

    // Nobody answers for an unknown printer: without an address it broadcasts twice, then gives up.
    ip.clear();
    ret = TTServerResult{};
    EXPECT_FALSE(lan.QueryPrinterStatus(QStringLiteral("OTHER1"), ip, ret));
    EXPECT_EQ(ret.CommResult, -1);
    EXPECT_EQ(ret.StatusCode, -1);
    EXPECT_EQ(ret.StatusMessage, QStringLiteral("不在当前局域网"));
    EXPECT_TRUE(ip.isEmpty());
    EXPECT_EQ(silent.Requests().size(), 3u);
}

TEST_F(LanStatusTest, SimulationSNNeedsNoDatagram) {
    FakeLanPrinter silent(TestLoopback(2));
    TNetPrinterStatus_Lan lan;
    QString ip;
    TTServerResult ret;
    EXPECT_FALSE(lan.QueryPrinterStatus(QStringLiteral("AB19000002"), ip, ret));
    EXPECT_EQ(ip, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(ret.CommResult, 200);
    EXPECT_EQ(ret.StatusCode, 1);
    EXPECT_EQ(ret.StatusMessage, QStringLiteral("正常"));
    WaitUntil([] { return false; }, 100ms);
    EXPECT_TRUE(silent.Requests().empty());
}

TEST_F(LanStatusTest, SearchCollectsOneEntryPerSN) {
    FakeLanPrinter a(TestLoopback(2)), b(TestLoopback(3));
    a.SetPrinter(QStringLiteral("SNA001"), 0, TestLoopback(2));
    b.SetPrinter(QStringLiteral("SNB001"), 1, TestLoopback(3));
    TNetPrinterStatus_Lan lan;
    std::atomic<int> found{0};
    // The callback counts only entries for SNB001, so found must be 1 while the list collects both
    // printers.
    lan.SearchPrinter(QStringLiteral("SNB001"), QString(), [&](void*, TTPrinterInfo& p) {
        if (p.SN == QStringLiteral("SNB001"))
            ++found;
    });
    std::vector<TTPrinterInfo> list;
    ASSERT_TRUE(WaitUntil([&] {
        lan.GetSearchResult(list);
        return list.size() == 2;
    }));
    EXPECT_EQ(found.load(), 1);

    // A second answer for the same SN replaces the first.
    b.SendTo(TestLoopback(1), 10002,
             FakeLanPrinter::AnswerDatagram(
                 QStringLiteral(R"({"tp":9001,"did":"SNA001","pstatus":2,"ip":"127.0.0.42"})")));
    TTPrinterInfo p;
    p.SN = QStringLiteral("SNA001");
    ASSERT_TRUE(WaitUntil([&] { return lan.ExistDevice(p) && p.StatusCode2 == 2; }));
    EXPECT_EQ(p.IP, QStringLiteral("127.0.0.42"));
    lan.GetSearchResult(list);
    EXPECT_EQ(list.size(), 2u);
    TTPrinterInfo missing;
    missing.SN = QStringLiteral("snA001"); // exact comparison
    EXPECT_FALSE(lan.ExistDevice(missing));

    // An answer from another source port is not taken.
    FakeLanPrinter wrongPort(TestLoopback(4), 3040);
    wrongPort.SendTo(
        TestLoopback(1), 10002,
        FakeLanPrinter::AnswerDatagram(QStringLiteral(R"({"tp":9001,"did":"SNC001","pstatus":0})")));
    WaitUntil([] { return false; }, 200ms);
    lan.GetSearchResult(list);
    EXPECT_EQ(list.size(), 2u);
}

// The poller's object and a search window's object of one program share port 10002: a
// search running beside status queries sees every printer, and each query gets its answer.
TEST_F(LanStatusTest, ObjectsOfOneProgramShareThePort) {
    FakeLanPrinter a(TestLoopback(2)), b(TestLoopback(3));
    a.SetPrinter(QStringLiteral("SNA001"), 0, TestLoopback(2));
    b.SetPrinter(QStringLiteral("SNB001"), 1, TestLoopback(3));
    TNetPrinterStatus_Lan poller;
    {
        TNetPrinterStatus_Lan search;
        ASSERT_TRUE(poller.Bound());
        ASSERT_TRUE(search.Bound());
        search.SearchPrinter(QString(), QString());
        for (int i = 0; i < 3; ++i) {
            QString ip = TestLoopback(3);
            TTServerResult ret;
            ASSERT_TRUE(poller.QueryPrinterStatus(QStringLiteral("SNB001"), ip, ret)) << i;
            EXPECT_EQ(ret.StatusCode, 2);
        }
        std::vector<TTPrinterInfo> list;
        ASSERT_TRUE(WaitUntil([&] {
            search.GetSearchResult(list);
            return list.size() == 2;
        }));
    }
    // The socket stays with the object that is left.
    QString ip = TestLoopback(2);
    TTServerResult ret;
    EXPECT_TRUE(poller.QueryPrinterStatus(QStringLiteral("SNA001"), ip, ret));
    EXPECT_EQ(ret.StatusCode, 1);
}

TEST_F(LanStatusTest, TargetsComeFromTheSettingOrEveryInterface) {
    // Targets may be separated by semicolons or commas, spaces are trimmed, and a repeated address
    // is kept once, in its first position.
    Configure(QStringLiteral(" 127.0.0.2 ;127.0.0.3,127.0.0.2 "));
    EXPECT_EQ(TNetPrinterStatus_Lan::BroadcastTargets(),
              (QStringList{QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3")}));
    // The environment of a test run wins over the settings.
    qputenv("NUBISCOPE_LAN_TARGETS", "127.0.0.5");
    EXPECT_EQ(TNetPrinterStatus_Lan::BroadcastTargets(), QStringList{QStringLiteral("127.0.0.5")});
    // Unset again so that later tests read the setting rather than the environment.
    qunsetenv("NUBISCOPE_LAN_TARGETS");
    // Without the setting: broadcast addresses of the interfaces (only computed here, never sent to).
    Configure(QString());
    for (const QString& t : TNetPrinterStatus_Lan::BroadcastTargets())
        EXPECT_FALSE(t.startsWith(QStringLiteral("127."))) << t.toStdString(); // loopback has no broadcast
}
