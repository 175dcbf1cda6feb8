#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <QString>

#include "base/DateTime.h"
#include "base/Timing.h"
#include "domain/JobInfo.h"
#include "domain/ServiceInterfaces.h"

// One watched job.
struct TPrintTJobInfo {
    QString PrinterSN;
    TDateTime UpdateTime = 0;
    Timing::Clock::time_point Tick; // UpdateTime on the clock the periods are measured by
    int QueryCount = 0;
    TTJobInfo JobInfo;
};

// Makes sure the result of every started job is learnt even when no push arrives: a job still
// on the list five minutes after its start is queried at the service, at most three times.
class TStatusUpdate_T : public IJobStatusMonitor {
public:
    // How a job's result is asked for; the product uses the cloud service's job query.
    using QueryFn = std::function<bool(const QString& printerSN, TTJobInfo& job)>;
    // Where a found result goes; the product hands it to the job manager on the main thread.
    using ReportFn = std::function<void(const TTJobInfo& job)>;

    TStatusUpdate_T(QueryFn query = {}, ReportFn report = {});
    ~TStatusUpdate_T() override;

    void AddJobMonitor(const QString& PrinterSN, const QString& JobID);
    void RemoveJobMonitor(const QString& PrinterSN, const QString& JobID);
    void CheckAndUpdateJobStatus();
    std::vector<TPrintTJobInfo> Snapshot() const;

    void AddJob(const QString& printerSN, const QString& jobID) override { AddJobMonitor(printerSN, jobID); }
    void RemoveJob(const QString& printerSN, const QString& jobID) override {
        RemoveJobMonitor(printerSN, jobID);
    }

private:
    void Execute();
    void UpdateJobStatus(const TPrintTJobInfo& entry);

    QueryFn m_Query;
    ReportFn m_Report;
    mutable std::mutex m_csJobMonitorList;
    std::vector<TPrintTJobInfo> m_JobMonitorList;
    std::mutex m_WaitMutex;
    std::condition_variable m_Wake;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};
