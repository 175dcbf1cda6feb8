#include "ui/TrayNotifier.h"

#include <QSystemTrayIcon>

#include "ui/frmMain2.h"

void TTrayNotifier::BalloonHint(const QString& title, const QString& text) {
    TLogNotifier::BalloonHint(title, text);
    if (m_Main && m_Main->TrayAvailable())
        m_Main->Tray()->showMessage(title, text, QSystemTrayIcon::Information);
}
