/*
 * Keeps a local copy of the online ad list. A worker thread fetches the list and compares its IDs,
 * in order, with the set named by AD/Config.ini. When they differ, it downloads every image into a
 * new timestamped folder with its own Config.ini and then points AD/Config.ini at that folder. The
 * ADContent helpers read the current set, format times and delete folders other than the current
 * one. The end is reported on the main thread through a shared Channel; the destructor clears its
 * owner, so a report that runs after destruction does nothing.
 */
#include "maintenance/ADInfoUpdate_T.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/MainThread.h"
#include "base/NubiError.h"
#include "cloud/RPC_Print.h"
#include "drivers/Lib_File.h"
#include "maintenance/Lib_FileDownload_T.h"

using namespace std::chrono_literals;

namespace {
// When the wait after the update returns false, the worker is marked finished without posting a
// report.
constexpr auto kEndDelay = 10000ms;
const QString kPointerFile = QStringLiteral("AD/Config.ini");
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");
} // namespace

namespace ADContent {

QString Folder() {
    return Paths::DataPath(QStringLiteral("AD"));
}

QString CurrentImageDir() {
    return TConfig::Get(QStringLiteral("Config"), QStringLiteral("image_dir"), true, {}, kPointerFile);
}

QString PictureFolder(const QString& imageDir) {
    return Folder() + QLatin1Char('/') + imageDir;
}

QString ListFile(const QString& imageDir) {
    return QStringLiteral("AD/") + imageDir + QStringLiteral("/Config.ini");
}

// Example: Section(3) gives "page03".
QString Section(int n) {
    return QString::asprintf("page%.2d", n);
}

// Reads page01, page02 and so on, stopping at the first section without an ID or after
// kMaxEntries; an empty folder name gives an empty list.
TADInfoList ReadList(const QString& imageDir) {
    TADInfoList list;
    if (imageDir.isEmpty())
        return list;
    const QString file = ListFile(imageDir);
    for (int n = 1; n <= kMaxEntries; ++n) {
        const QString section = Section(n);
        auto get = [&](const char* key) { return TConfig::Get(section, QLatin1String(key), true, {}, file); };
        TADInfo ad;
        ad.ID = get("ID");
        if (ad.ID.isEmpty())
            break;
        ad.Remark = get("Remark");
        ad.Image = get("Image");
        ad.Url = get("Url");
        ad.ModifyTime = TimeFromText(get("ModifyTime"));
        list.append(ad);
    }
    return list;
}

QString TimeText(TDateTime t) {
    return DateTime::ToQDateTime(t).toString(kTimeFormat);
}

TDateTime TimeFromText(const QString& text) {
    const QDateTime dt = QDateTime::fromString(text, kTimeFormat);
    // Unreadable text becomes 2000-01-01.
    return dt.isValid() ? DateTime::FromQDateTime(dt) : DateTime::Encode(2000, 1, 1);
}

void ClearHistoryAD() {
    const QString current = CurrentImageDir();
    // Without a current folder every folder could still be the one being written.
    if (current.isEmpty())
        return;
    const QDir ad(Folder());
    // Symbolic links are not listed, so the removal never goes through one.
    for (const QFileInfo& entry : ad.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        if (entry.fileName() == current)
            continue;
        TLog::Info(QStringLiteral("正在删除过期的广告信息：%1").arg(entry.filePath()));
        QDir(entry.filePath()).removeRecursively();
    }
}

} // namespace ADContent

struct TADInfoUpdate_T::Channel {
    TADInfoUpdate_T* owner = nullptr;
};

TADInfoUpdate_T::TADInfoUpdate_T(int ADPlatformType, EndEvent onEnd)
    : m_platformType(ADPlatformType), m_Channel(std::make_shared<Channel>()), m_OnEnd(std::move(onEnd)) {
    // The owner is set before the thread starts, so any posted report can find it.
    m_Channel->owner = this;
    // The lambda holds its own reference to the Channel, which keeps it alive for the posted
    // report after the object is gone.
    m_Thread.Start([this, channel = m_Channel] {
        try {
            // A thrown update leaves m_ResultCode unchanged.
            m_ResultCode = Update(m_platformType, &m_Stop);
        } catch (...) {
            // Broken off: the previous set stays current until the next check.
        }
        if (!m_Thread.Wait(kEndDelay)) {
            m_Finished = true;
            return;
        }
        TLog::Warn(QStringLiteral("检查并更新广告信息完成。"));
        PostToMainThread([channel] {
            TADInfoUpdate_T* owner = channel->owner;
            if (!owner)
                return;
            owner->m_Finished = true;
            // The handler is copied out first because calling it may free owner.
            if (const EndEvent handler = owner->m_OnEnd)
                handler(owner); // may free the worker
        });
    });
}

