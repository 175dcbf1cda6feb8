/*
 * Delivers one print job on its own thread. Start launches a thread that records its kernel thread
 * id and runs Execute. Execute waits for the data-transfer flag, sends the file through the
 * deliver function in SendLoop, follows the result in ResultPhase only if a send was answered, and
 * ends in Destroy, which reports the finish to the printer slot. Terminate sets m_Terminated under
 * m_WaitMutex and wakes m_Wake, so any Pause ends early and Stopping turns true. Status reaches
 * the job manager only through Report, which runs a closure via RunOnMainThread. The device record
 * is shared with OnChanged_DeviceInfo and read under m_DeviceLock.
 */
#include "jobs/PrintTask_T.h"

#include <exception>

#include <sys/syscall.h>
#include <unistd.h>

#include "base/Config.h"
#include "base/Flags.h"
#include "base/Lib_Log.h"
#include "base/MainThread.h"
#include "base/Timing.h"
#include "cloud/NetPrinter.h"
#include "jobs/JobManager.h"

using namespace std::chrono_literals;

namespace {

// These are design times: Pause passes each through Timing::Scaled, so the real waits can differ
// from the values written here.
constexpr auto kStartPause = 50ms;
constexpr auto kTransferFlagPoll = 300ms;
constexpr auto kBeforeAttempt = 500ms;
constexpr auto kAfterFailedAttempt = 5000ms;
constexpr auto kAfterStopOnError = 3000ms;
constexpr auto kQueryCyclePause = 3000ms;
constexpr auto kBeforeServerQuery = 7000ms;
constexpr auto kBeforeExit = 100ms;
// With the query setting on, query cycles with n = 4, 9, 14 … go to the server even while MQTT is
// up.
constexpr int kServerCycleEvery = 5;

} // namespace

TPrintTask_T::TPrintTask_T(IPrinterRegistry& service, const TTPrinterInfo& Device, const QString& filename,
                           const QString& OrderID, int PrinterIndex, DeliverFn deliver, QueryFn query)
    : m_Service(service), m_Deliver(std::move(deliver)), m_Query(std::move(query)),
      m_PrinterIndex(PrinterIndex), m_FileName(filename), m_Device(Device) {
    m_JobInfo.PrinterSN = Device.SN;
    m_JobInfo.ID = OrderID;
    m_JobInfo.print_time = DateTime::Unknown();
    m_JobInfo.result_code = -1;
    m_JobInfo.order_status = -1;
    // With no deliver or query function given, both go through TNetPrinter; passing functions lets
    // the thread run without it.
    if (!m_Deliver)
        m_Deliver = [](const TTPrinterInfo& device, TTServerResult& ret, int& jobStatus,
                       const QString& orderID, const QString& fileName) {
            return TNetPrinter(device).PrintEsc(device, ret, jobStatus, orderID, fileName);
        };
    if (!m_Query)
        m_Query = [](const QString& sn, TTJobInfo& job) {
            return TNetPrinter().QueryPrintTaskStatus(sn, job);
        };
    TLog::Warn(QStringLiteral("打印线程已创建。"));
}

TPrintTask_T::~TPrintTask_T() {
    Terminate();
    if (m_Thread.joinable())
        m_Thread.join();
}

void TPrintTask_T::Start() {
    try {
        m_Thread = std::thread([this] {
            {
                std::lock_guard lock(m_WaitMutex);
                // Written under m_WaitMutex so that the waiting Start sees the id when its
                // predicate is checked and cannot miss the notify.
                m_ThreadId = static_cast<unsigned long>(::syscall(SYS_gettid));
            }
            m_Wake.notify_all();
            Execute();
        });
    } catch (const std::system_error& e) {
        TLog::Error(QStringLiteral("创建打印线程失败：%1").arg(QString::fromLocal8Bit(e.what())));
        return;
    }
    // The slot owner takes a missing id for a thread that did not start: the id is there before
    // Start returns, however late the new thread gets to run.
    std::unique_lock lock(m_WaitMutex);
    m_Wake.wait(lock, [this] { return m_ThreadId.load() != 0; });
}

void TPrintTask_T::Terminate() {
    {
        std::lock_guard lock(m_WaitMutex);
        // Set under the mutex so that a Pause which has just tested its predicate cannot miss the
        // notify and sleep out the full time.
        m_Terminated = true;
    }
    m_Wake.notify_all();
}

