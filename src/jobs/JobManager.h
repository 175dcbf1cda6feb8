#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include "base/Timing.h"
#include "domain/JobInfo.h"

class IPrinterRegistry;
class INotifier;

// Owns the working list, the history and the ended team-work jobs with their job files:
// admission of received jobs, the dispatch pass, status recording and the list files.
// Admission may run on any thread; every other operation runs on the main thread. All list
// access is serialised by m_csJobList; the pushed job results have their own lock.
class TJobManager {
public:
    // Loads Job/JobList.xml and Job/JobHistory.xml from the data folder.
    TJobManager(IPrinterRegistry& service, INotifier& notifier);
    // Saves both files.
    ~TJobManager();
    TJobManager(const TJobManager&) = delete;
    TJobManager& operator=(const TJobManager&) = delete;

    // The process-wide job manager (main thread only); null before it exists and after it is gone.
    static TJobManager* Instance() { return s_Instance; }

    void LoadJobList();
    // Writes both list files; throws NubiError when a file cannot be written.
    void SaveJobList();

    // 0: no cloud printer for the job, -1: duplicate ID, kJobAdded: queued and the list saved,
    // -3: the list could not be saved, kNotNow: the job's size cannot be checked for a passing
    // shortage (descriptors, memory); nothing of the group is queued in either case. Throws
    // NubiError when a team-work copy cannot be made (nothing of the group is queued then either).
    static constexpr int kJobAdded = -2;
    static constexpr int kNotNow = -4;
    int AddWorkingJob(TTJobInfo job, bool EnabledTeamWork);
    // The dispatch pass (every fourth tick of the periodic timer, and on request).
    void UpdateJobInfo();
    // Any thread: a pass soon on the main thread, so that an admitted job or a freed transfer
    // slot does not wait for the timer. Requests made before a pass starts are served by it.
    void RequestDispatch();
    void SetWorkingJobStatus(const QString& JobID, int Status, const QString& AttachMsg = {});
    void SetWorkingJobServerInfo(const QString& OrderID, const TTJobInfo& JobInfo);
    void OnChanged_JobStatus(const TTMqttJobInfo& MqttJobInfo);
    // Any thread.
    bool QueryPrintTaskStatus_Mqtt(const QString& PrinterSN, TTJobInfo& JobInfo);
    void CheckTeamWorkFinish(const TTJobInfo& aJob);

    bool IsWorkingJobExist(const QString& JobID) const;
    // A working job, a history record or a data file already uses the ID; the receiver draws
    // a new key then.
    bool IsJobIDInUse(const QString& ID) const;
    int GetWorkingJobCount() const;
    int GetWorkingJobCount(const QString& SN) const;
    TTJobInfo GetWorkingJobInfo(int Index) const;
    int GetHistoryJobCount() const;
    TTJobInfo GetHistoryJobInfo(int Index) const;
    int RemoveWorkingJob(const QString& OrderID);
    bool RemoveWorkingJob(int Index);
    int RemoveAllWorkingJob(const QString& SN);
    bool WorkingJobControl(int Index, int Status);
    int ClearHistoryJob(const QString& SN);
    bool RemoveHistoryJob(int Index);
    bool RemoveHistoryJobByJobID(const QString& JobID);
    bool RemoveHistoryJobByTitle(const QString& Title);
    int GetTeamWorkJobCount() const;

    // One page of a job list window, taken without copying the lists: the history records
    // `history` accepts (oldest first, leaving out those whose ID a working job also has)
    // followed by the working jobs `working` accepts (arrival order); an empty function takes
    // none of its list. `Total` counts them all; `Jobs` copies the `count` entries from `first`
    // on, counted from the end when `newestFirst`.
    struct TJobPage {
        int Total = 0;
        std::vector<TTJobInfo> Jobs;
    };
    using JobFilter = std::function<bool(const TTJobInfo&)>;
    TJobPage GetJobPage(const JobFilter& history, const JobFilter& working, bool newestFirst, int first,
                        int count) const;

    QString JobListXML() const { return m_JobListXML; }
    QString JobHistoryXML() const { return m_JobHistoryXML; }

