// The windows seen through the accessibility layer and the keyboard: every control that can
// be acted on has a role and a name, the Tab key reaches it with a visible focus, and Enter or
// Space press it.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "AccessibleTree.h"
#include "base/Lib_Log.h"
#include "support/TestSupport.h"
#include "ui/ActionButton.h"
#include "ui/FramePrinterInfo.h"
#include "ui/NavEntry.h"
#include "ui/frmMain2.h"
#include "ui/frmMessageBoxL.h"
#include "ui/frmSmallForms.h"

namespace {

// Builds a printer whose display name is a fixed prefix plus its SN. In the fixture SN1 has a
// driver instance and SN2 has none, which puts one printer in each group, as the "(1)" captions
// below expect.
TTPrinterInfo Printer(const QString& sn, const QString& instance) {
    TTPrinterInfo p;
    p.SN = sn;
    p.CloudPrinterName = QStringLiteral("打印机 ") + sn;
    p.DestPrintDriverInstance = instance;
    return p;
}

// Keyboard and focus checks need an active window, so this waits until the window manager reports
// it active; the ASSERT leaves only this helper.
void ShowActive(QWidget* w) {
    w->show();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
}

class MainWindowAccess : public ::testing::Test {
protected:
    void SetUp() override {
        Logging::Configure(m_Folders.DataDir());
        m_Links.MaxCloudPrinter = 3;
        m_Links.Printers = [] {
            return std::vector<TTPrinterInfo>{Printer(QStringLiteral("SN1"), QStringLiteral("Q1")),
                                              Printer(QStringLiteral("SN2"), QString())};
        };
        m_Links.ListenerActive = [] { return true; };
        m_Window = std::make_unique<TFormMain2>(m_Links, QStringList{});
        ShowActive(m_Window.get());
    }
    void TearDown() override {
        m_Window.reset();
        Logging::Shutdown();
    }

