/*
 * Tests the print job details window, the cloud job result window, and the path from a printer
 * card to its details. The fixture writes two printers. MakeJobs writes the given history as the
 * list file that a new TJobManager loads, making the shared service on first use, and MakeWindow
 * links a details window for kSn to that manager. Working jobs added with AddWorkingJob are listed
 * before the history. Paging, filters, row buttons, clipboard and balloon are checked against that
 * order. The result-window tests cover texts by status and size limit, the countdown, group
 * results, and a result raised by the job manager through the tray notifier.
 */
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "AccessibleTree.h"
#include "base/Timing.h"
#include "jobs/JobManager.h"
#include "jobs/JobPacket.h"
#include "jobs/JobsTestSupport.h"
#include "ui/FramePrinterInfo.h"
#include "ui/TrayNotifier.h"
#include "ui/frmCloudJobResult.h"
#include "ui/frmMain2.h"
#include "ui/frmMessageBoxL.h"
#include "ui/frmPrintJobInfo.h"
#include "ui/frmTransparentBG.h"

using namespace jobstest;
using testsupport::WaitUntil;

namespace {

const QString kSn = QStringLiteral("NB00000001");
const QString kOther = QStringLiteral("NB00000002");

// Each record's file lies under Job/PrintFile. Only status 1 gets a print time and result code
// 10001; every other status gets an unknown time and -1.
TTJobInfo HistoryJob(const QString& id, int status, TDateTime created, const QString& sn = kSn) {
    TTJobInfo j;
    j.ID = id;
    j.Status = status;
    j.LocalFile = Paths::DataPath(QStringLiteral("Job/PrintFile/") + id + QStringLiteral(".bin"));
    j.CreateTime = created;
    j.Title = QStringLiteral("云任务 ") + id;
    j.Size = 2048;
    j.SrcLocalPort = 9101;
    j.PrinterSN = sn;
    j.UploadTime = created;
    j.print_time = status == 1 ? created : DateTime::Unknown();
    j.result_code = status == 1 ? 10001 : -1;
    j.order_status = status;
    return j;
}

// Reads one column over all kRows rows of the current page, empty rows included, which is why page
// checks can expect "".
QStringList Column(const TFormPrintJobInfo& w, int col) {
    QStringList texts;
    for (int row = 0; row < TFormPrintJobInfo::kRows; ++row)
        texts << w.Grid()->item(row, col)->text();
    return texts;
}

// Answers the next showing of a message dialog with OK or Cancel and keeps its text.
void Answer(TFormMessageBoxL* box, bool ok, QString* text) {
    // The box shows during the click that follows Answer, so a timer parented to the box polls
    // every 5 ms until it is visible.
    auto* poll = new QTimer(box);
    QObject::connect(poll, &QTimer::timeout, box, [box, ok, text, poll] {
        if (!box->isVisible())
            return;
        // Deleting the timer on the first visible tick makes each Answer handle exactly one
        // showing; a later dialog needs another Answer call.
        poll->deleteLater();
        if (text)
            *text = box->m_Title + QLatin1Char('|') + box->m_Context;
        QTest::mouseClick(ok ? box->OkButton() : box->CancelButton(), Qt::LeftButton);
    });
    poll->start(5);
}

class JobWindowsTest : public JobsFixture {
protected:
    void SetUp() override {
        JobsFixture::SetUp();
        // kSn listens on port 9101 and kOther on 9102; Received jobs on 9101 belong to kSn.
        WritePrinters({{kSn, 9101, {}}, {kOther, 9102, {}}});
    }
    // A job manager whose history is `history` (written as the list file it loads).
    std::unique_ptr<TJobManager> MakeJobs(const std::vector<TTJobInfo>& history, INotifier* n = nullptr) {
        QDir().mkpath(PrintFolder());
        JobPacket::Write(Paths::DataPath(QStringLiteral("Job/JobHistory.xml")), history);
        // One service is made per test and shared by every manager built afterwards. A test may
        // make it itself first, as the reprint test does to mark its printer usable.
        if (!service)
            service = MakeService();
        // Without a notifier argument, the fixture's own notifier receives the manager's reports.
        return std::make_unique<TJobManager>(*service, n ? *n : static_cast<INotifier&>(notifier));
    }
    std::unique_ptr<TFormPrintJobInfo> MakeWindow(TJobManager& jobs) {
        TMainWindowLinks links;
        links.Jobs = &jobs;
        auto w = std::make_unique<TFormPrintJobInfo>(links);
        w->PrinterSN = kSn;
        return w;
    }
    static void Usable(TCloudPrintService& s, const QString& sn) {
        // Reports net type 0 with status 1 and a normal message for the printer.
        s.OnChanged_PrinterStatus(sn, 0, 1, QStringLiteral("正常"), QString(), false);
    }

