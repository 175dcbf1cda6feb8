/*
 * Builds the About page: labels for the installed and latest versions, a check button, a guide
 * link, and a footer with the product name and two agreement links. These report back through the
 * OnShowAgreement, OnCheckUpdate and OnHintClick callbacks. The latest version comes from a query
 * run on a worker through m_Query, with at most one in flight; Check asks for an upgrade offer
 * afterwards, RefreshVersions does not. eventFilter handles the labels' mouse input: it swallows
 * presses, refreshes on a Ctrl double click of a version label and reports left-button releases on
 * the heading and product name.
 */
#include "ui/AboutPage.h"

#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QUrl>

#include "cloud/RPC_Print.h"
#include "domain/ServiceRecords.h"
#include "ui/ActionButton.h"
#include "ui/FormHelpers.h"

using namespace FormHelpers;

namespace {
constexpr int kFooterHeight = 40;

QLabel* Caption(QWidget* parent, const QString& text, const QString& style, const QRect& geometry) {
    auto* l = new QLabel(text, parent);
    l->setGeometry(geometry);
    l->setStyleSheet(style);
    return l;
}

// A value label is read out with its caption.
void SetValue(QLabel* label, const QString& caption, const QString& text) {
    label->setText(text);
    // The accessible name joins the caption and the trimmed text, so a caption "版本信息" with text "
    // v1.2" is read as "版本信息 v1.2".
    label->setAccessibleName(caption + QLatin1Char(' ') + text.trimmed());
}

QPushButton* LinkButton(QWidget* parent, const QString& text, const QString& objectName) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(objectName);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    MakeKeyboardButton(b, text);
    b->setStyleSheet(QStringLiteral("QPushButton{border:2px solid transparent;background:transparent;"
                                    "color:#8958FF;font-size:14px;padding:0 2px;}"
                                    "QPushButton:hover{text-decoration:underline;}") +
                     FocusFrameStyle());
    return b;
}
} // namespace

TAboutPage::TAboutPage(const QString& version, const QString& serverAddress, QWidget* parent)
    : QWidget(parent), m_InstalledVersion(version), m_ServerAddress(serverAddress) {
    auto* drag = new TDragArea(this);
    // The drag area watches the whole page; eventFilter keeps presses on the watched labels from
    // reaching it.
    drag->Watch(this);
    const QString captionStyle = QStringLiteral("color:#666666;font-size:14px;");
    const QString valueStyle = QStringLiteral("color:#333333;font-size:14px;");

    m_Heading =
        Caption(this, QStringLiteral("关于软件"),
                QStringLiteral("color:#333333;font-size:22px;font-weight:bold;"), QRect(40, 30, 300, 40));
    m_Heading->setObjectName(QStringLiteral("aboutHeading"));
    m_Heading->installEventFilter(this);
    Caption(this, QStringLiteral("版本信息"), captionStyle, QRect(40, 100, 90, 30));
    Caption(this, QStringLiteral("最新版本"), captionStyle, QRect(40, 145, 90, 30));
    // The installed version is shown with a leading space, or as empty text when no version was
    // given.
    const QString installed = version.isEmpty() ? QString() : QStringLiteral(" v") + version;
    m_Version = Caption(this, QString(), valueStyle, QRect(130, 100, 200, 30));
    m_Version->setObjectName(QStringLiteral("aboutVersionLabel"));
    SetValue(m_Version, QStringLiteral("版本信息"), installed);
    m_Online = Caption(this, QString(), valueStyle, QRect(130, 145, 200, 30));
    m_Online->setObjectName(QStringLiteral("aboutOnlineVersionLabel"));
    // The latest version starts out as the installed one until a query returns a non-empty
    // version.
    SetValue(m_Online, QStringLiteral("最新版本"), installed);
    for (QLabel* l : {m_Version, m_Online}) {
        // The value labels take no text selection, and their mouse events pass through
        // eventFilter.
        l->setTextInteractionFlags(Qt::NoTextInteraction);
        l->installEventFilter(this);
    }

    m_Check = new QPushButton(QStringLiteral("检查"), this);
    m_Check->setObjectName(QStringLiteral("aboutCheckButton"));
    m_Check->setGeometry(340, 143, 80, 32);
    m_Check->setCursor(Qt::PointingHandCursor);
    MakeKeyboardButton(m_Check, QStringLiteral("检查新版本"));
    m_Check->setStyleSheet(QStringLiteral("QPushButton{background:#8958FF;color:white;font-size:14px;"
                                          "border:2px solid #8958FF;border-radius:4px;}"
                                          "QPushButton:disabled{background:#C8B5FF;border-color:#C8B5FF;}") +
                           FocusFrameStyle());
    connect(m_Check, &QPushButton::clicked, this, [this] { Check(); });

    m_Guide = LinkButton(this, QStringLiteral("软件操作指引"), QStringLiteral("aboutGuideLink"));
    m_Guide->setGeometry(36, 195, 120, 30);
    // The guide address is the server address with kGuidePath appended.
    connect(m_Guide, &QPushButton::clicked, this,
            [this] { QDesktopServices::openUrl(QUrl(m_ServerAddress + QLatin1String(kGuidePath))); });

    m_Footer = new QWidget(this);
    auto* row = new QHBoxLayout(m_Footer);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addStretch();
    m_Product = new QLabel(m_Footer);
    m_Product->setObjectName(QStringLiteral("aboutProductLabel"));
    m_Product->setStyleSheet(QStringLiteral("color:#999999;font-size:14px;"));
    m_Product->installEventFilter(this);
    row->addWidget(m_Product);
    m_Licence = LinkButton(m_Footer, QStringLiteral("《许可证协议》"), QStringLiteral("aboutLicenceLink"));
    m_Privacy = LinkButton(m_Footer, QStringLiteral("《隐私协议》"), QStringLiteral("aboutPrivacyLink"));
    row->addWidget(m_Licence);
    row->addWidget(m_Privacy);
    row->addStretch();
    connect(m_Licence, &QPushButton::clicked, this, [this] {
        // The licence link passes 0 and the privacy link passes 1.
        if (OnShowAgreement)
            OnShowAgreement(0);
    });
    connect(m_Privacy, &QPushButton::clicked, this, [this] {
        if (OnShowAgreement)
            OnShowAgreement(1);
    });
}

