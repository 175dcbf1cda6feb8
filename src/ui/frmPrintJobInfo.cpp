/*
 * Shows the print jobs of one printer (PrinterSN) a page at a time in a fixed grid, filtered to
 * all, succeeded, failed or, when enabled, queue jobs. Each opening resets the filter and the
 * page. LoadJobs then asks the job manager for the current page, and ShowJobs writes it into the
 * pre-built rows and their retry, cancel and delete buttons; a timer of a scaled 2000 ms repeats
 * this pair while the window is shown. Each button carries the absolute job index, which Entry
 * turns back into a job of the loaded page. Retry runs on a background task, while cancel and
 * delete first ask through the window's own message box.
 */
#include "ui/frmPrintJobInfo.h"

#include <cmath>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QToolTip>

#include "base/Config.h"
#include "base/DateTime.h"
#include "base/Lib_Log.h"
#include "base/Timing.h"
#include "jobs/JobManager.h"
#include "ui/ActionButton.h"
#include "ui/FormHelpers.h"
#include "ui/frmMessageBoxL.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kRefreshInterval = 2000ms;
constexpr int kWidth = 800;
constexpr int kHeight = 530;
constexpr int kWideExtra = 30; // column 7 and the window when history jobs may be deleted
constexpr int kRowHeight = 30;
constexpr int kHistoryDays = 2;
// The widths follow the column order. The content column has width 0 and is also hidden.
const int kColumnWidths[] = {110, 48, 210, 56, 0, 120, 120, 72};
// This dynamic property on each row button holds the absolute index of the job it acts on.
// ShowJobs writes it and the click handlers read it.
const char kEntryProperty[] = "nubiEntry";

const QColor kRed(0xE0, 0x30, 0x30);
const QColor kBlue(0x1E, 0x6F, 0xE0);

// Serial numbers match regardless of letter case.
bool SameSN(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Cells as the window draws them: text at 5 px from the left and top on white, the status
// cell framed in its colour, and a frame on the focused cell while the grid has the focus.
class TJobCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        p->save();
        p->fillRect(option.rect, Qt::white);
        const QVariant fg = index.data(Qt::ForegroundRole);
        // The item's foreground (set only for the red or blue status word) wins; otherwise the
        // palette's text colour is used, so the status frame and text share one colour.
        const QColor colour =
            fg.isValid() ? fg.value<QBrush>().color() : option.palette.color(QPalette::WindowText);
        const QString text = index.data(Qt::DisplayRole).toString();
        if (index.column() == TFormPrintJobInfo::colStatus && !text.isEmpty()) {
            p->setPen(colour);
            p->drawRect(option.rect.adjusted(2, 3, -3, -4));
        }
        p->setPen(colour);
        p->setFont(option.font);
        const QRect textRect = option.rect.adjusted(5, 5, -2, 0);
        // Text wider than the cell is elided with an ellipsis. For the detail column the full text
        // appears in the hover tooltip.
        p->drawText(textRect, Qt::AlignLeft | Qt::AlignTop,
                    option.fontMetrics.elidedText(text, Qt::ElideRight, textRect.width()));
        // The focus frame is drawn last, over the status frame, so it stays visible on that cell.
        if (option.state & QStyle::State_HasFocus) {
            p->setPen(QPen(QColor(0x8958FF), 2));
            p->drawRect(option.rect.adjusted(1, 1, -1, -1));
        }
        p->restore();
    }
};

// Buttons sit at x 2, 36 and 70 with width 32. The third (delete) ends at 102, which fits only the
// column widened by 30 from 72. That delete button is shown only when removal is enabled, the same
// setting that widens the column.
QPushButton* MakeRowButton(QWidget* parent, const QString& text, int x) {
    auto* b = new QPushButton(text, parent);
    b->setGeometry(x, 3, 32, 24);
    b->setCursor(Qt::PointingHandCursor);
    b->setAutoDefault(false);
    b->setStyleSheet(QStringLiteral("QPushButton{background:#EFE8FF;color:#8958FF;border:none;font-size:12px;"
                                    "padding:0px;}QPushButton:hover{background:#E2D6FF;}"
                                    "QPushButton:disabled{background:#F2F2F2;color:#BBBBBB;}") +
                     FocusFrameStyle());
    MakeKeyboardButton(b, text);
    return b;
}

