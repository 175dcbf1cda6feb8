/*
 * The program's main frameless window: a left column with logo, product name, version and three
 * navigation entries, a title strip with close and minimise, a stack of three pages (cloud
 * printers, binding, about) and an AD strip below them whose height drives the layout. Everything
 * outside the window comes in through m_Links callbacks, each checked before use. The printer page
 * reuses a pool of cards built once and fills them from m_CloudPrinters, split into the groups
 * with and without a cloud driver instance. Showing or activating arms a single-shot timer whose
 * step runs the update query on a worker and then calls DelayedStartup. Dialogs run modally
 * through m_Overlay, and closing hides to the tray unless Quit was called.
 */
#include "ui/frmMain2.h"

#include <algorithm>
#include <utility>

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QUrl>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/Timing.h"
#include "drivers/Lib_Process.h"
#include "drivers/Lib_TaskFile.h"
#include "status/CopyDataMsg.h"
#include "ui/ADStrip.h"
#include "ui/AboutPage.h"
#include "ui/ActionButton.h"
#include "ui/BindPage.h"
#include "ui/DropPrint.h"
#include "ui/FormHelpers.h"
#include "ui/FramePrinterInfo.h"
#include "ui/MaintenanceActions.h"
#include "ui/NavEntry.h"
#include "ui/frmInstallDriver.h"
#include "ui/frmMessageBoxL.h"
#include "ui/frmPrintJobInfo.h"
#include "ui/frmPrinterSetting.h"
#include "ui/frmSmallForms.h"
#include "ui/frmTransparentBG.h"
#include "ui/frmUpgrade.h"

using namespace std::chrono_literals;
using namespace FormHelpers;

namespace {
// The pause after a show or an activation before StartupStep runs; it goes through Timing::TimerMs
// when the timer starts.
constexpr auto kStartupDelay = 500ms;
// The spooler-change timer's interval, which the wait notices last.
constexpr int kChangeIntervalMs = 1500;
constexpr int kLeftWidth = 142;
constexpr int kStripHeight = 36;
// The width shared by the title strip, the page stack and the AD strip, all of which start at
// kLeftWidth.
constexpr int kContentWidth = TFormMain2::kWidth - kLeftWidth;
constexpr int kListX = 16;
// The underline's x under the first and second group tab; ShowCloudPrinters uses index 0 while the
// installed group is shown.
constexpr int kMarkerX[2] = {52, 230};
const QColor kGroupSelected{0x8958FF};
const QColor kGroupOther{0x333333};
// Host names in the service address that mark the test and pre-release services.
const char kTestServiceHost[] = "test.";
const char kPreReleaseServiceHost[] = "pre.";
// Appended to ServerAddress when the notice above the card list is clicked.
const char kHelpPath[] = "/html/help.html";

// Selected tabs get the kGroupSelected colour and bold text, others kGroupOther; the shared focus
// frame style goes last so keyboard focus stays visible either way.
QString GroupStyle(bool selected) {
    return QStringLiteral("QPushButton{border:2px solid transparent;background:transparent;font-size:15px;"
                          "color:%1;%2}")
               .arg((selected ? kGroupSelected : kGroupOther).name(),
                    selected ? QStringLiteral("font-weight:bold;") : QString()) +
           FocusFrameStyle();
}

// A flat push button of ours: no frame of its own, a pointing hand, the keyboard rules.
QPushButton* FlatButton(QWidget* parent, const QString& name) {
    auto* b = new QPushButton(parent);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    // Only the name is set here; callers that also want visible text set it themselves, as the
    // notice button does.
    MakeKeyboardButton(b, name);
    return b;
}

QIcon TrayIcon() {
    // A light picture on dark panels, a dark one on light panels.
    const bool darkPanel = QApplication::palette().color(QPalette::Window).lightness() < 128;
    return PictureIcon(darkPanel ? QStringLiteral("tray_light") : QStringLiteral("tray_dark"));
}
} // namespace

