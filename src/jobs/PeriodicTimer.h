#pragma once

#include <functional>

#include <QObject>
#include <QTimer>

class TJobManager;

// The program's 1000 ms timer, running from construction: the dispatch pass every fourth tick
// and, for the tray program, the printer card refresh every sixtieth. A failed step is logged
// and the tick count stays, so the same step runs again on the next tick.
class TPeriodicTimer : public QObject {
public:
    explicit TPeriodicTimer(TJobManager& jobs);

    // Every sixtieth tick: first the registry re-detects each printer's driver instance (set by
    // the program entry), then the main window's card refresh (empty in the daemon).
    std::function<void()> OnUpdateDriverInstances;
    std::function<void()> OnRefresh;
    int Ticks() const { return m_Tag; }

private:
    void Tick();

    TJobManager& m_Jobs;
    QTimer m_Timer;
    int m_Tag = 0;
};
