/*
 * Checks the printer card widget's labels, tooltips and tool layout against the printer record it
 * is given. The card is filled by assigning m_PrinterInfo (and m_LocalNetWorkStatus where it
 * matters) and then calling ShowInfo, except in the status test, where Set_PrinterStatusInfo
 * updates the labels directly. A parameterised table feeds each CardCase into a fresh card and
 * compares every expected text. Further tests refill one card with several records in turn, and
 * click tagged controls to see that each reaches the m_OnRunTool callback.
 */
#include "ui/FramePrinterInfo.h"

#include <QApplication>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Gives every record the same SN and the given cloud name and driver instance. In the table, an
// empty instance is what hides tools 2 and 3 and moves the delete tool (4) from x 520 to x 180.
TTPrinterInfo Printer(const QString& name, const QString& instance) {
    TTPrinterInfo p;
    p.SN = QStringLiteral("NB2024000001");
    p.CloudPrinterName = name;
    p.DestPrintDriverInstance = instance;
    return p;
}

// One row of the expected card: the input record and listening flag, then the expected label texts
// and tooltips. It also says whether tools 2 and 3 show, which also decides whether the
// driver-version picture is enabled, and gives the delete tool's x, the driver-op picture's tag
// and whether the type picture shows.
struct CardCase {
    const char* label;
    TTPrinterInfo printer;
    bool listening;
    QString name, nameHint, status1, status1Hint, status2, status2Hint, testCaption;
    bool toolsShown;
    int deleteX;
    // 6 in the rows whose record has a driver instance, 5 in those without.
    int driverOpTag;
    bool typePicture;
};

class CardRules : public ::testing::TestWithParam<CardCase> {};

// Each row gets a fresh card, so no layout from an earlier row carries over. The SN label is
// always the fixed prefix plus the record's SN, so it needs no table column.
TEST_P(CardRules, ShowInfoFollowsTheRecord) {
    const CardCase& c = GetParam();
    TFramePrinterInfo card;
    card.m_PrinterInfo = c.printer;
    card.m_LocalNetWorkStatus = c.listening;
    card.ShowInfo();
    EXPECT_EQ(card.NameLabel()->text(), c.name);
    EXPECT_EQ(card.NameLabel()->toolTip(), c.nameHint);
    EXPECT_EQ(card.SnLabel()->text(), QStringLiteral("制造编号：") + c.printer.SN);
    EXPECT_EQ(card.Status1Label()->text(), c.status1);
    EXPECT_EQ(card.Status1Label()->toolTip(), c.status1Hint);
    EXPECT_EQ(card.Status2Label()->text(), c.status2);
    EXPECT_EQ(card.Status2Label()->toolTip(), c.status2Hint);
    EXPECT_EQ(card.ToolLabel(2)->text(), c.testCaption);
    EXPECT_EQ(card.Tool(2)->isVisibleTo(&card), c.toolsShown);
    EXPECT_EQ(card.Tool(3)->isVisibleTo(&card), c.toolsShown);
    // Tools 1 and 4 show and tool 5 stays hidden whatever the record.
    EXPECT_TRUE(card.Tool(1)->isVisibleTo(&card));
    EXPECT_TRUE(card.Tool(4)->isVisibleTo(&card));
    EXPECT_FALSE(card.Tool(5)->isVisibleTo(&card));
    EXPECT_EQ(card.Tool(4)->x(), c.deleteX);
    // Tools 2 and 3 sit at x 180 and 350 when shown. When they are hidden, the delete tool takes
    // tool 2's 180 slot instead of 520.
    if (c.toolsShown) {
        EXPECT_EQ(card.Tool(2)->x(), 180);
        EXPECT_EQ(card.Tool(3)->x(), 350);
    }
    EXPECT_EQ(TFramePrinterInfo::Tag(card.DriverOpPicture()), c.driverOpTag);
    EXPECT_EQ(card.DriverVersionPicture()->isEnabled(), c.toolsShown);
    EXPECT_EQ(card.TypePicture()->isVisibleTo(&card), c.typePicture);
}