bool TPrintTask_T::Stopping() const {
    // The program's end is not part of Pause's wait predicate, so a pause notices it only when it
    // times out; this check covers that case.
    return m_Terminated.load() || !Flags::ProgramRunning();
}

bool TPrintTask_T::Pause(std::chrono::milliseconds design) {
    std::unique_lock lock(m_WaitMutex);
    m_Wake.wait_for(lock, Timing::Scaled(design), [this] { return m_Terminated.load(); });
    // False means the thread should stop, so callers write `if (!Pause(...)) return;`.
    return !Stopping();
}

TTPrinterInfo TPrintTask_T::Device() const {
    std::lock_guard lock(m_DeviceLock);
    // A copy, so that one deliver or query call sees a consistent record while the main thread
    // updates the status.
    return m_Device;
}

void TPrintTask_T::OnChanged_DeviceInfo(int NetType, int code, const QString& IP) {
    std::lock_guard lock(m_DeviceLock);
    // NetType 0 updates StatusCode1 only; any other value updates StatusCode2 and IP.
    if (NetType != 0) {
        m_Device.StatusCode2 = code;
        m_Device.IP = IP;
        TLog::Info(QStringLiteral("打印操作线程中的局域网打印机 %1 状态已被更新：%2，IP=%3")
                       .arg(m_Device.SN)
                       .arg(code)
                       .arg(IP));
    } else {
        m_Device.StatusCode1 = code;
        TLog::Info(
            QStringLiteral("打印操作线程中的互联网打印机 %1 状态已被更新：%2").arg(m_Device.SN).arg(code));
    }
}

bool TPrintTask_T::Report(const std::function<void()>& fn) {
    // Once terminated, nothing more is reported; RunOnMainThread also gets the flag to watch while
    // the call is pending.
    if (m_Terminated)
        return false;
    try {
        return RunOnMainThread(fn, &m_Terminated);
    } catch (const std::exception& e) {
        TLog::Error(QString::fromUtf8(e.what()));
        return false;
    }
}

void TPrintTask_T::ReportStatus(int status, const QString& attachMsg) {
    // The ID is copied into the closure, so it does not read m_JobInfo on the main thread while
    // this thread changes it.
    const QString id = m_JobInfo.ID;
    Report([id, status, attachMsg] {
        if (TJobManager* manager = TJobManager::Instance())
            manager->SetWorkingJobStatus(id, status, attachMsg);
    });
}

void TPrintTask_T::ReportServerInfo() {
    const TTJobInfo job = m_JobInfo;
    Report([job] {
        if (TJobManager* manager = TJobManager::Instance())
            manager->SetWorkingJobServerInfo(job.ID, job);
    });
}

void TPrintTask_T::OnChanged_PrintStep(TTPrintTaskStatus step) {
    // A task with a negative slot index reports no steps here and no finish in Destroy.
    if (m_PrinterIndex < 0)
        return;
    Report([this, step] {
        TLog::Info(QStringLiteral("Synchronize：打印操作（%1）线程正在更新打印任务状态。").arg(int(step)));
        // The slot is looked up by task pointer when the closure runs; a negative index skips the
        // update.
        const int index = m_Service.SlotIndexOf(this);
        if (index >= 0)
            m_Service.OnChanged_PrintTaskStatus(index, step);
    });
}

void TPrintTask_T::Execute() {
    // A send or upload in progress ends with the thread, not after its own time-outs.
    Flags::ScopedStopFlag stop(&m_Terminated);
    TLog::Warn(QStringLiteral("打印线程已开始数据传输工作。"));
    Pause(kStartPause);
    if (!Flags::DataTransfer()) {
        TLog::Warn(QStringLiteral("打印线程已暂停数据发送，需要等待传输状态被打开！"));
        // Empty body: the condition itself polls the flag every 300 ms of design time until the
        // flag opens or the thread stops.
        while (!Flags::DataTransfer() && Pause(kTransferFlagPoll)) {
        }
    }
    if (!Stopping()) {
        OnChanged_PrintStep(ptsPrintEsc);
        bool answered = false;
        SendLoop(answered);
        // A send that got no answer (the program ended, or the loop was stopped) has no result to
        // follow: reporting one would claim a delivery that did not happen.
        if (answered)
            ResultPhase();
    }
    Destroy();
}

