#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <QString>

#include "cloud/Nubinet.h"
#include "domain/ServiceRecords.h"

// Workers that fetch one large file (upgrade package, driver package, picture) so that the
// windows stay responsive. Every event of a worker runs on the main thread, in order: progress
// (coalesced: a slow main thread sees the latest figures, not a backlog), then exactly one
// completion or failure. The file appears under its name only when complete (and checked,
// when a checksum was given); a failed, cut or aborted transfer leaves no file of that name.

class TFileDownLoadThread;

using TDownLoadProcessEvent =
    std::function<void(TFileDownLoadThread* Sender, quint64 Progress, quint64 ProgressMax, unsigned tid)>;
using TDownLoadCompleteEvent = std::function<void(TFileDownLoadThread* Sender, unsigned tid)>;
using TDownLoadFailEvent = std::function<void(TFileDownLoadThread* Sender, int Reason, unsigned tid)>;
using PFnOnProgress = Nubinet::PFnOnProgress;

// Failure reasons besides the transfer's own (libcurl codes, HTTP status 400 and above, -1 for
// a file that cannot be written):
inline constexpr int kDownLoadAborted = static_cast<int>(0x80004004); // the system's E_ABORT
inline constexpr int kDownLoadChecksumMismatch = Nubinet::kChecksumMismatch;

// A short text for a failure reason, for the windows and the log.
QString Lib_DownLoadFailText(int Reason);

// The transfer of a worker, run on the calling thread: for work that already has its own
// thread (the advertisement update). Same address encoding, file rules and results as the
// workers' ending events (0 when complete); `stop` set breaks it off with kDownLoadAborted.
int Lib_DownLoadFile(const QString& ASrcURL, const QString& ASaveFileName,
                     const std::atomic<bool>* stop = nullptr);

// What the transfer reports to while it runs (on the worker): keeps the last figures in the
// worker and has them delivered on the main thread.
class TDownLoadMonitor {
public:
    explicit TDownLoadMonitor(TFileDownLoadThread* thread) : FThread(thread) {}
    void OnProgress(quint64 cur, quint64 total);

    TFileDownLoadThread* FThread;
};

class TFileDownLoadThread {
public:
    // Asks a running transfer to end and waits for it. An owner that frees a started worker
    // before its ending event ran still gets that event, here (the failure with
    // kDownLoadAborted when the transfer was cut short). Main thread only; never from a worker.
    virtual ~TFileDownLoadThread();
    TFileDownLoadThread(const TFileDownLoadThread&) = delete;
    TFileDownLoadThread& operator=(const TFileDownLoadThread&) = delete;

    // Starts a suspended worker (once).
    void Start();
    // Asks the transfer to end; it fails with kDownLoadAborted unless it had already completed.
    void Terminate();
    bool Suspended() const { return !m_Started; }
    // The digest the file must have; set before Start.
    void SetChecksum(const TFileChecksum& checksum) { m_Checksum = checksum; }

    const QString FSourceURL; // URL-encoded
    const QString FSaveFileName;
    std::atomic<quint64> FProgress{0};
    std::atomic<quint64> FProgressMax{0};
    TDownLoadCompleteEvent FOnComplete;
    TDownLoadFailEvent FOnFail;
    const unsigned F_ID;
    TDownLoadMonitor* FMonitor = nullptr; // while the transfer runs (worker side)

protected:
    using ProgressRelay = std::function<void(TFileDownLoadThread*, quint64, quint64, unsigned)>;
    TFileDownLoadThread(const QString& ASrcURL, const QString& ASaveFileName, ProgressRelay AProgress,
                        TDownLoadCompleteEvent ACompleteEvent, TDownLoadFailEvent AFailEvent,
                        bool CreateSuspended, unsigned ID);

private:
    friend class TDownLoadMonitor;
    struct Channel;

    void Execute();
    void QueueProgress();
    void RaiseProgress();
    void RaiseEnd();

    ProgressRelay m_OnProgress;
    TFileChecksum m_Checksum;
    std::shared_ptr<Channel> m_Channel;
    std::thread m_Thread;
    bool m_Started = false;
    bool m_EndRaised = false;
    std::atomic<bool> m_Terminated{false};
    std::atomic<int> m_Result{0};
    std::atomic<bool> m_Done{false};
};

// The upgrade window's worker: progress as an event with its sender.
class TFileDownLoad_T : public TFileDownLoadThread {
public:
    TFileDownLoad_T(const QString& ASrcURL, const QString& ASaveFileName,
                    TDownLoadProcessEvent AProgressEvent, TDownLoadCompleteEvent ACompleteEvent,
                    TDownLoadFailEvent AFailEvent, bool CreateSuspended, unsigned ID);
};

// The driver window's worker: progress as a plain function of the figures and the id.
class TFileDownLoad2_T : public TFileDownLoadThread {
public:
    TFileDownLoad2_T(const QString& ASrcURL, const QString& ASaveFileName, PFnOnProgress AProgressEvent,
                     TDownLoadCompleteEvent ACompleteEvent, TDownLoadFailEvent AFailEvent,
                     bool CreateSuspended, unsigned ID);
};
