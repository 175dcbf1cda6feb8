/*
 * A navigator entry: a checkable button with a picture over a caption and its own fill colour. The
 * checked state follows m_Selected, which only SetSelected changes; a click puts the checked state
 * back and calls OnClick, so the window decides the selection. Hover changes the fill only on
 * entries that are not selected.
 */
#include "ui/NavEntry.h"

#include <QLabel>

#include "ui/FormHelpers.h"

TNavEntry::TNavEntry(QWidget* parent, const QString& picture, const QString& caption, QColor base)
    : TActionButton(parent, caption), m_Base(base) {
    // The picture and caption positions below assume this 142 x 90 size.
    resize(142, 90);
    SetFill(base);
    SetFocusColour(Qt::white);
    setCheckable(true);
    auto* icon = new QLabel(this);
    icon->setGeometry(57, 16, 28, 28);
    icon->setPixmap(FormHelpers::Picture(picture, QSize(28, 28)));
    // Picture and caption let mouse events through, so clicks on them reach the button.
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* label = new QLabel(caption, this);
    label->setGeometry(0, 50, 142, 24);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("color:white;font-size:14px;"));
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The window decides which entry is selected; a click only asks for its page.
    connect(this, &QAbstractButton::clicked, this, [this] {
        // A checkable button toggles itself before emitting clicked; this undoes the toggle.
        setChecked(m_Selected);
        if (OnClick)
            OnClick();
    });
}

void TNavEntry::SetSelected(bool selected) {
    m_Selected = selected;
    setChecked(selected);
    // The selected colour replaces the base, whether or not the mouse is over the entry.
    SetFill(selected ? kSelected : m_Base);
}

void TNavEntry::enterEvent(QEnterEvent* e) {
    TActionButton::enterEvent(e);
    // The selected entry keeps its colour under the mouse.
    if (!m_Selected)
        SetFill(kHover);
}

void TNavEntry::leaveEvent(QEvent* e) {
    TActionButton::leaveEvent(e);
    if (!m_Selected)
        SetFill(m_Base);
}
