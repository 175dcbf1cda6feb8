/*
 * Runs the driver-installation window. Each showing bumps m_Run and, after a short delay, either
 * asks the driver service for a package (printer_type 1) or downloads the package at
 * pinfo.StatusMessage1 (printer_type 0). The package is downloaded by a TFileDownLoad2_T, then
 * unpacked on m_Step's worker. On the service path it is also installed as a printer, and the
 * resulting names are written back to pinfo. Every later step carries the run number it started
 * with and drops its result once m_Run has moved on. Closing goes through done(), which refuses
 * while installing and returns Accepted only when Driver_Instance is set.
 */
#include "ui/frmInstallDriver.h"

#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/Timing.h"
#include "cloud/RPC_Print.h"
#include "drivers/Lib_File.h"
#include "drivers/Lib_Printer.h"
#include "drivers/PrintDriver.h"
#include "ui/FormHelpers.h"
#include "ui/frmTransparentBG.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kStartDelay = 100ms;
// How long a finished installation stays on screen before tmr_close closes the window through
// done().
constexpr auto kCloseDelay = 3000ms;
// Bar scale: the download fills 10 to 100, unpacking of a service driver reaches 110, and the end
// is 200. For example, a download at 50 % shows 55.
constexpr int kBarMax = 200;

// A file or folder name taken from the service's answer stays one name inside its folder.
QString ConfinedName(QString name, const QString& fallback) {
    // Both kinds of slash become underscores, so "a/b.zip" gives "a_b.zip". A blank name, "." or
    // ".." falls back to the given default.
    name.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char('\\'), QLatin1Char('_'));
    if (name.trimmed().isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return fallback;
    return name;
}

// Carries the instance and driver names out of the installation worker, as they are after
// Driver_Install, together with whether a printer of that instance name exists.
struct Installed {
    QString instance;
    QString driver;
    bool exists = false;
};

} // namespace

TFormInstallDriver::TFormInstallDriver(QWidget* parent) : TFormBase2(parent, QSize(500, 280)) {
    SetTitle(QStringLiteral("驱动安装"));
    setWindowTitle(QStringLiteral("安装打印驱动"));
    QWidget* c = Content();

    lbl01_InstallTitle = new QLabel(c);
    lbl01_InstallTitle->setGeometry(40, 24, 420, 28);
    lbl01_InstallTitle->setStyleSheet(QStringLiteral("color:#1E6FD9;font-size:16px;font-weight:bold;"));

    pb01 = new QProgressBar(c);
    pb01->setGeometry(40, 66, 420, 16);
    pb01->setRange(0, kBarMax);
    pb01->setTextVisible(false);
    pb01->setAccessibleName(QStringLiteral("驱动安装进度"));
    pb01->setStyleSheet(QStringLiteral("QProgressBar{background:#EEEEEE;border:none;border-radius:4px;}"
                                       "QProgressBar::chunk{background:#8958FF;border-radius:4px;}"));

    lbl02_InstallInfo = new QLabel(c);
    lbl02_InstallInfo->setGeometry(40, 92, 420, 48);
    lbl02_InstallInfo->setWordWrap(true);
    lbl02_InstallInfo->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    btnClose = new QPushButton(QStringLiteral("关闭"), c);
    btnClose->setGeometry(340, 156, 120, 36);
    btnClose->setCursor(Qt::PointingHandCursor);
    btnClose->setDefault(true);
    btnClose->setStyleSheet(
        QStringLiteral("QPushButton{background:#8958FF;color:white;border:none;font-size:15px;}"
                       "QPushButton:hover{background:#7235EA;}"
                       "QPushButton:focus{outline:none;border:2px solid #333333;}"
                       "QPushButton:disabled{background:#CCCCCC;}"));
    FormHelpers::RoundControl(btnClose, 15, 15);
    // The form's close button rejects, which goes through done() and so obeys the installing
    // guard.
    connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);
    setTabOrder(btnClose, CloseButton());

    tmr_close.setSingleShot(true);
    // The Accepted passed here is ignored by done(); the window's result comes from
    // Driver_Instance.
    connect(&tmr_close, &QTimer::timeout, this, [this] {
        tmr_close.stop();
        done(Accepted);
    });
}

