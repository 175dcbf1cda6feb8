/*
 * Keeps the print job queue: a working list of jobs still to be sent or awaiting their result, and
 * a history of ended jobs, both stored by JobPacket in two files under the Job data folder.
 * AddWorkingJob measures a job, adds one copy per extra team-work printer, and answers only once
 * the working list is saved. Dispatch passes (UpdateJobInfo, requested through RequestDispatch and
 * run on the main thread) free printer slots, time out ended jobs, move them to the history and
 * start transfers through the registry. Results from the service and pushed MQTT messages come in
 * through SetWorkingJobStatus and SetWorkingJobServerInfo. m_csJobList guards the lists and their
 * ID indexes; saves snapshot under it and write under m_csFiles, and notices gathered under the
 * lock are delivered after it is released.
 */
#include "jobs/JobManager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <malloc.h>

#include "base/Config.h"
#include "base/Flags.h"
#include "base/Lib_Log.h"
#include "base/MainThread.h"
#include "base/NubiError.h"
#include "base/Timing.h"
#include "base/WholeFile.h"
#include "domain/PrinterRegistry.h"
#include "domain/PrinterStatusCode.h"
#include "jobs/JobPacket.h"
#include "jobs/Notifier.h"
#include "platform/Lib_ZLib.h"

using namespace std::chrono_literals;

namespace {

// A job sent (-9) or waiting for its result (0) this long after dispatch has failed.
constexpr auto kTransferTimeout = 960s;
// Team-work entries shorter than this are dropped.
constexpr int kTeamWorkSNMinLength = 6;

// A rule of 71 stars, logged after each move to the history.
const QString kStars = QString(71, QLatin1Char('*'));

QString Text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Case-insensitive comparison, used for SNs, IDs and titles.
bool SameText(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Delphi's ChangeFileExt: replaces the extension of the last path element (or appends one).
QString ChangeFileExt(const QString& path, const QString& ext) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    // For example, in "Job/a.b/J7" the last dot comes before the last slash, so ".zlib" is
    // appended to give "Job/a.b/J7.zlib"; "Job/J7.bin" gives "Job/J7.zlib".
    if (dot > slash)
        return path.left(dot) + ext;
    return path + ext;
}

void RemoveFile(const QString& path) {
    // Empty paths are skipped, so a job without a file causes no remove call.
    if (!path.isEmpty())
        QFile::remove(path);
}

// The data file with the compressed and rewritten forms delivery may have left beside it.
void RemoveJobFiles(const TTJobInfo& job) {
    // A job without a data file has no companion files either.
    if (job.LocalFile.isEmpty())
        return;
    RemoveFile(job.LocalFile);
    // For "J7.bin" these are "J7.zlib" and "J7.new.bin".
    RemoveFile(ChangeFileExt(job.LocalFile, QStringLiteral(".zlib")));
    RemoveFile(ChangeFileExt(job.LocalFile, QStringLiteral(".new.bin")));
}

void KeepAside(const QString& path) {
    // SetAside returns the name the file was kept under, and only a non-empty name is logged.
    const QString broken = WholeFile::SetAside(path);
    if (!broken.isEmpty())
        TLog::Warn(Text("已将损坏的数据文件保存为：") + broken);
}

bool PassingShortage(int error) {
    // Covers shortages of descriptors, memory, buffers or disk space, and retryable or interrupted
    // calls. For these errors AddWorkingJob refuses with kNotNow instead of failing the job.
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS || error == ENOSPC ||
           error == EAGAIN || error == EINTR;
}

quint32 ClampSize(qint64 size) {
    // Negative sizes become 0 and anything above 4294967295 becomes that maximum, so a 5 GiB job
    // stores 4294967295.
    return static_cast<quint32>(std::clamp<qint64>(size, 0, std::numeric_limits<quint32>::max()));
}

// Stored statuses outside the table count as a finished job.
int LoadedStatus(int status) {
    // For example, -22 and 99 are kept, while -30 and 150 become 1.
    return (status < -22 || status > 99) ? 1 : status;
}

// "（互联网：…，局域网：…）" appended to a job's result text.
QString PrinterDetail(const TTPrinterInfo& p) {
    // The internet part prefers the printer's own message and falls back to the text for its code.
    // The LAN part always comes from the code.
    const QString internet = p.StatusMessage1.isEmpty() ? PrinterStatusText(p.StatusCode1) : p.StatusMessage1;
    return Text("（互联网：") + internet + Text("，局域网：") + LanStatusText(p.StatusCode2) + Text("）");
}

bool FindPrinterExact(const std::vector<TTPrinterInfo>& printers, const QString& sn, TTPrinterInfo& out) {
    // SNs are compared exactly, case included. The first match wins, and out is left untouched
    // when nothing matches.
    for (const TTPrinterInfo& p : printers) {
        if (p.SN == sn) {
            out = p;
            return true;
        }
    }
    return false;
}

TTJobInfo FillFromPush(const TTMqttJobInfo& info) {
    TTJobInfo job;
    job.ID = info.JobID;
    job.PrinterSN = info.PrinterSN;
    // Only push code 10001 becomes status 1; every other code gives 98. order_status mirrors the
    // status, and result_code keeps the raw push code.
    job.Status = info.MqttJobStatusCode == 10001 ? 1 : 98;
    job.order_status = job.Status;
    job.result_code = info.MqttJobStatusCode;
    job.result_msg = info.StatusText;
    job.print_time = info.UpdateTime;
    job.PrinterNetType = pntCloud;
    return job;
}

void CopyServerInfo(TTJobInfo& to, const TTJobInfo& from) {
    // Only fields the service reports are copied; ID, SN, data file and creation time stay as they
    // are.
    to.Status = from.Status;
    to.print_time = from.print_time;
    to.result_code = from.result_code;
    to.result_msg = from.result_msg;
    to.order_status = from.order_status;
    to.PrinterNetType = from.PrinterNetType;
}

} // namespace

TJobManager::TJobManager(IPrinterRegistry& service, INotifier& notifier)
    : m_Service(service), m_Notifier(notifier),
      m_JobListXML(Paths::DataPath(QStringLiteral("Job/JobList.xml"))),
      m_JobHistoryXML(Paths::DataPath(QStringLiteral("Job/JobHistory.xml"))) {
    // The folder must exist before the list files are read or written.
    Paths::MakeDir(Paths::DataPath(QStringLiteral("Job")));
    LoadJobList();
    // Set only after loading, so nothing reaches the instance through this pointer while the lists
    // are half read.
    s_Instance = this;
}

TJobManager::~TJobManager() {
    // Cleared first. The shared alive flag set false next makes dispatch tasks that are still
    // posted return without touching this object.
    s_Instance = nullptr;
    *m_Alive = false;
    TLog::Trace(Text("正在退出任务队列管理。"));
    {
        // The working list file keeps only jobs still to be sent. A job that ended after the last
        // pass, or that the printer or service has taken and whose result has not come (status
        // 0), would be in neither file: it goes to the history now, as it stands.
        std::lock_guard lock(m_csJobList);
        // Walked from the back because MoveToHistory erases at k.
        for (qsizetype k = static_cast<qsizetype>(m_JobList.size()) - 1; k >= 0; --k) {
            const int status = m_JobList[static_cast<size_t>(k)].Status;
            // Jobs with a negative status that is not final stay: they are the jobs still to be
            // sent, and they are saved in the working list.
            if (IsFinalJobStatus(status) || status >= 0)
                MoveToHistory(static_cast<size_t>(k));
        }
    }
    // Writes both lists in full, including the jobs just moved.
    SaveJobListLogged();
}

