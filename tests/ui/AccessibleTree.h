#pragma once

// Walks a window's accessibility tree the way a screen reader or an automation tool does and
// reports the controls nobody could find or press: an actionable control without a name, and
// a widget that shows a pointing hand (so it reacts to clicks) but is not a named control.

#include <ostream>

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QImage>
#include <QStringList>
#include <QTest>
#include <QWidget>

// Readable lists in test failures.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace a11y {

inline bool ActionableRole(QAccessible::Role r) {
    switch (r) {
    case QAccessible::Button:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::Link:
    case QAccessible::PageTab:
    case QAccessible::MenuItem:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::EditableText:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
        return true;
    default:
        return false;
    }
}

inline bool Actionable(QAccessibleInterface* iface) {
    if (ActionableRole(iface->role()))
        return true;
    if (QAccessibleActionInterface* actions = iface->actionInterface()) {
        const QStringList names = actions->actionNames();
        return names.contains(QAccessibleActionInterface::pressAction()) ||
               names.contains(QAccessibleActionInterface::toggleAction());
    }
    return false;
}

inline QString Describe(QAccessibleInterface* iface) {
    QObject* o = iface->object();
    return QStringLiteral("%1 (role %2, object %3)")
        .arg(o ? QString::fromLatin1(o->metaObject()->className()) : QStringLiteral("?"))
        .arg(int(iface->role()))
        .arg(o ? o->objectName() : QString());
}

inline void Walk(QAccessibleInterface* iface, QWidget* root, QStringList& unnamed, int depth = 0) {
    if (!iface || !iface->isValid() || depth > 64)
        return;
    if (auto* w = qobject_cast<QWidget*>(iface->object()); w && w != root && !w->isVisibleTo(root))
        return;
    if (Actionable(iface) && iface->text(QAccessible::Name).trimmed().isEmpty())
        unnamed << Describe(iface);
    for (int i = 0; i < iface->childCount(); ++i)
        Walk(iface->child(i), root, unnamed, depth + 1);
}

// Actionable controls under `root` (shown or not) whose accessible name is empty.
inline QStringList UnnamedActionable(QWidget* root) {
    QStringList unnamed;
    Walk(QAccessible::queryAccessibleInterface(root), root, unnamed);
    return unnamed;
}

// Widgets under `root` that show a pointing hand but are no named actionable control.
inline QStringList ClickableButNotAControl(QWidget* root) {
    QStringList bad;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(root) || !w->testAttribute(Qt::WA_SetCursor) ||
            w->cursor().shape() != Qt::PointingHandCursor)
            continue;
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
        if (!iface || !ActionableRole(iface->role()) || iface->text(QAccessible::Name).trimmed().isEmpty())
            bad << QStringLiteral("%1 \"%2\"")
                       .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName());
    }
    return bad;
}

// The names of the controls the Tab key reaches in `window`, in order, once round.
inline QStringList TabChain(QWidget* window) {
    QStringList names;
    QWidget* start = window;
    for (QWidget* w = start->nextInFocusChain(); w && w != start; w = w->nextInFocusChain()) {
        if (!(w->focusPolicy() & Qt::TabFocus) || !w->isVisibleTo(window) || !w->isEnabled())
            continue;
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
        names << (iface ? iface->text(QAccessible::Name) : QString());
    }
    return names;
}

// Controls in the tab chain of a shown, active `window` that look the same with and without
// the keyboard focus.
inline QStringList FocusNotVisible(QWidget* window) {
    QStringList bad;
    for (QWidget* w = window->nextInFocusChain(); w && w != window; w = w->nextInFocusChain()) {
        if (!(w->focusPolicy() & Qt::TabFocus) || !w->isVisibleTo(window) || !w->isEnabled())
            continue;
        window->setFocus(Qt::OtherFocusReason);
        w->clearFocus();
        const QImage before = w->grab().toImage();
        w->setFocus(Qt::TabFocusReason);
        if (!w->hasFocus()) {
            bad << QStringLiteral("%1 takes no focus").arg(w->accessibleName());
            continue;
        }
        if (w->grab().toImage() == before)
            bad << QStringLiteral("%1 \"%2\"")
                       .arg(QString::fromLatin1(w->metaObject()->className()), w->accessibleName());
        w->clearFocus();
    }
    return bad;
}

} // namespace a11y