QPushButton* MakePageButton(QWidget* parent, const QString& text, QRect geometry) {
    auto* b = new QPushButton(text, parent);
    b->setGeometry(geometry);
    b->setCursor(Qt::PointingHandCursor);
    b->setAutoDefault(false);
    b->setStyleSheet(QStringLiteral("QPushButton{background:#8958FF;color:white;border:none;font-size:14px;}"
                                    "QPushButton:hover{background:#7235EA;}"
                                    "QPushButton:disabled{background:#D6C7F9;}") +
                     FocusFrameStyle());
    MakeKeyboardButton(b, text);
    FormHelpers::RoundControl(b, 10, 10);
    return b;
}

} // namespace

TFormPrintJobInfo::TFormPrintJobInfo(TMainWindowLinks links, QWidget* parent)
    : TFormBase2(parent, QSize(kWidth, kHeight)), m_Links(std::move(links)),
      m_RemoveEnabled(SettingInt(Keys::EnableRemoveHistoryJob) == 1) {
    const int extra = m_RemoveEnabled ? kWideExtra : 0;
    resize(kWidth + extra, kHeight);
    QWidget* c = Content();

    m_lblFilter = new QLabel(QStringLiteral("打印任务状态"), c);
    m_lblFilter->setGeometry(32, 14, 100, 28);
    m_lblFilter->setStyleSheet(QStringLiteral("color:#333333;font-size:14px;"));
    // The filter is used for the Ctrl double click that reveals the queue view.
    m_lblFilter->installEventFilter(this);
    m_Filter = new QComboBox(c);
    m_Filter->setGeometry(134, 14, 140, 28);
    m_Filter->setAccessibleName(QStringLiteral("打印任务状态"));
    // The platform style draws no focus on a closed list: the frame turns purple instead.
    m_Filter->setStyleSheet(
        QStringLiteral("QComboBox{border:1px solid #CCCCCC;border-radius:4px;padding:2px 8px;"
                       "background:white;color:#333333;font-size:13px;}"
                       "QComboBox:focus{border:2px solid #8958FF;}"
                       "QComboBox::drop-down{border:none;width:22px;}"
                       "QComboBox::down-arrow{image:url(:/pictures/combo_arrow.svg);"
                       "width:10px;height:6px;}"));
    m_lblFilter->setBuddy(m_Filter);
    // activated fires only on a user choice, so FillFilterList's setCurrentIndex(0) does not
    // reload. The item index is passed as the view type, so the item order must follow the
    // view-type values.
    connect(m_Filter, &QComboBox::activated, this, [this](int index) { SelectView(index); });

    int gridWidth = 2;
    for (int w : kColumnWidths)
        gridWidth += w;
    gridWidth += extra;
    m_Grid = new QTableWidget(kRows, colOperation + 1, c);
    // Grid width is 2 plus the column sum of 736, giving 738 and x = (800 − 738) / 2 = 31; the
    // wide variant gives 768 in 830, also at 31. The height holds the header and kRows rows
    // because both scroll bars are off.
    m_Grid->setGeometry((width() - gridWidth) / 2, 52, gridWidth, kRowHeight * (kRows + 1) + 2);
    m_Grid->setHorizontalHeaderLabels({QStringLiteral("  任务编号  "), QStringLiteral(" 状态 "),
                                       QStringLiteral("  状态详情  "), QStringLiteral(" 大小 "),
                                       QStringLiteral("打印内容"), QStringLiteral("  提交时间  "),
                                       QStringLiteral("  打印时间  "), QStringLiteral(" 操作 ")});
    QHeaderView* header = m_Grid->horizontalHeader();
    header->setFixedHeight(kRowHeight);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setSectionResizeMode(QHeaderView::Fixed);
    header->setMinimumSectionSize(0);
    header->setHighlightSections(false);
    for (int col = 0; col <= colOperation; ++col)
        m_Grid->setColumnWidth(col, kColumnWidths[col] + (col == colOperation ? extra : 0));
    m_Grid->setColumnHidden(colContent, true);
    m_Grid->verticalHeader()->hide();
    m_Grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_Grid->verticalHeader()->setDefaultSectionSize(kRowHeight);
    m_Grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_Grid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_Grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_Grid->setSelectionMode(QAbstractItemView::NoSelection);
    // Tab leaves the grid for the row buttons and the page buttons; arrows move between cells.
    m_Grid->setTabKeyNavigation(false);
    m_Grid->setWordWrap(false);
    m_Grid->setItemDelegate(new TJobCellDelegate(m_Grid));
    m_Grid->setAccessibleName(QStringLiteral("打印任务"));
    m_Grid->setStyleSheet(QStringLiteral("QTableWidget{border:1px solid #E5E5E5;gridline-color:#EEEEEE;"
                                         "font-size:12px;background:white;}"
                                         "QHeaderView::section{background:#F7F7F7;color:#333333;border:none;"
                                         "border-right:1px solid #E5E5E5;border-bottom:1px solid #E5E5E5;"
                                         "font-size:12px;}"));
    // Mouse tracking delivers MouseMove without a pressed button, which HoverAt needs for the
    // tooltip.
    m_Grid->viewport()->setMouseTracking(true);
    m_Grid->viewport()->installEventFilter(this);
    m_Grid->installEventFilter(this);
    // Every cell gets its item once, so ShowJobs can call item(row, col) without a null check;
    // later pages only rewrite these items.
    for (int row = 0; row < kRows; ++row) {
        for (int col = 0; col < colOperation; ++col)
            m_Grid->setItem(row, col, new QTableWidgetItem);
        // The buttons' cell: its buttons carry the names.
        auto* operation = new QTableWidgetItem;
        operation->setData(Qt::AccessibleTextRole, QStringLiteral("操作"));
        m_Grid->setItem(row, colOperation, operation);
        auto* host = new QWidget;
        m_btnOperation1[size_t(row)] = MakeRowButton(host, QStringLiteral("重打"), 2);
        m_btnOperation2[size_t(row)] = MakeRowButton(host, QStringLiteral("取消"), 36);
        m_btnOperation3[size_t(row)] = MakeRowButton(host, QStringLiteral("删除"), 70);
        // Rows are reused for every page, so a button reads its job index from the property at
        // click time rather than capturing it here.
        auto entry = [](QObject* b) { return b->property(kEntryProperty).toInt(); };
        connect(m_btnOperation1[size_t(row)], &QPushButton::clicked, this,
                [this, b = m_btnOperation1[size_t(row)], entry] { OnJobRePrint(entry(b)); });
        connect(m_btnOperation2[size_t(row)], &QPushButton::clicked, this,
                [this, b = m_btnOperation2[size_t(row)], entry] { OnJobCancel(entry(b)); });
        connect(m_btnOperation3[size_t(row)], &QPushButton::clicked, this,
                [this, b = m_btnOperation3[size_t(row)], entry] { OnJobRemove(entry(b)); });
        m_Grid->setCellWidget(row, colOperation, host);
    }

    // The page controls line up leftwards from the grid's right edge: the count label, then Next,
    // the page number and Prev.
    const int pageY = m_Grid->geometry().bottom() + 14;
    const int right = m_Grid->geometry().right();
    m_lblPages = new QLabel(c);
    m_lblPages->setGeometry(right - 80, pageY, 80, 30);
    m_lblPages->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_lblPages->setStyleSheet(QStringLiteral("color:#666666;font-size:13px;"));
    m_btnNext = MakePageButton(c, QStringLiteral("下一页"), QRect(right - 170, pageY, 76, 30));
    m_lblPage = new QLabel(c);
    m_lblPage->setGeometry(right - 214, pageY, 40, 30);
    m_lblPage->setAlignment(Qt::AlignCenter);
    m_lblPage->setStyleSheet(QStringLiteral("color:#333333;font-size:13px;"));
    m_lblPage->setAccessibleName(QStringLiteral("当前页"));
    m_btnPrev = MakePageButton(c, QStringLiteral("上一页"), QRect(right - 294, pageY, 76, 30));
    connect(m_btnPrev, &QPushButton::clicked, this, [this] { PreviousPage(); });
    connect(m_btnNext, &QPushButton::clicked, this, [this] { NextPage(); });

    // Tab order runs filter, grid, the three buttons of each row in turn, Prev, Next and the close
    // button.
    setTabOrder(m_Filter, m_Grid);
    QWidget* last = m_Grid;
    for (int row = 0; row < kRows; ++row)
        for (QPushButton* b :
             {m_btnOperation1[size_t(row)], m_btnOperation2[size_t(row)], m_btnOperation3[size_t(row)]}) {
            setTabOrder(last, b);
            last = b;
        }
    setTabOrder(last, m_btnPrev);
    setTabOrder(m_btnPrev, m_btnNext);
    setTabOrder(m_btnNext, CloseButton());

    m_Box = new TFormMessageBoxL(this);
    // The timer is started by showEvent and stopped by hideEvent, so it reloads only while the
    // window is open.
    m_Refresh.setInterval(Timing::TimerMs(kRefreshInterval));
    connect(&m_Refresh, &QTimer::timeout, this, [this] {
        LoadJobs();
        ShowJobs();
    });
    // Runs before any LoadJobs, so every row starts empty with its buttons hidden.
    ShowJobs();
}

