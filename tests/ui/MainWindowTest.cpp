/*
 * Drives the main window through fakes to check its card layout, group filtering, status updates,
 * navigation colours, start-up step, upgrade queries, close handling, tray menu and autostart
 * switch. Each test builds its window from a links table whose callbacks read a registry vector
 * the test can edit and count calls into fixture fields. The window reads that registry again on
 * every refresh, so a test changes it first and then calls a refresh such as SelectGroup. Logging
 * goes into a temporary data folder, and Log() reads it back for assertions.
 */
#include <atomic>
#include <mutex>
#include <thread>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/Timing.h"
#include "drivers/Lib_TaskFile.h"
#include "support/TestSupport.h"
#include "ui/FramePrinterInfo.h"
#include "ui/NavEntry.h"
#include "ui/frmMain2.h"

using namespace std::chrono_literals;
using testsupport::WaitUntil;

namespace {

// Printers with an empty driver instance land in the second group, and the others in the first.
TTPrinterInfo Printer(const QString& sn, const QString& instance) {
    TTPrinterInfo p;
    p.SN = sn;
    p.CloudPrinterName = QStringLiteral("打印机 ") + sn;
    p.DestPrintDriverInstance = instance;
    return p;
}

// Reduces a printer list to its serial numbers in order, so a whole snapshot can be compared in
// one assertion.
QStringList Texts(const std::vector<TTPrinterInfo>& list) {
    QStringList sns;
    for (const TTPrinterInfo& p : list)
        sns << p.SN;
    return sns;
}

class MainWindowTest : public ::testing::Test {
protected:
    // Logging has to be configured before any window is made, because the close and start-up tests
    // search the log file.
    void SetUp() override {
        Logging::Configure(m_Folders.DataDir());
        // Registration order: the window shows the most recently registered first.
        m_Registry = {
            Printer(QStringLiteral("SN1"), QStringLiteral("Q1")), Printer(QStringLiteral("SN2"), QString()),
            Printer(QStringLiteral("SN3"), QStringLiteral("Q3")), Printer(QStringLiteral("SN4"), QString()),
            Printer(QStringLiteral("SN5"), QStringLiteral("Q5"))};
        // Six cards are created; registries larger than this check the overflow case.
        m_Links.MaxCloudPrinter = 6;
        // The lambda returns a copy of the live m_Registry, so any edit the test makes is seen on
        // the window's next refresh.
        m_Links.Printers = [this] { return m_Registry; };
        m_Links.UpdateAllDriverInstance = [this] { ++m_DriverUpdates; };
        m_Links.ListenerActive = [] { return true; };
        m_Links.DelayedStartup = [this] { ++m_Startups; };
        m_Links.Quit = [this] { ++m_Quits; };
        // The fake reports success at once, synchronously, so a test can check m_Uploads straight
        // after triggering.
        m_Links.UploadLogs = [this](const QString& sn, std::function<void(bool)> done) {
            m_Uploads << sn;
            done(true);
        };
    }
    void TearDown() override { Logging::Shutdown(); }

    std::unique_ptr<TFormMain2> Make(QStringList switches = {}) {
        return std::make_unique<TFormMain2>(m_Links, switches);
    }
    QString Log() const {
        return testsupport::ReadText(m_Folders.DataDir() + QStringLiteral("/Nubiscope.log"));
    }
    // A card counts only if it is visible relative to the card list; hidden, unused cards stay in
    // m_frm.
    std::vector<const TFramePrinterInfo*> VisibleCards(const TFormMain2& w) const {
        std::vector<const TFramePrinterInfo*> cards;
        for (const TFramePrinterInfo* c : w.m_frm)
            if (c->isVisibleTo(w.CardList()))
                cards.push_back(c);
        return cards;
    }

