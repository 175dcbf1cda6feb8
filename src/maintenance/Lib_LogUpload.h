#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include <QString>
#include <QStringList>

#include "base/WorkerThread.h"
#include "drivers/Lib_File.h"

// The diagnostic log upload: the log and settings files of the data folder packed into one 7z
// archive (BZip2, level 5) and posted to the log-collection service for one printer's SN.
namespace LogUpload {

// Files of `dataDir` (subfolders included) the archive takes: "*.log", "*.log.1" and "*.ini",
// as paths relative to `dataDir`, sorted. Links are never followed out of the folder, and the
// program-folder settings file is left out should it live there.
QStringList ArchiveFiles(const QString& dataDir);

// A settings text without what must not leave the machine: the [Credentials] section and every
// key whose name says it holds a token, password, key or check code.
QString WithoutSecrets(const QString& iniText);

// Writes the archive of `dataDir` to `archivePath`; false with `error` set when it could not.
bool PackArchive(const QString& dataDir, const QString& archivePath, QString* error = nullptr);

// "<data folder>/<MAC>_LOG.zip" (7z inside, whatever the name says).
QString ArchivePath();

// Packs and posts for `sn`, on the calling thread. True when the service answered; `reply`
// holds its text. Failures end the upload quietly, past the transport's own Warn line.
bool UploadLogFile(const QString& sn, QString* reply = nullptr);

} // namespace LogUpload

// Runs uploads one at a time on a worker thread. `done` (optional) is called on the main thread
// with the result. Destroying the uploader waits for the upload in progress.
class TLogUploader {
public:
    using Done = std::function<void(bool ok, const QString& reply)>;
    ~TLogUploader();
    void Start(const QString& sn, Done done = {});

private:
    void Run();

    struct Request {
        QString sn;
        Done done;
    };
    std::mutex m_Lock;
    std::vector<Request> m_Queue;
    bool m_Busy = false;
    std::atomic<bool> m_Ending{false};
    TWorkerThread m_Worker;
};
