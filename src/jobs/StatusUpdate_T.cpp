/*
 * A background thread wakes every scaled check period, collects the watched jobs whose wait has
 * run out, queries each one's result outside the list lock, and passes any found result to the
 * report function. After that it drops entries that reached the query limit. AddJobMonitor and
 * RemoveJobMonitor edit the same list from other threads under m_csJobMonitorList, and the
 * thread's own store-back and removal take the same lock. The destructor sets m_Stop under
 * m_WaitMutex and wakes the thread, so the thread leaves its wait before the join. Empty query or
 * report functions given to the constructor are replaced with the cloud query and a main-thread
 * report.
 */
#include "jobs/StatusUpdate_T.h"

#include <algorithm>

#include "base/Flags.h"
#include "base/Lib_Log.h"
#include "base/MainThread.h"
#include "base/Timing.h"
#include "cloud/NetPrinter.h"
#include "jobs/JobManager.h"

using namespace std::chrono_literals;

namespace {

// Only how often the due times are looked at; the real spacing between queries comes from the two
// periods below, so a query can run up to one check period late.
constexpr auto kCheckPeriod = 1000ms;
// Worked example: with QueryCount 0 and 1 the wait is 300s, from 2 on it is 310s, so queries fall
// near 300s, 600s and 910s after the job was added.
constexpr auto kFirstQueries = 300s; // after the start, and after each of the first two queries
constexpr auto kLaterQueries = 310s;
// After the third query the entry's count reaches this limit, and the same check removes it from
// the list.
constexpr int kMaxQueries = 3;

} // namespace

TStatusUpdate_T::TStatusUpdate_T(QueryFn query, ReportFn report)
    : m_Query(std::move(query)), m_Report(std::move(report)) {
    // Each default query builds a fresh TNetPrinter for that single call.
    if (!m_Query)
        m_Query = [](const QString& sn, TTJobInfo& job) {
            return TNetPrinter().QueryPrintTaskStatus(sn, job);
        };
    // The default report captures this only so it can pass m_Stop to RunOnMainThread as the
    // give-up flag.
    if (!m_Report)
        m_Report = [this](const TTJobInfo& job) {
            // Given up once the monitor is stopping: its owner may be waiting for it on the main thread.
            RunOnMainThread(
                [&job] {
                    // The manager may be absent; then the result is dropped.
                    if (TJobManager* manager = TJobManager::Instance())
                        manager->SetWorkingJobServerInfo(job.ID, job);
                },
                &m_Stop);
        };
    // Started last, after both functions are set, because Execute calls them from the new thread.
    m_Thread = std::thread([this] { Execute(); });
}

TStatusUpdate_T::~TStatusUpdate_T() {
    {
        // Setting the flag under the wait mutex means the wait predicate in Execute cannot check
        // it just before the change and then sleep through the notify.
        std::lock_guard lock(m_WaitMutex);
        m_Stop = true;
    }
    m_Wake.notify_all();
    if (m_Thread.joinable())
        m_Thread.join();
}

// A repeated add of the same printer and job restarts its clock and query count instead of adding
// a second entry.
void TStatusUpdate_T::AddJobMonitor(const QString& PrinterSN, const QString& JobID) {
    std::lock_guard lock(m_csJobMonitorList);
    for (auto& e : m_JobMonitorList) {
        if (e.PrinterSN == PrinterSN && e.JobInfo.ID == JobID) {
            e.UpdateTime = DateTime::Now();
            e.Tick = Timing::Clock::now();
            e.QueryCount = 0;
            return;
        }
    }
    TPrintTJobInfo e;
    e.PrinterSN = PrinterSN;
    e.JobInfo.PrinterSN = PrinterSN;
    e.JobInfo.ID = JobID;
    // Status 0 is neither positive nor jsQueryFailed, so a new entry stays watched until a final
    // result or the query limit.
    e.JobInfo.Status = 0;
    e.UpdateTime = DateTime::Now();
    e.Tick = Timing::Clock::now();
    m_JobMonitorList.push_back(e);
    TLog::Warn(QStringLiteral("定时查询（打印机NO：%1，任务ID：%2）已加入监视队列。").arg(PrinterSN, JobID));
}