    testsupport::TempFolders m_Folders;
    std::vector<TTPrinterInfo> m_Registry;
    TMainWindowLinks m_Links;
    int m_DriverUpdates = 0, m_Startups = 0, m_Quits = 0;
    QStringList m_Uploads;
};

// The second nav entry sits at 160 + 90 = 250, directly below the first, and the third at 518 is
// not next to them. Card object names count from 0 but the labels count from 1.
TEST_F(MainWindowTest, WindowHasTheFixedSizeTitleAndOneCardPerPrinterSlot) {
    m_Links.ProgramVersion = QStringLiteral("2.1.0.0");
    m_Links.ServerAddress = QStringLiteral("https://test.cloud.example:8443");
    auto w = Make();
    EXPECT_EQ(w->size(), QSize(900, 600));
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Veradyne云打印"));
    EXPECT_TRUE(w->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(w->VersionLabel()->text(), QStringLiteral("V2.1.0.0_T"));
    ASSERT_EQ(w->m_frm.size(), 6u);
    EXPECT_EQ(w->m_frm[0]->objectName(), QStringLiteral("Printer0"));
    EXPECT_EQ(w->m_frm[5]->NameLabel()->text(), QStringLiteral("Printer6"));
    EXPECT_EQ(w->NavWidget(0)->geometry(), QRect(0, 160, 142, 90));
    EXPECT_EQ(w->NavWidget(1)->geometry(), QRect(0, 250, 142, 90));
    EXPECT_EQ(w->NavWidget(2)->y(), 518);
}

// The registry SN1..SN5 with instances on odd numbers splits into installed {SN5, SN3, SN1} and
// not installed {SN4, SN2}, both newest first.
TEST_F(MainWindowTest, GroupsSplitTheSnapshotNewestFirstAndRefillTheSameCards) {
    auto w = Make();
    const std::vector<TFramePrinterInfo*> cards = w->m_frm;
    w->show();
    EXPECT_EQ(w->m_ActivePageIndex, 0);
    EXPECT_GE(m_DriverUpdates, 1);
    EXPECT_EQ(Texts(w->m_CloudPrinters), (QStringList{"SN5", "SN4", "SN3", "SN2", "SN1"}));
    EXPECT_EQ(w->GroupLabel(0)->text(), QStringLiteral("已安装云驱动 (3)"));
    EXPECT_EQ(w->GroupLabel(1)->text(), QStringLiteral("未安装云驱动 (2)"));
    EXPECT_EQ(Texts(w->m_PrinterInfos), (QStringList{"SN5", "SN3", "SN1"}));
    EXPECT_EQ(VisibleCards(*w).size(), 3u);
    EXPECT_EQ(w->m_frm[1]->m_PrinterInfo.SN, QStringLiteral("SN3"));
    // The second card sits one 208-pixel row below the first, so three cards make the list 3 * 208
    // high.
    EXPECT_EQ(w->m_frm[1]->pos(), QPoint(16, 208));
    EXPECT_EQ(w->CardList()->height(), 3 * 208);
    EXPECT_FALSE(w->NoticeLabel()->isVisibleTo(w.get())) << "no notice over the installed group";
    EXPECT_EQ(w->CardList()->y(), 10);
    EXPECT_EQ(w->GroupMarker()->x(), 52);
    EXPECT_TRUE(w->GroupLabel(0)->styleSheet().contains(QStringLiteral("#8958ff")));

    // Showing the uninstalled group reveals the notice, pushes the card list down from 10 to 28,
    // and moves the marker under the second label.
    QTest::mouseClick(w->GroupLabel(1), Qt::LeftButton);
    EXPECT_FALSE(w->m_ShowBingPrinter);
    EXPECT_EQ(Texts(w->m_PrinterInfos), (QStringList{"SN4", "SN2"}));
    EXPECT_EQ(VisibleCards(*w).size(), 2u);
    EXPECT_TRUE(w->NoticeLabel()->isVisibleTo(w.get()));
    EXPECT_EQ(w->NoticeLabel()->height(), 35);
    EXPECT_EQ(w->CardList()->y(), 28);
    EXPECT_EQ(w->GroupMarker()->x(), 230);
    EXPECT_TRUE(w->GroupLabel(0)->styleSheet().contains(QStringLiteral("#333333")));
    // Switching groups refills the existing card objects instead of building new ones.
    EXPECT_EQ(w->m_frm, cards) << "cards are created once";

    // An empty group: no notice, no card.
    m_Registry = {Printer(QStringLiteral("SN1"), QStringLiteral("Q1"))};
    // The group counts are recomputed from the registry on each refresh, so the label shows 0 once
    // SN2 and SN4 are gone.
    w->SelectGroup(false);
    EXPECT_EQ(w->GroupLabel(1)->text(), QStringLiteral("未安装云驱动 (0)"));
    EXPECT_FALSE(w->NoticeLabel()->isVisibleTo(w.get()));
    EXPECT_TRUE(VisibleCards(*w).empty());
    EXPECT_EQ(w->CardList()->height(), 0);
}

// SN6..SN11 all have an instance, so the installed group has 3 + 6 = 9 printers, but only six
// cards exist. The newest, SN11, takes the first card.
TEST_F(MainWindowTest, MorePrintersThanCardsShowsOnlyTheCards) {
    for (int i = 6; i < 12; ++i)
        m_Registry.push_back(Printer(QStringLiteral("SN%1").arg(i), QStringLiteral("Q")));
    auto w = Make();
    w->show();
    EXPECT_EQ(w->m_PrinterInfos.size(), 9u);
    EXPECT_EQ(VisibleCards(*w).size(), 6u);
    EXPECT_EQ(w->m_frm[0]->m_PrinterInfo.SN, QStringLiteral("SN11"));
}

TEST_F(MainWindowTest, StatusChangesReachTheShownCardOnly) {
    auto w = Make();
    w->show();
    const TFramePrinterInfo* card = w->m_frm[0]; // SN5
    // The status text is split at ';', and the parts are shown separated by spaces with a trailing
    // ellipsis.
    w->OnChanged_PrinterStatusInfos(QStringLiteral("SN5"), 0, QStringLiteral("就绪;纸少"), 1);
    EXPECT_EQ(card->Status1Label()->text(), QStringLiteral("就绪 纸少 ..."));
    EXPECT_EQ(w->m_CloudPrinters[0].StatusCode1, 1);
    w->OnChanged_PrinterStatusInfos(QStringLiteral("SN5"), 1, QStringLiteral("在线"), 1);
    EXPECT_EQ(card->Status2Label()->text(), QStringLiteral("在线"));

    // SN4 is in the group not shown: no visible card changes, the snapshot does.
    std::vector<QString> before;
    for (const TFramePrinterInfo* c : VisibleCards(*w))
        before.push_back(c->Status1Label()->text() + c->Status2Label()->text());
    w->OnChanged_PrinterStatusInfos(QStringLiteral("SN4"), 0, QStringLiteral("缺纸"), 3);
    std::vector<QString> after;
    for (const TFramePrinterInfo* c : VisibleCards(*w))
        after.push_back(c->Status1Label()->text() + c->Status2Label()->text());
    EXPECT_EQ(before, after);
    // Index 1 of the newest-first snapshot is SN4.
    EXPECT_EQ(w->m_CloudPrinters[1].StatusMessage1, QStringLiteral("缺纸"));
    // The registry has it too; the next refresh of that group shows it.
    m_Registry[3].StatusMessage1 = QStringLiteral("缺纸");
    w->SelectGroup(false);
    // After the refresh SN4 is the first card of the uninstalled group. Its text comes from the
    // registry entry and ends in a space.
    EXPECT_EQ(w->m_frm[0]->Status1Label()->text(), QStringLiteral("缺纸 "));

    // Unknown SN and a case-different SN change nothing.
    w->OnChanged_PrinterStatusInfos(QStringLiteral("sn4"), 0, QStringLiteral("x"), 9);
    w->OnChanged_PrinterStatusInfos(QStringLiteral("NOPE"), 0, QStringLiteral("x"), 9);
    // The SelectGroup refresh replaced the code 3 set earlier with the registry's unset -1.
    // Matching is exact and case-sensitive, so the two later calls leave that -1 as it is.
    EXPECT_EQ(w->m_CloudPrinters[1].StatusCode1, -1);
}

// A spooler refresh rebuilds the cards only while page 0 is active. On another page it changes
// neither the refresh count nor the page shown.
TEST_F(MainWindowTest, SpoolerChangesRefreshThePrinterPageOnly) {
    auto w = Make();
    w->show();
    m_Registry.push_back(Printer(QStringLiteral("SN6"), QStringLiteral("Q6")));
    const int start = w->RefreshCount();
    w->OnSystemPrintersRefreshed();
    EXPECT_EQ(w->RefreshCount(), start + 1);
    EXPECT_EQ(w->m_frm[0]->m_PrinterInfo.SN, QStringLiteral("SN6"));

    w->SetActivePage(1);
    EXPECT_EQ(w->Pages()->currentIndex(), 1);
    w->OnSystemPrintersRefreshed();
    EXPECT_EQ(w->RefreshCount(), start + 1);
    EXPECT_EQ(w->Pages()->currentIndex(), 1) << "the page shown stays";
}

TEST_F(MainWindowTest, NavigatorColoursFollowSelectionAndHover) {
    auto w = Make();
    w->show();
    TNavEntry* printers = w->NavEntry(0);
    TNavEntry* bind = w->NavEntry(1);
    // The selected entry and an unselected one are drawn in different colours. Hover lightens only
    // unselected entries.
    EXPECT_EQ(printers->Colour(), QColor(0x7235EA));
    EXPECT_EQ(bind->Colour(), QColor(0x8443FD));
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(bind, &enter);
    EXPECT_EQ(bind->Colour(), QColor(0x8958FF));
    QApplication::sendEvent(bind, &leave);
    EXPECT_EQ(bind->Colour(), QColor(0x8443FD));
    QApplication::sendEvent(printers, &enter);
    EXPECT_EQ(printers->Colour(), QColor(0x7235EA)) << "the selected entry ignores hover";

    QTest::mouseClick(w->NavWidget(2), Qt::LeftButton);
    EXPECT_EQ(w->m_ActivePageIndex, 2);
    // After the selection moves away, the printers entry takes a colour that differs from the
    // plain unselected colour of the bind entry.
    EXPECT_EQ(printers->Colour(), QColor(0x9856FD));
    EXPECT_EQ(bind->Colour(), QColor(0x8443FD));
    EXPECT_EQ(w->NavEntry(2)->Colour(), QColor(0x7235EA));

    // The focus frame, given to the first entry when the window became active, follows the
    // selection made with the mouse.
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    // The window has to be active before setFocus can take effect, so the test waits for
    // activation first.
    printers->setFocus(Qt::ActiveWindowFocusReason);
    QTest::mouseClick(w->NavWidget(1), Qt::LeftButton);
    EXPECT_EQ(w->m_ActivePageIndex, 1);
    EXPECT_TRUE(bind->hasFocus());
}

TEST_F(MainWindowTest, StartupStepRunsOnceAndSlashSMinimisesWithoutATray) {
    // The offscreen platform has no system tray: "/S" cannot hide to one and minimises.
    auto hidden = Make({QStringLiteral("/S")});
    hidden->show();
    ASSERT_TRUE(WaitUntil([&] { return hidden->m_bStartMinimizeProcess; }));
    EXPECT_EQ(m_Startups, 1);
    EXPECT_TRUE(hidden->isVisible());
    EXPECT_TRUE(hidden->isMinimized());
    hidden->hide();
    hidden->show();
    // This waits three periods of the start-up timer, so a second run triggered by the re-show
    // would have been counted.
    QTest::qWait(Timing::TimerMs(500ms) * 3);
    EXPECT_EQ(m_Startups, 1) << "the step runs once";

    auto plain = Make({QStringLiteral("/S X")});
    plain->show();
    ASSERT_TRUE(WaitUntil([&] { return plain->m_bStartMinimizeProcess; }));
    EXPECT_FALSE(plain->isMinimized());
    EXPECT_EQ(m_Startups, 2);
    // The no-tray message is logged by both windows, even the one that was not asked to minimise.
    EXPECT_EQ(Log().count(QStringLiteral("桌面没有系统托盘")), 2) << "once per window";
}

// The start offers only an upgrade the service marks as mandatory; the tray's manual check
// offers any newer version. Both ask first; the queries run off the main thread.
TEST_F(MainWindowTest, UpgradeOfferAtStartAndOnRequest) {
    // The fake runs on a worker thread, so the recorded calls are guarded by the mutex and read
    // under the same lock.
    std::mutex lock;
    std::vector<bool> asked;
    bool offMainThread = true;
    m_Links.UpdateAddress = [&](bool force) {
        std::lock_guard guard(lock);
        asked.push_back(force);
        // The flag stays true only if every call ran off the GUI thread.
        offMainThread = offMainThread && QThread::currentThread() != qApp->thread();
        // Only the forced query gets an address, so only the manual check can lead to a question.
        return force ? QStringLiteral("https://sim/Nubiscope-9.zip") : QString();
    };
    auto w = Make();
    w->show();
    ASSERT_TRUE(WaitUntil([&] { return w->m_bStartMinimizeProcess; }));
    EXPECT_EQ(m_Startups, 1);

    QStringList questions;
    QTimer answer;
    // Every 20 ms this cancels any modal message box and records its text, so a blocking question
    // cannot hang the test.
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            questions << box->text();
            box->button(QMessageBox::Cancel)->click();
        }
    });
    answer.start(20);
    w->CheckUpdateAction()->trigger();
    ASSERT_TRUE(WaitUntil([&] { return !questions.isEmpty() && !w->UpdateCheckRunning(); }));
    EXPECT_EQ(questions, QStringList{QStringLiteral("发现新版本，是否升级？")});
    std::lock_guard guard(lock);
    // The start-up query passes false and the manual check passes true, in that order.
    EXPECT_EQ(asked, (std::vector<bool>{false, true}));
    EXPECT_TRUE(offMainThread);
    EXPECT_EQ(m_Quits, 0) << "declined: the program goes on";
}