TFormMain2::TFormMain2(TMainWindowLinks links, QStringList switches, QWidget* parent)
    : QWidget(parent), m_Links(std::move(links)), m_Switches(std::move(switches)) {
    // False until FinishStartupStep completes; ArmStartupStep and StartupStep do nothing once it
    // is true.
    m_bStartMinimizeProcess = false;
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint);
    setWindowTitle(QString::fromUtf8(kTitle));
    setWindowIcon(PictureIcon(QStringLiteral("tray_dark")));
    setFixedSize(kWidth, kHeight);
    SetColours(this, QColor(0xF7F7F7));

    // BuildLeftColumn creates m_Version, which the version text below needs, and BuildPrinterPage
    // creates m_Scroll, which LayoutPages resizes, so both come before those uses.
    BuildLeftColumn();
    BuildTitleStrip();
    m_Pages = new QStackedWidget(this);
    m_Pages->setGeometry(kLeftWidth, kStripHeight, kContentWidth, kHeight - kStripHeight);
    m_Pages->addWidget(BuildPrinterPage());
    m_BindPage = new TBindPage({m_Links.Service, m_Links.Catalogue, m_Links.Drivers});
    m_BindPage->ShowNotice = [this](const QString& text, const QString& title, int kind) {
        return ShowNotice(text, title, kind);
    };
    // The installed group is chosen before page 0 is selected, because SetActivePage draws
    // whichever group m_ShowBingPrinter names.
    m_BindPage->ShowInstalledPrinters = [this] {
        m_ShowBingPrinter = true;
        SetActivePage(0);
    };
    // Switches the printer page to the group without a cloud driver; the page shown in the stack
    // does not change.
    m_BindPage->OnHintClick = [this] { SelectGroup(false); };
    m_Pages->addWidget(m_BindPage);
    m_AboutPage = new TAboutPage(m_Links.ProgramVersion, m_Links.ServerAddress);
    m_AboutPage->OnCheckUpdate = [this] { CheckForUpdate(); };
    m_AboutPage->OnShowAgreement = [this](int id) { ShowAgreement(id); };
    m_AboutPage->OnHintClick = [this] { SelectGroup(false); };
    // Stack order is printers 0, bind 1, about 2, matching the navigation entries and the range
    // SetActivePage accepts.
    m_Pages->addWidget(m_AboutPage);
    m_Strip = new TADStrip(this);
    m_Strip->OnHeightChanged = [this](int h) { LayoutPages(h); };

    // For example version 2.1 with an address containing "test." shows "V2.1_T", one containing
    // "pre." shows "V2.1_PR"; test is checked first. With no version the label stays blank.
    if (!m_Links.ProgramVersion.isEmpty()) {
        QString version = QStringLiteral("V") + m_Links.ProgramVersion;
        if (m_Links.ServerAddress.contains(QLatin1String(kTestServiceHost)))
            version += QStringLiteral("_T");
        else if (m_Links.ServerAddress.contains(QLatin1String(kPreReleaseServiceHost)))
            version += QStringLiteral("_PR");
        m_Version->setText(version);
        m_Version->setAccessibleName(QStringLiteral("版本 ") + version);
    }
    CreateCards();
    InitCardActions();
    // Lays out for the strip's height as it is now; later changes arrive through OnHeightChanged.
    LayoutPages(m_Strip->height());

    // Centres on the primary screen's free area; with no screen the window keeps its default
    // position.
    if (const QScreen* screen = QApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    m_StartupTimer.setSingleShot(true);
    connect(&m_StartupTimer, &QTimer::timeout, this, [this] { StartupStep(); });

    // Tray icon and menu.
    m_TrayMenu = new QMenu(this);
    // This entry and the log upload entry are visible only when Ctrl is held as the menu opens.
    m_actRestart = m_TrayMenu->addAction(QStringLiteral("重启数据网口监控"));
    m_actUploadLog = m_TrayMenu->addAction(QStringLiteral("上传软件日志"));
    m_actUploadLog->setCheckable(true);
    m_actAutoRun = m_TrayMenu->addAction(QStringLiteral("开机自动启动(&S)"));
    m_actAutoRun->setCheckable(true);
    m_actCheckUpdate = m_TrayMenu->addAction(QStringLiteral("检查更新"));
    m_actExit = m_TrayMenu->addAction(QStringLiteral("退出(&X)"));
    connect(m_actCheckUpdate, &QAction::triggered, this, [this] { CheckForUpdate(); });
    connect(m_TrayMenu, &QMenu::aboutToShow, this,
            [this] { PrepareTrayMenu(QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier); });
    connect(m_actRestart, &QAction::triggered, this, [this] {
        if (m_Links.RestartListener)
            m_Links.RestartListener();
    });
    connect(m_actUploadLog, &QAction::triggered, this, [this] {
        // Does nothing without a cloud printer, since the upload is made for the first SN of
        // m_CloudPrinters.
        if (m_CloudPrinters.empty() || !m_Links.UploadLogs)
            return;
        // The packing and posting take a while on a worker: the tray says when they start and end.
        m_Tray->showMessage(QString::fromUtf8(kTitle), QStringLiteral("正在打包并上传软件日志……"));
        // The reply may come later; the guarded pointer becomes null if the tray icon is destroyed
        // meanwhile, and the message is then skipped.
        QPointer<QSystemTrayIcon> tray = m_Tray;
        m_Links.UploadLogs(
            m_CloudPrinters.front().SN, [tray](bool ok) { // the snapshot starts with the last registered
                if (tray)
                    tray->showMessage(QString::fromUtf8(kTitle),
                                      ok ? QStringLiteral("软件日志已上传。")
                                         : QStringLiteral("软件日志上传失败，详情见日志文件。"));
            });
    });
    connect(m_actAutoRun, &QAction::triggered, this, [this](bool checked) { SetAutoRun(checked); });
    connect(m_actExit, &QAction::triggered, this, [this] {
        // Cancel is the default, so a stray Enter keeps the program running.
        if (QMessageBox::question(this, QStringLiteral("提示"), QStringLiteral("退出程序将无法进行云打印？"),
                                  QMessageBox::Ok | QMessageBox::Cancel,
                                  QMessageBox::Cancel) == QMessageBox::Ok)
            Quit();
    });
    m_Tray = new QSystemTrayIcon(TrayIcon(), this);
    m_Tray->setToolTip(QString::fromUtf8(kTitle));
    m_Tray->setContextMenu(m_TrayMenu);
    connect(m_Tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a plain click toggles the window; the context menu is opened by the tray itself.
        if (reason == QSystemTrayIcon::Trigger)
            OnTrayClick();
    });
    m_Tray->show();
    // Logged once here; setting the flag keeps HideToTray from logging it again.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        m_TrayMissingLogged = true;
        TLog::Warn(QStringLiteral("桌面没有系统托盘，主窗口关闭时将最小化而不是隐藏到托盘。"));
    }
}

