#include "drivers/Lib_File.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "drivers/Lib_Process.h"

namespace {

using ArchiveReader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using ArchiveWriter = std::unique_ptr<archive, decltype(&archive_write_free)>;

// Normalises an archive member name lexically; empty when it is absolute or leaves the root.
QString ConfinedName(const QString& name) {
    QString n = name;
    n.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (n.startsWith(QLatin1Char('/')) || (n.size() > 1 && n.at(1) == QLatin1Char(':')))
        return {};
    QStringList out;
    for (const QString& part : n.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            // Even a ".." that stays inside is refused: no honest package needs one.
            return {};
        }
        out << part;
    }
    return out.join(QLatin1Char('/'));
}

// Whether a symbolic link stored at `entryName` pointing to `target` stays below the root when
// read as text: refuses the plain escapes before anything is written through them (the disk
// writer would replace such a link by a folder and go on). Chains are judged on the tree.
bool LinkStaysInside(const QString& entryName, const QString& target) {
    if (target.isEmpty() || target.startsWith(QLatin1Char('/')))
        return false;
    QStringList parts = entryName.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    parts.removeLast();
    for (const QString& part : target.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (parts.isEmpty())
                return false;
            parts.removeLast();
        } else {
            parts << part;
        }
    }
    return true;
}

// Whether the link at `linkName` (relative to the folder open as `rootFd`) leads, through every
// link on its way, to a place inside that folder. The walk reads each link it meets from the
// tree itself and never lets the system follow one, so a chain of links that each look
// harmless cannot lead it out unnoticed. A link that leads nowhere (a missing file inside)
// stays inside.
bool LinkResolvesInside(int rootFd, const QString& linkName) {
    constexpr int kMaxHops = 40; // as the system's own limit
    QStringList resolved = linkName.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QStringList pending{resolved.takeLast()};
    for (int hops = 0; !pending.isEmpty();) {
        const QString part = pending.takeFirst();
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (resolved.isEmpty())
                return false;
            resolved.removeLast();
            continue;
        }
        // `resolved` holds real folders only, so this path crosses no link.
        const QByteArray path = QFile::encodeName((resolved + QStringList{part}).join(QLatin1Char('/')));
        struct stat st {};
        if (::fstatat(rootFd, path.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return true;
        if (!S_ISLNK(st.st_mode)) {
            resolved << part;
            continue;
        }
        char target[4096];
        const ssize_t n = ::readlinkat(rootFd, path.constData(), target, sizeof target);
        if (n <= 0 || n == ssize_t(sizeof target) || target[0] == '/' || ++hops > kMaxHops)
            return false;
        pending = QFile::decodeName(QByteArray(target, int(n))).split(QLatin1Char('/'), Qt::SkipEmptyParts) +
                  pending;
    }
    return true;
}

// The links below `root` that lead out of it, found before any is removed (removing one would
// leave a link that reaches out through it dangling and look harmless). They are removed, and
// their names returned.
QStringList RemoveEscapingLinks(const QString& root) {
    const int rootFd =
        ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    QStringList escaping;
    QDirIterator it(root, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        if (!entry.isSymLink())
            continue;
        const QString name = QDir(root).relativeFilePath(entry.absoluteFilePath());
        if (rootFd < 0 || !LinkResolvesInside(rootFd, name))
            escaping << name;
    }
    if (rootFd >= 0)
        ::close(rootFd);
    for (const QString& name : escaping)
        ::unlink(QFile::encodeName(root + QLatin1Char('/') + name).constData());
    return escaping;
}

QString ArchiveError(archive* a) {
    const char* text = archive_error_string(a);
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("archive error");
}

} // namespace