// A check asked for while the start-up query is on its way is not lost: it follows that query.
TEST_F(MainWindowTest, CheckDuringTheStartUpQueryFollowsIt) {
    std::mutex lock;
    std::vector<bool> asked;
    std::atomic<bool> release{false};
    m_Links.UpdateAddress = [&](bool force) {
        // The unforced start-up query blocks until released, which keeps it in flight while the
        // manual check is requested.
        while (!force && !release)
            std::this_thread::sleep_for(1ms);
        std::lock_guard guard(lock);
        asked.push_back(force);
        return QString();
    };
    auto w = Make();
    w->show();
    ASSERT_TRUE(WaitUntil([&] { return w->UpdateCheckRunning(); }));
    w->CheckUpdateAction()->trigger();
    // The action is disabled while the earlier query runs, and the queued check still runs
    // afterwards, as the expected {false, true} shows.
    EXPECT_FALSE(w->CheckUpdateAction()->isEnabled());
    release = true;
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard guard(lock);
        return asked.size() == 2 && !w->UpdateCheckRunning();
    }));
    std::lock_guard guard(lock);
    EXPECT_EQ(asked, (std::vector<bool>{false, true}));
    EXPECT_TRUE(w->CheckUpdateAction()->isEnabled());
}

TEST_F(MainWindowTest, CloseRules) {
    auto w = Make();
    w->show();
    // A close request that does not come through the close button is refused and minimises the
    // window instead.
    EXPECT_FALSE(w->close()) << "other close requests are refused";
    EXPECT_TRUE(Log().contains(QStringLiteral("Close Query ...")));
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(w->isMinimized());
    EXPECT_EQ(m_Quits, 0);

    w->showNormal();
    auto* closeButton = w->findChild<QPushButton*>(QStringLiteral("closeButton"));
    ASSERT_NE(closeButton, nullptr);
    closeButton->click();
    EXPECT_EQ(m_Quits, 0);
    EXPECT_TRUE(w->isMinimized());

    // With Shift held, the handler calls Quit instead of minimising.
    w->OnCloseButton(Qt::ShiftModifier);
    EXPECT_EQ(m_Quits, 1) << "Shift + close ends the program";

    // With ExitOnClose=1 in the program's ini file, a plain close also quits, so m_Quits goes from
    // 1 to 2.
    testsupport::WriteText(Paths::ProgramIni(), QStringLiteral("[Debug]\r\nExitOnClose=1\r\n"));
    w->OnCloseButton(Qt::NoModifier);
    EXPECT_EQ(m_Quits, 2);

    auto* minimise = w->findChild<QPushButton*>(QStringLiteral("minimiseButton"));
    w->showNormal();
    minimise->click();
    EXPECT_TRUE(w->isMinimized());
}