    std::unique_ptr<TCloudPrintService> service;
};

TEST_F(JobWindowsTest, PagesAndFiltersOverALargeHistory) {
    // 10 000 records of the printer (every third failed), older ones, another printer's, and a
    // record whose job is being printed again.
    const TDateTime now = DateTime::Now();
    // TWODAYS (2.8 days old) is listed and THREEDAYS (3.2 days) is not, going by the expected
    // count of 10003.
    std::vector<TTJobInfo> history{HistoryJob(QStringLiteral("THREEDAYS"), 1, now - 3.2),
                                   HistoryJob(QStringLiteral("TWODAYS"), 1, now - 2.8)};
    // H numbers rise with creation time in steps of 1/100000 day, so H09999 is newest. Every i
    // divisible by 3 gets status 3: 3334 failed records and 6666 others.
    for (int i = 0; i < 10000; ++i)
        history.push_back(HistoryJob(QStringLiteral("H%1").arg(i, 5, 10, QLatin1Char('0')),
                                     i % 3 == 0 ? 3 : 1, now - 1.0 + i / 100000.0));
    history.push_back(HistoryJob(QStringLiteral("OTHER"), 1, now, kOther));
    history.push_back(HistoryJob(QStringLiteral("AGAIN"), 3, now));
    auto jobs = MakeJobs(history);
    TTJobInfo again = Received(QStringLiteral("again"), 9101); // IDs compare ignoring case
    // A working job whose ID matches the history's "AGAIN" replaces that record in the list.
    ASSERT_EQ(jobs->AddWorkingJob(again, true), TJobManager::kJobAdded);
    ASSERT_EQ(jobs->AddWorkingJob(Received(QStringLiteral("NEWEST"), 9101), true), TJobManager::kJobAdded);

    auto w = MakeWindow(*jobs);
    w->show();
    EXPECT_EQ(w->TitleLabel()->text(), kSn + QStringLiteral(" 打印详情 "));
    EXPECT_TRUE(w->RefreshActive());
    // 10 000 + TWODAYS + the two working jobs; the history's "AGAIN" is listed once, as working.
    EXPECT_EQ(w->m_ViewCount, 10003);
    // 10003 rows at ten per page give 1001 pages, the last holding three rows.
    EXPECT_EQ(w->PageCountLabel()->text(), QStringLiteral("共 1001 页"));
    EXPECT_EQ(w->PageLabel()->text(), QStringLiteral("1"));
    EXPECT_FALSE(w->PreviousButton()->isEnabled());
    EXPECT_TRUE(w->NextButton()->isEnabled());
    EXPECT_EQ(Column(*w, TFormPrintJobInfo::colID).mid(0, 4),
              (QStringList{"NEWEST", "again", "H09999", "H09998"}));
    // Row 1 is the working "again", shown as waiting although its history record had failed.
    EXPECT_EQ(w->Grid()->item(1, TFormPrintJobInfo::colStatus)->text(), QStringLiteral("等待"));

    QTest::mouseClick(w->NextButton(), Qt::LeftButton);
    EXPECT_EQ(w->PageLabel()->text(), QStringLiteral("2"));
    EXPECT_TRUE(w->PreviousButton()->isEnabled());
    // Page 2 opens with H09991, since page 1 held the two working jobs and H09999 down to H09992.
    EXPECT_EQ(w->Grid()->item(0, TFormPrintJobInfo::colID)->text(), QStringLiteral("H09991"));
    // Setting m_CurrentPage to 999 and calling NextPage lands on index 1000, the last page,
    // labelled 1001.
    w->m_CurrentPage = 999;
    w->NextPage();
    EXPECT_EQ(w->PageLabel()->text(), QStringLiteral("1001"));
    EXPECT_FALSE(w->NextButton()->isEnabled());
    EXPECT_EQ(Column(*w, TFormPrintJobInfo::colID).mid(0, 4),
              (QStringList{"H00001", "H00000", "TWODAYS", ""}));
    EXPECT_FALSE(w->m_btnOperation1[3]->isVisibleTo(w.get())) << "an empty row has no buttons";

    // Filters start again on the first page.
    w->Filter()->setCurrentIndex(1);
    // View 1 counts the 6666 status-1 H records plus TWODAYS, so neither failed records nor
    // working jobs are in it.
    w->SelectView(1);
    EXPECT_EQ(w->m_CurrentPage, 0);
    EXPECT_EQ(w->m_ViewCount, 6666 + 1);
    EXPECT_FALSE(Column(*w, TFormPrintJobInfo::colStatus).contains(QStringLiteral("失败")));
    w->SelectView(2);
    EXPECT_EQ(w->m_ViewCount, 3334 + 2) << "failed ones and the jobs still waiting";
    EXPECT_EQ(Column(*w, TFormPrintJobInfo::colID).mid(0, 3), (QStringList{"NEWEST", "again", "H09999"}));
    // Without the queue setting the filter has three entries; two Ctrl double clicks add it.
    EXPECT_EQ(w->Filter()->count(), 3);
    QTest::mouseDClick(w->FilterLabel(), Qt::LeftButton, Qt::ControlModifier);
    EXPECT_EQ(w->Filter()->count(), 3);
    QTest::mouseDClick(w->FilterLabel(), Qt::LeftButton, Qt::ControlModifier);
    ASSERT_EQ(w->Filter()->count(), 4);
    // The queue view lists only working jobs, oldest first, the reverse of the other views.
    w->SelectView(TFormPrintJobInfo::vtQueue);
    EXPECT_EQ(Column(*w, TFormPrintJobInfo::colID).mid(0, 3), (QStringList{"again", "NEWEST", ""}));
    EXPECT_EQ(w->PageCountLabel()->text(), QStringLiteral("共 1 页"));
    EXPECT_FALSE(w->NextButton()->isEnabled());

    // The list shrinking under the page shown brings the first page back rather than an
    // empty page nobody can leave.
    w->SelectView(TFormPrintJobInfo::vtAll);
    w->m_CurrentPage = 999;
    w->NextPage();
    ASSERT_EQ(w->m_CurrentPage, 1000);
    // Removing the last page's three records leaves 10000 rows, so page index 1000 no longer
    // exists and ShowJobs must fall back to page 0.
    for (const QString& id : {QStringLiteral("H00000"), QStringLiteral("H00001"), QStringLiteral("TWODAYS")})
        ASSERT_TRUE(jobs->RemoveHistoryJobByJobID(id));
    w->LoadJobs();
    w->ShowJobs();
    EXPECT_EQ(w->m_CurrentPage, 0);
    EXPECT_EQ(w->PageLabel()->text(), QStringLiteral("1"));

    // Hiding the window turns its refresh off.
    w->hide();
    EXPECT_FALSE(w->RefreshActive());
}

TEST_F(JobWindowsTest, CellsButtonsCopyAndBalloon) {
    const TDateTime now = DateTime::Now();
    // BIG has status -12 and exactly 1 MiB, which shows as "1.0 MB".
    TTJobInfo big = HistoryJob(QStringLiteral("BIG"), -12, now);
    big.Size = 1048576;
    big.result_msg = QStringLiteral("上传的打印文件超过大小的限制。");
    TTJobInfo failed = HistoryJob(QStringLiteral("FAILED"), 3, now);
    failed.Size = 1024;
    failed.result_msg =
        QStringLiteral("打印机缺纸，纸仓盖打开，请补充纸张后重新打印。服务器返回了更详细的说明文字");
    TTJobInfo done = HistoryJob(QStringLiteral("DONE"), 1, now);
    done.Size = 1023;
    done.print_time = DateTime::Encode(2026, 12, 13, 9, 8, 7);
    done.UploadTime = DateTime::Encode(2026, 12, 13, 9, 8, 1);
    for (const TTJobInfo& j : {big, failed, done})
        MakeJobFile(j.ID, "bytes");
    auto jobs = MakeJobs({big, failed, done});
    for (const char* id : {"WAITING", "SENDING", "ODD"})
        ASSERT_EQ(jobs->AddWorkingJob(Received(QString::fromLatin1(id), 9101), true), TJobManager::kJobAdded);
    jobs->SetWorkingJobStatus(QStringLiteral("SENDING"), -9);
    jobs->SetWorkingJobStatus(QStringLiteral("ODD"), 120); // a value the status table lacks

    auto w = MakeWindow(*jobs);
    w->show();
    // Default layout: 800 by 530 and these column widths; a 0 entry passes when the column is
    // hidden.
    EXPECT_EQ(w->size(), QSize(800, 530));
    const int widths[] = {110, 48, 210, 56, 0, 120, 120, 72};
    for (int col = 0; col <= TFormPrintJobInfo::colOperation; ++col)
        EXPECT_EQ(w->Grid()->isColumnHidden(col) ? 0 : w->Grid()->columnWidth(col), widths[col]) << col;
    // The working jobs after the history, the last collected first.
    ASSERT_EQ(Column(*w, 0).mid(0, 6), (QStringList{"ODD", "SENDING", "WAITING", "DONE", "FAILED", "BIG"}));
    // A status missing from the table shows as its number, and -9 and -15 both show the waiting
    // text.
    EXPECT_EQ(Column(*w, TFormPrintJobInfo::colStatus).mid(0, 6),
              (QStringList{"120", "等待", "等待", "成功", "失败", "失败"}));
    // Row 0 (status 120) gets the red foreground, and row 1 (-9) the blue one.
    EXPECT_EQ(w->Grid()->item(0, 1)->foreground().color(), QColor(0xE0, 0x30, 0x30));
    EXPECT_EQ(w->Grid()->item(1, 1)->foreground().color(), QColor(0x1E, 0x6F, 0xE0));
    // Sizes: below 1024 in bytes, 1024 as whole KB, 1 MiB in MB with one decimal.
    EXPECT_EQ(Column(*w, TFormPrintJobInfo::colSize).mid(3, 3), (QStringList{"1023 B", "1 KB", "1.0 MB"}));
    EXPECT_EQ(w->Grid()->item(1, TFormPrintJobInfo::colDetail)->text(), QStringLiteral("正在上传"));
    // Times show as two-digit year, month and day with hh:mm:ss, and a failed job has an empty
    // print time.
    EXPECT_EQ(w->Grid()->item(3, TFormPrintJobInfo::colUploadTime)->text(),
              QStringLiteral("26-12-13 09:08:01"));
    EXPECT_EQ(w->Grid()->item(3, TFormPrintJobInfo::colPrintTime)->text(),
              QStringLiteral("26-12-13 09:08:07"));
    EXPECT_EQ(w->Grid()->item(4, TFormPrintJobInfo::colPrintTime)->text(), QString());

    struct Buttons {
        bool reprint, reprintEnabled, cancel;
    };
    const Buttons expected[] = {
        {true, false, false},  // 120, still in the working list
        {true, false, false},  // -9: being sent, nothing to cancel
        {true, false, true},   // -15
        {false, false, false}, // 1
        {true, true, false},   // 3
        {false, false, false}, // -12, although its file is still there
    };
    for (int row = 0; row < 6; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(w->m_btnOperation1[size_t(row)]->isVisibleTo(w.get()), expected[row].reprint);
        if (expected[row].reprint) {
            EXPECT_EQ(w->m_btnOperation1[size_t(row)]->isEnabled(), expected[row].reprintEnabled);
        }
        EXPECT_EQ(w->m_btnOperation2[size_t(row)]->isVisibleTo(w.get()), expected[row].cancel);
        EXPECT_FALSE(w->m_btnOperation3[size_t(row)]->isVisibleTo(w.get())) << "deleting is off";
    }

    // Ctrl+C copies the focused cell.
    w->Grid()->setFocus();
    w->Grid()->setCurrentCell(4, TFormPrintJobInfo::colDetail);
    QTest::keyClick(w->Grid(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), failed.result_msg);

    // The balloon shows a detail too wide for its cell, once per row.
    const QRect longCell = w->Grid()->visualItemRect(w->Grid()->item(4, TFormPrintJobInfo::colDetail));
    // HoverAt sets a balloon row only when the detail text is wider than its cell. Hovering a
    // short detail or another column clears it to -1.
    w->HoverAt(longCell.center());
    EXPECT_EQ(w->BalloonRow(), 4);
    EXPECT_EQ(w->BalloonText(), failed.result_msg);
    w->HoverAt(w->Grid()->visualItemRect(w->Grid()->item(1, TFormPrintJobInfo::colDetail)).center());
    EXPECT_EQ(w->BalloonRow(), -1) << "a short text needs no balloon";
    w->HoverAt(w->Grid()->visualItemRect(w->Grid()->item(4, TFormPrintJobInfo::colID)).center());
    EXPECT_EQ(w->BalloonRow(), -1);

    // Every control has a name a screen reader can say.
    EXPECT_EQ(a11y::UnnamedActionable(w.get()), QStringList());
    EXPECT_EQ(a11y::ClickableButNotAControl(w.get()), QStringList());
}

TEST_F(JobWindowsTest, PrintAgainQueuesTheSameBytesUnderTheSameID) {
    // The service is made here first so kSn can be marked usable before MakeJobs reuses it.
    Usable(*(service = MakeService()), kSn);
    TTJobInfo failed = HistoryJob(QStringLiteral("FAILED"), 3, DateTime::Now());
    // The explicit length keeps the embedded NUL bytes, which a C-string constructor would stop
    // at.
    const QByteArray bytes("\x1b@receipt bytes\x1d"
                           "V\x00",
                           19);
    failed.LocalFile = MakeJobFile(failed.ID, bytes);
    // LOST belongs to a printer the fixture never wrote.
    TTJobInfo lost = HistoryJob(QStringLiteral("LOST"), 3, DateTime::Now(), QStringLiteral("NB99999999"));
    lost.LocalFile = MakeJobFile(lost.ID, "x");
    auto jobs = MakeJobs({failed, lost});
    auto w = MakeWindow(*jobs);
    w->show();
    ASSERT_EQ(w->Grid()->item(0, 0)->text(), QStringLiteral("FAILED"));
    ASSERT_TRUE(w->m_btnOperation1[0]->isEnabled());

    QString said;
    // Here the confirmation arrives after the click returns, so the test waits for the text
    // instead of reading it at once.
    Answer(w->MessageBox(), true, &said);
    QTest::mouseClick(w->m_btnOperation1[0], Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return !said.isEmpty(); }));
    EXPECT_EQ(said, QStringLiteral("提示|已重新发起打印，请留意打印情况。"));
    ASSERT_EQ(jobs->GetWorkingJobCount(), 1);
    const TTJobInfo queued = jobs->GetWorkingJobInfo(0);
    EXPECT_EQ(queued.ID, QStringLiteral("FAILED"));
    EXPECT_TRUE(queued.Status == -15 || queued.Status == -9) << queued.Status; // a pass may have sent it
    EXPECT_NEAR(queued.CreateTime, DateTime::Now(), 5 * DateTime::kSecond);
    // The retry is logged as a warning naming the job ID.
    EXPECT_TRUE(Log().contains(QStringLiteral("[ WARN] \r\n用户对打印任务（ID=FAILED）重试打印。")));
    // Listed once, as the working job, and not offered again while it is queued.
    EXPECT_EQ(w->m_ViewCount, 1);
    EXPECT_EQ(w->Grid()->item(0, 1)->text(), QStringLiteral("等待"));
    EXPECT_FALSE(w->m_btnOperation1[0]->isEnabled());

    // A pass carries the very same file.
    jobs->UpdateJobInfo();
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0]->orderID, QStringLiteral("FAILED"));
    QFile carried(transfers[0]->fileName);
    ASSERT_TRUE(carried.open(QIODevice::ReadOnly));
    EXPECT_EQ(carried.readAll(), bytes);

    // A job whose printer is gone is refused; one whose file is gone offers nothing.
    w->PrinterSN = QStringLiteral("NB99999999");
    w->SelectView(TFormPrintJobInfo::vtAll);
    said.clear();
    Answer(w->MessageBox(), true, &said);
    QTest::mouseClick(w->m_btnOperation1[0], Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return !said.isEmpty(); }));
    EXPECT_EQ(said, QStringLiteral("出错了|云打印机不存在！"));
    // Once LOST's file is gone, ShowJobs hides its reprint button.
    ASSERT_TRUE(QFile::remove(lost.LocalFile));
    w->ShowJobs();
    EXPECT_FALSE(w->m_btnOperation1[0]->isVisibleTo(w.get()));
}