// The caller holds the list lock, and k must be a valid position.
TTJobInfo TJobManager::MoveToHistory(size_t k) {
    // Copied because the element is erased below and the copy is returned.
    const TTJobInfo ended = m_JobList[k];
    // Only statuses -12 and 1 lose their data files here; other ended jobs keep them beside their
    // history record.
    if (ended.Status == -12 || ended.Status == 1)
        RemoveJobFiles(ended);
    // Drops the steady-clock start that the transfer time limit uses.
    m_TransferStart.remove(ended.ID);
    TLog::Info(Text("打印任务ID（") + ended.ID + Text("）将从当前列表移动到历史任务，状态：") +
               QString::number(ended.Status) + QLatin1Char('=') + JobStatusText(ended.Status) + Text("。"));
    TLog::Info(kStars);
    // A history record with the same ID and SN is replaced rather than added twice. A new record
    // is indexed at its position at the end.
    const int same = FindHistory(ended.ID, ended.PrinterSN);
    if (same >= 0) {
        m_JobHistory[same] = ended;
    } else {
        m_JobHistory.push_back(ended);
        IndexHistory(ended, static_cast<int>(m_JobHistory.size() - 1));
    }
    // Takes the ID out of both working indexes so duplicate checks and dispatch no longer see it.
    UnindexWorking(ended);
    m_JobList.erase(m_JobList.begin() + static_cast<qsizetype>(k));
    // Both files are written once for all moves, after the lock is released.
    m_WorkingChanged = true;
    m_HistoryChanged = true;
    return ended;
}

TJobManager* TJobManager::s_Instance = nullptr;

// ---------------------------------------------------------------------------------------------
// Files

void TJobManager::LoadJobList() {
    // The list lock is held for the whole load, the orphan cleanup included.
    std::lock_guard lock(m_csJobList);
    // A damaged file gives every row that still reads whole; the file itself is kept aside, and
    // the other file is still loaded, so a bad working list never costs the history.
    bool damaged = false;
    using namespace JobPacket;
    // Reading a column the file does not declare, or a value not of its type, spoils the row.
    auto need = [](quint32 declared, const Record& r, quint32 columns) {
        // missing holds the columns asked for but not declared by the file; bad holds those the
        // reader flagged in this row.
        const quint32 missing = columns & ~declared;
        const quint32 bad = columns & r.bad;
        // Columns are checked in table order, and for each one a missing column is reported before
        // a bad value. For example, asking for colStatus from a file that never declared it throws
        // "column ... missing".
        for (int c = 0; c < static_cast<int>(Columns().size()); ++c) {
            if (missing & ColumnBit(c))
                throw NubiError(
                    QStringLiteral("column %1 missing").arg(QLatin1String(Columns()[size_t(c)].name)));
            if (bad & ColumnBit(c))
                throw NubiError(
                    QStringLiteral("bad value in column %1").arg(QLatin1String(Columns()[size_t(c)].name)));
        }
    };
    // Reads one file and passes each record to row. A row that throws counts as spoiled; the other
    // rows are kept.
    auto load = [&damaged](const QString& path, const char* what,
                           const std::function<void(quint32, Record&)>& row) {
        // damage is filled by ReadRecords, and its lost count is added to the spoiled rows in the
        // summary.
        Damage damage;
        int kept = 0, spoiled = 0;
        try {
            quint32 declared = 0;
            ReadRecords(
                path, declared,
                [&](Record& r) {
                    try {
                        row(declared, r);
                        ++kept;
                    } catch (const std::exception& e) {
                        // Only the first row error becomes the reason, and only when the reader
                        // gave none.
                        if (damage.reason.isEmpty() && !spoiled)
                            damage.reason = QString::fromUtf8(e.what());
                        ++spoiled;
                    }
                },
                &damage);
        } catch (const std::exception& e) {
            // A read that fails outright replaces the reason, but rows delivered before the
            // failure are still kept.
            damage.reason = QString::fromUtf8(e.what());
        }
        // A clean file returns here with nothing logged and damaged left false.
        if (damage.reason.isEmpty() && spoiled == 0)
            return;
        // For example, three spoiled rows and no reason give "3 rows unreadable".
        if (damage.reason.isEmpty())
            damage.reason = QStringLiteral("%1 rows unreadable").arg(spoiled);
        damaged = true;
        TLog::Error(Text("*** 数据文件格式错误，") + Text(what) + Text("时出现异常（数据将被忽略）：") +
                    damage.reason);
        // The file is set aside, but the rows read from it are still used.
        KeepAside(path);
        TLog::Warn(QString::asprintf("损坏的数据文件中完整读出%d条记录，丢失%d条记录。", kept,
                                     spoiled + damage.lost));
    };

    // WholeFile's leftovers beside each list are removed before anything is read.
    WholeFile::RemoveLeftovers(m_JobListXML);
    WholeFile::RemoveLeftovers(m_JobHistoryXML);
    // Without a file, the working list stays as it was, which is empty on construction.
    if (QFileInfo::exists(m_JobListXML)) {
        TLog::Warn(QStringLiteral("INIT_LoadJobList"));
        m_JobList.clear();
        std::vector<TTJobInfo> jobs;
        load(m_JobListXML, "加载任务列表", [&](quint32 declared, Record& r) {
            need(declared, r, ColumnBit(colLocalFile));
            // Rows whose data file is gone are dropped quietly and not counted as spoiled; the
            // status column is required only after this check.
            if (!QFileInfo::exists(r.job.LocalFile))
                return;
            need(declared, r, ColumnBit(colStatus));
            // For example, a stored -5 becomes -15 below, while a stored 150 becomes 1 and is
            // dropped next.
            int status = LoadedStatus(r.job.Status);
            // A job that was under way when the program ended is sent again from the start.
            if (status >= -10 && status <= -1)
                status = -15;
            // Jobs that already have a result are not restored to the working list; jobs with
            // status 0 and below are.
            if (status >= 1)
                return;
            // The other columns are required only for rows that are kept.
            need(declared, r,
                 ColumnBit(colID) | ColumnBit(colCreateTime) | ColumnBit(colTitle) | ColumnBit(colSize) |
                     ColumnBit(colSrcLocalPort) | ColumnBit(colPrinterSN));
            // A fresh record, so every field not copied below starts at its default.
            TTJobInfo job;
            job.Status = status;
            job.ID = std::move(r.job.ID);
            job.LocalFile = std::move(r.job.LocalFile);
            job.CreateTime = r.job.CreateTime;
            job.Title = std::move(r.job.Title);
            job.Size = r.job.Size;
            job.SrcLocalPort = r.job.SrcLocalPort;
            job.PrinterSN = std::move(r.job.PrinterSN);
            jobs.push_back(std::move(job));
        });
        // The list is replaced only after the whole file is read, and its ID indexes are rebuilt
        // to match.
        m_JobList = std::move(jobs);
        RebuildWorkingIndex();
    }

    if (QFileInfo::exists(m_JobHistoryXML)) {
        TLog::Warn(QStringLiteral("INIT_LoadHistoryJobList"));
        m_JobHistory.clear();
        // Records created more than a month ago are dropped from the history.
        const TDateTime oldest = DateTime::FromQDateTime(QDateTime::currentDateTime().addMonths(-1));
        QList<TTJobInfo> jobs;
        QStringList expired;
        load(m_JobHistoryXML, "加载历史任务列表", [&](quint32 declared, Record& r) {
            need(declared, r,
                 ColumnBit(colID) | ColumnBit(colStatus) | ColumnBit(colLocalFile) |
                     ColumnBit(colCreateTime));
            r.job.Status = LoadedStatus(r.job.Status);
            // An expired record is not checked further, so missing columns in an old row do not
            // count as damage. Its data file is deleted once loading ends.
            if (r.job.CreateTime < oldest) {
                expired << r.job.LocalFile;
                return;
            }
            need(declared, r, (ColumnBit(static_cast<int>(Columns().size())) - 1));
            // Fields that are not stored start empty, as the record would be after a restart.
            jobs.push_back(std::move(r.job));
        });
        // Replaced as a whole; the first-position and folded indexes are rebuilt below.
        m_JobHistory = std::move(jobs);
        for (const QString& file : expired)
            RemoveFile(file);
        RebuildHistoryIndex();
    }
    if (damaged) {
        // What was read back lives only in memory until the lists are written again.
        m_WorkingChanged = m_HistoryChanged = true;
        // Writes both lists from what was read back.
        SaveJobListLogged();
    }
    // Runs after both lists are loaded, because a file counts as known if either list names it.
    RemoveOrphanJobFiles();
    // Parsing leaves tens of megabytes of freed memory behind for a large history.
    malloc_trim(0);
}