TFormMain2::~TFormMain2() = default;

// ShowNotice, ShowAgreement, ShowJobDetails and FinishStartupStep read these; while either is null
// the dialog calls return without showing anything.
void TFormMain2::SetDialogs(TFormTransparentBG* overlay, TFormMessageBoxL* messageBox) {
    m_Overlay = overlay;
    m_MessageBox = messageBox;
}

// m_Overlay is handed to the bind page as it is now, so SetDialogs has to run first or the page
// receives null.
void TFormMain2::SetBindWindows(TFormInstallDriver* driver, TFormSearchPrinter2* search) {
    m_DriverWindow = driver;
    m_BindPage->SetWindows(driver, search, m_Overlay, this);
}

void TFormMain2::SetAgreementWindow(TFormAgreement* agreement) {
    m_Agreement = agreement;
}

void TFormMain2::SetMaintenanceWindows(TForm_Password* password, TFormFuncTest* funcTest,
                                       TFormMQTTTest* mqttTest, TFormAdminConfig* admin) {
    // A second call deletes the earlier actions object, so only one set watches the logo and the
    // about page's labels.
    delete m_Maintenance;
    m_Maintenance = new TMaintenanceActions(password, funcTest, mqttTest, admin, this);
    m_Maintenance->Watch(m_Logo, m_AboutPage->ProductLabel(), m_AboutPage->VersionLabel());
}

QString TFormMain2::CopyDataMsg(const QString& text) {
    return ::CopyDataMsg(text);
}

// Needs both the agreement form and the overlay; the id is set on the form before the overlay runs
// it modally.
void TFormMain2::ShowAgreement(int id) {
    if (!m_Agreement || !m_Overlay)
        return;
    m_Agreement->m_AgreementID = id;
    m_Overlay->m_ParentForm = this;
    m_Overlay->m_Form = m_Agreement;
    m_Overlay->exec();
}

void TFormMain2::BuildLeftColumn() {
    auto* column = new QLabel(this);
    column->setGeometry(0, 0, kLeftWidth, kHeight);
    column->setPixmap(Picture(QStringLiteral("sidebar"), QSize(kLeftWidth, kHeight)));
    auto* drag = new TDragArea(this);
    // The sidebar picture and every label of the column are registered with the same drag area.
    drag->Watch(column);
    // The logo and the two labels carry stable names: maintenance actions are bound to them.
    m_Logo = new QLabel(this);
    m_Logo->setObjectName(QStringLiteral("logoLabel"));
    m_Logo->setAccessibleName(QStringLiteral("标志"));
    m_Logo->setGeometry(46, 36, 52, 42);
    m_Logo->setPixmap(Picture(QStringLiteral("logo"), QSize(52, 42)));
    drag->Watch(m_Logo);
    m_ProductName = new QLabel(QString::fromUtf8(kTitle), this);
    m_ProductName->setObjectName(QStringLiteral("productNameLabel"));
    m_ProductName->setAccessibleName(m_ProductName->text());
    m_ProductName->setGeometry(0, 88, kLeftWidth, 24);
    m_ProductName->setAlignment(Qt::AlignCenter);
    m_ProductName->setStyleSheet(QStringLiteral("color:white;font-size:15px;font-weight:bold;"));
    drag->Watch(m_ProductName);
    m_Version = new QLabel(this);
    m_Version->setObjectName(QStringLiteral("versionLabel"));
    m_Version->setGeometry(0, 114, kLeftWidth, 20);
    m_Version->setAlignment(Qt::AlignCenter);
    m_Version->setStyleSheet(QStringLiteral("color:white;font-size:12px;"));
    drag->Watch(m_Version);

    m_Nav[0] =
        new TNavEntry(this, QStringLiteral("nav_printers"), QStringLiteral("打印机管理"), QColor(0x9856FD));
    m_Nav[1] =
        new TNavEntry(this, QStringLiteral("nav_bind"), QStringLiteral("绑定打印机"), QColor(0x8443FD));
    m_Nav[2] = new TNavEntry(this, QStringLiteral("nav_about"), QStringLiteral("关于软件"), QColor(0x9856FD));
    // The about entry sits apart, near the bottom of the column.
    const int y[3] = {160, 250, 518};
    for (int i = 0; i < 3; ++i) {
        m_Nav[i]->move(0, y[i]);
        // Each entry selects the page with its own index, 0 to 2.
        m_Nav[i]->OnClick = [this, i] { SetActivePage(i); };
    }
}