TFormPrintJobInfo::~TFormPrintJobInfo() = default;

bool TFormPrintJobInfo::QueueViewEnabled() const {
    return SettingInt(Keys::EnableViewPrintingQueueJob) == 1;
}

void TFormPrintJobInfo::FillFilterList() {
    // Clearing also drops a queue item revealed by Ctrl double click, so each opening offers it
    // only when the setting enables it.
    m_Filter->clear();
    m_Filter->addItems({QStringLiteral("全部"), QStringLiteral("成功"), QStringLiteral("失败")});
    if (QueueViewEnabled())
        m_Filter->addItem(QStringLiteral("打印队列"));
    m_Filter->setCurrentIndex(0);
}

void TFormPrintJobInfo::showEvent(QShowEvent* e) {
    TFormBase2::showEvent(e);
    if (e->spontaneous()) // the desktop showing it again is no new opening
        return;
    // The title, filter and page are reset on each opening because the one window is reused for
    // whichever printer a card asks for.
    SetTitle(PrinterSN + QStringLiteral(" 打印详情 "));
    FillFilterList();
    m_ViewJobType = vtAll;
    m_CurrentPage = 0;
    LoadJobs();
    ShowJobs();
    m_Refresh.start();
}

void TFormPrintJobInfo::hideEvent(QHideEvent* e) {
    // Only a hide by the program stops the refresh and the tooltip; a hide by the window system
    // leaves the timer running.
    if (!e->spontaneous()) {
        m_Refresh.stop();
        HideBalloon();
    }
    TFormBase2::hideEvent(e);
}

