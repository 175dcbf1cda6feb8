/*
 * Mounts a size-limited tmpfs over a folder inside a mount namespace private to the calling
 * thread, and fills or frees it on demand. The constructor unshares the namespace once per thread
 * and marks all mounts private so nothing propagates back, then mounts; on failure Ok() stays
 * false and Why() holds the errno text. Fill writes until the disk refuses, Free deletes the
 * filler, and the destructor detaches the mount.
 */
#include "SmallDisk.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <QFile>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace testsupport {

namespace {

QString Errno() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

QString FillerPath(const QString& folder) {
    return folder + QStringLiteral("/filler");
}

// Appends `bytes` (all that fits when negative).
bool AppendFile(const QString& path, qint64 bytes) {
    // O_APPEND lets a later Fill add to the same filler file.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::vector<char> chunk(64 * 1024, 'x');
    bool ok = true;
    // A negative count never reaches zero, so that loop ends only when a write fails, normally
    // once the tmpfs is full, and then returns false.
    while (bytes != 0) {
        const size_t n = bytes < 0 ? chunk.size() : size_t(std::min<qint64>(bytes, qint64(chunk.size())));
        const ssize_t w = ::write(fd, chunk.data(), n);
        if (w <= 0) {
            ok = false;
            break;
        }
        if (bytes > 0)
            bytes -= w;
    }
    ::close(fd);
    return ok;
}

} // namespace

SmallDisk::SmallDisk(const QString& folder, qint64 bytes) : m_Folder(folder) {
    // Once per thread: its mounts stay private, the machine's never see the test's.
    static thread_local bool ownNamespace = false;
    if (!ownNamespace) {
        if (::unshare(CLONE_NEWNS) != 0) {
            m_Why = QStringLiteral("unshare(CLONE_NEWNS): ") + Errno();
            return;
        }
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            m_Why = QStringLiteral("mount --make-rprivate /: ") + Errno();
            return;
        }
        ownNamespace = true;
    }
    // size= caps the tmpfs in bytes, which the kernel rounds to whole pages; mode=0700 keeps it to
    // the owner.
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
    if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.constData()) != 0) {
        m_Why = QStringLiteral("mount tmpfs: ") + Errno();
        return;
    }
    m_Mounted = true;
}

SmallDisk::~SmallDisk() {
    if (m_Mounted)
        ::umount2(QFile::encodeName(m_Folder).constData(), MNT_DETACH);
}

void SmallDisk::Fill(qint64 spare) {
    // The spare room is held by a file of its own while the rest fills, then given back.
    const QString reserve = m_Folder + QStringLiteral("/reserve");
    if (spare > 0)
        AppendFile(reserve, spare);
    AppendFile(FillerPath(m_Folder), -1);
    if (spare > 0)
        QFile::remove(reserve);
}

void SmallDisk::Free() {
    QFile::remove(FillerPath(m_Folder));
}

} // namespace testsupport