TADInfoUpdate_T::~TADInfoUpdate_T() {
    // The stop flag is set before Stop, so a running download is also asked to abort through the
    // pointer passed to Lib_DownLoadFile.
    m_Stop = true;
    m_Thread.Stop();
    m_Channel->owner = nullptr;
}

// Returns the fetch code when the fetch fails, 0 when the IDs are unchanged and 200 after writing
// a new set. It throws when a folder or copy fails or a download is aborted.
int TADInfoUpdate_T::Update(int platformType, const std::atomic<bool>* stop) {
    TADInfoList online;
    QString answer;
    const int result = TRPC_Print::GetADInfo_Online(platformType, online, &answer);
    if (result != 200) {
        TLog::Warn(QStringLiteral("获取在线广告失败：%1").arg(result));
        return result;
    }
    TLog::Info(QStringLiteral("获取在线广告信息：") + answer);

    const TADInfoList stored = ADContent::ReadList(ADContent::CurrentImageDir());
    // Only the count and the ID order are compared, so a change in image, remark or address alone
    // does not trigger a download.
    bool changed = stored.size() != online.size();
    for (qsizetype i = 0; !changed && i < online.size(); ++i)
        changed = stored[i].ID != online[i].ID;
    if (!changed)
        return 0;

    // Two updates within one second each get a folder of their own: the later second is free.
    QDateTime time = QDateTime::currentDateTime();
    QString name = time.toString(QStringLiteral("yyyyMMdd_HHmmss"));
    // If the name for 12:00:00 is taken, 12:00:01 is tried, and so on.
    while (QFileInfo::exists(ADContent::PictureFolder(name))) {
        time = time.addSecs(1);
        name = time.toString(QStringLiteral("yyyyMMdd_HHmmss"));
    }
    const QString folder = ADContent::PictureFolder(name);
    if (Lib_ForceDirectories(folder) != 0)
        throw NubiError(QStringLiteral("无法创建目录：%1").arg(folder));
    const QString list = ADContent::ListFile(name);
    // k counts only kept images, so the sections stay consecutive even when entries are skipped;
    // ReadList stops at the first gap.
    int k = 0;
    for (qsizetype j = 0; j < online.size(); ++j) {
        const TADInfo& ad = online[j];
        // Entries are downloaded under their position, "01", "02" and so on, with no extension.
        const QString target = folder + QLatin1Char('/') + QString::asprintf("%.2d", int(j + 1));
        const int got = Lib_DownLoadFile(ad.Image, target, stop);
        if (got != 0) {
            TLog::Debug(QStringLiteral("广告文件（%1）下载失败：%2 %3").arg(j).arg(got).arg(ad.Image));
            // An aborted download ends the whole update; any other failure skips only this entry.
            if (got == kDownLoadAborted)
                throw NubiError(Lib_DownLoadFailText(got));
            continue;
        }
        TLog::Debug(QStringLiteral("广告文件（%1）下载完成：%2 %3").arg(j).arg(0).arg(ad.Image));
        // The content decides the type: an address's extension says nothing about the bytes.
        QString type, second;
        Lib_GetFileType(target, type, second);
        if (type != QLatin1String(".png") && type != QLatin1String(".jpg")) {
            TLog::Warn(QStringLiteral("广告文件类型（%1）不是png或者jpg，当前条目将被忽略。").arg(type));
            continue;
        }
        // The file is kept under its name plus the detected extension, and the bare download is
        // removed.
        if (!QFile::copy(target, target + type))
            throw NubiError(QStringLiteral("无法复制文件：%1").arg(target + type));
        QFile::remove(target);
        const QString section = ADContent::Section(++k);
        auto save = [&](const char* key, const QString& value) {
            TConfig::Save(section, QLatin1String(key), value, true, list);
        };
        save("ID", ad.ID);
        save("Remark", ad.Remark);
        save("Image", QFileInfo(target + type).fileName());
        save("Url", ad.Url);
        save("ModifyTime", ADContent::TimeText(ad.ModifyTime));
    }
    // The pointer is written last, so the previous set stays current until the new list is
    // complete, and a thrown update leaves it unchanged.
    TConfig::Save(QStringLiteral("Config"), QStringLiteral("image_dir"), name, true, kPointerFile);
    return 200;
}
