#include "maintenance/Lib_FileDownload_T.h"

#include <QUrl>

#include "base/Flags.h"
#include "base/MainThread.h"

namespace {

// What the transfer returns when a stop flag broke it off (CURLE_ABORTED_BY_CALLBACK).
constexpr int kTransferStopped = 42;

// Blanks and non-ASCII characters are percent-encoded; what is encoded already stays as it is.
QString EncodeUrl(const QString& url) {
    const QUrl parsed(url.trimmed(), QUrl::TolerantMode);
    return parsed.isValid() ? QString::fromLatin1(parsed.toEncoded(QUrl::FullyEncoded)) : url;
}

} // namespace

QString Lib_DownLoadFailText(int Reason) {
    if (Reason == kDownLoadAborted)
        return QStringLiteral("下载已取消");
    if (Reason == kDownLoadChecksumMismatch)
        return QStringLiteral("文件校验失败，文件已丢弃");
    if (Reason == -1)
        return QStringLiteral("文件无法写入");
    if (Reason >= 400 && Reason < 600)
        return QStringLiteral("服务器返回错误：%1").arg(Reason);
    return QStringLiteral("网络错误：%1").arg(Reason);
}

int Lib_DownLoadFile(const QString& ASrcURL, const QString& ASaveFileName, const std::atomic<bool>* stop) {
    Flags::ScopedStopFlag scoped(stop);
    const int result = Nubinet::HttpDownloadFileChecked(ASaveFileName, EncodeUrl(ASrcURL), {}, {}, 0);
    return result == kTransferStopped || (result != 0 && stop && *stop) ? kDownLoadAborted : result;
}

// The part of a worker its queued main-thread calls may still reach: `owner` is cleared (on
// the main thread) when the worker is freed, so a late call finds nobody instead of freed memory.
struct TFileDownLoadThread::Channel {
    TFileDownLoadThread* owner = nullptr;
    std::atomic<bool> progressQueued{false};
};

void TDownLoadMonitor::OnProgress(quint64 cur, quint64 total) {
    // libcurl repeats the same figures while it waits for data.
    if (cur == FThread->FProgress && total == FThread->FProgressMax)
        return;
    FThread->FProgress = cur;
    FThread->FProgressMax = total;
    FThread->QueueProgress();
}

TFileDownLoadThread::TFileDownLoadThread(const QString& ASrcURL, const QString& ASaveFileName,
                                         ProgressRelay AProgress, TDownLoadCompleteEvent ACompleteEvent,
                                         TDownLoadFailEvent AFailEvent, bool CreateSuspended, unsigned ID)
    : FSourceURL(EncodeUrl(ASrcURL)), FSaveFileName(ASaveFileName), FOnComplete(std::move(ACompleteEvent)),
      FOnFail(std::move(AFailEvent)), F_ID(ID), m_OnProgress(std::move(AProgress)),
      m_Channel(std::make_shared<Channel>()) {
    m_Channel->owner = this;
    // A worker without all three events waits for its owner to finish setting it up.
    if (!CreateSuspended && m_OnProgress && FOnComplete && FOnFail)
        Start();
}

TFileDownLoadThread::~TFileDownLoadThread() {
    m_Terminated = true;
    if (m_Thread.joinable())
        m_Thread.join();
    m_Channel->owner = nullptr;
    if (m_Started && !m_EndRaised)
        RaiseEnd();
}

void TFileDownLoadThread::Start() {
    if (m_Started)
        return;
    m_Started = true;
    m_Thread = std::thread([this] { Execute(); });
}

void TFileDownLoadThread::Terminate() {
    m_Terminated = true;
}

void TFileDownLoadThread::Execute() {
    // Terminate() and the end of the program break the transfer off where it stands.
    Flags::ScopedStopFlag stop(&m_Terminated);
    TDownLoadMonitor monitor(this);
    FMonitor = &monitor;
    int result = kDownLoadAborted;
    if (!m_Terminated)
        result = Nubinet::HttpDownloadFileChecked(
            FSaveFileName, FSourceURL, m_Checksum,
            [&monitor](quint64 cur, quint64 total, unsigned) { monitor.OnProgress(cur, total); }, F_ID);
    if (result == kTransferStopped || (result != 0 && m_Terminated))
        result = kDownLoadAborted;
    FMonitor = nullptr;
    m_Result = result;
    m_Done = true;
    // Queued behind any progress call, so the owner sees the last figures before the end.
    PostToMainThread([channel = m_Channel] {
        if (channel->owner)
            channel->owner->RaiseEnd();
    });
}

void TFileDownLoadThread::QueueProgress() {
    if (m_Channel->progressQueued.exchange(true))
        return; // the queued call will read the newest figures
    PostToMainThread([channel = m_Channel] {
        channel->progressQueued = false;
        if (channel->owner)
            channel->owner->RaiseProgress();
    });
}

// The handlers are copied before they run: a handler may free its worker.
void TFileDownLoadThread::RaiseProgress() {
    if (m_EndRaised || !m_OnProgress)
        return;
    const ProgressRelay handler = m_OnProgress;
    handler(this, FProgress, FProgressMax, F_ID);
}

void TFileDownLoadThread::RaiseEnd() {
    if (m_EndRaised || !m_Done)
        return;
    m_EndRaised = true;
    const int result = m_Result;
    if (result == 0) {
        if (const TDownLoadCompleteEvent handler = FOnComplete)
            handler(this, F_ID);
    } else if (const TDownLoadFailEvent handler = FOnFail) {
        handler(this, result, F_ID);
    }
}

TFileDownLoad_T::TFileDownLoad_T(const QString& ASrcURL, const QString& ASaveFileName,
                                 TDownLoadProcessEvent AProgressEvent, TDownLoadCompleteEvent ACompleteEvent,
                                 TDownLoadFailEvent AFailEvent, bool CreateSuspended, unsigned ID)
    : TFileDownLoadThread(ASrcURL, ASaveFileName, std::move(AProgressEvent), std::move(ACompleteEvent),
                          std::move(AFailEvent), CreateSuspended, ID) {}

TFileDownLoad2_T::TFileDownLoad2_T(const QString& ASrcURL, const QString& ASaveFileName,
                                   PFnOnProgress AProgressEvent, TDownLoadCompleteEvent ACompleteEvent,
                                   TDownLoadFailEvent AFailEvent, bool CreateSuspended, unsigned ID)
    : TFileDownLoadThread(ASrcURL, ASaveFileName,
                          AProgressEvent ? ProgressRelay([fn = std::move(AProgressEvent)](
                                                             TFileDownLoadThread*, quint64 cur, quint64 total,
                                                             unsigned tid) { fn(cur, total, tid); })
                                         : ProgressRelay(),
                          std::move(ACompleteEvent), std::move(AFailEvent), CreateSuspended, ID) {}