    // The team-work entries of a printer's TeamWorkSN: split at commas and blanks (double
    // quotes group), entries shorter than 6 characters and repeats dropped.
    static QStringList TeamWorkEntries(const QString& TeamWorkSN);

private:
    bool RemoveFirstHistoryJob(const std::function<bool(const TTJobInfo&)>& match);
    // Notices collected while the lists are locked and given to the notifier afterwards, so a
    // window that runs the event loop can never change a list that is being walked.
    using Notices = std::vector<std::function<void()>>;

    void Balloon(Notices& notices, const QString& title, const QString& text);
    void ShowResult(Notices& notices, int showType, std::vector<TTJobInfo> jobs);
    static void Deliver(Notices& notices);
    void CheckTeamWorkFinish(const TTJobInfo& aJob, Notices& notices);
    bool SaveJobListLogged(); // false (logged) when a file could not be written
    void SaveFailed(const std::exception& e);
    void RemoveOrphanJobFiles();
    // Under m_csJobList: moves the ended working job at `k` to the history (its files go when
    // it succeeded or was too large); the lists are saved later.
    TTJobInfo MoveToHistory(size_t k);
    void StopJobTransfer(const TTJobInfo& job);

    // What a save writes, taken under the list lock and written after it is released. The
    // history is shared with the list (copied only if the list changes while it is written).
    struct Snapshot {
        bool working = false;
        std::vector<TTJobInfo> waiting;
        quint64 workingGen = 0;
        bool history = false;
        QList<TTJobInfo> jobs;
        quint64 historyGen = 0;
    };
    // Under m_csJobList: the lists that changed since their last save (or both when `all`);
    // the history only when `history`.
    Snapshot TakeSnapshot(bool all, bool history = true);
    // Without m_csJobList; an older snapshot never replaces a newer one on disk. Throws
    // NubiError when a file cannot be written, marking that list as changed again.
    void WriteSnapshot(const Snapshot& snapshot);
    // Saves the lists that changed (the history only when `history`); false (logged) when a
    // file could not be written.
    bool SaveChangedLogged(bool history = true);

    // Lookups by ID, kept beside the lists.
    void IndexWorking(const TTJobInfo& job);
    void UnindexWorking(const TTJobInfo& job);
    void RebuildWorkingIndex();
    void IndexHistory(const TTJobInfo& job, int position);
    void RebuildHistoryIndex();
    // The history record with this ID and SN, or -1.
    int FindHistory(const QString& ID, const QString& SN) const;

    static TJobManager* s_Instance;
    IPrinterRegistry& m_Service;
    INotifier& m_Notifier;

    std::atomic<bool> m_DispatchRequested{false};
    // Read by queued passes on the main thread: one left in the queue when the manager is gone
    // does nothing.
    std::shared_ptr<std::atomic<bool>> m_Alive = std::make_shared<std::atomic<bool>>(true);

    mutable std::recursive_mutex m_csJobList;
    QHash<QString, Timing::Clock::time_point> m_TransferStart; // under m_csJobList: dispatch times
    std::vector<TTJobInfo> m_JobList;
    QList<TTJobInfo> m_JobHistory;
    std::vector<TTJobInfo> m_TeamWorkJobList;
    QHash<QString, int> m_WorkingIDs;       // exact ID -> number of working jobs
    QHash<QString, int> m_WorkingFoldedIDs; // case-folded ID -> number of working jobs
    QHash<QString, int> m_HistoryFirst;     // exact ID -> position of its first record
    QHash<QString, int> m_HistoryFoldedIDs; // case-folded ID -> number of records
    bool m_WorkingChanged = false;
    bool m_HistoryChanged = false;
    quint64 m_WorkingGen = 0;
    quint64 m_HistoryGen = 0;

    std::mutex m_csFiles; // one writer per list file at a time
    std::atomic<bool> m_SaveFailing{false};
    quint64 m_WorkingWritten = 0;
    quint64 m_HistoryWritten = 0;
    QString m_JobListXML;
    QString m_JobHistoryXML;

    mutable std::mutex cs_MqttJobInfo;
    std::vector<TTMqttJobInfo> m_MqttJobInfo;
};
