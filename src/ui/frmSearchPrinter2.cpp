/*
 * Runs a printer search on the local network inside a modal window and lets the user name the
 * print queue of one printer it finds. Showing the window resets everything, and after a short
 * single-shot delay it starts a search. OnSearchButton sends a discovery request, and a repeating
 * check timer polls the results into m_PrinterList, with a matching name box in m_edtPrinterNames.
 * RefreshGrid mirrors both into the grid, and the two vectors stay index-aligned with the grid
 * rows. OK checks the typed name and copies that row into PrinterInfo. done stops the timers,
 * clears the list and drops the discovery object.
 */
#include "ui/frmSearchPrinter2.h"

#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QTableWidget>

#include "base/Config.h"
#include "base/Timing.h"
#include "drivers/Lib_Printer.h"
#include "status/NetPrinterStatus_Lan.h"
#include "ui/ActionButton.h"
#include "ui/FormHelpers.h"

using namespace std::chrono_literals;

namespace {

// Each tick also adds this count of milliseconds to m_CheckCount. With kProgressMax at 5000, ticks
// one to five raise it to 1000…5000 and poll each time. The sixth tick finds 5000 and ends the
// search, about six seconds after it began.
constexpr auto kCheckInterval = 1000ms;
// m_tmrStart waits this long after a program-made show before it calls OnSearchButton.
constexpr auto kStartDelay = 300ms;
// The second request goes out after the window ran its messages 11 times 100 ms.
constexpr auto kSecondRequest = 1100ms;
constexpr int kMaxName = 20;
const QString kNameHint = QStringLiteral("在此输入打印机名，不超过20位");

// The OK face is bright when the list has printers and pale when it is empty. In the pale style
// the hover colour equals the face colour, so hovering changes nothing. The button stays enabled
// either way, and OnOk itself ignores clicks when no row exists.
QString ButtonStyle(bool enabled) {
    return QStringLiteral("QPushButton{background:%1;color:white;border:none;font-size:15px;}"
                          "QPushButton:hover{background:%2;}")
               .arg(enabled ? QStringLiteral("#8958FF") : QStringLiteral("#D6C7F9"),
                    enabled ? QStringLiteral("#7235EA") : QStringLiteral("#D6C7F9")) +
           FocusFrameStyle();
}

} // namespace