TEST_F(MainWindowTest, TrayMenuShowsCtrlItemsOnlyWithCtrlAndTicksAutoStart) {
    auto w = Make();
    w->show();
    // The argument says whether Ctrl is held. Without it, the restart and log-upload items stay
    // hidden.
    w->PrepareTrayMenu(false);
    EXPECT_FALSE(w->RestartListenerAction()->isVisible());
    EXPECT_FALSE(w->UploadLogAction()->isVisible());
    EXPECT_TRUE(w->AutoRunAction()->isVisible());
    EXPECT_FALSE(w->AutoRunAction()->isChecked());
    w->PrepareTrayMenu(true);
    EXPECT_TRUE(w->RestartListenerAction()->isVisible());
    // The upload item is checked only while at least one printer is registered.
    EXPECT_TRUE(w->UploadLogAction()->isChecked());
    w->UploadLogAction()->trigger();
    // SN5 is the last entry of m_Registry even though it is shown first.
    EXPECT_EQ(m_Uploads, QStringList{QStringLiteral("SN5")}) << "the last registered printer";
    m_Registry.clear();
    w->PrepareTrayMenu(true);
    EXPECT_FALSE(w->UploadLogAction()->isChecked());
}

TEST_F(MainWindowTest, AutoRunWritesAndRemovesTheAutostartEntryThroughNubitool) {
    // XDG_CONFIG_HOME is pointed at a temporary folder so the autostart entry is written there,
    // and the old value is restored at the end.
    QTemporaryDir config;
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    // The helper tool is linked into the program folder, where the window looks for it when it
    // writes the entry.
    ASSERT_TRUE(QFile::link(testsupport::BinPath(QStringLiteral("nubitool")),
                            m_Folders.ProgramDir() + QStringLiteral("/nubitool")));
    auto w = Make();
    EXPECT_FALSE(w->IsAutoRun());
    w->SetAutoRun(true);
    EXPECT_TRUE(w->IsAutoRun());
    const QString entry = testsupport::ReadText(
        Lib_AutoStartEntryPath(Lib_AutoStartFolder(), QCoreApplication::applicationFilePath()));
    // The autostart entry passes the "/S" switch, so a start at login goes straight to the
    // minimised start-up path.
    EXPECT_TRUE(entry.contains(QStringLiteral("/S"))) << entry.toStdString();
    w->PrepareTrayMenu(false);
    EXPECT_TRUE(w->AutoRunAction()->isChecked());
    w->AutoRunAction()->trigger(); // unticks: switches it off
    EXPECT_FALSE(w->IsAutoRun());
    if (oldConfig.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", oldConfig);
}

} // namespace