void TAboutPage::SetProductName(const QString& name) {
    m_Product->setText(name);
}

void TAboutPage::Check() {
    QueryOnlineVersion(true);
}

void TAboutPage::RefreshVersions() {
    // The installed label is refreshed only when a version is known; the latest version is then
    // queried without an upgrade offer.
    if (!m_InstalledVersion.isEmpty())
        SetValue(m_Version, QStringLiteral("版本信息"), QStringLiteral(" v") + m_InstalledVersion);
    QueryOnlineVersion(false);
}

void TAboutPage::QueryOnlineVersion(bool offerUpgrade) {
    // Only one query runs at a time, and a call made while one is busy is dropped, so a Check
    // during a refresh offers no upgrade.
    if (m_Query.Busy())
        return;
    // The button stays disabled until the query's result arrives back on the page.
    m_Check->setEnabled(false);
    m_Query.Run<QString>(
        this,
        [] {
            TSoftWareVersion info;
            TRPC_Print::GetUpgradeInfo(QStringLiteral("0"), info, 0);
            return info.Version;
        },
        [this, offerUpgrade](QString online) {
            m_Check->setEnabled(true);
            // A failed query leaves the last version known rather than a bare "v".
            if (!online.isEmpty())
                SetValue(m_Online, QStringLiteral("最新版本"), QStringLiteral("v") + online);
            // OnCheckUpdate runs after a check even when the query returned no version.
            if (offerUpgrade && OnCheckUpdate)
                OnCheckUpdate();
        });
}

bool TAboutPage::eventFilter(QObject* watched, QEvent* event) {
    // Only the two version labels, the heading and the product label are handled here; other
    // watched objects go straight to the base filter.
    const bool ours =
        watched == m_Version || watched == m_Online || watched == m_Heading || watched == m_Product;
    // A press here must not reach the page, which would start moving the window and swallow
    // the release and the double click.
    if (ours && event->type() == QEvent::MouseButtonPress)
        return true;
    if (event->type() == QEvent::MouseButtonDblClick && (watched == m_Version || watched == m_Online)) {
        // Ctrl with Shift as well is kept for the maintenance windows.
        const Qt::KeyboardModifiers mods = static_cast<QMouseEvent*>(event)->modifiers();
        // Only Ctrl without Shift refreshes; a Ctrl+Shift double click leaves both labels
        // unchanged here.
        if ((mods & Qt::ControlModifier) && !(mods & Qt::ShiftModifier))
            RefreshVersions();
    } else if (event->type() == QEvent::MouseButtonRelease &&
               (watched == m_Heading || watched == m_Product) &&
               static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && OnHintClick) {
        OnHintClick();
    }
    // Events not swallowed above, including releases and double clicks, still go through the base
    // filter to the labels.
    return QWidget::eventFilter(watched, event);
}

void TAboutPage::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    // The footer sits 10 px above the bottom edge: a 500 px page puts it at y = 450, 40 px high.
    m_Footer->setGeometry(0, height() - kFooterHeight - 10, width(), kFooterHeight);
}
