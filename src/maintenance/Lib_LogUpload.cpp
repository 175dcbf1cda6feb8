/*
 * Builds and sends the diagnostic log archive. ArchiveFiles walks the data folder for log and
 * settings files, and PackArchive reads each one, passes settings texts through WithoutSecrets and
 * writes a 7z archive. UploadLogFile removes any earlier archive, logs the program's version and
 * file time, packs the archive, reads the log server's address and posts the archive. TLogUploader
 * queues requests under m_Lock and drains them one at a time on its worker, posting each result to
 * the main thread; m_Busy tells Start whether a drain loop is already running.
 */
#include "maintenance/Lib_LogUpload.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>

#include "base/Config.h"
#include "base/Flags.h"
#include "base/Lib_Log.h"
#include "base/MainThread.h"
#include "base/NubiError.h"
#include "base/ProfileIni.h"
#include "cloud/RemoteCall.h"
#include "cloud/ServiceAddress.h"
#include "maintenance/Lib_NetWorkAdapterInfo.h"

namespace LogUpload {

namespace {

// Used when the configured address carries no port of its own.
constexpr quint16 kDefaultPort = 803;
// Passed to the transport as the time limit of each stage of the post.
constexpr unsigned kStageTimeOutMs = 10000;

// The test ignores case: "App.LOG" is taken, while "app.log.2" is not.
bool Matches(const QString& name) {
    const QString lower = name.toLower();
    return lower.endsWith(QLatin1String(".log")) || lower.endsWith(QLatin1String(".log.1")) ||
           lower.endsWith(QLatin1String(".ini"));
}

// A key matches when it contains any of these words anywhere, so "api_key", "checkcode" and
// "check_code" all match.
bool SecretKey(const QString& key) {
    static const QRegularExpression secret(QStringLiteral("token|passw|secret|key|check_?code|credential"),
                                           QRegularExpression::CaseInsensitiveOption);
    return secret.match(key).hasMatch();
}

// "host", "host:port"; the log service's port when none is given.
// The log server's address with its own default port; false when it is not set or unusable.
bool ReadLogServer(TServiceAddress& server, QString& host, quint16& port) {
    server = ParseServiceAddress(Setting(Keys::LogServerAddress));
    // An address with a path is refused, since the upload builds its own path.
    if (!server.IsSet() || !server.path.isEmpty())
        return false;
    host = server.Host();
    try {
        // Equal lengths mean the authority has no ":port" part: for "srv", host and authority are
        // both 3 characters, so kDefaultPort is used; for "srv:9000" (8 characters) Port() is
        // read, and a NubiError from it makes the address unusable.
        port = host.size() == server.authority.size() ? kDefaultPort : server.Port();
    } catch (const NubiError&) {
        return false;
    }
    return !host.isEmpty();
}

} // namespace

QStringList ArchiveFiles(const QString& dataDir) {
    const QString root = QDir(dataDir).absolutePath();
    const QString programIni = QFileInfo(Paths::ProgramIni()).absoluteFilePath();
    QStringList files;
    // No symbolic links: neither files nor folders, so nothing outside the folder is taken.
    QDirIterator it(root, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // Folders are listed only so that the walk descends into them; only regular files that are
        // not links and have a wanted ending are kept.
        if (!info.isFile() || info.isSymLink() || !Matches(info.fileName()))
            continue;
        // The program's own settings file is left out even when it lies inside the data folder.
        if (info.absoluteFilePath() == programIni)
            continue;
        files << QDir(root).relativeFilePath(info.absoluteFilePath());
    }
    // Sorting gives the archive the same order of entries on every run.
    files.sort();
    return files;
}

QString WithoutSecrets(const QString& iniText) {
    IniDocument doc(iniText);
    for (const QString& section : doc.Sections()) {
        // The section name is compared without regard to case, and the whole section is dropped.
        if (section.compare(QLatin1String("Credentials"), Qt::CaseInsensitive) == 0) {
            doc.RemoveSection(section);
            continue;
        }
        for (const QString& key : doc.Keys(section))
            if (SecretKey(key))
                doc.RemoveKey(section, key);
    }
    return doc.ToText();
}

bool PackArchive(const QString& dataDir, const QString& archivePath, QString* error) {
    std::vector<TArchiveItem> items;
    for (const QString& relative : ArchiveFiles(dataDir)) {
        QFile file(QDir(dataDir).filePath(relative));
        if (!file.open(QIODevice::ReadOnly))
            continue; // gone or unreadable since the listing: the rest still helps
        QByteArray content = file.readAll();
        // Only ".ini" files are read as UTF-8 text and filtered; log files go in byte for byte.
        if (relative.endsWith(QLatin1String(".ini"), Qt::CaseInsensitive))
            content = WithoutSecrets(QString::fromUtf8(content)).toUtf8();
        items.push_back({relative, std::move(content)});
    }
    return Lib_Write7zBZip2(archivePath, items, 5, error);
}

QString ArchivePath() {
    return Paths::DataPath(Lib_GetAMAC() + QStringLiteral("_LOG.zip"));
}

bool UploadLogFile(const QString& sn, QString* reply) {
    const QString archive = ArchivePath();
    // Any archive left from an earlier run is removed before packing.
    QFile::remove(archive);

    const QString program = QCoreApplication::applicationFilePath();
    TVersionInfo version;
    Lib_GetFileVersionInfomation(program, version);
    TLog::Warn(
        QStringLiteral("ProductVersion=%1, FileVersion=%2").arg(version.ProductVersion, version.FileVersion));
    const QLocale locale = QLocale::system();
    const QDateTime modified = DateTime::ToQDateTime(Lib_GetFileTime(program, 1));
    TLog::Warn(QStringLiteral("Program file modify time = %1 %2")
                   .arg(locale.toString(modified.date(), QLocale::ShortFormat),
                        locale.toString(modified.time(), QLocale::LongFormat)));

    TLog::Trace(QStringLiteral("正在压缩日志文件：") + archive);
    if (!PackArchive(Paths::DataDir(), archive))
        return false;

    TServiceAddress server;
    QString host;
    quint16 port = 0;
    if (!ReadLogServer(server, host, port)) {
        TLog::Warn(QStringLiteral(
            "日志服务器地址未设置或无效：请在程序目录的 Nubiscope.ini 中设置 [LogServer] Address。"));
        return false;
    }
    TLog::Trace(QStringLiteral("正在上传文件。"));
    // Receives the last stage the transport reached, which is logged together with the reply.
    unsigned step = 0;
    try {
        // The SN is one of our registered printers' (checked by the caller); the transport escapes.
        const QString path = QStringLiteral("mcp/sys/UpLogFile?printer_codes=") + sn;
        const QString text = TRemoteCall::PostFile_WinHttp(
            host, port, path, archive, QStringLiteral("file_content"), step, kStageTimeOutMs, server.https);
        TLog::Trace(QStringLiteral("上传文件（最后步骤%1）的返回结果：%2").arg(step).arg(text));
        if (reply)
            *reply = text;
        return true;
    } catch (const std::exception&) {
        return false; // the transport has said which step failed
    }
}

} // namespace LogUpload

