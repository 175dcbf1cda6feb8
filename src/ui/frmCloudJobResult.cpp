/*
 * Shows a frameless notice near the bottom right of the primary screen that does not take focus,
 * with a picture, a title and text for one job or for a group of jobs. Present hides a notice that
 * is still showing, pumps events for a moment, stores the jobs, then calls ShowResult. ShowResult
 * lays the window out for the chosen width, picks the picture and title from the status, and
 * starts or stops a one-second timer. OnTimer raises the notice during its first ticks while the
 * main window is not showing, and closes it once m_Elapsed reaches kCloseAfterMs. HideWindow,
 * which the close button also calls, ends the notice at once.
 */
#include "ui/frmCloudJobResult.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/Timing.h"
#include "domain/PrinterInfo.h"
#include "domain/ServiceInterfaces.h"
#include "ui/ActionButton.h"
#include "ui/FormHelpers.h"

using namespace std::chrono_literals;
using namespace FormHelpers;

namespace {

// The timer's real interval comes from Timing::TimerMs(kTick), while each tick adds the fixed
// kTickMs to m_Elapsed, so the counting stays in design milliseconds.
constexpr auto kTick = 1000ms;
constexpr int kTickMs = 1000;
// The notice closes on the tick that finds m_Elapsed at 10000. Ticks 1 to 10 count 0 up to 10000
// and tick 11 closes it, so it closes about eleven ticks after being shown.
constexpr int kCloseAfterMs = 10000;
// m_Elapsed is 0 on the first tick and 1000 on the second, so only the first two ticks raise the
// window.
constexpr int kRaiseUntilMs = 1000;
constexpr int kSingleWidth = 450;
constexpr int kGroupWidth = 600;
constexpr int kStrip = 56;
constexpr int kEdge = 6;
// The picture sits under the title strip, the texts under it.
constexpr int kPictureY = 66;
constexpr int kResultTitleY = 120;
constexpr int kGroupInfoY = 120;
constexpr int kSingleInfoY = 152;
// Pumped after hiding a notice that is still up, so the new one visibly replaces it.
constexpr int kReplacePumps = 20;
constexpr auto kReplacePause = 10ms;

// Indexed by the Picture enum, so the order here must stay success, failure, notice.
const char* const kPictureNames[] = {"job_success", "job_failure", "job_notice"};

} // namespace

TFormCloudJobResult::TFormCloudJobResult(IDriverCatalogue* catalogue, QWidget* parent)
    : QDialog(parent), m_Catalogue(catalogue) {
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    // Together with Qt::Tool, this lets the notice appear without taking focus from the window the
    // user is working in.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowTitle(QStringLiteral("打印任务反馈"));
    SetColours(this, Qt::white);
    resize(kSingleWidth, kHeight);

    m_Strip = new QWidget(this);
    SetColours(m_Strip, QColor(0xF7F7F7));
    m_Title = new QLabel(QStringLiteral("打印任务反馈"), m_Strip);
    m_Title->setStyleSheet(QStringLiteral("color:#333333;font-size:16px;font-weight:bold;"));
    auto* drag = new TDragArea(this);
    drag->Watch(m_Strip);
    drag->Watch(m_Title);
    m_Hide = new QPushButton(m_Strip);
    m_Hide->setFlat(true);
    m_Hide->setCursor(Qt::PointingHandCursor);
    m_Hide->setIcon(PictureIcon(QStringLiteral("close")));
    m_Hide->setIconSize(QSize(20, 20));
    m_Hide->setStyleSheet(QStringLiteral("QPushButton{border:none;}") + FocusFrameStyle());
    MakeKeyboardButton(m_Hide, QStringLiteral("隐藏"));
    connect(m_Hide, &QPushButton::clicked, this, [this] {
        TLog::Info(QStringLiteral("19415_01_任务信息显示：用户点击隐藏窗口。"));
        HideWindow();
    });

    for (int i = 0; i < 3; ++i) {
        m_Pictures[i] = new QLabel(this);
        m_Pictures[i]->resize(48, 48);
        m_Pictures[i]->setPixmap(FormHelpers::Picture(QString::fromLatin1(kPictureNames[i]), QSize(48, 48)));
        m_Pictures[i]->hide();
    }
    m_ResultTitle = new QLabel(this);
    m_ResultTitle->setAlignment(Qt::AlignCenter);
    m_ResultTitle->setStyleSheet(QStringLiteral("color:#333333;font-size:18px;font-weight:bold;"));
    m_Info = new QLabel(this);
    m_Info->setWordWrap(true);
    m_Info->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_Info->setStyleSheet(QStringLiteral("color:#666666;font-size:14px;"));

    m_Timer.setInterval(Timing::TimerMs(kTick));
    connect(&m_Timer, &QTimer::timeout, this, [this] { OnTimer(); });
}