bool Lib_UnZipFile(const QString& archiveFile, const QString& destDir, QString* error) {
    auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    if (!QFileInfo(archiveFile).isFile())
        return fail(QStringLiteral("文件不存在：") + archiveFile);
    if (!Paths::MakeDir(destDir))
        return fail(QStringLiteral("无法创建目录：") + destDir);
    // The disk writer refuses a path through a symbolic link, so the folder is named without any.
    const QString root = QFileInfo(destDir).canonicalFilePath();

    ArchiveReader in(archive_read_new(), archive_read_free);
    archive_read_support_format_all(in.get());
    archive_read_support_filter_all(in.get());
    if (archive_read_open_filename(in.get(), QFile::encodeName(archiveFile).constData(), 64 * 1024) !=
        ARCHIVE_OK)
        return fail(ArchiveError(in.get()));

    ArchiveWriter out(archive_write_disk_new(), archive_write_free);
    // Names are checked above and then made absolute below the folder, which is why the writer's
    // own absolute-path refusal is not asked for; its ".." and symbolic-link checks stay on.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_UNLINK |
                                                  ARCHIVE_EXTRACT_TIME);
    archive_write_disk_set_standard_lookup(out.get());
    // However the extraction ends, no link that leads out of the folder stays behind.
    bool swept = false;
    struct Sweep {
        const QString& root;
        const bool& swept;
        ~Sweep() {
            if (!swept)
                RemoveEscapingLinks(root);
        }
    } sweep{root, swept};

    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN)
            return fail(ArchiveError(in.get()));
        const char* utf8 = archive_entry_pathname_utf8(entry);
        const QString raw =
            utf8 ? QString::fromUtf8(utf8) : QString::fromLocal8Bit(archive_entry_pathname(entry));
        const QString name = ConfinedName(raw);
        if (name.isEmpty())
            return fail(QStringLiteral("压缩包中的路径不安全：") + raw);
        if (const char* hard = archive_entry_hardlink(entry)) {
            const QString target = ConfinedName(QString::fromUtf8(hard));
            if (target.isEmpty())
                return fail(QStringLiteral("压缩包中的链接不安全：") + raw);
            archive_entry_set_hardlink(entry,
                                       QFile::encodeName(root + QLatin1Char('/') + target).constData());
        }
        if (const char* sym = archive_entry_symlink(entry)) {
            if (!LinkStaysInside(name, QString::fromUtf8(sym)))
                return fail(QStringLiteral("压缩包中的链接不安全：") + raw);
        }
        // Only regular files, folders and links; devices and fifos have no place in a package.
        const auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return fail(QStringLiteral("压缩包中的文件类型不受支持：") + raw);
        // Owner-only rights plus what the package asks for reading and executing.
        archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | (type == AE_IFDIR ? 0700 : 0600));
        const QString path = root + QLatin1Char('/') + name;
        archive_entry_set_pathname(entry, QFile::encodeName(path).constData());
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            return fail(ArchiveError(out.get()));
        if (archive_entry_size(entry) > 0) {
            const void* buf = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int rb = archive_read_data_block(in.get(), &buf, &size, &offset);
                if (rb == ARCHIVE_EOF)
                    break;
                if (rb < ARCHIVE_WARN)
                    return fail(ArchiveError(in.get()));
                if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN)
                    return fail(ArchiveError(out.get()));
            }
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return fail(ArchiveError(out.get()));
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return fail(ArchiveError(out.get()));
    // The names alone cannot tell where a chain of links ends: the unpacked tree can.
    swept = true;
    if (const QStringList escaping = RemoveEscapingLinks(root); !escaping.isEmpty())
        return fail(QStringLiteral("压缩包中的链接不安全：") + escaping.first());
    return true;
}

bool Lib_CopyDir(const QString& from, const QString& to) {
    const QDir src(from);
    if (!src.exists() || !Paths::MakeDir(to))
        return false;
    bool ok = true;
    QDirIterator it(from, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString target = to + QLatin1Char('/') + src.relativeFilePath(it.filePath());
        if (it.fileInfo().isDir() && !it.fileInfo().isSymLink()) {
            ok = Paths::MakeDir(target) && ok;
            continue;
        }
        Paths::MakeDir(QFileInfo(target).absolutePath());
        QFile::remove(target);
        ok = QFile::copy(it.filePath(), target) && ok;
    }
    return ok;
}

bool Lib_DeleteDir(const QString& path) {
    QDir dir(path);
    if (dir.exists())
        dir.removeRecursively();
    return !QFileInfo::exists(path);
}

