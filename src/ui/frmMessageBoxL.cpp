/*
 * Builds and runs the frameless message dialog: a draggable title strip with a close button, a
 * centred word-wrapped text and two styled buttons. Before each modal run, Prepare places and
 * shows the buttons according to m_Flag. Every way out goes through done, which stops the
 * single-shot timer first, so a timer armed for one wait notice cannot fire into a later showing
 * of the same dialog. For kind -1 the close button is disabled, and reject and closeEvent refuse
 * while the timer runs, so the timer's OK is the only ending.
 */
#include "ui/frmMessageBoxL.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>

#include "base/NubiError.h"
#include "base/Timing.h"
#include "ui/ActionButton.h"
#include "ui/FormHelpers.h"

using namespace FormHelpers;

namespace {
// Prepare places the buttons by x alone on this row. A single OK at 150 is centred in the 440 px
// dialog (150 + 140 / 2 = 220). The pair at 70 and 222 leaves a 12 px gap between Cancel's right
// edge at 210 and OK.
constexpr int kButtonY = 180;
constexpr int kButtonWidth = 140;
constexpr int kButtonHeight = 40;

QPushButton* MakeButton(QWidget* parent, const QString& text, bool primary) {
    auto* b = new QPushButton(text, parent);
    b->resize(kButtonWidth, kButtonHeight);
    b->setCursor(Qt::PointingHandCursor);
    // The focus frame is dark on the coloured button, coloured on the grey one.
    b->setStyleSheet(primary ? QStringLiteral("QPushButton{background:#8958FF;color:white;border:none;"
                                              "font-size:15px;}QPushButton:hover{background:#7235EA;}"
                                              "QPushButton:focus{border:2px solid #3A1A8C;}")
                             : QStringLiteral("QPushButton{background:#F2F2F2;color:#333333;border:none;"
                                              "font-size:15px;}QPushButton:hover{background:#E6E6E6;}"
                                              "QPushButton:focus{border:2px solid #8958FF;}"));
    RoundControl(b, 15, 15);
    return b;
}
} // namespace

TFormMessageBoxL::TFormMessageBoxL(QWidget* parent) : QDialog(parent) {
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setFixedSize(440, 250);
    SetColours(this, Qt::white);

    auto* strip = new QWidget(this);
    strip->setGeometry(0, 0, 440, 50);
    auto* drag = new TDragArea(this);
    drag->Watch(strip);
    m_TitleLabel = new QLabel(strip);
    m_TitleLabel->setGeometry(24, 0, 340, 50);
    m_TitleLabel->setStyleSheet(QStringLiteral("color:black;font-size:16px;font-weight:bold;"));
    drag->Watch(m_TitleLabel);
    m_Close = new QPushButton(strip);
    m_Close->setGeometry(400, 13, 24, 24);
    m_Close->setFlat(true);
    m_Close->setIcon(PictureIcon(QStringLiteral("close")));
    m_Close->setIconSize(QSize(20, 20));
    m_Close->setStyleSheet(QStringLiteral("QPushButton{border:none;}") + FocusFrameStyle());
    MakeKeyboardButton(m_Close, QStringLiteral("关闭"));
    // The close button answers ResultCancel, the same as Cancel, so callers cannot tell the two
    // apart.
    connect(m_Close, &QPushButton::clicked, this, [this] { done(ResultCancel); });

    m_Text = new QLabel(this);
    m_Text->setGeometry(30, 60, 380, 100);
    m_Text->setAlignment(Qt::AlignCenter);
    m_Text->setWordWrap(true);
    m_Text->setStyleSheet(QStringLiteral("color:#333333;font-size:15px;"));

    m_Ok = MakeButton(this, QStringLiteral("确定"), true);
    m_Cancel = MakeButton(this, QStringLiteral("取消"), false);
    connect(m_Ok, &QPushButton::clicked, this, [this] { done(ResultOK); });
    connect(m_Cancel, &QPushButton::clicked, this, [this] { done(ResultCancel); });

    m_Timer.setSingleShot(true);
    // A coarse timer may end the notice up to 5 % before its time.
    m_Timer.setTimerType(Qt::PreciseTimer);
    // When the wait notice's interval runs out, it ends with ResultOK, the same answer as pressing
    // OK.
    connect(&m_Timer, &QTimer::timeout, this, [this] { done(ResultOK); });
    RoundControl(this, 20, 20);
}

void TFormMessageBoxL::SetWaitTime(int ms) {
    m_WaitTime = std::chrono::milliseconds(ms);
}

void TFormMessageBoxL::Prepare() {
    // The kind is checked before anything is changed, so an unknown kind throws with the dialog
    // untouched and exec never reaches the modal loop.
    if (m_Flag != 0 && m_Flag != 1 && m_Flag != -1)
        throw NubiError(QStringLiteral("请指定提示信息框的类型！"));
    // The one dialog is reused for every kind, so a previous wait notice's disabled close button
    // and any leftover timer are reset here.
    m_Close->setEnabled(true);
    m_Timer.stop();
    m_TitleLabel->setText(m_Title);
    m_Text->setText(m_Context);
    // Enter confirms: the answer starts on "确定", not on the close button.
    if (m_Flag != -1) {
        m_Ok->setDefault(true);
        m_Ok->setFocus();
    }
    switch (m_Flag) {
    case 0:
        m_Ok->move(150, kButtonY);
        m_Ok->show();
        m_Cancel->hide();
        break;
    case 1:
        m_Ok->move(222, kButtonY);
        m_Cancel->move(70, kButtonY);
        m_Ok->show();
        m_Cancel->show();
        break;
    default:
        // Setting the default in the branch above is undone here, so Enter has no hidden button to
        // press during a wait notice.
        m_Ok->setDefault(false);
        m_Ok->hide();
        m_Cancel->hide();
        m_Close->setEnabled(false);
        // Timing::TimerMs scales the design interval; with the default of 3000 the notice closes
        // after the scaled three seconds.
        m_Timer.start(Timing::TimerMs(m_WaitTime));
        break;
    }
}

int TFormMessageBoxL::exec() {
    // Prepare runs first, so its throw for an unknown kind happens before anything is shown.
    Prepare();
    return QDialog::exec();
}

void TFormMessageBoxL::done(int r) {
    // Every ending (buttons, close button, timer, reject) passes here, so no armed timer outlives
    // the run it belongs to.
    m_Timer.stop();
    QDialog::done(r);
}

void TFormMessageBoxL::reject() {
    // A wait notice ends only by its timer.
    if (m_Flag == -1 && m_Timer.isActive())
        return;
    // For kinds 0 and 1, Escape answers ResultCancel, like the close and Cancel buttons.
    done(ResultCancel);
}

void TFormMessageBoxL::closeEvent(QCloseEvent* e) {
    // A close request from the window system is refused under the same rule as reject.
    if (m_Flag == -1 && m_Timer.isActive()) {
        e->ignore();
        return;
    }
    QDialog::closeEvent(e);
}
