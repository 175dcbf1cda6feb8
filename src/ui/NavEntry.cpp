#include "ui/NavEntry.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

#include "ui/FormHelpers.h"

TNavEntry::TNavEntry(QWidget* parent, const QString& picture, const QString& caption, QColor base)
    : QWidget(parent), m_Base(base), m_Colour(base) {
    resize(142, 90);
    setCursor(Qt::PointingHandCursor);
    auto* icon = new QLabel(this);
    icon->setGeometry(57, 16, 28, 28);
    icon->setPixmap(FormHelpers::Picture(picture, QSize(28, 28)));
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* label = new QLabel(caption, this);
    label->setGeometry(0, 50, 142, 24);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("color:white;font-size:14px;"));
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TNavEntry::SetSelected(bool selected) {
    m_Selected = selected;
    SetColour(selected ? kSelected : m_Base);
}

void TNavEntry::SetColour(QColor c) {
    m_Colour = c;
    update();
}

void TNavEntry::enterEvent(QEnterEvent*) {
    if (!m_Selected)
        SetColour(kHover);
}

void TNavEntry::leaveEvent(QEvent*) {
    if (!m_Selected)
        SetColour(m_Base);
}

void TNavEntry::mousePressEvent(QMouseEvent* e) {
    e->accept();
    if (e->button() == Qt::LeftButton && OnClick)
        OnClick();
}

void TNavEntry::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), m_Colour);
}