// pinfo works on a copy of printer. Only the two driver fields are copied back, and they are
// copied even when the window ended Rejected.
bool TFormInstallDriver::RunFor(TFormTransparentBG& overlay, QWidget* parent, TTPrinterInfo& printer) {
    pinfo = printer;
    overlay.m_ParentForm = parent;
    overlay.m_Form = this;
    const bool ok = overlay.exec() == QDialog::Accepted;
    printer.DestPrintDriver = pinfo.DestPrintDriver;
    printer.DestPrintDriverInstance = pinfo.DestPrintDriverInstance;
    return ok;
}

// Clears the download's completion and failure callbacks before dropping it, so they are not
// called on a destroyed window.
TFormInstallDriver::~TFormInstallDriver() {
    StopDownload();
}

void TFormInstallDriver::showEvent(QShowEvent* e) {
    TFormBase2::showEvent(e);
    // Each showing gets a fresh run number; handlers holding an older one return without touching
    // the window.
    const unsigned run = ++m_Run;
    Driver_Instance.clear();
    tmr_close.stop();
    SetInstalling(false);
    pb01->setValue(0);
    lbl01_InstallTitle->setText(QStringLiteral("查询驱动信息......"));
    SetInfo({});
    btnClose->setFocus();
    // Let the window paint before the work starts.
    QTimer::singleShot(Timing::Scaled(kStartDelay), this, [this, run] {
        // The start is skipped when the window was hidden, or hidden and shown again, within the
        // delay, since visibility or the run number no longer matches.
        if (run == m_Run && isVisible())
            StartWork(run);
    });
}

void TFormInstallDriver::StartWork(unsigned run) {
    // Type 1 asks the driver service first, and type 0 downloads directly from
    // pinfo.StatusMessage1. Any other type starts nothing and the window only shows its title.
    if (pinfo.printer_type == 1) {
        m_Step.Run<std::pair<int, TServer_DriverInfo>>(
            this,
            [sn = pinfo.SN] {
                TServer_DriverInfo info;
                // The worker gets its own copy of the serial number, so it never reads pinfo.
                const int result = TRPC_Print::Get_PrinterDriverInfo(sn, info);
                return std::make_pair(result, info);
            },
            [this, run](std::pair<int, TServer_DriverInfo> answer) {
                if (run != m_Run || !isVisible())
                    return;
                m_driver_info = answer.second;
                // A result other than 200 is shown as a network error. A 200 carrying a nonzero
                // service code shows that code and the service's message.
                if (answer.first != 200) {
                    SetInfo(QStringLiteral("网络错误：%1").arg(answer.first), true);
                } else if (m_driver_info.code != 0) {
                    SetInfo(QStringLiteral("服务器返回错误：%1 %2")
                                .arg(m_driver_info.code)
                                .arg(m_driver_info.msg),
                            true);
                } else if (!m_driver_info.url.isEmpty()) {
                    lbl01_InstallTitle->setText(QStringLiteral("下载打印驱动......"));
                    const QString folder = Paths::DataDir() + QStringLiteral("/Downloads");
                    Lib_ForceDirectories(folder);
                    // The local name is the URL's file name confined to one name inside Downloads,
                    // defaulting to driver.zip.
                    m_driver_info._local_file =
                        folder + QLatin1Char('/') +
                        ConfinedName(Lib_GetURLFileName(m_driver_info.url), QStringLiteral("driver.zip"));
                    StartDownload(m_driver_info.url, true);
                }
                // Without a package address the window waits to be closed.
            });
    } else if (pinfo.printer_type == 0) {
        lbl01_InstallTitle->setText(QStringLiteral("正在下载打印驱动......"));
        m_driver_info = {};
        // The package is stored as Driver_<name> inside the Driver folder, and later unpacked into
        // that same folder.
        m_driver_info._local_file =
            Paths::DataDir() + QStringLiteral("/Driver/Driver_") +
            ConfinedName(Lib_GetURLFileName(pinfo.StatusMessage1), QStringLiteral("package.zip"));
        Lib_ForceDirectories(Paths::DataDir() + QStringLiteral("/Driver"));
        StartDownload(pinfo.StatusMessage1, false);
    }
}

