#pragma once

#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "base/DateTime.h"
#include "platform/VersionRecord.h"

// File utilities of the driver code: package extraction, folder copies and the small helpers
// several features share.

// Extracts every entry of the Zip (or any archive libarchive reads) at `archiveFile` into
// `destDir` (created when missing). An entry whose name is absolute or climbs out with "..",
// and a link that leads outside `destDir` (followed through every link on its way in the
// unpacked tree), fail the whole extraction: a package is either taken as it is or not at all.
// False with `error` set on any failure; files already written stay, links leading out do not.
bool Lib_UnZipFile(const QString& archiveFile, const QString& destDir, QString* error = nullptr);

// One member of an archive to write: its name inside the archive and its bytes.
struct TArchiveItem {
    QString name;
    QByteArray content;
};

// Writes `items` as a 7z archive compressed with BZip2 at `level` (1..9) to `archivePath`,
// through a temporary file renamed when complete. False with `error` set on any failure; an
// earlier file at the path is then left as it was.
bool Lib_Write7zBZip2(const QString& archivePath, const std::vector<TArchiveItem>& items, int level,
                      QString* error = nullptr);

// Copies the folder `from` with all subfolders into `to` (created when missing), overwriting
// files of the same name. False when a file could not be copied.
bool Lib_CopyDir(const QString& from, const QString& to);

// Deletes a folder with all its contents; true when it is gone afterwards.
bool Lib_DeleteDir(const QString& path);

// Every file below `folder` (subfolders included) whose name matches the wildcard `pattern`
// (case-insensitive, e.g. "*.gpd"), sorted by path.
QStringList Lib_FindFiles(const QString& folder, const QString& pattern);

// Unpacks `archive` into `folder` (created when missing) with the command-line extractor
// (bsdtar -x -f ARCHIVE -C FOLDER), started with separate words, never through a shell, and
// waited for until it ends (bounded; see the source). Links it made that lead outside `folder`
// are removed, as Lib_UnZipFile refuses them. 0 in every case: a damaged archive shows itself to
// the caller as files that are not there.
int DecompressFile(const QString& archive, const QString& folder);

// The text after the last "/" of a URL (all of it when there is none).
QString Lib_GetURLFileName(const QString& url);
// Creates the folder and every missing parent, with the user's default permissions (umask).
// 0, or the errno of the step that failed (a file in the way gives ENOTDIR or EEXIST).
int Lib_ForceDirectories(const QString& path);
// Creates or empties the file (user's default permissions) and closes it; 0 or the errno.
int Lib_CreateFile(const QString& path);
// kind 0 creation (birth; the status change time where the file system keeps no birth time),
// 1 last write, 2 last access: a local date-time at two-second resolution (seconds rounded down
// to even, as the original timestamps are), 0 when the file does not exist.
TDateTime Lib_GetFileTime(const QString& path, int kind);
// The version record of a program file (platform/VersionRecord.h); false when it has none.
bool Lib_GetFileVersionInfomation(const QString& file, TVersionInfo& info, const QString& key = {});
// Guesses a file's type from its first bytes: "%PD" .pdf, 89 "PN" .png, FF D8 FF .jpg in ext1
// and .png in ext2, "{\"" .json, anything else .bin. ext2 is emptied first; when the file cannot be read both
// are left as they are and the result is false.
bool Lib_GetFileType(const QString& path, QString& ext1, QString& ext2);
bool Lib_GetFileType(const QString& path, QString& ext2);