void TFormMain2::BuildTitleStrip() {
    auto* strip = new QWidget(this);
    strip->setGeometry(kLeftWidth, 0, kContentWidth, kStripHeight);
    auto* drag = new TDragArea(this);
    drag->Watch(strip);
    auto* close = FlatButton(strip, QStringLiteral("关闭"));
    close->setObjectName(QStringLiteral("closeButton"));
    // Close is 32 px from the right edge and minimise 32 px further left; both are 24 px squares.
    close->setGeometry(kContentWidth - 32, 6, 24, 24);
    close->setIcon(PictureIcon(QStringLiteral("close")));
    close->setIconSize(QSize(20, 20));
    close->setStyleSheet(QStringLiteral("QPushButton{border:none;}") + FocusFrameStyle());
    connect(close, &QPushButton::clicked, this,
            [this] { OnCloseButton(QGuiApplication::keyboardModifiers()); });
    auto* minimise = FlatButton(strip, QStringLiteral("最小化"));
    minimise->setObjectName(QStringLiteral("minimiseButton"));
    minimise->setGeometry(kContentWidth - 64, 6, 24, 24);
    minimise->setIcon(PictureIcon(QStringLiteral("minimize")));
    minimise->setIconSize(QSize(20, 20));
    minimise->setStyleSheet(QStringLiteral("QPushButton{border:none;}") + FocusFrameStyle());
    connect(minimise, &QPushButton::clicked, this, [this] { showMinimized(); });
}

QWidget* TFormMain2::BuildPrinterPage() {
    // Created without a parent; addWidget in the constructor gives it the stack as its parent.
    auto* page = new QWidget;
    auto* drag = new TDragArea(page);
    drag->Watch(page);
    // The group tabs read their counts; checked marks the group shown.
    m_Group1 = FlatButton(page, QString());
    m_Group1->setGeometry(27, 10, 150, 30);
    m_Group2 = FlatButton(page, QString());
    m_Group2->setGeometry(205, 10, 150, 30);
    for (QPushButton* b : {m_Group1, m_Group2})
        b->setCheckable(true);
    connect(m_Group1, &QPushButton::clicked, this, [this] { SelectGroup(true); });
    connect(m_Group2, &QPushButton::clicked, this, [this] { SelectGroup(false); });
    m_Marker = new QWidget(page);
    m_Marker->setGeometry(kMarkerX[0], 42, 100, 3);
    SetColours(m_Marker, kGroupSelected);
    auto* separator = new QWidget(page);
    separator->setGeometry(16, 46, kContentWidth - 32, 1);
    SetColours(separator, QColor(0xE5E5E5));

    m_Scroll = new QScrollArea(page);
    m_Scroll->setGeometry(0, 50, kContentWidth, kHeight - kStripHeight - 50);
    m_Scroll->setFrameShape(QFrame::NoFrame);
    m_Scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The list host keeps the size set by hand: DoShowCloudPrinters sets its height after each
    // refresh so the scroll range follows the cards.
    m_Scroll->setWidgetResizable(false);
    // Tab goes straight to the cards' tools; the list scrolls to the one that takes the focus.
    m_Scroll->setFocusPolicy(Qt::NoFocus);
    m_ListHost = new QWidget;
    // The 10 px height is a placeholder until the first refresh.
    m_ListHost->resize(kContentWidth - 12, 10);
    SetColours(m_ListHost, QColor(0xF7F7F7));
    drag->Watch(m_ListHost);
    const QString notice = QStringLiteral(
        "以下打印机已绑定，但驱动没有安装成功或没有设置好，需要手工设置，点击此处打开帮助页面");
    m_Notice = FlatButton(m_ListHost, notice);
    m_Notice->setText(notice);
    // Hidden and 1 px high until ShowCloudPrinters shows it at 35 px.
    m_Notice->setGeometry(kListX, 0, TFramePrinterInfo::kWidth, 1);
    m_Notice->setStyleSheet(
        QStringLiteral("QPushButton{background:#FFF6E5;color:#E08A00;font-size:13px;text-align:left;"
                       "padding-left:12px;border:2px solid #FFF6E5;border-radius:4px;}") +
        FocusFrameStyle());
    connect(m_Notice, &QPushButton::clicked, this,
            [this] { QDesktopServices::openUrl(QUrl(m_Links.ServerAddress + QLatin1String(kHelpPath))); });
    m_Notice->hide();
    m_CardList = new QWidget(m_ListHost);
    // The card list starts 10 px down with no height; CreateCards and DoShowCloudPrinters size it.
    m_CardList->setGeometry(0, 10, kContentWidth - 12, 0);
    m_Scroll->setWidget(m_ListHost);
    m_Scroll->viewport()->setAutoFillBackground(false);
    return page;
}

