#pragma once

#include <mutex>
#include <vector>

#include <QString>

#include "base/DateTime.h"
#include "base/WorkerThread.h"
#include "drivers/InboxDriverInfo.h"

// Reads the service's online driver list once per program run (retrying every 5 s until it
// can), decides which catalogue entries the list updates, and hands them to the catalogue on
// the main thread.
class TDriverOnlineUpdate_T {
public:
    // `apply` runs on the main thread with the update list.
    TDriverOnlineUpdate_T(std::vector<TTInboxDriverInfo> DriverList,
                          std::function<void(const std::vector<TTInboxDriverInfo>&)> apply);
    ~TDriverOnlineUpdate_T();
    TDriverOnlineUpdate_T(const TDriverOnlineUpdate_T&) = delete;
    TDriverOnlineUpdate_T& operator=(const TDriverOnlineUpdate_T&) = delete;

    // 1 when the online entry at Index was queued as an update, else 0.
    int CheckAndUpdateDriver(int Index);
    void GetOnlineDriverInfo(std::vector<TTInboxDriverInfo>& info) const;
    QString GetDriverNameFromSN(const QString& PrinterSN) const;
    int UpdateCount() const { return m_UpdateCount; }
    bool Finished() const { return m_Finished; }

private:
    void Execute();

    std::vector<TTInboxDriverInfo> m_DriverList;
    std::vector<TTInboxDriverInfo> m_OnlineDriverList; // guarded by m_Lock
    std::vector<TTInboxDriverInfo> m_UpdateDriverList;
    std::atomic<int> m_UpdateCount{1};
    TDateTime m_LastUpdateTime = 0;
    std::atomic<bool> m_Finished{false};
    std::function<void(const std::vector<TTInboxDriverInfo>&)> m_Apply;
    mutable std::mutex m_Lock;
    std::atomic<bool> m_Cancel{false};
    TWorkerThread m_Thread;
};
