/*
 * Implements three frameless dialogs that share a grey title strip, a drag area and a close
 * button. TFormBase2 places its strip, title, close button and content panel from its current
 * size, both at construction and on every resize. TFormMessageBox is a fixed box whose two image
 * buttons and close button map to result codes. TFormAgreement loads its HTML text on each show,
 * preferring a file in the program folder over the built-in resource.
 */
#include "ui/frmSmallForms.h"

#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>

#include "base/Config.h"
#include "base/NubiError.h"
#include "ui/FormHelpers.h"

using namespace FormHelpers;

namespace {
// This is the shared 24×24 flat icon button; each caller positions it and connects its click.
QPushButton* MakeCloseButton(QWidget* parent) {
    auto* b = new QPushButton(parent);
    b->resize(24, 24);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setIcon(PictureIcon(QStringLiteral("close")));
    b->setIconSize(QSize(24, 24));
    b->setStyleSheet(QStringLiteral("QPushButton{border:none;}"));
    b->setAccessibleName(QStringLiteral("关闭"));
    return b;
}
} // namespace

// Every child is placed by LayoutParts, so nothing depends on Qt layouts.
TFormBase2::TFormBase2(QWidget* parent, QSize size) : QDialog(parent) {
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    SetColours(this, Qt::white);
    m_Strip = new QWidget(this);
    SetColours(m_Strip, QColor(0xF7F7F7));
    m_Title = new QLabel(m_Strip);
    m_Title->setAlignment(Qt::AlignCenter);
    m_Title->setStyleSheet(QStringLiteral("color:#333333;font-size:18px;font-weight:bold;"));
    auto* drag = new TDragArea(this);
    drag->Watch(m_Strip);
    drag->Watch(m_Title);
    m_Close = MakeCloseButton(m_Strip);
    connect(m_Close, &QPushButton::clicked, this, &QDialog::reject);
    m_Content = new QWidget(this);
    SetColours(m_Content, Qt::white);
    resize(size);
    // Called directly as well, so the parts have their places before any resize event arrives.
    LayoutParts();
}

void TFormBase2::SetTitle(const QString& title) {
    m_Title->setText(title);
    // The hidden frame never shows the window title, but it still names the window for the window
    // system.
    setWindowTitle(title);
}

void TFormBase2::RoundControl(QWidget* control, int W, int H) {
    FormHelpers::RoundControl(control, W, H);
}

void TFormBase2::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    LayoutParts();
}

// Example: at 580×470 the strip is 580×64. The title spans x 60 to 520, leaving 60 px at each side
// for the close button. The close button sits at x 536, and the content is 580×406 from y 64.
// Rounding is reapplied because the size changed.
void TFormBase2::LayoutParts() {
    m_Strip->setGeometry(0, 0, width(), 64);
    m_Title->setGeometry(60, 0, width() - 120, 64);
    m_Close->move(width() - 44, 20);
    m_Content->setGeometry(0, 64, width(), height() - 64);
    FormHelpers::RoundControl(this, 20, 20);
}

TFormMessageBox::TFormMessageBox(QWidget* parent) : QDialog(parent) {
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setWindowTitle(QStringLiteral("提示信息"));
    setFixedSize(564, 284);
    SetColours(this, Qt::white);
    // The result is ResultCancel until a button sets another.
    setResult(ResultCancel);

    auto* strip = new QWidget(this);
    strip->setGeometry(0, 0, 564, 40);
    SetColours(strip, QColor(0xF7F7F7));
    auto* title = new QLabel(QStringLiteral("提示"), strip);
    title->setGeometry(20, 0, 200, 40);
    title->setStyleSheet(QStringLiteral("color:#333333;font-size:15px;font-weight:bold;"));
    auto* drag = new TDragArea(this);
    drag->Watch(strip);
    drag->Watch(title);
    m_Close = MakeCloseButton(strip);
    m_Close->move(528, 8);
    // The close button gives the same result as the cancel image.
    connect(m_Close, &QPushButton::clicked, this, [this] { done(ResultCancel); });

    m_MainTitle = new QLabel(this);
    m_MainTitle->setGeometry(40, 62, 484, 30);
    m_MainTitle->setStyleSheet(QStringLiteral("color:#333333;font-size:17px;font-weight:bold;"));
    m_Context = new QLabel(this);
    m_Context->setGeometry(40, 100, 484, 90);
    m_Context->setWordWrap(true);
    m_Context->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_Context->setStyleSheet(QStringLiteral("color:#666666;font-size:14px;"));

    m_OkImage = new QLabel(this);
    m_OkImage->setGeometry(150, 214, 120, 40);
    m_OkImage->setPixmap(Picture(QStringLiteral("button_ok"), QSize(120, 40)));
    m_OkImage->setToolTip(QStringLiteral("重试"));
    m_CancelImage = new QLabel(this);
    m_CancelImage->setGeometry(294, 214, 120, 40);
    m_CancelImage->setPixmap(Picture(QStringLiteral("button_cancel"), QSize(120, 40)));
    auto* ok = new TImageButton(m_OkImage);
    auto* cancel = new TImageButton(m_CancelImage);
    // With Modal at 5, OK returns ResultRetry (4); any other value returns ResultOK (1).
    connect(ok, &TImageButton::clicked, this, [this] { done(Modal == 5 ? ResultRetry : ResultOK); });
    connect(cancel, &TImageButton::clicked, this, [this] { done(ResultCancel); });
    FormHelpers::RoundControl(this, 20, 20);
}