void TStatusUpdate_T::RemoveJobMonitor(const QString& PrinterSN, const QString& JobID) {
    std::lock_guard lock(m_csJobMonitorList);
    // std::next(it).base() turns the reverse iterator into the forward iterator for the same
    // element, which erase needs.
    for (auto it = m_JobMonitorList.rbegin(); it != m_JobMonitorList.rend(); ++it) {
        if (it->PrinterSN == PrinterSN && it->JobInfo.ID == JobID) {
            m_JobMonitorList.erase(std::next(it).base());
            TLog::Warn(QStringLiteral("定时查询（打印机NO：%1，任务ID：%2）已从监视队列中删除。")
                           .arg(PrinterSN, JobID));
            return;
        }
    }
}

std::vector<TPrintTJobInfo> TStatusUpdate_T::Snapshot() const {
    std::lock_guard lock(m_csJobMonitorList);
    return m_JobMonitorList;
}

// The wait ends early only when m_Stop is set; otherwise it times out and runs one check.
void TStatusUpdate_T::Execute() {
    while (!m_Stop && Flags::ProgramRunning()) {
        {
            std::unique_lock lock(m_WaitMutex);
            m_Wake.wait_for(lock, Timing::Scaled(kCheckPeriod), [this] { return m_Stop.load(); });
        }
        if (m_Stop || !Flags::ProgramRunning())
            break;
        // Any exception is swallowed so one bad check never ends the thread.
        try {
            CheckAndUpdateJobStatus();
        } catch (...) {
        }
    }
}

void TStatusUpdate_T::CheckAndUpdateJobStatus() {
    // Entries are picked under the lock; the queries (network) run without it.
    std::vector<TPrintTJobInfo> due;
    {
        std::lock_guard lock(m_csJobMonitorList);
        for (auto it = m_JobMonitorList.rbegin(); it != m_JobMonitorList.rend(); ++it)
            if (Timing::Elapsed(it->Tick, it->QueryCount < 2 ? kFirstQueries : kLaterQueries))
                due.push_back(*it);
    }
    for (const auto& entry : due) {
        try {
            UpdateJobStatus(entry);
        } catch (...) {
            // The entry keeps its time and count and is tried again at the next check.
        }
    }
    std::lock_guard lock(m_csJobMonitorList);
    // Walking backwards by index means an erase never shifts an entry that has not been visited
    // yet.
    for (auto i = static_cast<qsizetype>(m_JobMonitorList.size()) - 1; i >= 0; --i) {
        if (m_JobMonitorList[size_t(i)].QueryCount >= kMaxQueries) {
            TLog::Warn(QStringLiteral("任务（%1）查询次数已达3次，将从监视队列中删除")
                           .arg(m_JobMonitorList[size_t(i)].JobInfo.ID));
            m_JobMonitorList.erase(m_JobMonitorList.begin() + i);
        }
    }
}

void TStatusUpdate_T::UpdateJobStatus(const TPrintTJobInfo& entry) {
    // The query fills a local copy, so the list lock is not held during the network call.
    TPrintTJobInfo e = entry;
    TLog::Warn(QStringLiteral("正在通过云打印服务器查询任务（%1）状态。").arg(e.JobInfo.ID));
    if (m_Query(e.PrinterSN, e.JobInfo))
        m_Report(e.JobInfo);
    e.UpdateTime = DateTime::Now();
    e.Tick = Timing::Clock::now();
    e.QueryCount += 1;
    {
        // Stored back by identity: the list may have changed while the query ran.
        std::lock_guard lock(m_csJobMonitorList);
        // An entry removed while the query ran is not stored again; the later RemoveJobMonitor
        // then finds nothing.
        for (auto& stored : m_JobMonitorList) {
            if (stored.PrinterSN == e.PrinterSN && stored.JobInfo.ID == e.JobInfo.ID) {
                stored = e;
                break;
            }
        }
    }
    TLog::Warn(QStringLiteral("从服务器获取到的任务（%1）状态：%2")
                   .arg(e.JobInfo.ID, JobStatusText(e.JobInfo.Status)));
    // A positive status or a failed query ends the watch at once; any other status waits for the
    // next period.
    if (e.JobInfo.Status > 0 || e.JobInfo.Status == jsQueryFailed)
        RemoveJobMonitor(e.PrinterSN, e.JobInfo.ID);
}
