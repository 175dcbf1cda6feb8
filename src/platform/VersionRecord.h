#pragma once

#include <QString>
#include <QtGlobal>

// The version record every program of ours carries, and its reader. The build writes it into
// each program as an ELF note (section ".note.nubiscope.version", owner "Nubiscope", type 1),
// generated from the project version (cmake/VersionRecord.cpp.in); docs/ARCHITECTURE.md gives
// the layout. It plays the part a version resource plays in a program file elsewhere.

// The fixed block: numbers only, in the order and meaning of the classic fixed version block.
struct TVsFixedFileInfo {
    quint32 dwSignature = 0; // 0xFEEF04BD in a valid record
    quint32 dwStrucVersion = 0;
    quint32 dwFileVersionMS = 0; // major << 16 | minor
    quint32 dwFileVersionLS = 0; // patch << 16 | build
    quint32 dwProductVersionMS = 0;
    quint32 dwProductVersionLS = 0;
    quint32 dwFileFlagsMask = 0;
    quint32 dwFileFlags = 0;
    quint32 dwFileOS = 0;
    quint32 dwFileType = 0; // 1: a program
    quint32 dwFileSubtype = 0;
    quint32 dwFileDateMS = 0;
    quint32 dwFileDateLS = 0;
};

struct TVersionInfo {
    QString CommpanyName;
    QString FileDescription;
    QString FileVersion;
    QString InternalName;
    QString LegalCopyright;
    QString LegalTrademarks;
    QString OriginalFileName;
    QString ProductName;
    QString ProductVersion;
    QString Comments;
    TVsFixedFileInfo VsFixedFileInfo;
    QString UserDefineValue; // the string named by the reader's key
};

namespace VersionRecord {

constexpr quint32 kFixedSignature = 0xFEEF04BD;
constexpr quint32 kNoteType = 1;
inline constexpr char kNoteOwner[] = "Nubiscope";

// Reads the record of the ELF file `file` into `info` (reset first). `key`, when not empty,
// names a string whose value goes to UserDefineValue. False, never a crash, for a file that is
// missing, not ELF, truncated, damaged or without a record.
bool Read(const QString& file, TVersionInfo& info, const QString& key = {});

} // namespace VersionRecord