void TFormMessageBox::SetMainTitle(const QString& text) {
    m_MainTitle->setText(text);
}

void TFormMessageBox::SetContext(const QString& text) {
    m_Context->setText(text);
}

void TFormMessageBox::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    StoreHome(m_OkImage);
    StoreHome(m_CancelImage);
}

TFormAgreement::TFormAgreement(QWidget* parent) : QDialog(parent) {
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setFixedSize(704, 461);
    SetColours(this, Qt::white);
    auto* strip = new QWidget(this);
    strip->setGeometry(0, 0, 704, 57);
    SetColours(strip, QColor(0xF7F7F7));
    m_Title = new QLabel(strip);
    m_Title->setGeometry(60, 0, 584, 57);
    m_Title->setAlignment(Qt::AlignCenter);
    m_Title->setStyleSheet(QStringLiteral("color:#333333;font-size:18px;font-weight:bold;"));
    auto* drag = new TDragArea(this);
    drag->Watch(strip);
    drag->Watch(m_Title);
    m_Close = MakeCloseButton(strip);
    m_Close->move(664, 16);
    // The filter swaps the close icon on hover; see eventFilter.
    m_Close->installEventFilter(this);
    connect(m_Close, &QPushButton::clicked, this, &QDialog::reject);
    m_View = new QTextBrowser(this);
    m_View->setGeometry(16, 65, 672, 380);
    m_View->setFrameShape(QFrame::NoFrame);
    m_View->setOpenLinks(false);
    FormHelpers::RoundControl(this, 20, 20);
}

void TFormAgreement::LoadText() {
    // Only 1 selects the privacy policy, and every other value shows the licence.
    const bool privacy = m_AgreementID == 1;
    m_Title->setText(privacy ? QStringLiteral("隐私协议") : QStringLiteral("许可证协议"));
    const QString name = privacy ? QStringLiteral("PrivacyPolicy.html") : QStringLiteral("Licence.html");
    // A text placed in the program folder's Res/ replaces the built-in one.
    QFile file(Paths::ProgramPath(QStringLiteral("Res/") + name));
    // A missing file in the program folder falls back to the resource copy. A file that exists but
    // can't be opened does not fall back, and it throws.
    if (!file.exists())
        file.setFileName(QStringLiteral(":/texts/") + name);
    // Because showEvent calls this, the error is thrown out of the show.
    if (!file.open(QIODevice::ReadOnly))
        throw NubiError(QStringLiteral("无法打开文件“%1”。").arg(file.fileName()));
    if (!privacy)
        m_View->setFont(QFont(m_View->font().family(), m_View->font().pointSize(), QFont::Normal));
    m_View->setHtml(QString::fromUtf8(file.readAll()));
}

void TFormAgreement::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // The text is loaded on every show, so a change to m_AgreementID between showings takes
    // effect.
    LoadText();
}

bool TFormAgreement::eventFilter(QObject* watched, QEvent* event) {
    // Only the close button's enter and leave events change its icon, and every event still goes
    // on to QDialog.
    if (watched == m_Close && (event->type() == QEvent::Enter || event->type() == QEvent::Leave))
        m_Close->setIcon(PictureIcon(event->type() == QEvent::Enter ? QStringLiteral("close_hover")
                                                                    : QStringLiteral("close")));
    return QDialog::eventFilter(watched, event);
}
