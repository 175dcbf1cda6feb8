#pragma once

// Helpers for the driver tests: Zip packages written with libarchive (names as given, so a
// test can build the hostile ones a real tool would refuse to write) and catalogue files.

#include <string>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QString>

#include <archive.h>
#include <archive_entry.h>

namespace drivertest {

struct ZipEntry {
    ZipEntry(std::string n, QByteArray d = {}, std::string link = {}, bool isDir = false)
        : name(std::move(n)), data(std::move(d)), symlink(std::move(link)), dir(isDir) {}
    std::string name;
    QByteArray data;
    std::string symlink; // non-empty: a symbolic link to this target
    bool dir = false;
};

inline bool WriteZip(const QString& path, const std::vector<ZipEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    if (archive_write_open_filename(a, QFile::encodeName(path).constData()) != ARCHIVE_OK) {
        archive_write_free(a);
        return false;
    }
    for (const ZipEntry& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.name.c_str());
        if (!e.symlink.empty()) {
            archive_entry_set_filetype(en, AE_IFLNK);
            archive_entry_set_symlink(en, e.symlink.c_str());
            archive_entry_set_perm(en, 0777);
        } else if (e.dir) {
            archive_entry_set_filetype(en, AE_IFDIR);
            archive_entry_set_perm(en, 0755);
        } else {
            archive_entry_set_filetype(en, AE_IFREG);
            archive_entry_set_perm(en, 0644);
            archive_entry_set_size(en, e.data.size());
        }
        archive_write_header(a, en);
        if (!e.dir && e.symlink.empty())
            archive_write_data(a, e.data.constData(), static_cast<size_t>(e.data.size()));
        archive_entry_free(en);
    }
    const bool ok = archive_write_close(a) == ARCHIVE_OK;
    archive_write_free(a);
    return ok;
}

// One driver section of DriverList.ini.
// Text given either way in the tables below.
struct Str {
    Str(const char* s) : text(QString::fromUtf8(s)) {}
    Str(const QString& s) : text(s) {}
    QString text;
};

// Links that each stay inside the package when read as text, but lead, one through the other,
// to /etc/passwd (each hop climbs further than the last): the package's test page among them.
inline std::vector<ZipEntry> LinkChainOut() {
    return {{"p/a/b/c/d/up", {}, "../../../../.."},
            {"p/a/b/c/d/l1", {}, "up/../../../../../.."},
            {"p/a/b/c/d/l2", {}, "l1/../../../../../.."},
            {"p/TestPage/testpage.txt", {}, "../a/b/c/d/l2/etc/passwd"}};
}

struct CatalogueEntry {
    CatalogueEntry(Str z, Str i, Str n, Str s, Str e = "")
        : zip(z.text), inf(i.text), name(n.text), suffix(s.text), extra(e.text) {}
    QString zip, inf, name, suffix;
    QString extra; // further lines
};

inline QString CatalogueText(int publishDate, const std::vector<CatalogueEntry>& entries) {
    QString text =
        QStringLiteral("[Config]\nPublishDate=%1\nDriverCount=%2\n").arg(publishDate).arg(entries.size());
    int i = 0;
    for (const CatalogueEntry& e : entries)
        text += QStringLiteral("[Driver%1]\nZipFile=%2\nInfFile=%3\nName=%4\nPrinterSNSuffix=%5\n%6\n")
                    .arg(++i)
                    .arg(e.zip, e.inf, e.name, e.suffix, e.extra);
    return text;
}

} // namespace drivertest