TEST_F(JobWindowsTest, CancelAndDeleteAskFirstAndRemoveRecordAndFile) {
    // The ini turns on the queue view and history removal, which widens the window to 830 and the
    // operation column to 102.
    testsupport::WriteText(Paths::ProgramIni(),
                           QStringLiteral("[Setting]\nSpooler=embedded\nEnableViewPrintingQueueJob=1\n[Debug]"
                                          "\nEnableRemoveHistoryJob=1\n"));
    TTJobInfo done = HistoryJob(QStringLiteral("DONE"), 2, DateTime::Now());
    done.LocalFile = MakeJobFile(done.ID, "done");
    auto jobs = MakeJobs({done});
    const TTJobInfo waiting = Received(QStringLiteral("WAITING"), 9101);
    ASSERT_EQ(jobs->AddWorkingJob(waiting, true), TJobManager::kJobAdded);
    auto w = MakeWindow(*jobs);
    w->show();
    EXPECT_EQ(w->width(), 830);
    EXPECT_EQ(w->Filter()->itemText(3), QStringLiteral("打印队列"));
    EXPECT_EQ(w->Grid()->columnWidth(TFormPrintJobInfo::colOperation), 102);
    ASSERT_EQ(Column(*w, 0).mid(0, 2), (QStringList{"WAITING", "DONE"}));
    ASSERT_TRUE(w->m_btnOperation2[0]->isVisibleTo(w.get()));
    ASSERT_TRUE(w->m_btnOperation3[1]->isVisibleTo(w.get()));

    // Cancel in the dialog leaves everything as it was.
    QString said;
    // Declining leaves the job and its file as they were; the dialog names the job ID on a second
    // line.
    Answer(w->MessageBox(), false, &said);
    QTest::mouseClick(w->m_btnOperation2[0], Qt::LeftButton);
    EXPECT_EQ(said, QStringLiteral("提示|确定取消打印？\nWAITING"));
    EXPECT_TRUE(jobs->IsWorkingJobExist(QStringLiteral("WAITING")));
    EXPECT_TRUE(QFile::exists(waiting.LocalFile));

    // Accepting removes the working job and deletes its file, and the history row moves up to row
    // 0.
    Answer(w->MessageBox(), true, &said);
    QTest::mouseClick(w->m_btnOperation2[0], Qt::LeftButton);
    EXPECT_FALSE(jobs->IsWorkingJobExist(QStringLiteral("WAITING")));
    EXPECT_FALSE(QFile::exists(waiting.LocalFile));
    ASSERT_EQ(w->Grid()->item(0, 0)->text(), QStringLiteral("DONE"));

    // Deleting the only history record empties the list and clears both page labels.
    Answer(w->MessageBox(), true, &said);
    QTest::mouseClick(w->m_btnOperation3[0], Qt::LeftButton);
    EXPECT_EQ(said, QStringLiteral("提示|确定删除历史任务信息？\nDONE"));
    EXPECT_EQ(jobs->GetHistoryJobCount(), 0);
    EXPECT_FALSE(QFile::exists(done.LocalFile));
    EXPECT_EQ(w->m_ViewCount, 0);
    EXPECT_EQ(w->PageCountLabel()->text(), QString());
    EXPECT_EQ(w->PageLabel()->text(), QString());
    // The list files follow at the next save.
    jobs->SaveJobList();
    EXPECT_FALSE(testsupport::ReadText(jobs->JobHistoryXML()).contains(QStringLiteral("DONE")));
    EXPECT_FALSE(testsupport::ReadText(jobs->JobListXML()).contains(QStringLiteral("WAITING")));

    // A job arriving while the window is open shows at the next refresh.
    ASSERT_EQ(jobs->AddWorkingJob(Received(QStringLiteral("LATE"), 9101), true), TJobManager::kJobAdded);
    // The test reloads nothing itself, so the wait depends on the window's own refresh.
    EXPECT_TRUE(WaitUntil([&] { return w->Grid()->item(0, 0)->text() == QStringLiteral("LATE"); }));
    EXPECT_EQ(w->PageCountLabel()->text(), QStringLiteral("共 1 页"));
}