// For example with a 60 px strip the stack gets kHeight - 96 px, the scroll area that minus its 50
// px offset, and the strip starts at kHeight - 60.
void TFormMain2::LayoutPages(int stripHeight) {
    const int pages = kHeight - kStripHeight - stripHeight;
    m_Pages->setGeometry(kLeftWidth, kStripHeight, kContentWidth, pages);
    m_Scroll->resize(kContentWidth, pages - m_Scroll->y());
    m_Strip->setGeometry(kLeftWidth, kHeight - stripHeight, kContentWidth, stripHeight);
}

void TFormMain2::CreateCards() {
    // A negative maximum builds no cards, and then no printer can be shown.
    const int count = std::max(0, m_Links.MaxCloudPrinter);
    m_frm.reserve(count);
    if (SettingOn(Keys::DropPrintFile))
        m_DropPrint = new TDropPrint(this);
    for (int i = 0; i < count; ++i) {
        auto* card = new TFramePrinterInfo(m_CardList);
        // Object names count from 0 while the visible names and the tags count from 1; RunTool
        // reads the tag as a 1-based index into m_PrinterInfos.
        card->setObjectName(QStringLiteral("Printer%1").arg(i));
        card->NameLabel()->setText(QStringLiteral("Printer%1").arg(i + 1));
        // Left empty here; DoShowCloudPrinters sets it on each card it fills.
        card->m_OnRunTool = nullptr;
        card->setProperty("nubiTag", i + 1);
        card->Inner()->setProperty("nubiTag", i + 1);
        // OpenPrinterCommand is read when a command arrives, so it can be assigned after the cards
        // are built.
        card->m_OnPrinterCommand = [this](int action, const QString& instance) {
            if (OpenPrinterCommand)
                OpenPrinterCommand(action, instance);
        };
        card->move(kListX, i * TFramePrinterInfo::kHeight);
        card->hide();
        // Drop printing is wired only when the setting is on at construction.
        if (m_DropPrint)
            m_DropPrint->Watch(card);
        m_frm.push_back(card);
    }
    // Height for the whole pool; DoShowCloudPrinters shrinks it to the cards shown.
    m_CardList->resize(m_CardList->width(), TFramePrinterInfo::kHeight * count);
}

QWidget* TFormMain2::NavWidget(int page) const {
    // page must be 0 to 2; there is no range check.
    return m_Nav[page];
}

void TFormMain2::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // Shows started by the window system return here; only a show requested by the program
    // refreshes the ports, the printers and page 0.
    if (e->spontaneous())
        return;
    if (m_Links.CheckAndAddNubiportPorts)
        m_Links.CheckAndAddNubiportPorts();
    if (m_Links.RefreshSystemPrinter)
        m_Links.RefreshSystemPrinter();
    m_AboutPage->SetProductName(m_ProductName->text());
    // Each program-side show opens on the installed group.
    m_ShowBingPrinter = true;
    SetActivePage(0);
    // Without a window manager a window may never become active; showing arms the step too.
    ArmStartupStep();
    m_Strip->_ADPanel_StartCheck();
}

void TFormMain2::changeEvent(QEvent* e) {
    QWidget::changeEvent(e);
    // Each activation arms the start-up step, which is a no-op once start-up has finished, and
    // restarts the strip's check.
    if (e->type() == QEvent::ActivationChange && isActiveWindow()) {
        ArmStartupStep();
        m_Strip->_ADPanel_StartCheck();
    }
}

void TFormMain2::ArmStartupStep() {
    // The check on the timer keeps repeated shows and activations from pushing the delay back.
    if (!m_bStartMinimizeProcess && !m_StartupTimer.isActive())
        m_StartupTimer.start(Timing::TimerMs(kStartupDelay));
}

void TFormMain2::StartupStep() {
    // Stopping covers a direct call while the timer is still pending.
    m_StartupTimer.stop();
    if (m_bStartMinimizeProcess || m_UpdateCheck.Busy())
        return;
    // With no update query, start-up finishes at once as if no update was found.
    if (!m_Links.UpdateAddress) {
        FinishStartupStep({});
        return;
    }
    // The service query must not hold up the window.
    m_UpdateCheck.Run<QString>(
        this, [query = m_Links.UpdateAddress] { return query(false); },
        [this](QString update) {
            // Reads and clears a manual check requested while this query ran.
            const bool requested = std::exchange(m_CheckRequested, false);
            FinishStartupStep(update);
            // An update found here has been offered already, which answers that check too.
            if (requested && update.isEmpty())
                CheckForUpdate();
            else
                m_actCheckUpdate->setEnabled(true);
        });
}