// Takes the base record by value, applies the lambda to that copy and returns it, so a table row
// can set extra fields inline.
TTPrinterInfo With(TTPrinterInfo p, const std::function<void(TTPrinterInfo&)>& change) {
    change(p);
    return p;
}

// A 25-character name is cut to its first 20 characters plus "...", while a 20-character name
// shows whole, as the LongNameWithoutInstance and InstalledNotListening rows expect.
const QString k25 = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXY");
const QString k20 = QStringLiteral("ABCDEFGHIJKLMNOPQRST");

// Each generated test is named by the row's label through the last argument. With
// m_LocalNetWorkStatus false, the name tooltip gains a bracketed suffix after the instance;
// without an instance the tooltip is empty.
INSTANTIATE_TEST_SUITE_P(
    Table, CardRules,
    ::testing::Values(
        CardCase{"InstalledListening", Printer(QStringLiteral("前台"), QStringLiteral("前台打印机")), true,
                 QStringLiteral("前台"), QStringLiteral("打印驱动名称：前台打印机"),
                 QStringLiteral("等待更新 "), QStringLiteral(" \n等待更新\n"),
                 QStringLiteral("不在当前局域网"), QStringLiteral("局域网内没找到打印机"),
                 QStringLiteral("打印测试文字"), true, 520, 6, true},
        CardCase{"InstalledNotListening", Printer(k20, QStringLiteral("Q")), false, k20,
                 QStringLiteral("打印驱动名称：Q（驱动未绑定）"), QStringLiteral("等待更新 "),
                 QStringLiteral(" \n等待更新\n"), QStringLiteral("不在当前局域网"),
                 QStringLiteral("局域网内没找到打印机"), QStringLiteral("打印测试文字"), true, 520, 6, true},
        CardCase{"LongNameWithoutInstance", Printer(k25, QString()), true, k20 + QStringLiteral("..."),
                 QString(), QStringLiteral("等待更新 "), QStringLiteral(" \n等待更新\n"),
                 QStringLiteral("不在当前局域网"), QStringLiteral("局域网内没找到打印机"),
                 QStringLiteral("打印测试文字"), false, 180, 5, true},
        CardCase{"ThreeStatusParts",
                 With(Printer(QStringLiteral("P"), QStringLiteral("P")),
                      [](TTPrinterInfo& p) {
                          // Three ';'-separated parts: the label shows the first two joined by
                          // spaces plus " ...", and the tooltip gives code 4's text followed by
                          // all three parts, one per line.
                          p.StatusMessage1 = QStringLiteral("A;B;C");
                          p.StatusCode1 = 4;
                          // Code 1 with a message shows just the message and leaves the second
                          // tooltip empty, unlike rows with an untouched record.
                          p.StatusCode2 = 1;
                          p.StatusMessage2 = QStringLiteral("正常");
                      }),
                 true, QStringLiteral("P"), QStringLiteral("打印驱动名称：P"), QStringLiteral("A B ..."),
                 QStringLiteral("打印机未联网或未开机 \nA\nB\nC\n"), QStringLiteral("正常"), QString(),
                 QStringLiteral("打印测试文字"), true, 520, 6, true},
        CardCase{"TestPageAndServerDriverType",
                 With(Printer(QStringLiteral("P"), QString()),
                      [](TTPrinterInfo& p) {
                          // This row sets both fields and expects the test-page caption and a
                          // hidden type picture; its empty instance again hides tools 2 and 3.
                          p.JobCompressMaxSize = 10485760;
                          p.ServerPrinterInfo.DeviceTypeId = 1050;
                      }),
                 true, QStringLiteral("P"), QString(), QStringLiteral("等待更新 "),
                 QStringLiteral(" \n等待更新\n"), QStringLiteral("不在当前局域网"),
                 QStringLiteral("局域网内没找到打印机"), QStringLiteral("打印测试页"), false, 180, 5, false}),
    [](const ::testing::TestParamInfo<CardCase>& info) { return std::string(info.param.label); });

