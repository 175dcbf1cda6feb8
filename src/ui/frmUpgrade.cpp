/*
 * Drives the upgrade window through four stages: a delayed automatic check, a worker query for an
 * update offer, a file download, and a worker that prepares the package and launches the helper.
 * Each stage starts from the previous stage's callback: OnUpgradeClicked feeds OnOffer through
 * m_Step, OnOffer starts the transfer whose completion calls OnDownloaded, and that function runs
 * the preparation step. m_Result records the outcome. Whichever path ends the dialog passes it on:
 * reject, the close timer or the final step. A new check is refused while m_Step is busy or a
 * transfer object exists.
 */
#include "ui/frmUpgrade.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/NubiError.h"
#include "base/ProgramFolder.h"
#include "base/Timing.h"
#include "drivers/Lib_File.h"
#include "ui/FormHelpers.h"

using namespace std::chrono_literals;

namespace {

// Pause between the window showing and the automatic check, so the "checking" text is on screen
// first.
constexpr auto kCheckDelay = 3000ms;
// How long "当前版本无需更新。" and the like stay readable before the window closes.
constexpr auto kCloseDelay = 3000ms;
// The bar's range until a progress report with a known total replaces it with the package's byte
// count. showEvent restores it on every show.
constexpr int kBarMax = 5000;

// Outcome of preparing the package, handed from the worker to the window.
struct Prepared {
    // Left default-constructed when PrepareUpgrade throws; error then holds the exception text.
    Upgrade::TPrepared prepared;
    QString error;
};

} // namespace

TFormUpgrade::TFormUpgrade(QWidget* parent) : TFormBase2(parent, QSize(660, 300)) {
    SetTitle(QStringLiteral("软件更新"));
    setWindowTitle(QStringLiteral("软件更新"));
    CloseButton()->setAccessibleName(QStringLiteral("关闭"));
    QWidget* c = Content();

    lblInfo = new QLabel(QStringLiteral("更新"), c);
    lblInfo->setGeometry(40, 30, 580, 72);
    lblInfo->setWordWrap(true);
    lblInfo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblInfo->setStyleSheet(QStringLiteral("font-size:15px;"));

    pb1 = new QProgressBar(c);
    pb1->setGeometry(40, 114, 580, 16);
    pb1->setRange(0, kBarMax);
    pb1->setTextVisible(false);
    pb1->setAccessibleName(QStringLiteral("下载进度"));
    pb1->setStyleSheet(QStringLiteral("QProgressBar{background:#EEEEEE;border:none;border-radius:4px;}"
                                      "QProgressBar::chunk{background:#8958FF;border-radius:4px;}"));

    btnUpgrade = new QPushButton(QStringLiteral("检查更新"), c);
    btnUpgrade->setGeometry(500, 160, 120, 36);
    btnUpgrade->setCursor(Qt::PointingHandCursor);
    btnUpgrade->setDefault(true);
    btnUpgrade->setStyleSheet(
        QStringLiteral("QPushButton{background:#8958FF;color:white;border:none;font-size:15px;}"
                       "QPushButton:hover{background:#7235EA;}"
                       "QPushButton:focus{outline:none;border:2px solid #333333;}"
                       "QPushButton:disabled{background:#CCCCCC;}"));
    FormHelpers::RoundControl(btnUpgrade, 15, 15);
    connect(btnUpgrade, &QPushButton::clicked, this, [this] { OnUpgradeClicked(); });
    setTabOrder(btnUpgrade, CloseButton());

    // Fires once per show. It sets the download text before calling OnUpgradeClicked, which leaves
    // that exact text alone, whereas a click replaces the label with the checking text.
    tmr1.setSingleShot(true);
    connect(&tmr1, &QTimer::timeout, this, [this] {
        tmr1.stop();
        lblInfo->setText(QStringLiteral("正在下载安装文件。"));
        OnUpgradeClicked();
    });
    // Default is a modal critical box parented to the window. Callers can replace it, for example
    // to avoid blocking.
    ShowErrorBox = [this](const QString& title, const QString& text) {
        QMessageBox::critical(this, title, text);
    };
    m_CloseTimer.setSingleShot(true);
    // Ends the dialog with whatever m_Result holds when the timer fires, not a fixed code.
    connect(&m_CloseTimer, &QTimer::timeout, this, [this] { QDialog::done(m_Result); });
}

