#pragma once

#include <QPointer>

#include "jobs/Notifier.h"

class TFormMain2;

// Job notices of the tray program: balloon hints from the tray icon (logged as well); job
// result windows are logged until those windows exist.
class TTrayNotifier : public TLogNotifier {
public:
    void SetMainWindow(TFormMain2* main) { m_Main = main; }
    void BalloonHint(const QString& title, const QString& text) override;

private:
    QPointer<TFormMain2> m_Main;
};
