#pragma once

#include <QString>
#include <QStringList>

// File utilities of the driver code: package extraction and folder copies.

// Extracts every entry of the Zip (or any archive libarchive reads) at `archiveFile` into
// `destDir` (created when missing). An entry whose name is absolute or climbs out with "..",
// and a link whose target would lead outside `destDir`, fail the whole extraction: a package
// is either taken as it is or not at all. False with `error` set on any failure; files already
// written stay.
bool Lib_UnZipFile(const QString& archiveFile, const QString& destDir, QString* error = nullptr);

// Copies the folder `from` with all subfolders into `to` (created when missing), overwriting
// files of the same name. False when a file could not be copied.
bool Lib_CopyDir(const QString& from, const QString& to);

// Deletes a folder with all its contents; true when it is gone afterwards.
bool Lib_DeleteDir(const QString& path);

// Every file below `folder` (subfolders included) whose name matches the wildcard `pattern`
// (case-insensitive, e.g. "*.gpd"), sorted by path.
QStringList Lib_FindFiles(const QString& folder, const QString& pattern);