TFormUpgrade::~TFormUpgrade() {
    // Detaches the transfer's callbacks before it is destroyed, so no completion or failure lambda
    // runs against a half-destroyed window.
    StopDownload();
}

void TFormUpgrade::showEvent(QShowEvent* e) {
    TFormBase2::showEvent(e);
    // A reopened window starts over: the result goes back to Rejected and a close still pending
    // from the last run is cancelled.
    m_Result = Rejected;
    m_CloseTimer.stop();
    // A previous download may have left the range at the package size.
    pb1->setRange(0, kBarMax);
    pb1->setValue(0);
    btnUpgrade->setEnabled(true);
    btnUpgrade->setFocus();
    lblInfo->setText(QStringLiteral("正在检查更新信息。"));
    tmr1.start(Timing::TimerMs(kCheckDelay));
}

void TFormUpgrade::reject() {
    // The close icon and Esc: the transfer ends with the window.
    tmr1.stop();
    m_CloseTimer.stop();
    StopDownload();
    // Ends with m_Result rather than Rejected, so a ResultCancel set after a failed helper copy is
    // still reported when the user closes the window.
    QDialog::done(m_Result);
}

void TFormUpgrade::StopDownload() {
    if (!m_DownloadThread)
        return;
    // The window is going or starting over: the transfer's last events are not for it.
    m_DownloadThread->FOnComplete = nullptr;
    m_DownloadThread->FOnFail = nullptr;
    m_DownloadThread.reset();
}

void TFormUpgrade::CloseSoon() {
    m_CloseTimer.start(Timing::TimerMs(kCloseDelay));
}

void TFormUpgrade::OnUpgradeClicked() {
    // Keeps a second click, or the timer, from starting another query or download while one is
    // under way.
    if (m_Step.Busy() || m_DownloadThread)
        return;
    btnUpgrade->setEnabled(false);
    // The check runs on a worker; the label keeps saying what happens meanwhile.
    if (lblInfo->text() != QLatin1String("正在下载安装文件。"))
        lblInfo->setText(QStringLiteral("正在检查更新信息。"));
    // Copied so the worker lambda holds its own value instead of reading the member from another
    // thread. The same flag goes to both arguments.
    const bool force = m_ForceUpgrade;
    m_Step.Run<Upgrade::TOffer>(
        this, [force] { return Upgrade::GetUpdateFileURL(force, force); },
        [this](Upgrade::TOffer offer) { OnOffer(offer); });
}

void TFormUpgrade::OnOffer(const Upgrade::TOffer& offer) {
    // Stored even when the offer is empty.
    m_strFileURL = offer.url;
    if (offer.Empty()) {
        lblInfo->setText(QStringLiteral("当前版本无需更新。"));
        btnUpgrade->setEnabled(true);
        // Nothing to install: the button is re-enabled and the window closes after kCloseDelay
        // with m_Result, which is Rejected after a fresh show.
        CloseSoon();
        return;
    }
    // A non-empty text means the offer did not pass verification. It is logged with the URL and
    // shown, and the window stays open with the button usable to try again.
    const QString unverifiable = Upgrade::VerifyOfferText(offer);
    if (!unverifiable.isEmpty()) {
        TLog::Error(QStringLiteral("Upgrade ") + unverifiable + QStringLiteral(" ") + offer.url);
        lblInfo->setText(unverifiable);
        btnUpgrade->setEnabled(true);
        return;
    }
    const QString folder = Upgrade::DownloadFolder();
    Lib_ForceDirectories(folder);
    // The query string is cut off and backslashes become underscores, so the name cannot reach
    // into a subfolder. For example, "a\b.zip?v=2" becomes "a_b.zip".
    QString name = Lib_GetURLFileName(offer.url).section(QLatin1Char('?'), 0, 0);
    name.replace(QLatin1Char('\\'), QLatin1Char('_'));
    // Names that are empty or that denote a directory fall back to a fixed file name inside the
    // download folder.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name = QStringLiteral("package");
    m_strLocalFile = folder + QLatin1Char('/') + name;
    m_DownloadThread = std::make_unique<TFileDownLoad_T>(
        offer.url, m_strLocalFile,
        [this](TFileDownLoadThread*, quint64 cur, quint64 total, unsigned) {
            // A total of 0 means the size is unknown, and the bar keeps its previous state. Both
            // values are clamped to INT_MAX because QProgressBar takes int. For example, cur
            // 1,500,000 of total 3,000,000 draws the bar half full.
            if (total > 0) {
                pb1->setRange(0, int(std::min<quint64>(total, INT_MAX)));
                pb1->setValue(int(std::min<quint64>(cur, INT_MAX)));
            }
        },
        [this](TFileDownLoadThread*, unsigned) { OnDownloaded(); },
        [this](TFileDownLoadThread*, int reason, unsigned) {
            // On any failure the button becomes usable again. An abort keeps the current label,
            // since the abort comes from the window itself.
            btnUpgrade->setEnabled(true);
            if (reason != kDownLoadAborted)
                lblInfo->setText(QStringLiteral("下载更新文件失败：%1").arg(Lib_DownLoadFailText(reason)));
            // Freed from the event loop, not from inside its own event.
            QTimer::singleShot(0, this, [this] { m_DownloadThread.reset(); });
        },
        true, 0);
    // Only the first field of the checksum pair is filled, from the offer's sha256.
    m_DownloadThread->SetChecksum({offer.sha256, {}});
    m_DownloadThread->Start();
    lblInfo->setText(QStringLiteral("正在下载文件..."));
}