QStringList Lib_FindFiles(const QString& folder, const QString& pattern) {
    QStringList out;
    QDirIterator it(folder, {pattern}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    out.sort();
    return out;
}

namespace {

// The extractor is waited for until it ends: the caller looks for the unpacked files right
// after. The bound only keeps a hung extractor from holding the caller forever; a driver
// package takes well under a second.
constexpr std::chrono::milliseconds kExtractorWait = std::chrono::minutes(5);

} // namespace

int DecompressFile(const QString& archive, const QString& folder) {
    TLog::Info(QString::asprintf("调用外部工具解压文件%s到目录：%s", qUtf8Printable(archive),
                                 qUtf8Printable(folder)));
    // The extractor runs in its own folder, so it is given absolute paths.
    const QString from = QFileInfo(archive).absoluteFilePath();
    Lib_ForceDirectories(QFileInfo(folder).absoluteFilePath());
    // Links are judged against the folder itself, not a link to it.
    const QString to = QFileInfo(folder).canonicalFilePath();
    TProcess::RunApp(QStringLiteral("bsdtar"),
                     QStringList{QStringLiteral("bsdtar"), QStringLiteral("-x"), QStringLiteral("-f"), from,
                                 QStringLiteral("-C"), to},
                     0, static_cast<unsigned>(kExtractorWait.count()));
    // The extractor never writes through a link, but it does create links that lead out of the
    // folder; a later copy of the package, or a test print of a file in it, would follow them.
    // They go, as the in-process route refuses them.
    for (const QString& name : RemoveEscapingLinks(to))
        TLog::Warn(QStringLiteral("压缩包中的链接不安全：") + name);
    return 0;
}

QString Lib_GetURLFileName(const QString& url) {
    return url.mid(url.lastIndexOf(QLatin1Char('/')) + 1);
}

int Lib_ForceDirectories(const QString& path) {
    if (path.isEmpty())
        return ENOENT;
    const QString full = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString prefix;
    for (const QString& part : full.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        prefix += QLatin1Char('/') + part;
        const QByteArray name = QFile::encodeName(prefix);
        if (::mkdir(name.constData(), 0777) == 0)
            continue;
        const int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(name.constData(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                continue;
            return ENOTDIR;
        }
        // A parent we may not create but that exists (e.g. / itself in a sandbox) is fine.
        if (::stat(name.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        return err;
    }
    return 0;
}

int Lib_CreateFile(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

TDateTime Lib_GetFileTime(const QString& path, int kind) {
    struct statx sx {};
    const QByteArray name = QFile::encodeName(path);
    if (path.isEmpty() ||
        ::statx(AT_FDCWD, name.constData(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return 0;
    statx_timestamp t = sx.stx_mtime;
    if (kind == 0)
        t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
    else if (kind == 2)
        t = sx.stx_atime;
    // Two-second resolution, then local time.
    const qint64 seconds = t.tv_sec - (t.tv_sec % 2 + 2) % 2;
    return DateTime::FromQDateTime(QDateTime::fromSecsSinceEpoch(seconds).toLocalTime());
}

bool Lib_Write7zBZip2(const QString& archivePath, const std::vector<TArchiveItem>& items, int level,
                      QString* error) {
    auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    QSaveFile file(archivePath);
    if (!file.open(QIODevice::WriteOnly))
        return fail(file.errorString());
    ArchiveWriter out(archive_write_new(), archive_write_free);
    const QByteArray levelText = QByteArray::number(level);
    if (archive_write_set_format_7zip(out.get()) != ARCHIVE_OK ||
        archive_write_set_format_option(out.get(), "7zip", "compression", "bzip2") != ARCHIVE_OK ||
        archive_write_set_format_option(out.get(), "7zip", "compression-level", levelText.constData()) !=
            ARCHIVE_OK ||
        archive_write_open_fd(out.get(), file.handle()) != ARCHIVE_OK)
        return fail(ArchiveError(out.get()));
    const time_t now = time(nullptr);
    for (const TArchiveItem& item : items) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            archive_entry_free);
        archive_entry_set_pathname_utf8(entry.get(), item.name.toUtf8().constData());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0600);
        archive_entry_set_size(entry.get(), item.content.size());
        archive_entry_set_mtime(entry.get(), now, 0);
        if (archive_write_header(out.get(), entry.get()) != ARCHIVE_OK ||
            (!item.content.isEmpty() &&
             archive_write_data(out.get(), item.content.constData(), size_t(item.content.size())) !=
                 la_ssize_t(item.content.size())))
            return fail(ArchiveError(out.get()));
    }
    // 7z writes its header at the end: only a closed archive is whole.
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return fail(ArchiveError(out.get()));
    if (!file.commit())
        return fail(file.errorString());
    return true;
}

bool Lib_GetFileVersionInfomation(const QString& file, TVersionInfo& info, const QString& key) {
    return VersionRecord::Read(file, info, key);
}

bool Lib_GetFileType(const QString& path, QString& ext1, QString& ext2) {
    ext2.clear();
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = f.read(8);
    QString type1 = QStringLiteral(".bin"), type2 = type1;
    if (head.startsWith("%PD"))
        type1 = type2 = QStringLiteral(".pdf");
    else if (head.startsWith("\x89PN"))
        type1 = type2 = QStringLiteral(".png");
    else if (head.startsWith("\xFF\xD8\xFF"))
        type1 = QStringLiteral(".jpg"), type2 = QStringLiteral(".png");
    else if (head.startsWith("{\""))
        type1 = type2 = QStringLiteral(".json");
    ext1 = type1;
    ext2 = type2;
    return true;
}

bool Lib_GetFileType(const QString& path, QString& ext2) {
    QString ext1;
    return Lib_GetFileType(path, ext1, ext2);
}