void TFormPrintJobInfo::SelectView(int viewType) {
    // A new view always starts at its first page.
    m_ViewJobType = viewType;
    m_CurrentPage = 0;
    LoadJobs();
    ShowJobs();
}

void TFormPrintJobInfo::PreviousPage() {
    // The page number is clamped, and the reload runs even when it did not change.
    if (m_CurrentPage > 0)
        --m_CurrentPage;
    LoadJobs();
    ShowJobs();
}

void TFormPrintJobInfo::NextPage() {
    if (m_CurrentPage < m_TotalPage - 1)
        ++m_CurrentPage;
    LoadJobs();
    ShowJobs();
}

void TFormPrintJobInfo::OnFilterLabelCtrlDoubleClick() {
    ++m_CtrlDoubleClicks;
    // The queue item appears from the second Ctrl double click on. findText stops it appearing
    // twice, also when the setting already added it.
    if (m_CtrlDoubleClicks >= 2 && m_Filter->findText(QStringLiteral("打印队列")) < 0)
        m_Filter->addItem(QStringLiteral("打印队列"));
}

void TFormPrintJobInfo::LoadJobs() {
    m_ViewJobs.clear();
    m_ViewCount = 0;
    if (!m_Links.Jobs)
        return;
    const QString sn = PrinterSN;
    auto ofPrinter = [sn](const TTJobInfo& j) { return SameSN(j.PrinterSN, sn); };
    // first is the absolute index of the page's top row; a negative page counts as page 0.
    const int first = std::max(m_CurrentPage, 0) * kRows;
    TJobManager::TJobPage page;
    if (m_ViewJobType == vtQueue) {
        // The queue view passes an empty first predicate, and only the printer match as the
        // second.
        page = m_Links.Jobs->GetJobPage({}, ofPrinter, false, first, kRows);
    } else {
        const int view = m_ViewJobType;
        auto shown = [view](const TTJobInfo& j) {
            // Any view other than all or succeeded shows every status except 1, so waiting jobs
            // also appear under 失败.
            return view == vtAll || (view == vtSucceeded ? j.Status == 1 : j.Status != 1);
        };
        const TDateTime now = DateTime::Now();
        auto recent = [ofPrinter, shown, now](const TTJobInfo& j) {
            // The age is taken in whole days after truncation. With kHistoryDays 2, a job created
            // 2.9 days ago passes (trunc gives 2) and one created 3.0 days ago does not; abs lets
            // jobs dated ahead of now pass too.
            return ofPrinter(j) && std::trunc(std::abs(now - j.CreateTime)) <= kHistoryDays && shown(j);
        };
        auto working = [ofPrinter, shown](const TTJobInfo& j) { return ofPrinter(j) && shown(j); };
        page = m_Links.Jobs->GetJobPage(recent, working, true, first, kRows);
    }
    // Total counts the matches across all pages, not just the rows returned, so ShowJobs can work
    // out the page count.
    m_ViewCount = page.Total;
    m_ViewJobs = std::move(page.Jobs);
}