bool TFormCloudJobResult::PictureShown(Picture p) const {
    // isVisibleTo(this) ignores whether the dialog itself is visible, so a picture's state can be
    // checked while the notice is hidden.
    return m_Pictures[p]->isVisibleTo(this);
}

void TFormCloudJobResult::paintEvent(QPaintEvent* e) {
    QDialog::paintEvent(e);
    // A frameless window has no shadow without a compositor: a fine edge sets it off instead.
    QPainter p(this);
    p.setPen(QColor(0xD9D9D9));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void TFormCloudJobResult::Present(int showType, const std::vector<TTJobInfo>& jobs) {
    // The old notice is hidden first. The 20 pumps of about 10 ms each let that hide reach the
    // screen before the new content appears.
    if (isVisible()) {
        HideWindow();
        for (int i = 0; i < kReplacePumps; ++i) {
            QCoreApplication::processEvents();
            Timing::Sleep(kReplacePause);
        }
    }
    m_ShowType = showType;
    // Type 1 takes the whole list. For either type an empty list leaves m_JobInfo at its previous
    // value.
    if (showType == 1) {
        m_JobInfoList = jobs;
        // The log line names a status: the group's first part, not a stale single job.
        if (!jobs.empty())
            m_JobInfo = jobs.front();
    } else if (!jobs.empty()) {
        m_JobInfo = jobs.front();
    }
    ShowResult();
}

void TFormCloudJobResult::ShowResult() {
    const int w = m_ShowType == 1 ? kGroupWidth : kSingleWidth;
    resize(w, kHeight);
    m_Strip->setGeometry(0, 0, w, kStrip);
    m_Title->setGeometry(20, 0, w - 80, kStrip);
    m_Hide->setGeometry(w - 40, (kStrip - 24) / 2, 24, 24);
    // Restores the opacity, because HideWindow and the automatic close set it to 0.
    setWindowOpacity(1.0);
    TLog::Info(
        QStringLiteral("19415_01_任务信息显示：打印任务状态【%1】").arg(JobStatusText(m_JobInfo.Status)));

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Aligns the window with the bottom right of the available area, less kEdge. For an area
        // at (0,0) of size 1920x1040 and width 450, the window goes to x = 1920-450-6 = 1464 and y
        // = 1040-277-6 = 757.
        move(area.x() + area.width() - w - kEdge, area.y() + area.height() - kHeight - kEdge);
    }
    for (QLabel* picture : m_Pictures) {
        picture->hide();
        picture->move((w - 48) / 2, kPictureY);
    }
    m_Elapsed = 0;
    m_ResultTitle->setGeometry(20, kResultTitleY, w - 40, 28);

    if (m_ShowType == 1) {
        // The timer starts, and any part whose status is not 1 stops it. A group therefore closes
        // itself only when every part succeeded, and the same test picks the success or the notice
        // picture. An empty list leaves the timer running and shows success.
        m_Timer.start();
        m_ResultTitle->hide();
        m_Info->setGeometry(24, kGroupInfoY, w - 48, kHeight - kGroupInfoY - 12);
        QString text;
        for (const TTJobInfo& part : m_JobInfoList) {
            text += JobStatusInfo(part) + QLatin1Char('\n');
            if (part.Status != 1)
                m_Timer.stop();
        }
        m_Info->setText(text);
        m_Pictures[m_Timer.isActive() ? picSuccess : picNotice]->show();
    } else {
        m_ResultTitle->show();
        m_Info->setGeometry(24, kSingleInfoY, w - 48, kHeight - kSingleInfoY - 12);
        m_Info->setText(JobStatusInfo(m_JobInfo));
        const int s = m_JobInfo.Status;
        // The order of the tests matters. -12 is tested before the s < 1 branch, and s < -17 or -2
        // are tested before it as well. So -12 shows "blocked" and waits, -20 shows "launch
        // failed" and waits, 0 or -5 shows "received" and closes itself, and 2 or more shows
        // "print failed".
        bool autoClose = false;
        Picture picture = picFailure;
        QString title;
        if (s == 1) {
            autoClose = true;
            picture = picSuccess;
            title =
                m_JobInfo.PrinterNetType != 0 ? QStringLiteral("数据发送成功") : QStringLiteral("打印成功");
        } else if (s == -12) {
            title = QStringLiteral("打印已被策略阻止");
        } else if (s < -17 || s == -2) {
            title = QStringLiteral("发起打印失败");
        } else if (s < 1) {
            autoClose = true;
            picture = picSuccess;
            title = QStringLiteral("接收到打印任务");
        } else {
            title = QStringLiteral("打印失败");
        }
        m_ResultTitle->setText(title);
        m_Pictures[picture]->show();
        if (autoClose)
            m_Timer.start();
        else
            m_Timer.stop();
    }
    show();
    raise();
}