void TFormInstallDriver::StartDownload(const QString& url, bool fromService) {
    // Only one download exists at a time: the previous one is detached first, and any file left at
    // the target path is removed before the new download starts.
    StopDownload();
    QFile::remove(m_driver_info._local_file);
    // The run number is captured so the completion handlers can tell whether their showing is
    // still current.
    const unsigned run = m_Run;
    m_download_T = std::make_unique<TFileDownLoad2_T>(
        url, m_driver_info._local_file,
        [this](quint64 cur, quint64 total, unsigned) { OnDownloadProgress(cur, total); },
        [this, run, fromService](TFileDownLoadThread*, unsigned) {
            if (fromService)
                OnServiceDriverDownloaded(run);
            else
                OnCatalogueDownloaded(run);
        },
        [this](TFileDownLoadThread*, int reason, unsigned) { OnDownloadFailed(reason); }, true, 0);
    // A package the driver service vouches for with a digest is only used when it matches.
    if (fromService)
        m_download_T->SetChecksum(m_driver_info.checksum);
    m_download_T->Start();
    TLog::Info(QStringLiteral("开始下载驱动文件：") + url);
}

void TFormInstallDriver::OnDownloadProgress(quint64 cur, quint64 total) {
    // A download of unknown total size updates nothing.
    if (total == 0)
        return;
    // For example, 512 of 2048 bytes gives 25, shown as "25 %". The bar gets 25 * 0.9 + 10 = 32.5,
    // which rounds to 33.
    const quint64 percent = cur * 100 / total;
    lbl02_InstallInfo->setText(cur == total ? QStringLiteral("100 %") : QStringLiteral("%1 %").arg(percent));
    pb01->setValue(qRound(static_cast<double>(percent) * 0.9 + 10));
}

void TFormInstallDriver::OnServiceDriverDownloaded(unsigned run) {
    pb01->setValue(100);
    SetInfo(QStringLiteral("下载完成"));
    QString dir = Paths::DataDir() + QStringLiteral("/PrintDrivers");
    Lib_ForceDirectories(dir);
    // Each service driver gets its own folder under PrintDrivers, named from driver_name or,
    // failing that, "driver".
    dir += QLatin1Char('/') + ConfinedName(m_driver_info.driver_name, QStringLiteral("driver"));
    Lib_ForceDirectories(dir);
    m_driver_info._driver_dir = dir;

    SetInfo(QStringLiteral("解压文件..."));
    // From here both close buttons and done() stay blocked until the installation step reports
    // back.
    SetInstalling(true);
    m_Step.Run<int>(
        this, [file = m_driver_info._local_file, dir] { return DecompressFile(file, dir); },
        [this, run, dir](int) {
            if (run != m_Run)
                return;
            pb01->setValue(110);
            SetInfo(QStringLiteral("安装打印驱动"));
            m_Step.Run<Installed>(
                this,
                [dir, instance = pinfo.DestPrintDriverInstance, driver = pinfo.DestPrintDriver] {
                    Installed r{instance, driver};
                    QString inf;
                    TPrintDriver().Driver_Install(QStringLiteral("FILE:"), dir, r.instance, r.driver, inf);
                    // Success needs a non-empty instance name and a printer of that name present
                    // after the installation.
                    r.exists = !r.instance.isEmpty() && Lib_ExistPrinter(r.instance);
                    return r;
                },
                [this, run](Installed r) {
                    // The buttons are released before the run check, so the installing flag is
                    // cleared even for a stale result.
                    SetInstalling(false);
                    if (run != m_Run)
                        return;
                    pinfo.DestPrintDriverInstance = r.instance;
                    pinfo.DestPrintDriver = r.driver;
                    Driver_Instance = r.instance;
                    pb01->setValue(kBarMax);
                    // On success the window closes itself after kCloseDelay. On failure the error
                    // stays shown until the user closes the window.
                    if (!Driver_Instance.isEmpty() && r.exists) {
                        SetInfo(QStringLiteral("打印驱动安装完成"));
                        tmr_close.start(Timing::Scaled(kCloseDelay));
                    } else {
                        SetInfo(QStringLiteral("驱动安装失败，请重新添加！"), true);
                    }
                });
        });
}

