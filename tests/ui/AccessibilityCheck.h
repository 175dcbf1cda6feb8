#pragma once

#include <functional>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QStringList>
#include <QWidget>

namespace uitest {

// Every visible control under `window` that a user can act on (press, tick, type into, choose
// from) and that has no name on the accessibility layer, as "class role" texts. A screen
// reader announces such a control as nothing at all.
inline QStringList NamelessControls(QWidget* window) {
    static const QList<QAccessible::Role> actionable = {
        QAccessible::PushButton,     QAccessible::CheckBox, QAccessible::RadioButton,
        QAccessible::EditableText,   QAccessible::ComboBox, QAccessible::SpinBox,
        QAccessible::Slider,         QAccessible::Link,     QAccessible::ButtonMenu,
        QAccessible::ButtonDropDown, QAccessible::PageTab,  QAccessible::MenuItem};
    QStringList nameless;
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
        if (!node || !node->isValid() || node->state().invisible)
            return;
        if (actionable.contains(node->role()) && node->text(QAccessible::Name).trimmed().isEmpty()) {
            const QObject* o = node->object();
            nameless << QStringLiteral("%1 role %2")
                            .arg(o ? QString::fromLatin1(o->metaObject()->className()) : QStringLiteral("?"))
                            .arg(static_cast<int>(node->role()));
        }
        for (int i = 0; i < node->childCount(); ++i)
            walk(node->child(i));
    };
    walk(QAccessible::queryAccessibleInterface(window));
    return nameless;
}

} // namespace uitest
