#include "ui/frmTransparentBG.h"

#include <QMouseEvent>
#include <QPainter>

#include "base/Lib_Log.h"
#include "base/Timing.h"

using namespace std::chrono_literals;

namespace {
constexpr auto kShowDelay = 100ms;
constexpr int kDimAlpha = 144;
} // namespace

TFormTransparentBG::TFormTransparentBG(QWidget* parent) : QDialog(parent) {
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    resize(900, 608);
    m_Timer.setSingleShot(true);
    connect(&m_Timer, &QTimer::timeout, this, [this] { OnTimer(); });
}

int TFormTransparentBG::exec() {
    if (m_ParentForm) {
        setGeometry(m_ParentForm->geometry());
        // The dimmed look is painted over a picture of the covered window rather than by
        // window opacity, which needs a compositor and is plain black without one.
        m_Backdrop = m_ParentForm->grab();
    } else {
        m_Backdrop = QPixmap();
    }
    m_Timer.start(Timing::TimerMs(kShowDelay));
    return QDialog::exec();
}

void TFormTransparentBG::done(int r) {
    m_Timer.stop();
    m_Form = nullptr;
    m_ParentForm = nullptr;
    QDialog::done(r);
}

void TFormTransparentBG::OnTimer() {
    if (!m_Form) {
        done(0);
        return;
    }
    const QRect me = geometry();
    m_Form->move(me.left() + (me.width() - m_Form->width()) / 2,
                 me.top() + (me.height() - m_Form->height()) / 2);
    try {
        done(m_Form->exec());
    } catch (const std::exception& e) {
        // The overlay stays until the user clicks it.
        TLog::Error(QStringLiteral("ERRLOG: 显示窗口发生错误：") + QString::fromUtf8(e.what()));
    }
}

void TFormTransparentBG::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (!m_Backdrop.isNull())
        p.drawPixmap(0, 0, m_Backdrop);
    p.fillRect(rect(), QColor(0, 0, 0, kDimAlpha));
}

void TFormTransparentBG::mousePressEvent(QMouseEvent*) {
    done(0);
}