const TTJobInfo* TFormPrintJobInfo::Entry(int index) const {
    // The absolute index is turned back into a row of the loaded page.
    const int r = index - m_CurrentPage * kRows;
    // An index from another page, or beyond a list that shrank at the last refresh, gives null, so
    // the click does nothing.
    if (r < 0 || r >= static_cast<int>(m_ViewJobs.size()))
        return nullptr;
    return &m_ViewJobs[size_t(r)];
}

void TFormPrintJobInfo::ShowJobs() {
    // This is ceiling division: 0 jobs give 0 pages, and kRows + 1 jobs give 2 pages.
    m_TotalPage = (m_ViewCount + kRows - 1) / kRows;
    // A list that shrank under the page shown (jobs removed meanwhile) starts again at the first.
    if (m_CurrentPage < 0 || (m_CurrentPage > 0 && m_CurrentPage >= m_TotalPage)) {
        m_CurrentPage = 0;
        LoadJobs();
        m_TotalPage = (m_ViewCount + kRows - 1) / kRows;
    }
    // With no jobs, both labels are empty and both page buttons are disabled.
    m_lblPages->setText(m_TotalPage > 0 ? QStringLiteral("共 %1 页").arg(m_TotalPage) : QString());
    m_lblPage->setText(m_TotalPage > 0 ? QString::number(m_CurrentPage + 1) : QString());
    m_btnPrev->setEnabled(m_CurrentPage > 0 && m_TotalPage > 1);
    m_btnNext->setEnabled(m_CurrentPage + 1 < m_TotalPage && m_TotalPage > 1);

    for (int row = 0; row < kRows; ++row) {
        const size_t r = size_t(row);
        const bool filled = r < m_ViewJobs.size();
        for (int col = 0; col < colOperation; ++col)
            m_Grid->item(row, col)->setData(Qt::ForegroundRole, QVariant());
        auto set = [this, row](int col, const QString& text) {
            QTableWidgetItem* item = m_Grid->item(row, col);
            item->setText(text);
            // A screen reader says something for an empty cell too.
            item->setData(Qt::AccessibleTextRole, text.isEmpty() ? QStringLiteral("空") : text);
        };
        for (int col = 0; col < colOperation; ++col)
            set(col, QString());
        if (!filled) {
            m_btnOperation1[r]->hide();
            m_btnOperation2[r]->hide();
            m_btnOperation3[r]->hide();
            continue;
        }
        const TTJobInfo& job = m_ViewJobs[r];
        const int index = m_CurrentPage * kRows + row;
        StatusLook look = StatusLook::Plain;
        set(colID, job.ID);
        set(colStatus, StatusWord(job.Status, &look));
        if (look != StatusLook::Plain)
            m_Grid->item(row, colStatus)->setForeground(look == StatusLook::Red ? kRed : kBlue);
        set(colDetail, job.result_msg.isEmpty() ? JobStatusText(job.Status) : job.result_msg);
        set(colSize, FormatSize(job.Size));
        // A job not yet sent (or reloaded after a restart) has no submission time to show.
        const bool uploaded = DateTime::ToQDateTime(job.UploadTime).date().year() >= 2000;
        set(colUploadTime, uploaded ? FormatTime(job.UploadTime) : QString());
        // A print time is shown only for status 1 with a plausible date.
        const bool printed = job.Status == 1 && DateTime::ToQDateTime(job.print_time).date().year() >= 2000;
        set(colPrintTime, printed ? FormatTime(job.print_time) : QString());

        const bool fileThere = QFile::exists(job.LocalFile);
        // Retry is offered only when the job's local file still exists and the status is neither 1
        // nor -12.
        m_btnOperation1[r]->setVisible(job.Status != 1 && job.Status != -12 && fileThere);
        // Retry is disabled while the job is still in the working list or any retry is being
        // admitted.
        m_btnOperation1[r]->setEnabled(!m_Links.Jobs->IsWorkingJobExist(job.ID) && !m_RePrint.Busy());
        // Cancel is offered for statuses -15 to -10, except -12.
        m_btnOperation2[r]->setVisible(job.Status >= -15 && job.Status < -9 && job.Status != -12);
        // Delete needs status 1 or higher, or -2, and the removal setting.
        m_btnOperation3[r]->setVisible((job.Status >= 1 || job.Status == -2) && m_RemoveEnabled);
        for (QPushButton* b : {m_btnOperation1[r], m_btnOperation2[r], m_btnOperation3[r]}) {
            // Each button gets the absolute index of the job in its row, and an accessible name
            // that includes the job ID.
            b->setProperty(kEntryProperty, index);
            b->setAccessibleName(b->text() + QLatin1Char(' ') + job.ID);
        }
    }
    // The viewport is repainted explicitly, so the delegate redraws the status frames even where
    // only the colour changed.
    m_Grid->viewport()->update();
}