// The caller holds the list lock. all forces both lists; otherwise only changed lists are taken,
// and the history only when history is set.
TJobManager::Snapshot TJobManager::TakeSnapshot(bool all, bool history) {
    Snapshot s;
    if (all || m_WorkingChanged) {
        s.working = true;
        // Each snapshot gets the next generation number. WriteSnapshot skips a snapshot older than
        // the one already written, so a slower thread cannot overwrite a newer file with an older
        // list.
        s.workingGen = ++m_WorkingGen;
        // Jobs at 0 or above are with the service or finished; only those still to be sent are kept.
        for (const TTJobInfo& job : m_JobList)
            if (job.Status < 0)
                s.waiting.push_back(job);
        // Cleared when the snapshot is taken; WriteSnapshot raises the flag again if the write
        // fails.
        m_WorkingChanged = false;
    }
    if (all || (history && m_HistoryChanged)) {
        s.history = true;
        s.historyGen = ++m_HistoryGen;
        // A QList copy shares its data until either side changes, so this copy is cheap while the
        // lock is held.
        s.jobs = m_JobHistory;
        m_HistoryChanged = false;
    }
    return s;
}

void TJobManager::WriteSnapshot(const Snapshot& s) {
    // A failed list is marked as changed again only after the file lock is released: an
    // admission holds the list lock while it writes, so the two are never taken the other way.
    std::exception_ptr failure;
    bool workingFailed = false;
    {
        std::lock_guard files(m_csFiles);
        try {
            // For example, generations 5 and 6 are taken on two threads. If 6 is written first, 5
            // finds m_WorkingWritten at 6 and writes nothing.
            if (s.working && s.workingGen > m_WorkingWritten) {
                JobPacket::Write(m_JobListXML, s.waiting);
                m_WorkingWritten = s.workingGen;
            }
        } catch (...) {
            failure = std::current_exception();
            workingFailed = true;
        }
        // After a failed working list, the history write is not attempted.
        if (!failure) {
            try {
                if (s.history && s.historyGen > m_HistoryWritten) {
                    JobPacket::Write(m_JobHistoryXML, s.jobs.constData(), static_cast<size_t>(s.jobs.size()));
                    m_HistoryWritten = s.historyGen;
                }
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }
    if (!failure)
        return;
    {
        std::lock_guard lock(m_csJobList);
        // The working flag is raised again only when its own write failed.
        if (workingFailed)
            m_WorkingChanged = true;
        // The history flag is raised whenever the snapshot carried the history, even when its
        // write was never tried.
        if (s.history)
            m_HistoryChanged = true;
    }
    // The first failure reaches the caller after the flags are restored.
    std::rethrow_exception(failure);
}

void TJobManager::RemoveOrphanJobFiles() {
    // A job file is answered to its sender only once the saved list holds its job, so a file
    // no list names was never answered: its sender still has the job and sends it again.
    // Adopting the file would print it twice.
    QSet<QString> known;
    // Each job makes both its data file name and the .zlib name of its base known. For example,
    // "J7.bin" adds "J7.bin" and "J7.zlib".
    auto add = [&known](const TTJobInfo& job) {
        const QString file = QFileInfo(job.LocalFile).fileName();
        known << file << QFileInfo(file).completeBaseName() + QStringLiteral(".zlib");
    };
    std::for_each(m_JobList.begin(), m_JobList.end(), add);
    std::for_each(m_JobHistory.cbegin(), m_JobHistory.cend(), add);
    // A list kept aside as damaged names jobs that were answered and may be lost from the
    // working list: while one is there, no file is taken for an orphan.
    const QStringList broken =
        QDir(Paths::DataPath(QStringLiteral("Job"))).entryList({QStringLiteral("*.broken*")}, QDir::Files);
    // Any "*.broken*" file in the Job folder stops all deletion.
    if (!broken.isEmpty()) {
        TLog::Warn(Text("任务文件夹中有损坏的任务列表（") + broken.join(QStringLiteral("，")) +
                   Text("），没有任务记录的打印文件都将保留。"));
        return;
    }
    QDir folder(Paths::DataPath(QStringLiteral("Job/PrintFile")));
    // Only .bin and .zlib files in the PrintFile folder are considered, and their names must match
    // exactly.
    for (const QString& name :
         folder.entryList({QStringLiteral("*.bin"), QStringLiteral("*.zlib")}, QDir::Files)) {
        if (known.contains(name))
            continue;
        // A file that cannot be removed is left in place without a message.
        if (folder.remove(name))
            TLog::Warn(Text("已删除没有任务记录的打印文件：") + name);
    }
}

void TJobManager::SaveJobList() {
    Snapshot s;
    {
        std::lock_guard lock(m_csJobList);
        // A full snapshot of both lists; a failed write throws to the caller.
        s = TakeSnapshot(true);
    }
    WriteSnapshot(s);
}

bool TJobManager::SaveJobListLogged() {
    try {
        SaveJobList();
        // Reset on success so that a later failure is logged again.
        m_SaveFailing = false;
        return true;
    } catch (const std::exception& e) {
        SaveFailed(e);
        return false;
    }
}

bool TJobManager::SaveChangedLogged(bool history) {
    try {
        Snapshot s;
        {
            std::lock_guard lock(m_csJobList);
            // Only lists marked as changed are taken. With history false, the history flag stays
            // set for a later save.
            s = TakeSnapshot(false, history);
        }
        WriteSnapshot(s);
        m_SaveFailing = false;
        return true;
    } catch (const std::exception& e) {
        SaveFailed(e);
        return false;
    }
}

void TJobManager::SaveFailed(const std::exception& e) {
    // Every pass tries a failed save again: while the disk stays full, once is enough to say so.
    if (!m_SaveFailing.exchange(true))
        TLog::Error(Text("出错了，保存任务数据时出现异常：") + QString::fromUtf8(e.what()));
}

// ---------------------------------------------------------------------------------------------
// Indexes

void TJobManager::IndexWorking(const TTJobInfo& job) {
    // Counts rather than flags: the same ID may sit in the list more than once, and removing one
    // copy must not unindex the others. The exact map serves dispatch, and the folded one serves
    // duplicate checks.
    ++m_WorkingIDs[job.ID];
    ++m_WorkingFoldedIDs[job.ID.toCaseFolded()];
}

void TJobManager::UnindexWorking(const TTJobInfo& job) {
    // A count that reaches zero removes the key; a key that is not present is ignored.
    auto drop = [](QHash<QString, int>& index, const QString& key) {
        auto it = index.find(key);
        if (it != index.end() && --it.value() <= 0)
            index.erase(it);
    };
    drop(m_WorkingIDs, job.ID);
    drop(m_WorkingFoldedIDs, job.ID.toCaseFolded());
}

void TJobManager::RebuildWorkingIndex() {
    m_WorkingIDs.clear();
    m_WorkingFoldedIDs.clear();
    for (const TTJobInfo& job : m_JobList)
        IndexWorking(job);
}

void TJobManager::IndexHistory(const TTJobInfo& job, int position) {
    // The lowest position of each exact ID is kept, and FindHistory scans forward from it.
    if (!m_HistoryFirst.contains(job.ID))
        m_HistoryFirst.insert(job.ID, position);
    ++m_HistoryFoldedIDs[job.ID.toCaseFolded()];
}

// Needed after any removal from the history, because positions after the removed record shift.
void TJobManager::RebuildHistoryIndex() {
    m_HistoryFirst.clear();
    m_HistoryFoldedIDs.clear();
    m_HistoryFirst.reserve(m_JobHistory.size());
    for (qsizetype k = 0; k < m_JobHistory.size(); ++k)
        IndexHistory(m_JobHistory.at(k), static_cast<int>(k));
}

int TJobManager::FindHistory(const QString& ID, const QString& SN) const {
    const auto first = m_HistoryFirst.constFind(ID);
    if (first == m_HistoryFirst.constEnd())
        return -1;
    // For example, with ID "J7" at positions 3 and 7 and the wanted SN only at 7, the scan runs
    // from 3 to 7 and returns 7. IDs and SNs match exactly.
    for (qsizetype k = first.value(); k < m_JobHistory.size(); ++k) {
        const TTJobInfo& h = m_JobHistory.at(k);
        if (h.ID == ID && h.PrinterSN == SN)
            return static_cast<int>(k);
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Notices

void TJobManager::Balloon(Notices& notices, const QString& title, const QString& text) {
    // Notices are queued as calls and run later by Deliver, outside the list lock; each one
    // captures this.
    notices.push_back([this, title, text] { m_Notifier.BalloonHint(title, text); });
}

void TJobManager::ShowResult(Notices& notices, int showType, std::vector<TTJobInfo> jobs) {
    // The jobs are moved into the call and handed over when it runs.
    notices.push_back([this, showType, jobs = std::move(jobs)] { m_Notifier.ShowJobResult(showType, jobs); });
}

void TJobManager::Deliver(Notices& notices) {
    // Runs each queued notice in order, then empties the queue.
    for (auto& notice : notices)
        notice();
    notices.clear();
}

// ---------------------------------------------------------------------------------------------
// Admission

QStringList TJobManager::TeamWorkEntries(const QString& TeamWorkSN) {
    // Splits on commas and on any character up to a space. A quoted entry may hold such
    // characters, with "" standing for one quote, and text after the closing quote up to the next
    // separator joins the entry.
    QStringList entries;
    const qsizetype n = TeamWorkSN.size();
    qsizetype i = 0;
    auto separator = [](QChar c) { return c == QLatin1Char(',') || c.unicode() <= ' '; };
    while (i < n) {
        while (i < n && separator(TeamWorkSN.at(i)))
            ++i;
        if (i >= n)
            break;
        QString entry;
        if (TeamWorkSN.at(i) == QLatin1Char('"')) {
            ++i;
            while (i < n) {
                if (TeamWorkSN.at(i) == QLatin1Char('"')) {
                    if (i + 1 < n && TeamWorkSN.at(i + 1) == QLatin1Char('"')) {
                        entry += QLatin1Char('"');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                entry += TeamWorkSN.at(i++);
            }
            while (i < n && !separator(TeamWorkSN.at(i)))
                entry += TeamWorkSN.at(i++);
        } else {
            while (i < n && !separator(TeamWorkSN.at(i)))
                entry += TeamWorkSN.at(i++);
        }
        if (!entry.isEmpty())
            entries << entry;
    }
    // For example, AB1234, "CD 5678",ab1234,X1 gives AB1234, CD 5678, ab1234 and X1. Going from
    // the back, X1 is shorter than six characters and ab1234 repeats AB1234 in another case, so
    // AB1234 and CD 5678 remain.
    for (qsizetype k = entries.size() - 1; k >= 0; --k) {
        bool earlier = false;
        // Each entry is compared only with earlier entries, so the first spelling is the one kept.
        for (qsizetype m = 0; m < k && !earlier; ++m)
            earlier = SameText(entries.at(m), entries.at(k));
        if (entries.at(k).size() < kTeamWorkSNMinLength || earlier)
            entries.removeAt(k);
    }
    return entries;
}

// Returns kJobAdded on success, 0 when no cloud printer fits, -1 for an ID already queued, -3 when
// the list cannot be saved, or kNotNow for a passing shortage. A failed copy of team-work data
// throws.
int TJobManager::AddWorkingJob(TTJobInfo job, bool EnabledTeamWork) {
    const std::vector<TTPrinterInfo> printers = m_Service.Printers();
    TTPrinterInfo printer;
    bool found = false;
    // With team work, or without an SN, the printer comes from the job's source port and its SN
    // replaces the job's. Otherwise the given SN must match a printer exactly.
    if (EnabledTeamWork || job.PrinterSN.isEmpty()) {
        found = m_Service.GetPrinterInfoFromPortNumber(job.SrcLocalPort, printer);
        job.PrinterSN = found ? printer.SN : QString();
    } else {
        found = FindPrinterExact(printers, job.PrinterSN, printer);
    }
    if (!found) {
        TLog::Error(QString::asprintf("*** 任务加入队列失败：从来源端口号%d找不到对应的云打印机！ ***",
                                      job.SrcLocalPort));
        return 0;
    }
    // Case-insensitive, through the folded index. It is checked once early and again under the
    // lock.
    auto duplicate = [&] {
        if (!IsWorkingJobExist(job.ID))
            return false;
        TLog::Error(Text("*** 任务加入队列失败：对应的任务ID（") + job.ID + Text("）已存在！ ***"));
        return true;
    };
    // The job is refused here, before any measuring or copying.
    if (duplicate())
        return -1;

    // Fields the service fills are reset, so whatever the incoming record carried does not show as
    // a result.
    job.UploadTime = DateTime::Unknown();
    job.print_time = DateTime::Unknown();
    job.result_code = -1;
    job.result_msg.clear();
    job.order_status = -1;

    // Measuring (and compressing) runs without the list lock: a large job must not hold up
    // the dispatch pass or other connections.
    qint64 size = 0;
    qint64 limit = 0;
    QString label;
    bool compressFailed = false;
    // Zlib printers are measured by compressed size against JobCompressMaxSize; the others by file
    // size against JobMaxSize.
    if (printer.UploadDataMethod == udmFileZlib) {
        limit = printer.JobCompressMaxSize;
        // Counted as it is produced, never written: compressing stops once the limit is passed,
        // and Size is then the part produced so far (already above the limit).
        int error = 0;
        size = Lib_CompressedSize(job.LocalFile, limit, &error);
        // A failed compression measured as 0 bytes would let any job pass.
        compressFailed = size < 0;
        // A shortage that passes is no reason to fail a job for good: refused before its sender
        // is answered, it comes again.
        if (compressFailed && PassingShortage(error)) {
            TLog::Error(Text("*** 任务加入队列失败：暂时无法检查打印文件（ID=") + job.ID + Text("）：") +
                        QString::fromLocal8Bit(std::strerror(error)) + Text(" ***"));
            return kNotNow;
        }
        // The failure is already recorded, so this only keeps the size from going negative.
        size = std::max<qint64>(size, 0);
        label = Text("上传的打印文件");
    } else {
        // A missing file measures 0 bytes.
        size = QFileInfo(job.LocalFile).size();
        limit = printer.JobMaxSize;
        label = printer.UploadDataMethod == udmFileRaw ? Text("打印文件") : Text("打印数据");
    }
    // Compared in 64 bits: a job of 4 GiB and more must not wrap below the limit.
    job.Size = ClampSize(size);
    // A compression failure that is not a shortage still queues the job, carrying the error status
    // and message.
    if (compressFailed) {
        job.Status = jsInternalError;
        job.result_msg = Text("压缩打印文件失败，任务不能上传。");
        TLog::Error(Text("*** 压缩打印文件失败，任务已被拒绝（ID=") + job.ID + Text("）。 ***"));
    } else if (size > limit) {
        job.Status = -12;
        job.result_msg = label + Text("超过大小的限制。");
        TLog::Warn(label + QString::asprintf("大小超出限制，已被策略阻止上传(Size=%lld / %lld)",
                                             static_cast<long long>(size), static_cast<long long>(limit)));
    }

    // Without team work, no copies are made and the job stays single.
    const QStringList entries = EnabledTeamWork ? TeamWorkEntries(printer.TeamWorkSN) : QStringList();
    job.TeamWorkMainID = job.ID;
    job.CloudPrinterName = printer.CloudPrinterName;
    // The job becomes a main job only when there are entries; if all of them are later skipped,
    // the type stays jtTeamMain.
    job.JobType = entries.isEmpty() ? jtSingle : jtTeamMain;
    // The main job comes first, and members are appended after it.
    std::vector<TTJobInfo> group{job};

    const QString folder = QFileInfo(job.LocalFile).absolutePath();
    QStringList copies;
    auto dropCopies = [&] {
        for (const QString& f : copies)
            RemoveFile(f);
    };
    try {
        for (qsizetype i = 0; i < entries.size(); ++i) {
            TTJobInfo sub = job;
            // For example, main "J7" gives "J7_1", "J7_2" and so on. Numbers follow the entry
            // positions, so a skipped entry leaves a gap.
            sub.ID = job.TeamWorkMainID + QLatin1Char('_') + QString::number(i + 1);
            sub.JobType = jtTeamSub;
            sub.PrinterSN = entries.at(i);
            TTPrinterInfo other;
            // Only a printer that can print gets a copy of the data, so no orphan file is left.
            if (!FindPrinterExact(printers, sub.PrinterSN, other) ||
                other.DestPrintDriverInstance.isEmpty()) {
                TLog::Trace(Text("多机打印任务（ID=") + sub.ID + Text("）不能加入队列，因为(") +
                            sub.PrinterSN + Text(")对应的云驱动没有安装。"));
                continue;
            }
            sub.LocalFile = folder + QLatin1Char('/') + sub.ID + QStringLiteral(".bin");
            // QFile::copy does not overwrite, so any file already at the target is removed first.
            RemoveFile(sub.LocalFile);
            // Copied from the last member's file; every member holds the same data.
            if (!QFile::copy(group.back().LocalFile, sub.LocalFile))
                throw NubiError(Text("复制多机打印任务文件失败：") + sub.LocalFile);
            copies << sub.LocalFile;
            sub.CloudPrinterName = other.CloudPrinterName;
            sub.SrcLocalPort = other.SrcLocalPort;
            TLog::Trace(Text("多机打印任务（ID=") + sub.ID + Text("）即将加入队列。"));
            group.push_back(sub);
        }
    } catch (...) {
        // Copies made so far are removed, the main job's own file stays, and the exception goes to
        // the caller.
        dropCopies();
        throw;
    }

    {
        // From here until the save completes, no pass can see the new jobs.
        std::lock_guard lock(m_csJobList);
        // Another thread may have queued the same ID while this one was measuring.
        if (duplicate()) {
            dropCopies();
            return -1;
        }
        for (TTJobInfo& member : group) {
            // For example, a main job with two copies gives SubJobCount 3 on each member, and
            // CheckTeamWorkFinish waits for that many results.
            member.SubJobCount = static_cast<int>(group.size());
            m_JobList.push_back(member);
            IndexWorking(member);
            TLog::Trace(Text("打印任务（ID=") + member.ID + Text("）已加入队列。"));
        }
        m_WorkingChanged = true;
        // The sender is answered only for a job the saved list holds: one that lived only in
        // memory would be lost with a crash after the sender let go of it. The list lock stays
        // held so no pass sends a job that may yet be taken back.
        if (!SaveChangedLogged(false)) {
            // Pops exactly the members just appended; the lock held since then keeps anything else
            // from being appended after them.
            for (size_t k = 0; k < group.size(); ++k) {
                UnindexWorking(m_JobList.back());
                m_JobList.pop_back();
            }
            // Marked as changed again so that the next save writes the list without the withdrawn
            // jobs.
            m_WorkingChanged = true;
            dropCopies();
            TLog::Error(Text("*** 任务加入队列失败：任务列表无法保存（ID=") + job.ID + Text("）。 ***"));
            return -3;
        }
    }
    // Requested after the lock is released; the pass itself runs on the main thread.
    RequestDispatch();
    return kJobAdded;
}

// ---------------------------------------------------------------------------------------------
// Dispatch

void TJobManager::StopJobTransfer(const TTJobInfo& job) {
    // An ended job (time limit, a final report) may still have its thread sending or retrying;
    // it stops now, and its slot is freed by a later pass once it has.
    const int index = m_Service.GetPrinterIndex(job.PrinterSN);
    // Stops the transfer only when the printer's current transfer carries this job's ID; a slot
    // serving another job is left alone.
    if (index >= 0 && m_Service.GetExecuteResult(index).CommID == job.ID + QStringLiteral("_PrintEsc"))
        m_Service.StopTransfer(index);
}

void TJobManager::RequestDispatch() {
    // Only one task is posted until it runs, and any further requests in between are folded into
    // it.
    if (m_DispatchRequested.exchange(true))
        return;
    // Captures the shared alive flag, not just this, so a task that runs after destruction returns
    // at once.
    PostToMainThread([this, alive = m_Alive] {
        // A pass that ran since the request (the timer's) already served it.
        if (!*alive || !m_DispatchRequested.exchange(false) || !Flags::ProgramRunning())
            return;
        // Errors are logged and kept away from the main thread's event loop.
        try {
            UpdateJobInfo();
        } catch (const std::exception& e) {
            TLog::Error(QStringLiteral("ERRLOG: 定时任务发生错误：") + QString::fromUtf8(e.what()));
        }
    });
}

void TJobManager::UpdateJobInfo() {
    Notices notices;
    {
        std::lock_guard lock(m_csJobList);
        // Cleared first, so a task posted before this pass finds the flag false and does nothing.
        m_DispatchRequested = false;
        const int printerCount = m_Service.GetPrinterCount();
        const QLatin1String suffix("_PrintEsc");
        // For example, CommID "J7_PrintEsc" belongs to a working job when "J7" is in the exact
        // index. An empty CommID never does, so idle slots go through StopTransfer too.
        auto ownerExists = [&](const QString& commID) {
            return commID.endsWith(suffix) && m_WorkingIDs.contains(commID.chopped(suffix.size()));
        };

        // Phase 1: a slot whose job is gone is free again once its thread has stopped: a
        // printer never runs two transfers, and an ended job is never sent afterwards.
        for (int i = 0; i < printerCount; ++i)
            if (!ownerExists(m_Service.GetExecuteResult(i).CommID) && m_Service.StopTransfer(i))
                m_Service.ResetPrintTaskStatus(i);

        // Phase 2: collect finished transfers (their threads have already reported the job's status).
        for (int i = 0; i < printerCount; ++i)
            if (m_Service.GetPrintTaskStatus(i) == ptsFinish &&
                ownerExists(m_Service.GetExecuteResult(i).CommID))
                m_Service.ResetPrintTaskStatus(i);

        // Phase 3: move ended jobs to the history, newest first.
        const double timeoutSeconds = static_cast<double>(Timing::Scaled(kTransferTimeout).count()) / 1000.0;
        // The scaled limit's count divided by 1000 gives the seconds used for jobs timed by their
        // date-time.
        const TDateTime now = DateTime::Now();
        // Measured on the steady clock from the dispatch; the record's date-time only for a job
        // this run did not dispatch.
        auto overTime = [&](const TTJobInfo& job) {
            const auto started = m_TransferStart.constFind(job.ID);
            if (started != m_TransferStart.cend())
                return Timing::Elapsed(*started, kTransferTimeout);
            // A job with no steady-clock start is timed from its UploadTime.
            return DateTime::SecondsBetween(job.UploadTime, now) > timeoutSeconds;
        };
        // Walked from the back because MoveToHistory erases at k.
        for (qsizetype k = static_cast<qsizetype>(m_JobList.size()) - 1; k >= 0; --k) {
            TTJobInfo& job = m_JobList[static_cast<size_t>(k)];
            // Only -9 and 0 can time out. They become -21 and then go through the same
            // final-status check as every other job.
            if ((job.Status == -9 || job.Status == 0) && overTime(job))
                job.Status = -21;
            if (!IsFinalJobStatus(job.Status))
                continue;
            StopJobTransfer(job);
            // The balloon is queued for every ended job, -16 included.
            Balloon(notices, Text("Veradyne云打印机 ") + job.PrinterSN,
                    Text("打印任务(") + job.ID + Text(")状态改变：") + JobStatusText(job.Status));
            const TTJobInfo ended = MoveToHistory(static_cast<size_t>(k));

            // A -16 job is moved and announced, but it gets no OnJobEnd call and no result notice.
            if (ended.Status == -16)
                continue;
            m_Service.OnJobEnd(ended.PrinterSN, ended.ID);
            // A single job's result is shown alone. Team members are gathered in m_TeamWorkJobList
            // until their group is complete.
            if (ended.JobType == jtSingle) {
                ShowResult(notices, 0, {ended});
            } else {
                TLog::Warn(Text("收到子任务(") + ended.ID + Text(")结束(") + ended.result_msg +
                           Text(")通知"));
                m_TeamWorkJobList.push_back(ended);
                CheckTeamWorkFinish(ended, notices);
            }
        }

        // Phase 4: start transfers, oldest first.
        for (size_t k = 0; k < m_JobList.size(); ++k) {
            // Copied here and written back once, so each status change on the way is stored
            // together.
            TTJobInfo job = m_JobList[k];
            if (!IsDispatchableJobStatus(job.Status))
                continue;
            const int index = m_Service.GetPrinterIndex(job.PrinterSN);
            // An unknown printer sets -11, and the pass moves on to the next job.
            if (index < 0) {
                TLog::Error(Text("*** 找不到指定的云打印机") + job.PrinterSN + Text("，不能打印任务") +
                            job.ID + Text(" ***"));
                m_JobList[k].Status = -11;
                continue;
            }
            // A busy slot leaves the job for a later pass. Because starting a transfer takes the
            // slot, at most one job per printer starts per pass.
            if (m_Service.GetPrintTaskStatus(index) != ptsIdle)
                continue;
            const TTPrinterInfo printer = m_Service.GetPrinterInfo(index);
            // Under StopOnAnyError, a job waiting on its printer (-10) is not retried; it gets -19
            // with the printer's state.
            if (job.Status == -10 && m_Service.StopOnAnyError()) {
                job.Status = -19;
                job.result_msg = JobStatusText(-19) + PrinterDetail(printer);
                m_JobList[k] = job;
                continue;
            }
            // The printer is usable when its LAN side is reachable, its internet status allows
            // printing, or the setting to ignore remote errors is non-zero.
            const bool usable = LanReachable(printer) || PrinterStatus_EnabledPrint(printer.StatusCode1) ||
                                SettingInt(Keys::EnterTransQueueAndIgnoreRemotePrinterErrorOnPrint) != 0;
            if (!usable) {
                // An unusable printer leaves the job at -10, and later passes look at it again.
                job.Status = -10;
                job.result_msg = Text("打印机状态错误") + PrinterDetail(printer);
                TLog::Error(Text("*** 云打印机【") + printer.SN +
                            Text("】状态有错，等待正常后才能传输打印任务！ ***"));
                m_JobList[k] = job;
                continue;
            }
            TLog::Warn(Text("云打印机") + printer.SN + Text("准备分配线程用于传输任务") + job.ID +
                       Text("，局域网（") + printer.IP + Text("）状态：") +
                       QString::number(printer.StatusCode2) + QLatin1Char('=') + printer.StatusMessage2 +
                       Text("，互联网状态：") + QString::number(printer.StatusCode1) + QLatin1Char('=') +
                       printer.StatusMessage1);
            const QString commID = job.ID + QStringLiteral("_PrintEsc");
            QString errorMessage;
            int jobStatus = 0;
            // On success the job is -9 and both clocks start: UploadTime for the record and the
            // steady start for the time limit.
            if (m_Service.ExecutePrintFileEsc(commID, index, errorMessage, jobStatus, job.ID,
                                              job.LocalFile)) {
                job.Status = -9;
                job.UploadTime = DateTime::Now();
                m_TransferStart.insert(job.ID, Timing::Clock::now());
            } else {
                // On failure the job takes the status the call reported, and its message when one
                // was given.
                job.Status = jobStatus;
                if (!errorMessage.isEmpty())
                    job.result_msg = errorMessage;
                // A thread that never started leaves the slot claimed by this job; free it so
                // the job (now -4) is tried again at the next pass.
                if (m_Service.GetPrintTaskStatus(index) == ptsPrintEsc &&
                    m_Service.GetExecuteResult(index).CommID == commID)
                    m_Service.ResetPrintTaskStatus(index);
            }
            // Queued in both cases, showing the resulting status.
            Balloon(notices, Text("Veradyne云打印机 ") + printer.SN,
                    Text("打印任务(") + job.ID + Text(")已分配进行传输，ExecutePrintEsc返回状态：") +
                        JobStatusText(job.Status));
            m_JobList[k] = job;
        }
    }
    // Saved and announced after the lock is released.
    SaveChangedLogged();
    Deliver(notices);
}

void TJobManager::SetWorkingJobStatus(const QString& JobID, int Status, const QString& AttachMsg) {
    std::lock_guard lock(m_csJobList);
    // Every working job with this exact ID is updated, not only the first.
    for (TTJobInfo& job : m_JobList) {
        // A job that already has its result keeps it.
        if (job.ID != JobID || job.Status > 0)
            continue;
        job.Status = Status;
        const QString statusText = JobStatusText(Status);
        // With AttachMsg, the message becomes the status text followed by it; otherwise the old
        // message stays.
        if (!AttachMsg.isEmpty())
            job.result_msg = statusText + Text("：") + AttachMsg;
        int internet = 0, lan = 0;
        // For -10 and -19, the printer's current state replaces the message when that state can be
        // read.
        if ((Status == -10 || Status == -19) && m_Service.GetPrinterStatus(job.PrinterSN, internet, lan))
            job.result_msg = statusText + Text("（互联网：") + PrinterStatusText(internet) +
                             Text("，局域网：") + LanStatusText(lan) + Text("）");
        TLog::Warn(Text("打印任务 ") + job.ID + Text(" 状态信息改变：") + QString::number(Status) +
                   QLatin1Char('=') + statusText);
    }
}

void TJobManager::SetWorkingJobServerInfo(const QString& OrderID, const TTJobInfo& JobInfo) {
    Notices notices;
    {
        std::lock_guard lock(m_csJobList);
        auto working = std::find_if(m_JobList.begin(), m_JobList.end(),
                                    [&](const TTJobInfo& j) { return j.ID == OrderID; });
        // A working job only takes the fields; no save or notice follows for it here.
        if (working != m_JobList.end()) {
            CopyServerInfo(*working, JobInfo);
            TLog::Warn(Text("打印任务 ") + OrderID + Text(" 信息改变，新状态：") +
                       QString::number(working->Status) + QLatin1Char('=') + JobStatusText(working->Status));
            return;
        }
        // Otherwise the first history record with this exact ID is updated, whatever its SN.
        const auto first = m_HistoryFirst.constFind(OrderID);
        if (first == m_HistoryFirst.constEnd())
            return;
        TTJobInfo& history = m_JobHistory[first.value()];
        CopyServerInfo(history, JobInfo);
        TLog::Warn(Text("历史打印任务 ") + OrderID + Text(" 信息改变，新状态：") +
                   QString::number(history.Status) + QLatin1Char('=') + JobStatusText(history.Status));
        const TTJobInfo record = history;
        // The history is saved after the lock is released.
        m_HistoryChanged = true;
        // A team member joins the group gathered for CheckTeamWorkFinish, while a single job's
        // result is shown at once.
        if (record.JobType != jtSingle) {
            TLog::Warn(Text("收到子任务(") + record.ID + Text(")结束(") + record.result_msg + Text(")通知"));
            m_TeamWorkJobList.push_back(record);
            CheckTeamWorkFinish(record, notices);
        } else {
            TLog::Warn(Text("收到历史任务(") + record.ID + Text(")结束(") +
                       QString::number(record.order_status) + QStringLiteral("  ") + record.result_msg +
                       Text(")通知"));
            ShowResult(notices, 0, {record});
        }
    }
    SaveChangedLogged();
    Deliver(notices);
}

void TJobManager::CheckTeamWorkFinish(const TTJobInfo& aJob) {
    Notices notices;
    {
        std::lock_guard lock(m_csJobList);
        // The inner overload expects the list lock to be held.
        CheckTeamWorkFinish(aJob, notices);
    }
    Deliver(notices);
}

void TJobManager::CheckTeamWorkFinish(const TTJobInfo& aJob, Notices& notices) {
    // Collects every gathered member with the same main ID.
    std::vector<TTJobInfo> group;
    for (const TTJobInfo& j : m_TeamWorkJobList)
        if (j.TeamWorkMainID == aJob.TeamWorkMainID)
            group.push_back(j);
    // For example, with SubJobCount 3 and two members gathered, this returns. The third result
    // then shows all three together with showType 1 and clears them.
    if (static_cast<int>(group.size()) < aJob.SubJobCount)
        return;
    m_TeamWorkJobList.erase(
        std::remove_if(m_TeamWorkJobList.begin(), m_TeamWorkJobList.end(),
                       [&](const TTJobInfo& j) { return j.TeamWorkMainID == aJob.TeamWorkMainID; }),
        m_TeamWorkJobList.end());
    ShowResult(notices, 1, std::move(group));
}

void TJobManager::OnChanged_JobStatus(const TTMqttJobInfo& MqttJobInfo) {
    {
        std::lock_guard lock(cs_MqttJobInfo);
        // Keyed by SN and job ID. A newer or equal UpdateTime replaces the entry, and an older one
        // is ignored.
        auto same = std::find_if(m_MqttJobInfo.begin(), m_MqttJobInfo.end(), [&](const TTMqttJobInfo& e) {
            return e.PrinterSN == MqttJobInfo.PrinterSN && e.JobID == MqttJobInfo.JobID;
        });
        if (same == m_MqttJobInfo.end())
            m_MqttJobInfo.push_back(MqttJobInfo);
        else if (!(same->UpdateTime > MqttJobInfo.UpdateTime))
            *same = MqttJobInfo;
    }
    // The job lists are updated only while the MQTT network status is positive, but the cache is
    // kept either way.
    if (m_Service.MqttNetworkStatus() > 0)
        SetWorkingJobServerInfo(MqttJobInfo.JobID, FillFromPush(MqttJobInfo));
}

bool TJobManager::QueryPrintTaskStatus_Mqtt(const QString& PrinterSN, TTJobInfo& JobInfo) {
    Q_UNUSED(PrinterSN) // the job's own SN decides, as for the pushed entries
    std::lock_guard lock(cs_MqttJobInfo);
    // The first cached entry for the job's own SN and ID fills its server fields.
    for (const TTMqttJobInfo& e : m_MqttJobInfo) {
        if (e.PrinterSN == JobInfo.PrinterSN && e.JobID == JobInfo.ID) {
            CopyServerInfo(JobInfo, FillFromPush(e));
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// List operations

bool TJobManager::IsWorkingJobExist(const QString& JobID) const {
    std::lock_guard lock(m_csJobList);
    // Case-insensitive, through the folded index.
    return m_WorkingFoldedIDs.contains(JobID.toCaseFolded());
}

bool TJobManager::IsJobIDInUse(const QString& ID) const {
    std::lock_guard lock(m_csJobList);
    const QString folded = ID.toCaseFolded();
    // True when either list holds the ID in any case.
    return m_WorkingFoldedIDs.contains(folded) || m_HistoryFoldedIDs.contains(folded);
}

int TJobManager::GetWorkingJobCount() const {
    std::lock_guard lock(m_csJobList);
    return static_cast<int>(m_JobList.size());
}

int TJobManager::GetWorkingJobCount(const QString& SN) const {
    std::lock_guard lock(m_csJobList);
    // SNs are compared case-insensitively.
    return static_cast<int>(std::count_if(m_JobList.begin(), m_JobList.end(),
                                          [&](const TTJobInfo& j) { return SameText(j.PrinterSN, SN); }));
}

TTJobInfo TJobManager::GetWorkingJobInfo(int Index) const {
    std::lock_guard lock(m_csJobList);
    const int count = static_cast<int>(m_JobList.size());
    // An out-of-range index throws rather than returning an empty record.
    if (Index < 0 || Index >= count)
        throw NubiError(QString::asprintf("获取当前任务索引%d超出范围0~%d！", Index, count - 1));
    return m_JobList[static_cast<size_t>(Index)];
}

int TJobManager::GetHistoryJobCount() const {
    std::lock_guard lock(m_csJobList);
    return static_cast<int>(m_JobHistory.size());
}

TTJobInfo TJobManager::GetHistoryJobInfo(int Index) const {
    std::lock_guard lock(m_csJobList);
    const int count = static_cast<int>(m_JobHistory.size());
    if (Index < 0 || Index >= count)
        throw NubiError(QString::asprintf("获取历史任务索引%d超出范围0~%d！", Index, count - 1));
    return m_JobHistory.at(Index);
}

int TJobManager::GetTeamWorkJobCount() const {
    std::lock_guard lock(m_csJobList);
    return static_cast<int>(m_TeamWorkJobList.size());
}

int TJobManager::RemoveWorkingJob(const QString& OrderID) {
    std::lock_guard lock(m_csJobList);
    // Matches the exact ID from the back, so the last copy goes first. Only the data file is
    // removed, the job is not moved to the history, and the return value is 1 or -1.
    for (qsizetype k = static_cast<qsizetype>(m_JobList.size()) - 1; k >= 0; --k) {
        if (m_JobList[static_cast<size_t>(k)].ID == OrderID) {
            RemoveFile(m_JobList[static_cast<size_t>(k)].LocalFile);
            UnindexWorking(m_JobList[static_cast<size_t>(k)]);
            m_JobList.erase(m_JobList.begin() + k);
            m_WorkingChanged = true;
            TLog::Trace(Text("打印任务（ID=") + OrderID + Text("）将从队列删除！"));
            return 1;
        }
    }
    return -1;
}

bool TJobManager::RemoveWorkingJob(int Index) {
    std::lock_guard lock(m_csJobList);
    if (Index < 0 || Index >= static_cast<int>(m_JobList.size()))
        return false;
    const TTJobInfo job = m_JobList[static_cast<size_t>(Index)];
    RemoveFile(job.LocalFile);
    UnindexWorking(job);
    m_JobList.erase(m_JobList.begin() + Index);
    m_WorkingChanged = true;
    const QString msg = Text("打印任务（ID=") + job.ID + Text("）将从队列删除！");
    TLog::Trace(msg);
    DebugOutputString(msg, 5);
    return true;
}

int TJobManager::RemoveAllWorkingJob(const QString& SN) {
    std::lock_guard lock(m_csJobList);
    const auto before = m_JobList.size();
    m_JobList.erase(std::remove_if(m_JobList.begin(), m_JobList.end(),
                                   [&](const TTJobInfo& j) { return SameText(j.PrinterSN, SN); }),
                    m_JobList.end());
    // The indexes are rebuilt whole after what may be many removals.
    RebuildWorkingIndex();
    // Marked as changed only when something was removed.
    m_WorkingChanged = m_WorkingChanged || m_JobList.size() != before;
    return static_cast<int>(before - m_JobList.size());
}

bool TJobManager::WorkingJobControl(int Index, int Status) {
    std::lock_guard lock(m_csJobList);
    // Sets any status as given, and the next pass acts on it.
    if (Index < 0 || Index >= static_cast<int>(m_JobList.size()))
        return false;
    m_JobList[static_cast<size_t>(Index)].Status = Status;
    m_WorkingChanged = true;
    return true;
}

int TJobManager::ClearHistoryJob(const QString& SN) {
    std::lock_guard lock(m_csJobList);
    int removed = 0;
    // Walked from the back so removals do not shift records not yet seen; the data file and
    // companion files go with each record.
    for (qsizetype k = m_JobHistory.size() - 1; k >= 0; --k) {
        if (SameText(m_JobHistory.at(k).PrinterSN, SN)) {
            RemoveJobFiles(m_JobHistory.at(k));
            m_JobHistory.removeAt(k);
            ++removed;
        }
    }
    // The index is rebuilt once, and only when something was removed.
    if (removed > 0) {
        RebuildHistoryIndex();
        m_HistoryChanged = true;
    }
    return removed;
}

bool TJobManager::RemoveHistoryJob(int Index) {
    std::lock_guard lock(m_csJobList);
    if (Index < 0 || Index >= static_cast<int>(m_JobHistory.size()))
        return false;
    // Removes only the data file, then rebuilds the positions.
    RemoveFile(m_JobHistory.at(Index).LocalFile);
    m_JobHistory.removeAt(Index);
    RebuildHistoryIndex();
    m_HistoryChanged = true;
    return true;
}

bool TJobManager::RemoveFirstHistoryJob(const std::function<bool(const TTJobInfo&)>& match) {
    std::lock_guard lock(m_csJobList);
    // The first match in history order is removed together with its data file.
    auto it = std::find_if(m_JobHistory.cbegin(), m_JobHistory.cend(), match);
    if (it == m_JobHistory.cend())
        return false;
    RemoveFile(it->LocalFile);
    m_JobHistory.removeAt(it - m_JobHistory.cbegin());
    RebuildHistoryIndex();
    m_HistoryChanged = true;
    return true;
}

bool TJobManager::RemoveHistoryJobByJobID(const QString& JobID) {
    // IDs and titles are compared case-insensitively.
    return RemoveFirstHistoryJob([&](const TTJobInfo& j) { return SameText(j.ID, JobID); });
}

bool TJobManager::RemoveHistoryJobByTitle(const QString& Title) {
    return RemoveFirstHistoryJob([&](const TTJobInfo& j) { return SameText(j.Title, Title); });
}

TJobManager::TJobPage TJobManager::GetJobPage(const JobFilter& history, const JobFilter& working,
                                              bool newestFirst, int first, int count) const {
    std::lock_guard lock(m_csJobList);
    // Pointers only: a window refreshes every few seconds over histories of many thousands.
    std::vector<const TTJobInfo*> kept;
    // A null filter leaves its list out. History records whose ID is also in the working list, in
    // any case, are skipped so a job shows only once.
    if (history) {
        for (const TTJobInfo& job : m_JobHistory)
            if (history(job) &&
                (m_WorkingFoldedIDs.isEmpty() || !m_WorkingFoldedIDs.contains(job.ID.toCaseFolded())))
                kept.push_back(&job);
    }
    if (working) {
        // Working jobs follow the history, so in oldest-first order they come last.
        for (const TTJobInfo& job : m_JobList)
            if (working(job))
                kept.push_back(&job);
    }
    TJobPage page;
    page.Total = static_cast<int>(kept.size());
    // For example, Total 10, first 0 and count 3 with newestFirst give kept positions 9, 8 and 7.
    // A negative first starts at 0 but still stops before first + count.
    for (int k = std::max(first, 0); k < page.Total && k < first + count; ++k)
        page.Jobs.push_back(*kept[static_cast<size_t>(newestFirst ? page.Total - 1 - k : k)]);
    return page;
}