void TPrintTask_T::SendLoop(bool& answered) {
    const QString& id = m_JobInfo.ID;
    int attempt = 0;
    while (!Stopping()) {
        if (!Pause(kBeforeAttempt))
            return;
        ++attempt;
        bool ok = false;
        try {
            ok = m_Deliver(Device(), m_ret, m_AttemptStatus, id, m_FileName);
        } catch (const std::exception& e) {
            // Counts as a failed attempt: retried, or the job's end under StopOnAnyError.
            const QString text = QString::fromUtf8(e.what());
            TLog::Error(QStringLiteral("打印操作（尝试次数%1）任务中途出现异常：%2").arg(attempt).arg(text));
            m_ret.CommResult = -1;
            m_ret.CommErrorMessage = text;
            // A printer-status error that was set before the exception is kept; any other status
            // becomes a network error.
            if (m_AttemptStatus != jsPrinterStatusError)
                m_AttemptStatus = jsNetworkError;
        }
        if (!ok && Stopping())
            return; // broken off from outside: whoever stopped the thread has ended the job
        m_JobInfo.UploadTime = DateTime::Now();
        if (ok) {
            TLog::Warn(QStringLiteral("打印线程调用打印操作已返回，已成功发起打印，OrderID = ") + id);
        } else {
            TLog::Warn(QStringLiteral("发起打印操作失败。"));
            // A failure with CommResult 200 means the server answered and refused. There is no
            // retry: the job ends as a server error with "ReturnCode=ReturnMessage" attached.
            if (m_ret.CommResult == 200) {
                m_AttemptStatus = jsServerError;
                m_JobInfo.result_msg = m_ret.ReturnMessage;
                const QString attach = QStringLiteral("%1=%2").arg(m_ret.ReturnCode).arg(m_ret.ReturnMessage);
                TLog::Error(
                    QStringLiteral("*** 打印线程调用打印操作已返回，发起打印失败，服务器返回错误信息（") +
                    attach + QStringLiteral("），OrderID = ") + id + QStringLiteral(" ***"));
                ReportStatus(jsServerError, attach);
                return;
            }
        }
        m_JobInfo.Status = m_AttemptStatus;
        const bool stopOnError = m_Service.StopOnAnyError();
        // Example: with StopOnAnyError off, a failed attempt with a final status reports
        // jsUploading with a text such as "<status text>，第2次发送失败，数据将被重发" instead of that status.
        if (!ok && !stopOnError && IsFinalJobStatus(m_AttemptStatus)) {
            // The job is not over while the thread tries again: a final status here would let the
            // dispatcher end the job (and give the printer to the next) while this thread may
            // still print it.
            ReportStatus(jsUploading, QStringLiteral("%1，第%2次发送失败，数据将被重发")
                                          .arg(JobStatusText(m_AttemptStatus))
                                          .arg(attempt));
        } else {
            ReportStatus(m_AttemptStatus);
        }
        if (!ok && stopOnError) {
            // Under StopOnAnyError a printer-status error ends the job as jsPrinterUnavailable and
            // any other failure as jsNetworkError. This is reported after the attempt's own
            // status.
            m_AttemptStatus = m_AttemptStatus == jsPrinterStatusError ? jsPrinterUnavailable : jsNetworkError;
            m_JobInfo.Status = m_AttemptStatus;
            ReportStatus(m_AttemptStatus);
            TLog::Error(QStringLiteral("*** 任务遇到错误（%1）已终止（已启用在遇到任何错误时停止打印）。 ***")
                            .arg(JobStatusText(m_AttemptStatus)));
            Pause(kAfterStopOnError);
            return;
        }
        // Only a positive CommResult leaves the loop with answered set. A successful call without
        // one is sent again after a 5 s pause, unless StopOnAnyError is on.
        if (m_ret.CommResult > 0) {
            TLog::Warn(QStringLiteral("打印线程的打印操作已完成，即将进行任务状态查询。"));
            answered = true;
            return;
        }
        QString text = QStringLiteral("打印线程成功发起打印后，发现通讯结果不正确。");
        if (stopOnError) {
            TLog::Error(text);
            return;
        }
        text += QStringLiteral("数据将被重发。");
        TLog::Error(text);
        if (!Pause(kAfterFailedAttempt))
            return;
    }
}