TFormSearchPrinter2::TFormSearchPrinter2(QWidget* parent) : TFormBase2(parent, QSize(580, 470)) {
    SetTitle(QStringLiteral("搜索打印机"));
    QWidget* c = Content();

    m_lblStatus = new QLabel(QStringLiteral("正在搜索可用的打印机..."), c);
    m_lblStatus->setGeometry(25, 12, 530, 24);
    m_lblStatus->setStyleSheet(QStringLiteral("color:#333333;font-size:14px;"));

    m_Progress = new QProgressBar(c);
    m_Progress->setGeometry(25, 42, 530, 8);
    m_Progress->setRange(0, kProgressMax);
    m_Progress->setTextVisible(false);
    m_Progress->setAccessibleName(QStringLiteral("搜索进度"));
    m_Progress->setStyleSheet(QStringLiteral("QProgressBar{background:#EEEEEE;border:none;border-radius:4px;}"
                                             "QProgressBar::chunk{background:#8958FF;border-radius:4px;}"));

    m_Grid = new QTableWidget(0, 3, c);
    m_Grid->setGeometry(25, 60, 530, 270);
    m_Grid->setHorizontalHeaderLabels({QStringLiteral("        打印机型号"),
                                       QStringLiteral("         制造编号"),
                                       QStringLiteral("            打印机名称")});
    m_Grid->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_Grid->setColumnWidth(0, 130);
    m_Grid->setColumnWidth(1, 130);
    m_Grid->setColumnWidth(2, 250);
    m_Grid->verticalHeader()->hide();
    m_Grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_Grid->setSelectionMode(QAbstractItemView::SingleSelection);
    m_Grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_Grid->setAccessibleName(QStringLiteral("找到的打印机"));
    m_Grid->setStyleSheet(QStringLiteral("QTableWidget{border:1px solid #E5E5E5;gridline-color:#EEEEEE;"
                                         "font-size:13px;color:#333333;}"
                                         "QTableWidget::item:selected{background:#EFE8FF;color:#333333;}"));
    // Qt hands only the first signal argument, the new current row, to the lambda. That row is -1
    // when the grid is cleared, and SelectRow ignores it.
    connect(m_Grid, &QTableWidget::currentCellChanged, this, [this](int row) { SelectRow(row); });

    m_btnSearch = new QPushButton(QStringLiteral("重新搜索"), c);
    m_btnSearch->setGeometry(25, 346, 130, 36);
    m_btnSearch->setCursor(Qt::PointingHandCursor);
    m_btnSearch->setAutoDefault(false);
    m_btnSearch->setStyleSheet(
        // A border would be cut by the rounded corners: the lighter face sets it apart instead.
        QStringLiteral("QPushButton{background:#EFE8FF;color:#8958FF;border:none;font-size:15px;}"
                       "QPushButton:hover{background:#E2D6FF;}") +
        FocusFrameStyle());
    MakeKeyboardButton(m_btnSearch, QStringLiteral("重新搜索"));
    connect(m_btnSearch, &QPushButton::clicked, this, [this] { OnSearchButton(); });

    m_btnOK = new QPushButton(QStringLiteral("确定"), c);
    m_btnOK->setGeometry(425, 346, 130, 36);
    m_btnOK->setCursor(Qt::PointingHandCursor);
    // As the default button, Enter in the window triggers OK.
    m_btnOK->setDefault(true);
    MakeKeyboardButton(m_btnOK, QStringLiteral("确定"));
    connect(m_btnOK, &QPushButton::clicked, this, [this] { OnOk(); });
    FormHelpers::RoundControl(m_btnSearch, 15, 15);
    FormHelpers::RoundControl(m_btnOK, 15, 15);

    setTabOrder(m_Grid, m_btnSearch);
    setTabOrder(m_btnSearch, m_btnOK);
    setTabOrder(m_btnOK, CloseButton());

    m_tmrCheck.setInterval(Timing::TimerMs(kCheckInterval));
    connect(&m_tmrCheck, &QTimer::timeout, this, [this] { OnCheckTimer(); });
    m_tmrStart.setSingleShot(true);
    m_tmrStart.setInterval(Timing::TimerMs(kStartDelay));
    connect(&m_tmrStart, &QTimer::timeout, this, [this] {
        m_tmrStart.stop();
        OnSearchButton();
    });
    // The default message is a modal TFormMessageBox whose result is ignored; the caller only
    // learns that the user was told.
    ShowMessage = [this](const QString& title, const QString& text) {
        TFormMessageBox box(this);
        box.SetMainTitle(title);
        box.SetContext(text);
        box.exec();
    };
    // With the list still empty, this only gives OK its pale style and leaves zero rows.
    RefreshGrid();
}

TFormSearchPrinter2::~TFormSearchPrinter2() = default;

void TFormSearchPrinter2::showEvent(QShowEvent* e) {
    TFormBase2::showEvent(e);
    // Spontaneous shows come from the window system, for example restoring a minimised window.
    // They keep the current list and search; only a show made by the program starts over.
    if (e->spontaneous())
        return;
    // The window is reused, so a close without OK must not report the previous showing's Accepted.
    setResult(Rejected);
    m_Index = -1;
    ClearList();
    RefreshGrid();
    // StopSearch also bumps m_Run, so a pending second request from the last showing is dropped.
    StopSearch();
    m_lblStatus->setText(QStringLiteral("正在搜索可用的打印机..."));
    m_Progress->setValue(0);
    PrinterInfo = TTPrinterInfo{};
    // After a reject the caller finds these fields at -1, the type name empty and SN empty.
    PrinterInfo.ServerPrinterInfo.DeviceTypeId = -1;
    PrinterInfo.ServerPrinterInfo.DeviceTypeName.clear();
    PrinterInfo.ServerPrinterInfo.SoftType = -1;
    PrinterInfo.ServerPrinterInfo.DPI = -1;
    PrinterInfo.SN.clear();
    // done() resets m_Lan, so each showing gets a new discovery object.
    if (!m_Lan)
        m_Lan = std::make_unique<TNetPrinterStatus_Lan>();
    m_tmrStart.start();
}

