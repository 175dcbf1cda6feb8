#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QString>

#include "base/DateTime.h"
#include "base/Timing.h"
#include "base/WorkerThread.h"
#include "domain/PrinterRegistry.h"
#include "domain/ServerResult.h"
#include "domain/ServiceInterfaces.h"

class TNetPrinterStatus_Lan;

// Status poller of one network kind for every followed printer: the Internet poller (0) asks
// the cloud service, and only as a fallback while no pushed status arrives; the LAN poller (1)
// asks the printers on the local network every period. Results reach the registry on the main
// thread.
class TPrinterTask_T : public IPrinterPoller {
public:
    struct Links {
        // Cloud status of a printer: fills StatusCode and StatusMessage of `ret` (the caller
        // presets -1 "当前网络不通", which a failed query leaves in place).
        std::function<void(const QString& sn, TTServerResult& ret)> queryCloudStatus;
        // Cloud model of a printer; false when the service gave none.
        std::function<bool(const QString& sn, TTServerPrinterInfo& model)> queryDeviceModel;
        // The shared LAN status object; the poller skips its steps while there is none.
        std::function<std::shared_ptr<TNetPrinterStatus_Lan>()> lanStatus;
    };
    // The cloud client's status and model queries and the shared LAN status object.
    static Links DefaultLinks();

    static constexpr int kMinInterval = 10;

    // Starts the thread at once; a period below 10 s becomes 10 s.
    TPrinterTask_T(IPrinterRegistry& service, int NetType, int Interval, Links links = DefaultLinks());
    ~TPrinterTask_T() override;

    void AddDevice(const QString& SN, const TTServerPrinterInfo& ServerPrinterInfo);
    void RemoveDevice(const QString& SN);
    void RestartUpdate();

    // IPrinterPoller
    void AddPrinter(const QString& sn, const TTServerPrinterInfo& model) override { AddDevice(sn, model); }
    void RemovePrinter(const QString& sn) override { RemoveDevice(sn); }
    void RestartCountdown() override { RestartUpdate(); }

    int Interval() const { return m_Interval; }
    std::vector<TTPrinterInfo> Devices() const;
    // 1999-12-31 00:59:59.023: the poller has not polled yet.
    static TDateTime Never();

private:
    struct Entry {
        TTPrinterInfo info;
        std::optional<Timing::Clock::time_point> modelTried;
    };

    void Execute();
    void Step(TNetPrinterStatus_Lan& lan);
    void FillModels();
    bool ShouldPollInternet();
    void PollInternet();
    void PollLan(TNetPrinterStatus_Lan& lan);
    void DoUpdatePrinterStatus(const QString& sn, const TTServerResult& ret, const QString& ip);
    void ReportStatus(const QString& sn, int code, const QString& message, const QString& ip);
    // True for a time that never was, or once the polling period has passed since it.
    bool IntervalPassedSince(const std::optional<Timing::Clock::time_point>& t) const;
    std::vector<Entry> Snapshot() const;

    IPrinterRegistry& m_Service;
    Links m_Links;
    int m_Interval = kMinInterval;
    std::atomic<qint64> m_Tickcount{0};
    quint8 m_NetType = 0;
    // Periods run on the steady clock; empty: not polled yet.
    Timing::Clock::time_point m_StartTime;
    std::optional<Timing::Clock::time_point> m_UpdateTime;

    mutable std::mutex m_Mutex;
    std::vector<Entry> m_Device;

    TWorkerThread m_Thread;
};