void TFormCloudJobResult::OnTimer() {
    // When MainWindowShowing is unset the notice is always raised, the same as when the main
    // window is hidden.
    if (m_Elapsed <= kRaiseUntilMs && !(MainWindowShowing && MainWindowShowing()))
        raise();
    if (m_Elapsed < kCloseAfterMs) {
        m_Elapsed += kTickMs;
        return;
    }
    m_Elapsed = 0;
    m_Timer.stop();
    setWindowOpacity(0.0);
    TLog::Info(QStringLiteral("19415_01_任务信息显示：窗口自动关闭。"));
    Close();
}

void TFormCloudJobResult::HideWindow() {
    setWindowOpacity(0.0);
    m_Elapsed = 0;
    m_Timer.stop();
    Close();
}

void TFormCloudJobResult::Close() {
    hide();
    setResult(QDialog::Accepted);
    close();
}

QString TFormCloudJobResult::JobStatusInfo(const TTJobInfo& job) const {
    const int s = job.Status;
    if (s == 1) {
        QString text = QStringLiteral("%1：任务%2已成功发送到打印机").arg(job.CloudPrinterName, job.ID);
        // The network type is appended only when the JobResultShowPrinterNetType setting is "1": 0
        // gives Internet, 1 gives LAN, and any other value gives cloud.
        if (Setting(Keys::JobResultShowPrinterNetType) == QLatin1String("1"))
            text += QStringLiteral(" --- ") + (job.PrinterNetType == 0   ? QStringLiteral("互联网")
                                               : job.PrinterNetType == 1 ? QStringLiteral("局域网")
                                                                         : QStringLiteral("云打印"));
        return text;
    }
    QString text;
    if (s == -12) {
        text = QStringLiteral("不能传输超过大小限制的打印内容");
        TTDriverExtraConfig cfg;
        // With no catalogue, or no configuration for the SN, the generic size message stays.
        if (m_Catalogue && m_Catalogue->ExtraConfigForSN(job.PrinterSN, cfg)) {
            const bool zlib = cfg.UploadDataMethod == udmFileZlib;
            const qint64 limit = zlib ? cfg.JobCompressMaxSize : cfg.JobMaxSize;
            const QString noun = zlib ? QStringLiteral("上传的打印文件")
                                 : cfg.UploadDataMethod == udmFileRaw ? QStringLiteral("打印文件")
                                                                      : QStringLiteral("打印数据");
            // The zlib method names the compressed limit; other methods name the plain one. For
            // example, 5242880 gives "5.0MB", 1048576 gives "1.0MB", and 524288 gives "512KB" (KB
            // is an integer division, so 1500 gives "1KB").
            text =
                limit >= 1048576
                    ? QStringLiteral("%1超过 %2MB 大小的限制。").arg(noun).arg(limit / 1048576.0, 0, 'f', 1)
                    : QStringLiteral("%1超过 %2KB 大小的限制。").arg(noun).arg(limit / 1024);
        }
    } else if (s < -17) {
        // Below -17, the server's message is used when it has one; otherwise the status text is
        // used with a request to print again.
        text =
            job.result_msg.isEmpty() ? JobStatusText(s) + QStringLiteral("，请重新打印。") : job.result_msg;
    } else if (s > 1 || s == -2) {
        text = QStringLiteral("请重新打印，服务器返回：%1").arg(job.result_msg);
    } else {
        // Reached for status values from -17 to 0 other than -12 and -2.
        text = QStringLiteral("收到打印任务状态变更……");
    }
    // Each text except the success text gets the printer name in front; the success text already
    // contains it.
    return job.CloudPrinterName + QStringLiteral("：") + text;
}