void TFormInstallDriver::OnCatalogueDownloaded(unsigned run) {
    pb01->setValue(100);
    SetInfo(QStringLiteral("下载完成"));
    const QString dir = Paths::DataDir() + QStringLiteral("/Driver");
    Lib_ForceDirectories(dir);
    SetInfo(QStringLiteral("解压文件..."));
    SetInstalling(true);
    m_Step.Run<int>(
        this, [file = m_driver_info._local_file, dir] { return DecompressFile(file, dir); },
        [this, run](int) {
            SetInstalling(false);
            if (run != m_Run)
                return;
            pb01->setValue(kBarMax);
            // Catalogue packages are not installed, so a fixed non-empty marker is what makes
            // done() return Accepted.
            Driver_Instance = QStringLiteral("ok");
            tmr_close.start(Timing::Scaled(kCloseDelay));
        });
}

void TFormInstallDriver::OnDownloadFailed(int reason) {
    // The text for the reason code from Lib_DownLoadFailText sits between the two fixed parts, and
    // the window stays open.
    SetInfo(QStringLiteral("驱动文件下载失败！\n") + Lib_DownLoadFailText(reason) +
                QStringLiteral("，请检查网络后重新添加。"),
            true);
    TLog::Error(QStringLiteral("驱动文件下载失败：%1").arg(reason));
}

void TFormInstallDriver::SetInfo(const QString& text, bool error) {
    lbl02_InstallInfo->setStyleSheet(error ? QStringLiteral("color:#E02020;font-size:14px;")
                                           : QStringLiteral("color:black;font-size:14px;"));
    lbl02_InstallInfo->setText(text);
}

void TFormInstallDriver::SetInstalling(bool installing) {
    m_Installing = installing;
    // Both the form's own button and CloseButton() follow the installing flag.
    btnClose->setEnabled(!installing);
    CloseButton()->setEnabled(!installing);
    if (!installing && isVisible())
        btnClose->setFocus();
}

void TFormInstallDriver::StopDownload() {
    if (!m_download_T)
        return;
    // The window no longer listens: an abort here is the user's own choice, not a failure to show.
    m_download_T->FOnComplete = nullptr;
    m_download_T->FOnFail = nullptr;
    m_download_T.reset();
}

void TFormInstallDriver::reject() {
    // Rejection is routed through done(), so it is blocked during an installation like every other
    // way of closing.
    done(Rejected);
}

void TFormInstallDriver::done(int) {
    // Closing is ignored while installing. The argument is never used, because the result is
    // chosen from Driver_Instance.
    if (m_Installing)
        return;
    tmr_close.stop();
    StopDownload();
    ++m_Run; // whatever is still on its way belongs to this showing
    // For example, after a catalogue unpack Driver_Instance is "ok", so even the Close button
    // yields Accepted.
    QDialog::done(Driver_Instance.isEmpty() ? Rejected : Accepted);
}