// With no update, /S on the command line hides the window to the tray, except while an overlay
// dialog is showing.
void TFormMain2::FinishStartupStep(const QString& update) {
    if (update.isEmpty()) {
        if (m_Switches.contains(QStringLiteral("/S")) && !(m_Overlay && m_Overlay->isVisible()))
            HideToTray();
    } else if (QMessageBox::question(this, QStringLiteral("警告"), QStringLiteral("发现新版本，是否升级？"),
                                     QMessageBox::Ok | QMessageBox::Cancel,
                                     QMessageBox::Cancel) == QMessageBox::Ok) {
        TLog::Trace(QStringLiteral("发现软件新版本，进入升级界面。"));
        // When the upgrade window leads to Quit, start-up is not marked done and DelayedStartup is
        // skipped.
        if (RunUpgradeWindow(false))
            return;
    }
    // Marks start-up done before DelayedStartup, so later activations cannot start the step again.
    m_bStartMinimizeProcess = true;
    if (m_Links.DelayedStartup)
        m_Links.DelayedStartup();
}

void TFormMain2::CheckForUpdate() {
    if (!m_Links.UpdateAddress)
        return;
    // Disabled until a result handler enables it again, so only one manual check waits at a time.
    m_actCheckUpdate->setEnabled(false);
    if (m_UpdateCheck.Busy()) {
        // The start-up query is on its way (a second manual check is not: the menu entry is off).
        m_CheckRequested = true;
        return;
    }
    m_UpdateCheck.Run<QString>(
        this, [query = m_Links.UpdateAddress] { return query(true); },
        [this](QString update) {
            m_CheckRequested = false;
            m_actCheckUpdate->setEnabled(true);
            if (update.isEmpty()) {
                m_Tray->showMessage(QString::fromUtf8(kTitle), QStringLiteral("当前版本无需更新。"));
                return;
            }
            if (QMessageBox::question(this, QStringLiteral("警告"), QStringLiteral("发现新版本，是否升级？"),
                                      QMessageBox::Ok | QMessageBox::Cancel,
                                      QMessageBox::Cancel) != QMessageBox::Ok)
                return;
            TLog::Trace(QStringLiteral("发现软件新版本，进入升级界面。"));
            // A manual upgrade passes force as true, the start-up offer false.
            RunUpgradeWindow(true);
        });
}

bool TFormMain2::RunUpgradeWindow(bool force) {
    TFormUpgrade upgrade(this);
    upgrade.m_ForceUpgrade = force;
    // Only ResultRetry logs, quits and returns true; every other result returns false.
    if (upgrade.exec() != TFormUpgrade::ResultRetry)
        return false;
    TLog::Warn(QStringLiteral("更新正在进行中，程序自动退出！。"));
    Quit();
    return true;
}

void TFormMain2::SetActivePage(int Index) {
    // Indexes outside 0 to 2 are ignored.
    if (Index < 0 || Index > 2)
        return;
    m_ActivePageIndex = Index;
    for (int i = 0; i < 3; ++i)
        m_Nav[i]->SetSelected(i == Index);
    // The entries take the focus by keyboard only; while it is in the navigator it moves to the
    // selected entry, so that its frame never marks an entry whose page is not shown.
    for (TNavEntry* nav : m_Nav)
        if (nav->hasFocus() && nav != m_Nav[Index])
            m_Nav[Index]->setFocus(Qt::OtherFocusReason);
    // The printer page redraws the group m_ShowBingPrinter names, so callers set that before
    // selecting page 0.
    if (Index == 0) {
        if (m_Links.RefreshSystemPrinter)
            m_Links.RefreshSystemPrinter();
        UpdateColudPrinterInfo();
        ShowCloudPrinters();
        m_BindPage->Clear();
    } else if (Index == 1) {
        m_BindPage->Activate();
    }
    m_Pages->setCurrentIndex(Index);
}

void TFormMain2::UpdateColudPrinterInfo() {
    // Runs before the printer list is read.
    if (m_Links.UpdateAllDriverInstance)
        m_Links.UpdateAllDriverInstance();
    std::vector<TTPrinterInfo> printers =
        m_Links.Printers ? m_Links.Printers() : std::vector<TTPrinterInfo>{};
    // Stored in reverse: [A, B, C] from Printers() becomes [C, B, A].
    m_CloudPrinters.assign(printers.rbegin(), printers.rend());
}

void TFormMain2::SelectGroup(bool withInstance) {
    m_ShowBingPrinter = withInstance;
    UpdateColudPrinterInfo();
    ShowCloudPrinters();
}