void TFormUpgrade::OnDownloaded() {
    // OnDownloaded runs inside the transfer's own completion callback, so the object is freed
    // later from the event loop, as in the failure path.
    QTimer::singleShot(0, this, [this] { m_DownloadThread.reset(); });
    // The package stays on disk but is not prepared once the window has been closed.
    if (!isVisible()) {
        TLog::Error(QStringLiteral("Upgrade 文件下载完成，但升级窗口已被关闭。"));
        return;
    }
    btnUpgrade->setEnabled(false); // until the package is prepared
    lblInfo->setText(QStringLiteral("文件下载完成。"));
    TLog::Warn(QStringLiteral("Upgrade 文件下载完成：%1").arg(m_strLocalFile));
    // The fallbacks are resolved here and captured by value together with the file path, so the
    // worker reads no members of the window.
    const QString programDir =
        ProgramDir.isEmpty() ? Paths::ProgramDirOf(QCoreApplication::applicationDirPath()) : ProgramDir;
    const QString mainProgram = MainProgram.isEmpty() ? QCoreApplication::applicationFilePath() : MainProgram;
    m_Step.Run<Prepared>(
        this,
        [file = m_strLocalFile, programDir, mainProgram] {
            Prepared out;
            try {
                out.prepared = Upgrade::PrepareUpgrade(file, programDir, mainProgram, DateTime::Now());
            } catch (const std::exception& e) {
                out.error = QString::fromUtf8(e.what());
            }
            return out;
        },
        [this](Prepared out) {
            btnUpgrade->setEnabled(true);
            // A failed helper copy shows its own box and turns the later result into ResultCancel.
            // That result is delivered when the window is closed, because this path never calls
            // done.
            if (!out.prepared.helperCopied) {
                ShowErrorBox(QStringLiteral("出错了"),
                             QStringLiteral("复制更新文件时出错：%1").arg(out.prepared.copyError));
                m_Result = ResultCancel;
            }
            // Both boxes can appear in one run when the copy failed and an exception was also
            // caught.
            if (!out.error.isEmpty()) {
                lblInfo->setText(out.error);
                ShowErrorBox(QStringLiteral("出错了"), out.error);
                return;
            }
            if (!out.prepared.helperCopied)
                return;
            // If the helper cannot be started, its path is shown and m_Result stays as it was, so
            // closing reports Rejected.
            if (!Upgrade::StartUpgrade(out.prepared)) {
                lblInfo->setText(QStringLiteral("无法启动更新程序：%1").arg(out.prepared.helper));
                return;
            }
            // Set before done so that m_Result agrees with the code the dialog ended with.
            m_Result = ResultRetry;
            QDialog::done(ResultRetry);
        });
}