void TFormSearchPrinter2::OnSearchButton() {
    // While searching, the button reads as stop. A click ends the search at once and fills the
    // progress bar.
    if (m_Searching) {
        StopSearch();
        m_lblStatus->setText(QStringLiteral("搜索完成"));
        m_Progress->setValue(kProgressMax);
        return;
    }
    // m_Lan is null only between done() and the next program-made show.
    if (!m_Lan)
        return;
    m_lblStatus->setText(QStringLiteral("正在搜索可用的打印机..."));
    m_Lan->SearchPrinter(QString(), QString());
    m_Progress->setValue(0);
    m_CheckCount = 0;
    m_tmrCheck.start();
    m_btnSearch->setText(QStringLiteral("停止"));
    m_btnSearch->setAccessibleName(QStringLiteral("停止"));
    m_Searching = true;
    // Example: a search runs with m_Run at 1, and the user stops within 1.1 s, so StopSearch makes
    // it 2. The timer then fires with run 1, which no longer matches, and nothing is sent. The
    // timer is tied to this window, so it never fires after the window is destroyed.
    const unsigned run = ++m_Run;
    // Printers that missed the first request (or answered before the socket was ready) get a
    // second one; it empties the result list and collects anew.
    QTimer::singleShot(Timing::Scaled(kSecondRequest), this, [this, run] {
        if (run == m_Run && m_Searching && m_Lan)
            m_Lan->SearchPrinter(QString(), QString());
    });
}

void TFormSearchPrinter2::StopSearch() {
    // StopSearch leaves the label and progress bar alone; each caller sets them.
    m_CheckCount = 0;
    m_tmrCheck.stop();
    m_btnSearch->setText(QStringLiteral("重新搜索"));
    m_btnSearch->setAccessibleName(QStringLiteral("重新搜索"));
    m_Searching = false;
    ++m_Run;
}

void TFormSearchPrinter2::OnCheckTimer() {
    // Checked before counting, so the tick that reaches the maximum still polls once more.
    if (m_CheckCount >= kProgressMax) {
        StopSearch();
        m_lblStatus->setText(QStringLiteral("搜索完成"));
        return;
    }
    m_CheckCount += int(kCheckInterval.count());
    m_Progress->setValue(std::min(m_CheckCount, kProgressMax));

    std::vector<TTPrinterInfo> found;
    if (m_Lan)
        m_Lan->GetSearchResult(found);
    // With no Printers callback, only duplicates already in the list are filtered out.
    const std::vector<TTPrinterInfo> registered = Printers ? Printers() : std::vector<TTPrinterInfo>{};
    const bool showAny = Setting(Keys::ShowAnyCloudPrinter) == QLatin1String("1");
    bool added = false;
    for (const TTPrinterInfo& p : found) {
        // A reply without an SN can't be told apart from others, so it is skipped.
        if (p.SN.isEmpty())
            continue;
        const auto same = [&](const TTPrinterInfo& q) { return q.SN == p.SN; };
        if (std::any_of(m_PrinterList.begin(), m_PrinterList.end(), same) ||
            std::any_of(registered.begin(), registered.end(), same))
            continue;
        // Unless the setting is exactly "1", a printer is listed only when HasDriver exists and
        // returns true for its SN.
        if (!showAny && !(HasDriver && HasDriver(p.SN)))
            continue;
        m_PrinterList.push_back(p);
        // The box has no parent until RefreshGrid makes it the row's cell widget, and the grid
        // then owns it.
        auto* name = new QLineEdit;
        name->setPlaceholderText(kNameHint);
        name->setToolTip(kNameHint);
        name->setMaxLength(kMaxName);
        name->setFrame(false);
        name->setAccessibleName(QStringLiteral("打印机名称（%1）").arg(p.SN));
        name->setStyleSheet(QStringLiteral("QLineEdit{font-size:11pt;background:transparent;border:none;}"));
        // Focusing or clicking a name box selects its row; see eventFilter.
        name->installEventFilter(this);
        // The connection's context is the box itself, so the connection ends when the grid deletes
        // the box.
        connect(name, &QLineEdit::editingFinished, name, [name] { name->setText(name->text().trimmed()); });
        m_edtPrinterNames.push_back(name);
        added = true;
    }
    // RefreshGrid rewrites the items of every row, so it runs only when a printer was added.
    if (added)
        RefreshGrid();
}

