#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <QString>

#include "domain/JobInfo.h"
#include "domain/PrinterRegistry.h"
#include "domain/ServiceInterfaces.h"

// Carries one dispatched job to its cloud printer: waits for the data-transfer flag, sends the
// job file through the delivery selection (LAN or cloud), retries failed sends, then follows
// the job until its result is known. Every report reaches the job manager and the printer's
// slot through synchronous main-thread calls.
class TPrintTask_T : public ITransferThread {
public:
    // The delivery and the job-result query; the product uses TNetPrinter, tests may replace them.
    using DeliverFn = std::function<bool(const TTPrinterInfo& device, TTServerResult& ret, int& jobStatus,
                                         const QString& orderID, const QString& fileName)>;
    using QueryFn = std::function<bool(const QString& sn, TTJobInfo& job)>;

    TPrintTask_T(IPrinterRegistry& service, const TTPrinterInfo& Device, const QString& filename,
                 const QString& OrderID, int PrinterIndex, DeliverFn deliver = {}, QueryFn query = {});
    ~TPrintTask_T() override;

    void Start() override;
    unsigned long ThreadId() const override { return m_ThreadId.load(); }
    bool Finished() const override { return m_Finished.load(); }
    // Ends the send loop and the query cycles at their next wait; pending reports are dropped.
    void Terminate() override;
    void OnChanged_DeviceInfo(int NetType, int code, const QString& IP) override;

private:
    void Execute();
    void SendLoop(bool& answered);
    void ResultPhase();
    void Destroy();
    void OnChanged_PrintStep(TTPrintTaskStatus step);
    // Runs `fn` on the main thread unless the program is ending or the thread was terminated.
    bool Report(const std::function<void()>& fn);
    void ReportStatus(int status, const QString& attachMsg = {});
    void ReportServerInfo();
    // Sleeps the scaled design time; false when the thread should end.
    bool Pause(std::chrono::milliseconds design);
    bool Stopping() const;
    TTPrinterInfo Device() const;

    IPrinterRegistry& m_Service;
    DeliverFn m_Deliver;
    QueryFn m_Query;
    const int m_PrinterIndex;
    const QString m_FileName;
    mutable std::mutex m_DeviceLock; // m_Device changes on the main thread while the thread reads it
    TTPrinterInfo m_Device;
    TTServerResult m_ret;
    TTJobInfo m_JobInfo;
    int m_AttemptStatus = jsUploading;

    std::atomic<bool> m_Terminated{false};
    std::atomic<bool> m_Finished{false};
    std::atomic<unsigned long> m_ThreadId{0};
    std::mutex m_WaitMutex;
    std::condition_variable m_Wake;
    std::thread m_Thread;
};
