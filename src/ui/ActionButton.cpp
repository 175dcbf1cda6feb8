/*
 * Gives TActionButton its own painting and keyboard handling, and gives plain push buttons the
 * same keyboard rules. TActionButton draws its optional fill, its icon centred at iconSize() and,
 * while focused, a rounded frame, and turns Enter and Return into a click. MakeKeyboardButton sets
 * a push button's accessible name, an optional tooltip and tab focus, and installs an EnterPresses
 * filter so Enter and Return click it. FocusFrameStyle is the matching style-sheet rule for such
 * buttons.
 */
#include "ui/ActionButton.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>

#include "ui/FormHelpers.h"

namespace {
// Enter and Return press a push button also where Qt leaves them to the dialog's default.
class EnterPresses : public QObject {
public:
    using QObject::QObject;
    // Only ever installed on buttons, which is why `watched` can be cast to QAbstractButton.
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(e)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                static_cast<QAbstractButton*>(watched)->click();
                // Consuming the key keeps it from reaching the button itself and the dialog's
                // default button, so one press gives one click.
                return true;
            }
        }
        return false;
    }
};
} // namespace

TActionButton::TActionButton(QWidget* parent, const QString& name) : QAbstractButton(parent) {
    // Tab focus only: a mouse click does not focus the button, so the frame below appears only
    // after keyboard navigation.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    SetName(name);
}

void TActionButton::SetName(const QString& name) {
    // The accessible interface of a button reads its text.
    setText(name);
    setAccessibleName(name);
}

void TActionButton::SetFill(const QColor& fill) {
    m_Fill = fill;
    update();
}

void TActionButton::SetPicture(const QString& picture) {
    setIcon(FormHelpers::PictureIcon(picture));
}

void TActionButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (m_Fill.isValid())
        p.fillRect(rect(), m_Fill);
    if (!icon().isNull()) {
        const QSize s = iconSize();
        // Centres the icon; for a 40 x 40 button and a 24 x 24 icon the corner is (8, 8).
        const QRect r(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s);
        icon().paint(&p, r, Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
    }
    if (hasFocus()) {
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(m_FocusColour, 2));
        p.setBrush(Qt::NoBrush);
        // The rectangle is inset by 1 px so the 2 px pen, centred on the outline, stays inside the
        // widget.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    }
}

void TActionButton::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        click();
        e->accept();
        return;
    }
    // Space and all other keys keep the base class handling.
    QAbstractButton::keyPressEvent(e);
}

QString FocusFrameStyle() {
    return QStringLiteral("QPushButton:focus{border:2px solid #8958FF;border-radius:4px;}");
}

void MakeKeyboardButton(QPushButton* button, const QString& name) {
    button->setAccessibleName(name);
    // A tooltip is added only for buttons that have neither a tooltip nor visible text.
    if (button->toolTip().isEmpty() && button->text().isEmpty())
        button->setToolTip(name);
    button->setFocusPolicy(Qt::TabFocus);
    // The filter is parented to the button and goes with it.
    button->installEventFilter(new EnterPresses(button));
}