int TFormPrintJobInfo::ShowMessage(int kind, const QString& title, const QString& text) {
    m_Box->m_Flag = kind;
    m_Box->m_Title = title;
    m_Box->m_Context = text;
    // The box is centred over this window before its modal run.
    m_Box->move(frameGeometry().center() - QPoint(m_Box->width() / 2, m_Box->height() / 2));
    return m_Box->exec();
}

void TFormPrintJobInfo::OnJobRePrint(int index) {
    const TTJobInfo* entry = Entry(index);
    // Only one retry is admitted at a time, and only while the file still exists.
    if (!entry || !m_Links.Jobs || m_RePrint.Busy() || !QFile::exists(entry->LocalFile))
        return;
    // The entry is copied because m_ViewJobs is rebuilt by each refresh while the worker runs.
    TTJobInfo job = *entry;
    TLog::Warn(QStringLiteral("\r\n用户对打印任务（ID=%1）重试打印。").arg(job.ID));
    // Resetting CreateTime to now keeps the new attempt inside the two-day history window.
    job.Status = jsWaitingUpload;
    job.CreateTime = DateTime::Now();
    TJobManager* jobs = m_Links.Jobs;
    // Admission measures (and for some printers compresses) the whole file and saves the list.
    m_RePrint.Run<int>(
        this, [jobs, job] { return jobs->AddWorkingJob(job, false); },
        [this](int result) {
            LoadJobs();
            ShowJobs();
            if (result == 0)
                ShowMessage(0, QStringLiteral("出错了"), QStringLiteral("云打印机不存在！"));
            else if (result == -1)
                ShowMessage(0, QStringLiteral("出错了"), QStringLiteral("当前任务正在重打中！"));
            else if (result == TJobManager::kJobAdded)
                ShowMessage(0, QStringLiteral("提示"), QStringLiteral("已重新发起打印，请留意打印情况。"));
            else // the list could not be saved, or the file not checked: nothing was queued
                ShowMessage(0, QStringLiteral("出错了"), QStringLiteral("重新发起打印失败，请稍后再试！"));
        });
    ShowJobs(); // the print-again buttons wait for the outcome
}

void TFormPrintJobInfo::OnJobCancel(int index) {
    const TTJobInfo* entry = Entry(index);
    if (!entry || !m_Links.Jobs)
        return;
    // The ID is copied before the modal question because the refresh timer keeps running under
    // exec and may rebuild m_ViewJobs, leaving entry pointing at freed data.
    const QString id = entry->ID;
    if (ShowMessage(1, QStringLiteral("提示"), QStringLiteral("确定取消打印？\n") + id) !=
        TFormMessageBoxL::ResultOK)
        return;
    m_Links.Jobs->RemoveWorkingJob(id);
    LoadJobs();
    ShowJobs();
}

void TFormPrintJobInfo::OnJobRemove(int index) {
    const TTJobInfo* entry = Entry(index);
    if (!entry || !m_Links.Jobs)
        return;
    // The ID is copied before the question for the same reason as in OnJobCancel.
    const QString id = entry->ID;
    if (ShowMessage(1, QStringLiteral("提示"), QStringLiteral("确定删除历史任务信息？\n") + id) !=
        TFormMessageBoxL::ResultOK)
        return;
    m_Links.Jobs->RemoveHistoryJobByJobID(id);
    LoadJobs();
    ShowJobs();
}