void TFormMain2::ShowCloudPrinters() {
    std::vector<TTPrinterInfo> with, without;
    for (const TTPrinterInfo& p : m_CloudPrinters)
        (p.DestPrintDriverInstance.isEmpty() ? without : with).push_back(p);
    // For example three printers, one without an instance, read "已安装云驱动 (2)" and "未安装云驱动 (1)".
    m_Group1->setText(QStringLiteral("已安装云驱动 (%1)").arg(with.size()));
    m_Group2->setText(QStringLiteral("未安装云驱动 (%1)").arg(without.size()));
    m_Group1->setAccessibleName(m_Group1->text());
    m_Group2->setAccessibleName(m_Group2->text());
    m_Group1->setChecked(m_ShowBingPrinter);
    m_Group2->setChecked(!m_ShowBingPrinter);
    m_Group1->setStyleSheet(GroupStyle(m_ShowBingPrinter));
    m_Group2->setStyleSheet(GroupStyle(!m_ShowBingPrinter));
    m_Marker->move(kMarkerX[m_ShowBingPrinter ? 0 : 1], m_Marker->y());

    // The help notice appears only while the group without a driver is shown and has printers; the
    // card list then starts at y 28 instead of 10.
    const bool notice = !m_ShowBingPrinter && !without.empty();
    m_Notice->setVisible(notice);
    m_Notice->resize(m_Notice->width(), notice ? 35 : 1);
    m_CardList->move(0, notice ? 28 : 10);
    // The group not shown is dropped; RunTool indexes this list by card number.
    m_PrinterInfos = m_ShowBingPrinter ? std::move(with) : std::move(without);
    DoShowCloudPrinters();
}

void TFormMain2::DoShowCloudPrinters() {
    // Printers beyond the pool are not shown: five printers with three cards show three.
    const int shown = static_cast<int>(std::min(m_PrinterInfos.size(), m_frm.size()));
    m_CardList->resize(m_CardList->width(), TFramePrinterInfo::kHeight * shown);
    // Read once per refresh and given to every card shown.
    const bool listening = m_Links.ListenerActive && m_Links.ListenerActive();
    for (int i = 0; i < static_cast<int>(m_frm.size()); ++i) {
        TFramePrinterInfo* card = m_frm[i];
        if (i >= shown) {
            card->hide();
            continue;
        }
        card->m_PrinterInfo = m_PrinterInfos[i];
        card->m_LocalNetWorkStatus = listening;
        card->ShowInfo();
        card->show();
        card->m_OnRunTool = [this](QWidget* sender) { RunTool(sender); };
        card->move(kListX, i * TFramePrinterInfo::kHeight);
    }
    // The host ends 10 px below the card list, which sets the scroll range.
    m_ListHost->resize(m_ListHost->width(), m_CardList->y() + m_CardList->height() + 10);
    ++m_RefreshCount;
}

void TFormMain2::OnChanged_PrinterStatusInfos(const QString& PrinterSN, int NetType, const QString& Text,
                                              int Code) {
    // The status is stored in m_CloudPrinters, which ShowCloudPrinters copies from, and an SN not
    // in that list is ignored.
    auto it = std::find_if(m_CloudPrinters.begin(), m_CloudPrinters.end(),
                           [&](const TTPrinterInfo& p) { return p.SN == PrinterSN; });
    if (it == m_CloudPrinters.end())
        return;
    // NetType 0 fills the first status pair and 1 the second; other values are stored nowhere but
    // still reach the card.
    if (NetType == 0) {
        it->StatusCode1 = Code;
        it->StatusMessage1 = Text;
    } else if (NetType == 1) {
        it->StatusCode2 = Code;
        it->StatusMessage2 = Text;
    }
    for (TFramePrinterInfo* card : m_frm)
        if (card->isVisibleTo(m_CardList) && card->m_PrinterInfo.SN == PrinterSN) {
            card->Set_PrinterStatusInfo(NetType, Code, Text);
            break;
        }
}

int TFormMain2::ShowNotice(const QString& Text, const QString& Title, int Kind) {
    // Returns 0 without showing anything while the message box or the overlay is missing;
    // otherwise the overlay's exec result.
    if (!m_MessageBox || !m_Overlay)
        return 0;
    m_MessageBox->m_Flag = Kind;
    // Kind -1 sets the box's wait to kChangeIntervalMs, 1500 ms.
    if (Kind == -1)
        m_MessageBox->SetWaitTime(kChangeIntervalMs);
    m_MessageBox->m_Title = Title;
    m_MessageBox->m_Context = Text;
    m_Overlay->m_ParentForm = this;
    m_Overlay->m_Form = m_MessageBox;
    return m_Overlay->exec();
}

void TFormMain2::RunTool(QWidget* Sender) {
    // The card carries its number; the controls' own tags name the action.
    const QWidget* card = Sender;
    // Climbs from the clicked control to its card; with no card the number stays 0 and the range
    // check below reports the error.
    while (card && !qobject_cast<const TFramePrinterInfo*>(card))
        card = card->parentWidget();
    const int number = card ? card->property("nubiTag").toInt() : 0;
    // Card 2 maps to m_PrinterInfos[1]; a card number beyond the current list also fails here.
    if (number < 1 || number > static_cast<int>(m_PrinterInfos.size())) {
        if (ReportError)
            ReportError(QStringLiteral("出错了，打印机索引值超出的最大范围！"));
        return;
    }
    // Only one card action runs at a time; a click during one is dropped.
    if (CardActionRunning())
        return;
    // A copy, so the action keeps this printer's data even if a refresh replaces m_PrinterInfos
    // meanwhile.
    const TTPrinterInfo p = m_PrinterInfos[number - 1];
    // The control's own tag chooses the action; tags without a case do nothing.
    switch (TFramePrinterInfo::Tag(Sender)) {
    case 1:
        ShowJobDetails(p.SN);
        break;
    case 2:
        RunTool_TestPrintText(p);
        break;
    case 3:
        RunTool_PrinterSetting(p);
        break;
    case 4:
        RunTool_DeleteCloudPrint(p);
        break;
    case 5:
        RunTool_InstallPrintDriverInstance(p);
        break;
    case 6:
        RunTool_DeletePrintDriverInstance(p);
        break;
    case 12:
        RunTool_UpdatePrintDriver(p);
        break;
    default:
        break;
    }
}

