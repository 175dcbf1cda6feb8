/*
 * Saves files whole. Open creates an unnamed O_TMPFILE file in the target's folder, or a hidden
 * uniquely named file where the file system lacks that. Write appends, and Commit flushes, names
 * the data, renames it over the target and flushes the folder. Fail keeps only the first error,
 * and once one is set the steps that would publish the data are skipped, so Commit returns the
 * earliest failure and removes any temporary name. Report tracks failing absolute paths under a
 * mutex and logs one line when saves of a path start failing and one when they succeed again.
 */
#include "base/WholeFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Lib_Log.h"

namespace WholeFile {

namespace {

// Guards the failing-path set, since saves run on several threads.
std::mutex g_EpisodeLock;
QSet<QString>& Failing() {
    static QSet<QString> paths; // under g_EpisodeLock
    return paths;
}

void Report(const QString& path, int error) {
    const QString key = QFileInfo(path).absoluteFilePath();
    bool first = false;
    {
        std::lock_guard lock(g_EpisodeLock);
        // With an error, first is true only if the path was not already failing. On success,
        // remove() is true only if it was failing, so a success on a healthy path logs nothing.
        first = error ? !Failing().contains(key) : Failing().remove(key);
        if (error && first)
            Failing().insert(key);
    }
    if (!first)
        return;
    if (error)
        TLog::Error(
            QStringLiteral("*** 保存文件失败，原文件保持不变（%1）：%2 ***").arg(path, ErrorText(error)));
    else
        TLog::Warn(QStringLiteral("文件已恢复正常保存：%1").arg(path));
}

// Never returns 0, so a failed step always leaves m_Error set even when errno was not.
int LastError(int fallback = EIO) {
    return errno ? errno : fallback;
}

std::atomic<unsigned> g_TempCounter{0};

// A hidden name beside the target that no other writer (thread or process) picks.
QByteArray TempName(const QString& path) {
    const QFileInfo info(path);
    // The process id keeps names apart between processes, and the shared counter keeps them apart
    // between threads, for example ".data.json.1234.7.tmp". RemoveLeftovers matches this pattern.
    return QFile::encodeName(info.absolutePath()) + "/." + QFile::encodeName(info.fileName()) + '.' +
           QByteArray::number(::getpid()) + '.' + QByteArray::number(++g_TempCounter) + ".tmp";
}

} // namespace

QString ErrorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

Writer::Writer(QString path) : m_Path(std::move(path)) {}

// A writer that still holds a descriptor or a temporary name was never committed, so it is
// cancelled and the target stays as it was.
Writer::~Writer() {
    if (m_Fd >= 0 || !m_TempName.isEmpty())
        Cancel();
}

QString Writer::ErrorString() const {
    return m_Error ? QStringLiteral("%1: %2").arg(m_Path, ErrorText(m_Error)) : QString();
}

// Only the first error is kept; later failures are usually consequences of it.
void Writer::Fail(int error) {
    if (!m_Error)
        m_Error = error;
}

bool Writer::Open() {
    const QFileInfo info(m_Path);
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    // The replacement keeps the mode of the file it replaces.
    struct stat old {};
    const bool exists = ::stat(QFile::encodeName(m_Path).constData(), &old) == 0;
    // Only permission bits are carried over. A new file asks for 0666, which the creation mask
    // then narrows.
    const mode_t mode = exists ? (old.st_mode & 07777) : 0666;
    m_Fd = ::open(folder.constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    m_Anonymous = m_Fd >= 0;
    // These errno values mean the kernel or the file system cannot create O_TMPFILE files here.
    if (m_Fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a hidden name of our own beside the target.
        do {
            m_TempName = TempName(m_Path);
            m_Fd = ::open(m_TempName.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
        } while (m_Fd < 0 && errno == EEXIST);
        if (m_Fd < 0)
            m_TempName.clear();
    }
    if (m_Fd < 0) {
        Fail(LastError(EACCES));
        Report(m_Path, m_Error);
        return false;
    }
    if (exists)
        ::fchmod(m_Fd, mode); // the creation mask does not apply to a file that was there
    return true;
}

bool Writer::Write(const char* data, qint64 size) {
    // After an error, no further data is accepted, so a partial file can never be committed.
    if (m_Error || m_Fd < 0) {
        Fail(EBADF);
        return false;
    }
    while (size > 0) {
        // write may take fewer bytes than asked, so the loop advances by what was written until
        // size reaches 0.
        const ssize_t n = ::write(m_Fd, data, static_cast<size_t>(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Fail(LastError());
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

int Writer::Commit() {
    if (m_Fd < 0 && !m_Error)
        Fail(EBADF);
    // On disk before it takes the target's name: a power cut must not leave a cut file there.
    if (!m_Error && ::fsync(m_Fd) != 0)
        Fail(LastError());
    if (!m_Error && m_Anonymous) {
        // An unnamed file needs a name before rename. linkat with AT_EMPTY_PATH is tried first,
        // then a link through /proc/self/fd/N. Each EEXIST retries with a fresh name, and any
        // other error ends the attempt.
        const QByteArray proc = "/proc/self/fd/" + QByteArray::number(m_Fd);
        for (;;) {
            const QByteArray name = TempName(m_Path);
            if (::linkat(m_Fd, "", AT_FDCWD, name.constData(), AT_EMPTY_PATH) == 0 ||
                ::linkat(AT_FDCWD, proc.constData(), AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) == 0) {
                m_TempName = name;
                break;
            }
            if (errno != EEXIST) {
                Fail(LastError());
                break;
            }
        }
    }
    // The descriptor is closed even after an error so it does not leak; close can itself report a
    // delayed write error.
    if (m_Fd >= 0) {
        if (::close(m_Fd) != 0)
            Fail(LastError());
        m_Fd = -1;
    }
    if (!m_Error && ::rename(m_TempName.constData(), QFile::encodeName(m_Path).constData()) != 0)
        Fail(LastError());
    // On failure, an unnamed file that never got a link disappears with its descriptor; a named
    // one is unlinked here.
    if (m_Error) {
        if (!m_TempName.isEmpty())
            ::unlink(m_TempName.constData());
    } else {
        // The rename itself survives a power cut only once the folder is on disk too.
        const int dir = ::open(QFile::encodeName(QFileInfo(m_Path).absolutePath()).constData(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    m_TempName.clear();
    // Called with 0 on success, so a path that had been failing logs its recovery.
    Report(m_Path, m_Error);
    return m_Error;
}

void Writer::Cancel() {
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
    if (!m_TempName.isEmpty())
        ::unlink(m_TempName.constData());
    m_TempName.clear();
    // A cancel after a failure still reports it, so the failure is logged even when Commit is
    // never called.
    if (m_Error)
        Report(m_Path, m_Error);
}

void RemoveLeftovers(const QString& path) {
    const QFileInfo info(path);
    // Names that begin with this process's id are left alone.
    const QString own = QStringLiteral(".%1.%2.").arg(info.fileName()).arg(::getpid());
    const QDir dir = info.absoluteDir();
    const QStringList names = dir.entryList({QLatin1Char('.') + info.fileName() + QStringLiteral(".*.tmp")},
                                            QDir::Files | QDir::Hidden);
    for (const QString& name : names)
        if (!name.startsWith(own)) // ours may be a save in progress on another thread
            QFile::remove(dir.filePath(name));
}

QString SetAside(const QString& path) {
    const QByteArray from = QFile::encodeName(path);
    // Tries up to 999 names: n=1 gives "x.broken", n=2 gives "x.broken-2", and so on.
    for (int n = 1; n < 1000; ++n) {
        const QString to =
            path + QStringLiteral(".broken") + (n > 1 ? QStringLiteral("-%1").arg(n) : QString());
        const QByteArray target = QFile::encodeName(to);
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
            return to;
        if (errno == EEXIST)
            continue;
        // A file system without RENAME_NOREPLACE: link() also refuses an existing name.
        if ((errno == EINVAL || errno == ENOSYS) && ::link(from.constData(), target.constData()) == 0) {
            ::unlink(from.constData());
            return to;
        }
        if (errno != EEXIST)
            return {};
    }
    return {};
}

// Write's result is not checked because Commit sees the stored error and returns it.
int Save(const QString& path, const QByteArray& data) {
    Writer writer(path);
    if (!writer.Open())
        return writer.Error();
    writer.Write(data.constData(), data.size());
    return writer.Commit();
}

} // namespace WholeFile