TEST_F(JobWindowsTest, KeyboardReachesAndPressesEveryControl) {
    TTJobInfo failed = HistoryJob(QStringLiteral("FAILED"), 3, DateTime::Now());
    failed.LocalFile = MakeJobFile(failed.ID, "bytes");
    auto jobs = MakeJobs({failed});
    ASSERT_EQ(jobs->AddWorkingJob(Received(QStringLiteral("WAITING"), 9101), true), TJobManager::kJobAdded);
    auto w = MakeWindow(*jobs);
    w->show();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    // Tab order: close, then the filter, which is announced by its current choice, then the grid,
    // then the row buttons by row.
    EXPECT_EQ(a11y::TabChain(w.get()),
              (QStringList{"关闭", "全部", "打印任务", "取消 WAITING", "重打 FAILED"}))
        << "the filter list says its choice";
    EXPECT_EQ(a11y::FocusNotVisible(w.get()), QStringList());

    // Return on a row button does what a click does.
    QString said;
    Answer(w->MessageBox(), false, &said);
    QTest::keyClick(w->m_btnOperation2[0], Qt::Key_Return);
    EXPECT_EQ(said, QStringLiteral("提示|确定取消打印？\nWAITING"));

    // For a failed job the result window offers only its hide button to the keyboard, and Return
    // on it hides the window.
    TFormCloudJobResult result;
    TTJobInfo done;
    done.Status = 3;
    result.Present(0, {done});
    result.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&result));
    EXPECT_EQ(a11y::TabChain(&result), QStringList{"隐藏"});
    EXPECT_EQ(a11y::FocusNotVisible(&result), QStringList());
    QTest::keyClick(result.HideButton(), Qt::Key_Return);
    EXPECT_FALSE(result.isVisible());
}