void TFormMain2::SetJobDetailsWindow(TFormPrintJobInfo* details) {
    m_JobDetails = details;
}

void TFormMain2::ShowJobDetails(const QString& sn) {
    // Needs both the details window and the overlay; the SN is set before the overlay runs
    // modally.
    if (!m_JobDetails || !m_Overlay)
        return;
    m_JobDetails->PrinterSN = sn;
    m_Overlay->m_ParentForm = this;
    m_Overlay->m_Form = m_JobDetails;
    m_Overlay->exec();
}

void TFormMain2::OnSystemPrintersRefreshed() {
    // Redraws only while the printer page is shown; other pages read the printers when page 0 is
    // next selected.
    if (m_ActivePageIndex == 0)
        SetActivePage(0);
}

void TFormMain2::OnPeriodicRefresh() {
    UpdateColudPrinterInfo();
    ShowCloudPrinters();
}

bool TFormMain2::IsAutoRun() const {
    // Auto-start counts as on exactly when the entry file for this executable exists in the
    // auto-start folder.
    return QFile::exists(
        Lib_AutoStartEntryPath(Lib_AutoStartFolder(), QCoreApplication::applicationFilePath()));
}

void TFormMain2::SetAutoRun(bool On) {
    const QString program = QCoreApplication::applicationFilePath();
    if (!On) {
        Lib_RemoveAutoStart(program);
        return;
    }
    // Turning it on writes a task file under the data folder; an empty path means it failed and
    // nothing else is run.
    const QString task =
        Lib_WriteAutoRunTaskFile(Paths::DataPath(QStringLiteral("task")), QString::fromUtf8(kTitle), program);
    if (task.isEmpty())
        return;
    Lib_ExecAppWait(Paths::ProgramPath(QStringLiteral("nubitool")),
                    QStringList{QStringLiteral("/AutoRun"), task}, false);
}

bool TFormMain2::TrayAvailable() const {
    // The system tray is checked on every call, not only at construction.
    return m_Tray && QSystemTrayIcon::isSystemTrayAvailable();
}

void TFormMain2::PrepareTrayMenu(bool ctrlHeld) {
    // Each time the menu opens, the auto-start check mark is read back from the entry file.
    m_actAutoRun->setChecked(IsAutoRun());
    m_actRestart->setVisible(ctrlHeld);
    m_actUploadLog->setVisible(ctrlHeld);
    // The upload entry's check mark only shows whether any printer is listed.
    m_actUploadLog->setChecked(m_Links.Printers && !m_Links.Printers().empty());
}

void TFormMain2::OnTrayClick() {
    // A hidden or minimised window is brought back; a visible one is hidden unless an overlay
    // dialog is open.
    if (isHidden() || isMinimized()) {
        ShowFromTray();
        return;
    }
    if (m_Overlay && m_Overlay->isVisible())
        return;
    HideToTray();
}

void TFormMain2::ShowFromTray() {
    // showNormal undoes a minimise; show alone would leave the window minimised.
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

void TFormMain2::HideToTray() {
    if (TrayAvailable()) {
        hide();
        return;
    }
    if (!m_TrayMissingLogged) {
        m_TrayMissingLogged = true;
        TLog::Warn(QStringLiteral("桌面没有系统托盘，主窗口关闭时将最小化而不是隐藏到托盘。"));
    }
    // With no tray to come back from, hiding would lose the window.
    showMinimized();
}

void TFormMain2::OnCloseButton(Qt::KeyboardModifiers modifiers) {
    // Shift or an ExitOnClose setting of exactly "1" quits; anything else hides.
    if ((modifiers & Qt::ShiftModifier) || Setting(Keys::ExitOnClose) == QLatin1String("1")) {
        Quit();
        return;
    }
    HideToTray();
}

void TFormMain2::Quit() {
    // Set before m_Links.Quit so a close event that the quit causes is accepted.
    m_Quitting = true;
    if (m_Links.Quit)
        m_Links.Quit();
}

void TFormMain2::closeEvent(QCloseEvent* e) {
    if (m_Quitting) {
        e->accept();
        return;
    }
    // Unless quitting, a close is refused and the window goes to the tray or is minimised.
    e->ignore();
    TLog::Warn(QStringLiteral("Close Query ..."));
    HideToTray();
}