// Refilling one card must undo the previous layout both ways: gaining an instance puts the delete
// tool back at 520 and shows tool 2, and losing it moves it to 180 and hides tool 3.
TEST(Card, RefillingWithAnotherRecordRestoresTheLayout) {
    TFramePrinterInfo card;
    card.m_PrinterInfo = Printer(QStringLiteral("A"), QString());
    card.ShowInfo();
    card.m_PrinterInfo = Printer(QStringLiteral("B"), QStringLiteral("B"));
    card.ShowInfo();
    EXPECT_EQ(card.Tool(4)->x(), 520);
    EXPECT_TRUE(card.Tool(2)->isVisibleTo(&card));
    card.m_PrinterInfo = Printer(QStringLiteral("C"), QString());
    card.ShowInfo();
    EXPECT_EQ(card.Tool(4)->x(), 180);
    EXPECT_FALSE(card.Tool(3)->isVisibleTo(&card));
}

// The first argument picks the net type: 0 writes StatusCode1 and the first label, 1 writes
// StatusCode2 and the second, and net type 2 with code 9 overwrites neither code.
TEST(Card, StatusChangesGoToTheFieldsOfTheirNetType) {
    TFramePrinterInfo card;
    card.m_PrinterInfo = Printer(QStringLiteral("A"), QStringLiteral("A"));
    card.Set_PrinterStatusInfo(0, 1, QStringLiteral("就绪;纸少"));
    card.Set_PrinterStatusInfo(1, 1, QStringLiteral("在线"));
    card.Set_PrinterStatusInfo(2, 9, QStringLiteral("ignored"));
    EXPECT_EQ(card.m_PrinterInfo.StatusCode1, 1);
    // Even two parts are joined by a space with " ..." appended.
    EXPECT_EQ(card.Status1Label()->text(), QStringLiteral("就绪 纸少 ..."));
    EXPECT_EQ(card.m_PrinterInfo.StatusCode2, 1);
    EXPECT_EQ(card.Status2Label()->text(), QStringLiteral("在线"));
    EXPECT_EQ(card.Status2Label()->toolTip(), QString());
}

// Before m_OnRunTool is set, clicks do nothing. Afterwards each tagged control passes itself, and
// Tag reads back 3, 4, 6, 12 and 1 in click order.
TEST(Card, ClicksOnTaggedControlsReachTheCallbackAndHoverMarksTheTool) {
    TFramePrinterInfo card;
    card.m_PrinterInfo = Printer(QStringLiteral("A"), QStringLiteral("A"));
    card.ShowInfo();
    card.show();
    std::vector<int> tags;
    QTest::mouseClick(card.ToolLabel(3), Qt::LeftButton);
    EXPECT_TRUE(tags.empty()) << "no callback before the list is first shown";
    card.m_OnRunTool = [&](QWidget* w) { tags.push_back(TFramePrinterInfo::Tag(w)); };
    QTest::mouseClick(card.ToolLabel(3), Qt::LeftButton);
    QTest::mouseClick(card.Tool(4), Qt::LeftButton);
    QTest::mouseClick(card.DriverOpPicture(), Qt::LeftButton);
    QTest::mouseClick(card.DriverVersionPicture(), Qt::LeftButton);
    QTest::mouseClick(card.TypePicture(), Qt::LeftButton);
    EXPECT_EQ(tags, (std::vector<int>{3, 4, 6, 12, 1}));

    // Enter and Leave sent to tool 2 restyle its caption label, switching between the bold hover
    // color and the plain gray.
    QEvent enter(QEvent::Enter), leave(QEvent::Leave);
    QApplication::sendEvent(card.Tool(2), &enter);
    EXPECT_TRUE(card.ToolLabel(2)->styleSheet().contains(QStringLiteral("#8958FF")));
    EXPECT_TRUE(card.ToolLabel(2)->styleSheet().contains(QStringLiteral("bold")));
    QApplication::sendEvent(card.Tool(2), &leave);
    EXPECT_TRUE(card.ToolLabel(2)->styleSheet().contains(QStringLiteral("#666666")));
}

} // namespace
