#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <QString>

#include "base/WorkerThread.h"
#include "domain/ServiceRecords.h"

// The advertisement content in the data folder. Each update stores its pictures and their list
// in a fresh folder "AD/<YYYYMMDD_HHMMSS>" and only then points "AD/Config.ini" at it, so that
// a reader always finds one complete set.
namespace ADContent {

inline constexpr int kMaxEntries = 100;

// <data folder>/AD
QString Folder();
// The current picture folder's name ([Config] image_dir of "AD/Config.ini"); empty: none yet.
QString CurrentImageDir();
// <data folder>/AD/<imageDir>
QString PictureFolder(const QString& imageDir);
// "AD/<imageDir>/Config.ini", relative to the data folder (for the settings accessors).
QString ListFile(const QString& imageDir);
// Section name of list entry n (from 1): "page01" ... "page99", "page100".
QString Section(int n);
// The stored list of a picture folder: sections page01... up to the first whose ID is empty.
// `Image` is the picture's file name inside the folder.
TADInfoList ReadList(const QString& imageDir);
// How ModifyTime is written to and read from the list file (2000-01-01 when unreadable).
QString TimeText(TDateTime t);
TDateTime TimeFromText(const QString& text);
// Removes every folder in AD except the current one, with its contents; errors are ignored.
void ClearHistoryAD();

} // namespace ADContent

// One update of the advertisement content, on its own thread: asks the service for the list
// and, when it differs from the stored one, stores the new set (see ADContent). Then it waits
// 10 s and tells its owner on the main thread. Freeing it (main thread) stops it; an update
// broken off that way leaves the pointer file as it was and tells nobody.
class TADInfoUpdate_T {
public:
    // ResultCode: 200 new content stored; 0 unchanged or broken off; another value is the
    // status of a failed service query.
    using EndEvent = std::function<void(TADInfoUpdate_T* Sender)>;

    TADInfoUpdate_T(int ADPlatformType, EndEvent onEnd);
    ~TADInfoUpdate_T();
    TADInfoUpdate_T(const TADInfoUpdate_T&) = delete;
    TADInfoUpdate_T& operator=(const TADInfoUpdate_T&) = delete;

    int ResultCode() const { return m_ResultCode; }
    // The end event has been raised, or the worker ended without one (stopped, program ending).
    bool Finished() const { return m_Finished; }

    // The update itself (on the calling thread); `stop` breaks a download off. Throws on a file
    // error in the new folder (the pointer file then keeps the previous folder).
    static int Update(int platformType, const std::atomic<bool>* stop = nullptr);

    const int m_platformType;

private:
    struct Channel;

    std::shared_ptr<Channel> m_Channel;
    EndEvent m_OnEnd;
    std::atomic<int> m_ResultCode{0};
    std::atomic<bool> m_Stop{false};
    std::atomic<bool> m_Finished{false};
    TWorkerThread m_Thread;
};