    testsupport::TempFolders m_Folders;
    TMainWindowLinks m_Links;
    std::unique_ptr<TFormMain2> m_Window;
};

// Checks the checker itself. Of an icon-only button, a pointing-hand label and a named
// TActionButton, exactly one control is unnamed. The label is reported by class and object name,
// and naming the icon clears the unnamed list.
TEST(AccessibleTree, FindsUnnamedControlsAndClickablePictures) {
    // The check itself: an icon-only button and a clickable picture are both reported.
    QWidget w;
    auto* icon = new QPushButton(&w);
    icon->setIcon(QIcon(QStringLiteral(":/pictures/close.svg")));
    auto* picture = new QLabel(&w);
    picture->setCursor(Qt::PointingHandCursor);
    picture->setObjectName(QStringLiteral("picture"));
    auto* named = new TActionButton(&w, QStringLiteral("打印详情"));
    named->move(50, 0);
    w.show();
    EXPECT_EQ(a11y::UnnamedActionable(&w).size(), 1);
    EXPECT_EQ(a11y::ClickableButNotAControl(&w), QStringList{QStringLiteral("QLabel \"picture\"")});
    icon->setAccessibleName(QStringLiteral("关闭"));
    EXPECT_TRUE(a11y::UnnamedActionable(&w).isEmpty());
}

TEST_F(MainWindowAccess, EveryControlHasARoleANameAndAVisibleFocusInBothGroups) {
    // Runs the three checks once per group, since each group shows different cards and tools.
    for (bool installed : {true, false}) {
        m_Window->SelectGroup(installed);
        SCOPED_TRACE(installed ? "installed group" : "group without driver");
        EXPECT_EQ(a11y::UnnamedActionable(m_Window.get()), QStringList());
        EXPECT_EQ(a11y::ClickableButNotAControl(m_Window.get()), QStringList());
        EXPECT_EQ(a11y::FocusNotVisible(m_Window.get()), QStringList());
    }
}

TEST_F(MainWindowAccess, TabReachesNavigatorTitleButtonsGroupsAndCardTools) {
    m_Window->SelectGroup(true);
    const QStringList chain = a11y::TabChain(m_Window.get());
    for (const char* name : {"打印机管理", "绑定打印机", "关于软件", "最小化", "关闭", "已安装云驱动 (1)",
                             "未安装云驱动 (1)", "打印详情", "打印测试文字", "打印机设置", "删除打印机",
                             "卸载打印驱动并保留配置信息", "检查打印驱动是否有新版本"})
        EXPECT_TRUE(chain.contains(QString::fromUtf8(name)))
            << name << " not in " << chain.join(u',').toStdString();
    // The caption for print details is reached once only, although the type picture also opens it.
    EXPECT_EQ(chain.count(QStringLiteral("打印详情")), 1) << "the type picture is for the mouse only";

    m_Window->SelectGroup(false);
    const QStringList other = a11y::TabChain(m_Window.get());
    EXPECT_TRUE(other.contains(QStringLiteral("安装驱动")));
    EXPECT_TRUE(other.contains(QStringLiteral(
        "以下打印机已绑定，但驱动没有安装成功或没有设置好，需要手工设置，点击此处打开帮助页面")));
    // After switching groups, tools that are now hidden must drop out of the Tab chain.
    EXPECT_FALSE(other.contains(QStringLiteral("打印机设置"))) << "hidden tools are not in the chain";
}

TEST_F(MainWindowAccess, EnterAndSpacePressNavigatorEntriesAndGroupTabs) {
    // Return on entry 2 shows page 2 and checks that entry; Space on entry 0 shows page 0 and
    // unchecks entry 2, so only one entry stays checked.
    QTest::keyClick(m_Window->NavEntry(2), Qt::Key_Return);
    EXPECT_EQ(m_Window->Pages()->currentIndex(), 2);
    EXPECT_TRUE(m_Window->NavEntry(2)->isChecked());
    QTest::keyClick(m_Window->NavEntry(0), Qt::Key_Space);
    EXPECT_EQ(m_Window->Pages()->currentIndex(), 0);
    EXPECT_FALSE(m_Window->NavEntry(2)->isChecked());

    // Enter on group label 1 switches away from the bound printers and moves the check mark; Space
    // on label 0 switches back.
    QTest::keyClick(m_Window->GroupLabel(1), Qt::Key_Enter);
    EXPECT_FALSE(m_Window->m_ShowBingPrinter);
    EXPECT_TRUE(m_Window->GroupLabel(1)->isChecked());
    EXPECT_FALSE(m_Window->GroupLabel(0)->isChecked());
    QTest::keyClick(m_Window->GroupLabel(0), Qt::Key_Space);
    EXPECT_TRUE(m_Window->m_ShowBingPrinter);
}

// A card on its own: m_OnRunTool records the tag of each widget pressed, so the expected list
// follows the order of the four key presses.
TEST(CardAccess, EnterAndSpacePressTheToolsAndPictures) {
    TFramePrinterInfo card;
    card.m_PrinterInfo = Printer(QStringLiteral("A"), QStringLiteral("A"));
    card.ShowInfo();
    ShowActive(&card);
    std::vector<int> tags;
    card.m_OnRunTool = [&](QWidget* w) { tags.push_back(TFramePrinterInfo::Tag(w)); };
    QTest::keyClick(card.Tool(1), Qt::Key_Return);
    QTest::keyClick(card.Tool(2), Qt::Key_Space);
    QTest::keyClick(card.DriverOpPicture(), Qt::Key_Enter);
    QTest::keyClick(card.DriverVersionPicture(), Qt::Key_Space);
    EXPECT_EQ(tags, (std::vector<int>{1, 2, 6, 12}));
    // The test tool is named by the caption it shows.
    card.m_PrinterInfo.JobCompressMaxSize = 10485760;
    card.ShowInfo();
    EXPECT_EQ(card.Tool(2)->accessibleName(), QStringLiteral("打印测试页"));
}

TEST(DialogAccess, SmallDialogsNameTheirControlsAndShowTheFocus) {
    testsupport::TempFolders folders;
    TFormMessageBoxL notice;
    notice.m_Flag = 1;
    notice.m_Title = QStringLiteral("提示");
    notice.m_Context = QStringLiteral("确定取消打印？");
    notice.Prepare();
    TFormMessageBox older;
    TFormAgreement agreement;
    TFormBase2 frame(nullptr, QSize(500, 300));
    frame.SetTitle(QStringLiteral("打印详情"));
    // Each dialog in turn is shown active, checked and hidden again before the next one is shown.
    for (QWidget* w : std::initializer_list<QWidget*>{&notice, &older, &agreement, &frame}) {
        SCOPED_TRACE(w->metaObject()->className());
        ShowActive(w);
        EXPECT_EQ(a11y::UnnamedActionable(w), QStringList());
        EXPECT_EQ(a11y::ClickableButNotAControl(w), QStringList());
        EXPECT_EQ(a11y::FocusNotVisible(w), QStringList());
        EXPECT_TRUE(a11y::TabChain(w).contains(QStringLiteral("关闭")));
        w->hide();
    }
}

TEST(DialogAccess, KeyboardPressesTheDialogButtons) {
    TFormMessageBoxL notice;
    notice.m_Flag = 1;
    notice.Prepare();
    ShowActive(&notice);
    // After Prepare, focus starts on OK, so Return confirms. Prepare runs again before the second
    // show to reset the dialog for the Cancel press.
    EXPECT_EQ(QApplication::focusWidget(), notice.OkButton()) << "Enter confirms";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(notice.result(), TFormMessageBoxL::ResultOK);
    notice.Prepare();
    ShowActive(&notice);
    QTest::keyClick(notice.CancelButton(), Qt::Key_Return);
    EXPECT_EQ(notice.result(), TFormMessageBoxL::ResultCancel);

    TFormMessageBox older;
    // With Modal set to 5, Space on the OK picture gives ResultRetry, while Return on the close
    // button gives ResultCancel.
    older.Modal = 5;
    ShowActive(&older);
    QTest::keyClick(static_cast<QAbstractButton*>(older.OkImage()), Qt::Key_Space);
    EXPECT_EQ(older.result(), TFormMessageBox::ResultRetry);
    ShowActive(&older);
    QTest::keyClick(older.CloseButton(), Qt::Key_Return);
    EXPECT_EQ(older.result(), TFormMessageBox::ResultCancel);
}

} // namespace