// Columns 0 and 1 get new items on every call. A name box is placed only for rows past the old row
// count, because earlier boxes already sit in the grid. Example: two rows shown and three listed
// gives items for rows 0–2 and a box only for row 2. This relies on the list only growing between
// ClearList calls.
void TFormSearchPrinter2::RefreshGrid() {
    const bool any = !m_PrinterList.empty();
    m_btnOK->setStyleSheet(ButtonStyle(any));
    const int rows = static_cast<int>(m_PrinterList.size());
    const int shown = m_Grid->rowCount();
    m_Grid->setRowCount(rows);
    for (int i = 0; i < rows; ++i) {
        auto* model = new QTableWidgetItem(m_PrinterList[size_t(i)].ServerPrinterInfo.DeviceTypeName);
        auto* sn = new QTableWidgetItem(m_PrinterList[size_t(i)].SN);
        m_Grid->setItem(i, 0, model);
        m_Grid->setItem(i, 1, sn);
        if (i >= shown)
            m_Grid->setCellWidget(i, 2, m_edtPrinterNames[size_t(i)]);
    }
    if (m_Index >= 0 && m_Index < rows)
        m_Grid->selectRow(m_Index);
}

void TFormSearchPrinter2::SelectRow(int row) {
    if (row < 0 || row >= static_cast<int>(m_PrinterList.size()))
        return;
    m_Index = row;
    // selectRow raises currentCellChanged, which calls this again with the same row. The check
    // then stops the loop.
    if (m_Grid->currentRow() != row)
        m_Grid->selectRow(row);
}

bool TFormSearchPrinter2::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::MouseButtonPress) {
        for (size_t i = 0; i < m_edtPrinterNames.size(); ++i)
            if (m_edtPrinterNames[i] == watched)
                SelectRow(int(i));
    }
    // The event is always passed on, so the box still gets its focus or click.
    return TFormBase2::eventFilter(watched, event);
}

void TFormSearchPrinter2::OnOk() {
    // The grid's current row wins, and m_Index is the fallback when the grid has none. With no
    // valid row, OK does nothing.
    const int row = m_Grid->currentRow() >= 0 ? m_Grid->currentRow() : m_Index;
    if (row < 0 || row >= static_cast<int>(m_PrinterList.size()))
        return;
    QLineEdit* box = m_edtPrinterNames[size_t(row)];
    const QString name = box->text().trimmed();
    // The trimmed text is written back, so the box shows exactly the name that was checked and
    // stored.
    box->setText(name);
    if (name.isEmpty()) {
        ShowMessage(QStringLiteral("出错了"), QStringLiteral("请为打印机命名！"));
        return;
    }
    // A name that Lib_ExistPrinter reports as already in use is refused, and the box keeps it for
    // editing.
    if (Lib_ExistPrinter(name)) {
        ShowMessage(QStringLiteral("出错了"), QStringLiteral("打印驱动名已被使用，请重新输入！"));
        return;
    }
    // The row is copied before done(), because done() clears m_PrinterList.
    PrinterInfo = m_PrinterList[size_t(row)];
    PrinterInfo.DestPrintDriverInstance = name;
    done(Accepted);
}

void TFormSearchPrinter2::ClearList() {
    m_Grid->clearContents();
    m_Grid->setRowCount(0); // frees the name boxes, the grid owns them
    // The grid has deleted every name box, so the pointers are dropped too.
    m_edtPrinterNames.clear();
    m_PrinterList.clear();
}

void TFormSearchPrinter2::done(int r) {
    // The search stops and m_Run advances before the list is cleared, so no check tick or second
    // request acts on the emptied list.
    StopSearch();
    m_tmrStart.stop();
    ClearList();
    m_Lan.reset();
    TFormBase2::done(r);
}