TLogUploader::~TLogUploader() {
    // Set before Stop so that Run leaves at its next look at the queue; Stop then waits for the
    // upload in progress.
    m_Ending = true;
    m_Worker.Stop();
}

void TLogUploader::Start(const QString& sn, Done done) {
    {
        std::lock_guard lock(m_Lock);
        m_Queue.push_back({sn, std::move(done)});
        // While a loop is running, it will take this request itself, so only the Start that finds
        // the uploader idle launches the worker.
        if (m_Busy)
            return;
        m_Busy = true;
    }
    // Run sets m_Busy to false just before it returns, so its thread may still be ending; Stop
    // joins it before Start reuses the thread.
    m_Worker.Stop(); // the previous run has ended; join it before reusing the thread
    m_Worker.Start([this] { Run(); });
}

void TLogUploader::Run() {
    for (;;) {
        Request request;
        {
            std::lock_guard lock(m_Lock);
            // Requests still queued when the uploader ends or the program shuts down are dropped,
            // and their done is never called.
            if (m_Queue.empty() || m_Ending || Flags::ShutdownRequested()) {
                m_Queue.clear();
                m_Busy = false;
                return;
            }
            request = std::move(m_Queue.front());
            m_Queue.erase(m_Queue.begin());
        }
        QString reply;
        bool ok = false;
        // Any exception counts as a failed upload, so the loop goes on and m_Busy is still cleared
        // when it ends.
        try {
            ok = LogUpload::UploadLogFile(request.sn, &reply);
        } catch (...) {
        }
        if (request.done)
            PostToMainThread([done = std::move(request.done), ok, reply] { done(ok, reply); });
    }
}
