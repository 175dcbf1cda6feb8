/*
 * Counts hidden double-click gestures on three watched widgets and opens the maintenance windows.
 * Watch installs the filter. eventFilter consumes Ctrl + Shift presses on the logo and counts the
 * matching double clicks of each widget separately. The counters are never reset, so each matching
 * double click from the sixth on opens its window again. The function-test and administration
 * windows also need the password gate to pass.
 */
#include "ui/MaintenanceActions.h"

#include <QMouseEvent>
#include <QWidget>

#include "base/NubiError.h"
#include "ui/frmAdminConfig.h"
#include "ui/frmFuncTest.h"
#include "ui/frmMQTTTest.h"
#include "ui/frmPassword.h"

namespace {

// Extra modifiers are allowed: Ctrl + Shift held also satisfies a wanted Ctrl alone.
bool Held(Qt::KeyboardModifiers mods, Qt::KeyboardModifiers wanted) {
    return (mods & wanted) == wanted;
}

} // namespace

TMaintenanceActions::TMaintenanceActions(TForm_Password* password, TFormFuncTest* funcTest,
                                         TFormMQTTTest* mqttTest, TFormAdminConfig* admin, QObject* parent)
    : QObject(parent), m_Password(password), m_FuncTest(funcTest), m_MqttTest(mqttTest), m_Admin(admin) {}

void TMaintenanceActions::Watch(QWidget* logo, QWidget* productName, QWidget* version) {
    m_Logo = logo;
    m_Product = productName;
    m_Version = version;
    // A null widget is skipped and its member stays null, so it never matches.
    for (QWidget* w : {logo, productName, version})
        if (w)
            w->installEventFilter(this);
}

// Raising and activating also brings forward a window that is already open.
void TMaintenanceActions::ShowWindow(QWidget* w) {
    w->show();
    w->raise();
    w->activateWindow();
}

bool TMaintenanceActions::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    // Only presses and double clicks are looked at; other events pass on.
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick)
        return QObject::eventFilter(watched, event);
    const Qt::KeyboardModifiers mods = static_cast<QMouseEvent*>(event)->modifiers();
    const Qt::KeyboardModifiers both = Qt::ControlModifier | Qt::ShiftModifier;
    if (type == QEvent::MouseButtonPress) {
        // The logo also moves the window; a press that starts a gesture must not start a move,
        // which would take the second click of the double click.
        return watched == m_Logo && Held(mods, both);
    }
    if (watched == m_Logo && Held(mods, both)) {
        // The count rises before the gate, so the password is only asked from the sixth double
        // click on.
        if (++m_LogoClicks >= kClicksNeeded && m_FuncTest && m_Password && m_Password->PassGate())
            ShowWindow(m_FuncTest);
    } else if (watched == m_Product && Held(mods, Qt::ControlModifier)) {
        // Held allows extra modifiers, so a Ctrl + Shift double click on the product name also
        // counts here, and the Shift branch below is reached only without Ctrl.
        if (++m_ProductClicks >= kClicksNeeded && m_MqttTest)
            ShowWindow(m_MqttTest);
    } else if (watched == m_Product && Held(mods, Qt::ShiftModifier)) {
        // Raised from a queued call: an exception passing through Qt's mouse event delivery
        // leaks the event being delivered.
        QMetaObject::invokeMethod(
            this, [] { throw NubiError(QStringLiteral("Exception test")); }, Qt::QueuedConnection);
    } else if (watched == m_Version && Held(mods, both)) {
        // The administration window opens modally.
        if (++m_VersionClicks >= kClicksNeeded && m_Admin && m_Password && m_Password->PassGate())
            m_Admin->exec();
    }
    // Double clicks are never consumed: the widgets still get them.
    return QObject::eventFilter(watched, event);
}