TEST_F(JobWindowsTest, CardOpensTheDetailsOfItsPrinterOverTheOverlay) {
    auto jobs = MakeJobs({});
    TMainWindowLinks links;
    TTPrinterInfo p;
    p.SN = kSn;
    p.CloudPrinterName = QStringLiteral("前台");
    p.DestPrintDriverInstance = QStringLiteral("前台");
    links.MaxCloudPrinter = 2;
    links.Printers = [p] { return std::vector<TTPrinterInfo>{p}; };
    TFormMain2 main(links, {});
    TFormTransparentBG overlay;
    TFormMessageBoxL box;
    main.SetDialogs(&overlay, &box);
    auto details = MakeWindow(*jobs);
    // With PrinterSN cleared, the title check shows the card's own printer SN reaches the details
    // window when the tool runs.
    details->PrinterSN.clear();
    main.SetJobDetailsWindow(details.get());
    main.show();
    ASSERT_TRUE(main.m_frm[0]->isVisibleTo(&main));

    QString title;
    QTimer poll;
    // RunTool returns only after the details close, so a 5 ms timer reads the title once both the
    // details and the overlay are visible, then closes the details with reject.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (details->isVisible() && overlay.isVisible()) {
            title = details->TitleLabel()->text();
            details->reject();
        }
    });
    poll.start(5);
    // Finds the card's visible control tagged 1, whose tool opens the details.
    QWidget* tool = nullptr;
    for (QWidget* c : main.m_frm[0]->findChildren<QWidget*>())
        if (TFramePrinterInfo::Tag(c) == 1 && c->isVisibleTo(main.m_frm[0]))
            tool = c;
    ASSERT_NE(tool, nullptr);
    main.RunTool(tool);
    EXPECT_EQ(title, kSn + QStringLiteral(" 打印详情 "));
    // The overlay is hidden again once the details close.
    EXPECT_FALSE(overlay.isVisible());
}