void TPrintTask_T::ResultPhase() {
    // StatusCode 1 marks the job done at once as a LAN print; no status query follows.
    if (m_ret.StatusCode == 1) {
        m_JobInfo.PrinterNetType = pntLan;
        m_JobInfo.Status = jsDone;
        m_JobInfo.print_time = DateTime::Now();
        m_JobInfo.result_code = 10001;
        m_JobInfo.result_msg = QStringLiteral("传输成功");
        m_JobInfo.order_status = 1;
        ReportServerInfo();
        return;
    }
    const bool queryAlways = Setting(Keys::EnabledQueryStatus) == QLatin1String("1");
    // While MQTT is up and the query setting is off, this thread leaves result tracking to the job
    // manager and reports nothing more.
    if (m_Service.MqttNetworkStatus() >= 1 && !queryAlways) {
        TLog::Warn(QStringLiteral("启用Mqtt消息推送后，如当前mqtt网络正常，由JobManager负责获取任务状态。"));
        return;
    }
    m_JobInfo.PrinterNetType = pntCloud;
    // A nonzero ReturnCode after an answered send ends the job as a server error, without any
    // query.
    if (m_ret.ReturnCode != 0) {
        m_AttemptStatus = jsServerError;
        m_JobInfo.Status = jsServerError;
        ReportStatus(jsServerError);
        return;
    }
    TLog::Warn(QStringLiteral("当前mqtt网络不正常，打印线程正在查询（互联网）打印任务状态。"));
    OnChanged_PrintStep(ptsQueryPrintTaskStatus);
    // Unlike the send loop the design lets these cycles outlive the program; ours end with it
    // so that shutdown never waits for a result that will not be reported anyway.
    for (int n = 0;;) {
        if (!Pause(kQueryCyclePause))
            return;
        m_AttemptStatus = jsSent;
        m_JobInfo.Status = jsSent;
        const bool serverCycle = Setting(Keys::EnabledQueryStatus) == QLatin1String("1") &&
                                 n % kServerCycleEvery == kServerCycleEvery - 1;
        ++n;
        bool found = false;
        if (m_Service.MqttNetworkStatus() >= 1 && !serverCycle) {
            TTJobInfo job = m_JobInfo;
            // found and job are filled by the MQTT query on the main thread; m_JobInfo is replaced
            // only when the job was found.
            Report([&] {
                if (TJobManager* manager = TJobManager::Instance())
                    found = manager->QueryPrintTaskStatus_Mqtt(Device().SN, job);
            });
            if (found)
                m_JobInfo = job;
        } else {
            // A server cycle waits 7 s of design time more before querying.
            if (!Pause(kBeforeServerQuery))
                return;
            TLog::Error(QStringLiteral("MQTT网络不畅，正在通过服务器查询任务状态（次数=%1）。").arg(n));
            try {
                found = m_Query(Device().SN, m_JobInfo);
            } catch (const std::exception& e) {
                TLog::Error(QString::fromUtf8(e.what()));
            }
        }
        if (found)
            ReportServerInfo();
        // Each unfinished cycle waits two query pauses, 6 s of design time. A positive status
        // found, or jsQueryFailed, ends the loop.
        if ((found && m_JobInfo.Status > 0) || m_JobInfo.Status == jsQueryFailed)
            return;
        if (!Pause(kQueryCyclePause))
            return;
    }
}

void TPrintTask_T::Destroy() {
    TLog::Warn(QStringLiteral("打印操作线程即将完成退出，OrderID = %1, OrderStatus = %2")
                   .arg(m_JobInfo.ID)
                   .arg(m_JobInfo.Status));
    if (m_PrinterIndex >= 0) {
        // m_ret is copied so the closure carries the last result as it stood at the finish.
        const TTServerResult ret = m_ret;
        Report([this, ret] {
            TLog::Info(QStringLiteral("Synchronize：打印操作线程正在完成打印任务传输。"));
            const int index = m_Service.SlotIndexOf(this);
            if (index >= 0)
                m_Service.OnFinish_Execute(index, ret);
        });
    }
    Timing::Sleep(kBeforeExit);
    // Set last, after the finish report has been handed to Report and the short exit pause has
    // passed.
    m_Finished = true;
}