QString TFormPrintJobInfo::FormatSize(quint32 size) {
    // Examples: 1023 gives "1023 B", 1536 gives "1 KB" (truncated), and 1048576 gives "1.0 MB".
    // The English locale keeps the decimal point a dot.
    if (size < 1024)
        return QString::number(size) + QStringLiteral(" B");
    if (size >= 1048576)
        return QLocale(QLocale::English).toString(size / 1048576.0, 'f', 1) + QStringLiteral(" MB");
    return QString::number(size / 1024) + QStringLiteral(" KB");
}

QString TFormPrintJobInfo::StatusWord(int status, StatusLook* look) {
    StatusLook l = StatusLook::Red;
    QString word;
    // Status 1 is plain "成功". Anything below -22 or above 99 shows as its number in red. Values
    // above 1, -12, -16 to -22 and -2 are red "失败". The rest, -15 to 0 without -12 and -2, are
    // blue "等待".
    if (status == 1) {
        l = StatusLook::Plain;
        word = QStringLiteral("成功");
    } else if (status < -22 || status > 99) {
        word = QString::number(status);
    } else if (status > 1 || status == -12 || status < -15 || status == -2) {
        word = QStringLiteral("失败");
    } else {
        l = StatusLook::Blue;
        word = QStringLiteral("等待");
    }
    // look may be null when only the word is wanted.
    if (look)
        *look = l;
    return word;
}

QString TFormPrintJobInfo::FormatTime(TDateTime t) {
    // The year has two digits to fit the 120 px time columns.
    return DateTime::ToQDateTime(t).toString(QStringLiteral("yy-MM-dd HH:mm:ss"));
}

void TFormPrintJobInfo::HideBalloon() {
    // The tooltip is hidden only if this window showed one, so tooltips of other widgets are left
    // alone.
    if (m_BalloonRow >= 0)
        QToolTip::hideText();
    m_BalloonRow = -1;
    m_BalloonText.clear();
}

void TFormPrintJobInfo::HoverAt(QPoint pos) {
    const QModelIndex index = m_Grid->indexAt(pos);
    // Only the detail cell of a row that holds a job can raise the tooltip.
    if (!index.isValid() || index.column() != colDetail ||
        index.row() >= static_cast<int>(m_ViewJobs.size())) {
        HideBalloon();
        return;
    }
    const QString text = m_Grid->item(index.row(), colDetail)->text();
    // Wider than the cell: the 5 px margin and the text do not fit.
    if (m_Grid->fontMetrics().horizontalAdvance(text) + 5 <= m_Grid->columnWidth(colDetail)) {
        HideBalloon();
        return;
    }
    // The same row keeps its tooltip, so moving within the cell does not show it again on each
    // move.
    if (index.row() == m_BalloonRow)
        return;
    m_BalloonRow = index.row();
    m_BalloonText = text;
    // The text is HTML-escaped because the tooltip is rich text with a bold heading.
    QToolTip::showText(m_Grid->viewport()->mapToGlobal(pos),
                       QStringLiteral("<b>打印任务状态详情</b><br>") + text.toHtmlEscaped(),
                       m_Grid->viewport());
}

bool TFormPrintJobInfo::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_lblFilter && event->type() == QEvent::MouseButtonDblClick &&
        (static_cast<QMouseEvent*>(event)->modifiers() & Qt::ControlModifier)) {
        OnFilterLabelCtrlDoubleClick();
        // The Ctrl double click is consumed, so the label does nothing else with it.
        return true;
    }
    if (watched == m_Grid && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
        if (const QTableWidgetItem* item = m_Grid->currentItem())
            QApplication::clipboard()->setText(item->text());
        // The copy shortcut is consumed even with no current cell, so the grid's own copy handling
        // never runs.
        return true;
    }
    if (watched == m_Grid->viewport()) {
        if (event->type() == QEvent::MouseMove)
            HoverAt(static_cast<QMouseEvent*>(event)->position().toPoint());
        else if (event->type() == QEvent::Leave)
            HideBalloon();
    }
    // Mouse moves and leaves on the viewport continue to the base filter after the tooltip
    // handling.
    return TFormBase2::eventFilter(watched, event);
}
