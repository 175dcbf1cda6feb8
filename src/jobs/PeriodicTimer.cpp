/*
 * Drives the job side from one QTimer whose 1000 ms interval goes through Timing::TimerMs; each
 * tick picks its steps from the count m_Tag, so tick 0 runs the refresh callbacks and a dispatch
 * pass together, then dispatch runs on ticks 4, 8, 12 and refresh on 60, 120.
 */
#include "jobs/PeriodicTimer.h"

#include "base/Flags.h"
#include "base/Lib_Log.h"
#include "base/Timing.h"
#include "jobs/JobManager.h"

using namespace std::chrono_literals;

namespace {
constexpr auto kTickInterval = 1000ms;
constexpr int kRefreshEvery = 60;
constexpr int kDispatchEvery = 4; // the dispatch period is 4 s
} // namespace

TPeriodicTimer::TPeriodicTimer(TJobManager& jobs) : m_Jobs(jobs) {
    m_Timer.setInterval(Timing::TimerMs(kTickInterval));
    QObject::connect(&m_Timer, &QTimer::timeout, this, [this] { Tick(); });
    m_Timer.start();
}

void TPeriodicTimer::Tick() {
    // While the program is not running, the count does not advance.
    if (!Flags::ProgramRunning())
        return;
    try {
        if (m_Tag % kRefreshEvery == 0) {
            if (OnUpdateDriverInstances)
                OnUpdateDriverInstances();
            if (OnRefresh)
                OnRefresh();
        }
        if (m_Tag % kDispatchEvery == 0)
            m_Jobs.UpdateJobInfo();
        ++m_Tag;
    } catch (const std::exception& e) {
        TLog::Error(QStringLiteral("ERRLOG: 定时任务发生错误：") + QString::fromUtf8(e.what()));
    }
}