// ---------------------------------------------------------------------------------------------
// The result window

TEST_F(JobWindowsTest, ResultTextsFollowTheStatus) {
    // kSn uses zlib mode with limits of 10 MiB and 2 MiB, and kOther uses raw mode with 512 KiB
    // and 0. The -12 texts quote 2.0MB and 512KB, so zlib reports the second limit and raw the
    // first. An SN missing from the catalogue gets a generic text.
    catalogue.configs[kSn] = TTDriverExtraConfig{udmFileZlib, 10 << 20, 2 << 20, {}};
    catalogue.configs[kOther] = TTDriverExtraConfig{udmFileRaw, 512 << 10, 0, {}};
    TFormCloudJobResult w(&catalogue);
    auto job = [](int status, const QString& sn = kSn, const QString& msg = {}) {
        TTJobInfo j;
        j.ID = QStringLiteral("J1");
        j.Status = status;
        j.PrinterSN = sn;
        j.CloudPrinterName = QStringLiteral("前台");
        j.result_msg = msg;
        return j;
    };
    const struct {
        TTJobInfo job;
        QString text;
    } cases[] = {
        {job(1), "前台：任务J1已成功发送到打印机"},
        {job(-12), "前台：上传的打印文件超过 2.0MB 大小的限制。"},
        {job(-12, kOther), "前台：打印文件超过 512KB 大小的限制。"},
        {job(-12, QStringLiteral("NB77777777")), "前台：不能传输超过大小限制的打印内容"},
        {job(-20), "前台：网络错误，任务终止，请重新打印。"},
        {job(-20, kSn, QStringLiteral("连接被重置")), "前台：连接被重置"},
        {job(3, kSn, QStringLiteral("超时")), "前台：请重新打印，服务器返回：超时"},
        {job(-2), "前台：请重新打印，服务器返回："},
        {job(-9), "前台：收到打印任务状态变更……"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(w.JobStatusInfo(c.job), c.text) << c.job.Status;

    // With JobResultShowPrinterNetType on, the text gains a suffix by net type: 1 is the local
    // network, 0 the internet.
    testsupport::WriteText(
        Paths::ProgramIni(),
        QStringLiteral("[Setting]\nSpooler=embedded\n[Debug]\nJobResultShowPrinterNetType=1\n"));
    TTJobInfo lan = job(1);
    lan.PrinterNetType = 1;
    EXPECT_EQ(w.JobStatusInfo(lan), QStringLiteral("前台：任务J1已成功发送到打印机 --- 局域网"));
    lan.PrinterNetType = 0;
    EXPECT_EQ(w.JobStatusInfo(lan), QStringLiteral("前台：任务J1已成功发送到打印机 --- 互联网"));
}

TEST_F(JobWindowsTest, AGoodResultClosesItselfOnTheEleventhTick) {
    TFormCloudJobResult w;
    bool mainShowing = false;
    int raisedChecks = 0;
    // Counts each call so the test can check how often the window asks.
    w.MainWindowShowing = [&] {
        ++raisedChecks;
        return mainShowing;
    };
    TTJobInfo done;
    done.ID = QStringLiteral("J1");
    done.Status = 1;
    done.CloudPrinterName = QStringLiteral("前台");
    w.Present(0, {done});
    ASSERT_TRUE(w.isVisible());
    EXPECT_EQ(w.size(), QSize(450, 277));
    EXPECT_EQ(w.ResultTitle()->text(), QStringLiteral("打印成功"));
    EXPECT_TRUE(w.PictureShown(TFormCloudJobResult::picSuccess));
    EXPECT_TRUE(w.CountingDown());
    EXPECT_TRUE(Log().contains(QStringLiteral("[ INFO] 19415_01_任务信息显示：打印任务状态【任务已完成】")));
    // The window sits 6 pixels in from the right and bottom edges of the primary screen's
    // available area.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        EXPECT_EQ(w.geometry().right(), area.right() - 6);
        EXPECT_EQ(w.geometry().bottom(), area.bottom() - 6);
    }

    // The countdown closes the window by itself and resets Elapsed to 0.
    ASSERT_TRUE(WaitUntil([&] { return !w.isVisible(); }));
    EXPECT_EQ(w.Elapsed(), 0);
    EXPECT_FALSE(w.CountingDown());
    // Raised on the first two of the eleven ticks only.
    EXPECT_EQ(raisedChecks, 2);
    EXPECT_TRUE(Log().contains(QStringLiteral("[ INFO] 19415_01_任务信息显示：窗口自动关闭。")));

    // A failure waits for the hide button.
    TTJobInfo failed = done;
    failed.Status = 3;
    failed.result_msg = QStringLiteral("超时");
    // A failure shows the failure picture with no countdown, so the window stays until the hide
    // button.
    w.Present(0, {failed});
    EXPECT_EQ(w.ResultTitle()->text(), QStringLiteral("打印失败"));
    EXPECT_TRUE(w.PictureShown(TFormCloudJobResult::picFailure));
    EXPECT_FALSE(w.PictureShown(TFormCloudJobResult::picSuccess));
    EXPECT_FALSE(w.CountingDown());
    EXPECT_EQ(a11y::UnnamedActionable(&w), QStringList());
    QTest::mouseClick(w.HideButton(), Qt::LeftButton);
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(Log().contains(QStringLiteral("[ INFO] 19415_01_任务信息显示：用户点击隐藏窗口。")));

    // Titles and pictures by status.
    const struct {
        int status, netType;
        QString title;
        TFormCloudJobResult::Picture picture;
        bool countdown;
    } cases[] = {
        {1, 1, "数据发送成功", TFormCloudJobResult::picSuccess, true},
        {-12, 0, "打印已被策略阻止", TFormCloudJobResult::picFailure, false},
        {-18, 0, "发起打印失败", TFormCloudJobResult::picFailure, false},
        {-2, 0, "发起打印失败", TFormCloudJobResult::picFailure, false},
        {-15, 0, "接收到打印任务", TFormCloudJobResult::picSuccess, true},
        {2, 0, "打印失败", TFormCloudJobResult::picFailure, false},
    };
    // Status 1 gets a different title over net type 1 than over 0. -15 counts down like a success,
    // and status 2 is titled like 3.
    for (const auto& c : cases) {
        TTJobInfo j = done;
        j.Status = c.status;
        j.PrinterNetType = c.netType;
        // Each replaces the one before at the same place.
        const QPoint at = w.pos();
        w.Present(0, {j});
        EXPECT_EQ(w.ResultTitle()->text(), c.title) << c.status;
        EXPECT_TRUE(w.PictureShown(c.picture)) << c.status;
        EXPECT_EQ(w.CountingDown(), c.countdown) << c.status;
        EXPECT_EQ(w.pos(), at);
    }
    w.HideWindow();
}

TEST_F(JobWindowsTest, GroupResultListsEveryPart) {
    TFormCloudJobResult w;
    auto part = [](const QString& id, int status) {
        TTJobInfo j;
        j.ID = id;
        j.Status = status;
        j.CloudPrinterName = QStringLiteral("P-") + id;
        return j;
    };
    // Group mode, first argument 1, widens the window to 600, hides the title and lists one line
    // per part, each ending in a newline.
    w.Present(1, {part(QStringLiteral("X"), 1), part(QStringLiteral("X_1"), 1)});
    EXPECT_EQ(w.size(), QSize(600, 277));
    EXPECT_FALSE(w.ResultTitle()->isVisibleTo(&w));
    EXPECT_EQ(w.Information()->text(),
              QStringLiteral("P-X：任务X已成功发送到打印机\nP-X_1：任务X_1已成功发送到打印机\n"));
    EXPECT_TRUE(w.PictureShown(TFormCloudJobResult::picSuccess));
    EXPECT_TRUE(w.CountingDown());
    ASSERT_TRUE(WaitUntil([&] { return !w.isVisible(); }));

    // One failed part among successes switches to the notice picture and stops the countdown.
    w.Present(1,
              {part(QStringLiteral("X"), 1), part(QStringLiteral("X_1"), 3), part(QStringLiteral("X_2"), 1)});
    EXPECT_TRUE(w.PictureShown(TFormCloudJobResult::picNotice));
    EXPECT_FALSE(w.PictureShown(TFormCloudJobResult::picSuccess));
    EXPECT_FALSE(w.CountingDown());
    EXPECT_TRUE(w.Information()->text().contains(QStringLiteral("P-X_1：请重新打印，服务器返回：\n")));
    w.HideWindow();
}

TEST_F(JobWindowsTest, AnEndedJobShowsItsResultFromTheJobManager) {
    TTrayNotifier tray;
    TFormCloudJobResult result;
    tray.SetResultWindow(&result);
    // The manager reports through the tray notifier, which shows the result window it was given;
    // one pass after the status is set to 3 is enough.
    auto jobs = MakeJobs({}, &tray);
    ASSERT_EQ(jobs->AddWorkingJob(Received(QStringLiteral("J1"), 9101), true), TJobManager::kJobAdded);
    jobs->SetWorkingJobStatus(QStringLiteral("J1"), 3);
    jobs->UpdateJobInfo();
    ASSERT_TRUE(result.isVisible());
    EXPECT_EQ(result.ResultTitle()->text(), QStringLiteral("打印失败"));
    // The line names the printer as "Printer" followed by its SN.
    EXPECT_EQ(result.Information()->text(), QStringLiteral("Printer NB00000001：请重新打印，服务器返回："));
    result.HideWindow();
}

} // namespace
