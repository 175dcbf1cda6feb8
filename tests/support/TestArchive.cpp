/*
 * Writes a Zip archive with libarchive: one header and one data block per member, each a regular
 * file with mode 0644.
 */
#include "support/TestArchive.h"

#include <QFile>

#include <archive.h>
#include <archive_entry.h>

namespace testsupport {

bool WriteZip(const QString& path, const std::vector<ZipMember>& members) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    bool ok = archive_write_open_filename(a, QFile::encodeName(path).constData()) == ARCHIVE_OK;
    for (const ZipMember& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name);
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, m.content.size());
        // Once ok is false, short-circuiting skips the writes for the remaining members, but each
        // entry is still freed.
        ok = ok && archive_write_header(a, e) == ARCHIVE_OK &&
             archive_write_data(a, m.content.constData(), size_t(m.content.size())) == m.content.size();
        archive_entry_free(e);
    }
    // Close runs even after a failure so that the archive is finished and freed; its result is
    // combined with the earlier ones.
    ok = archive_write_close(a) == ARCHIVE_OK && ok;
    archive_write_free(a);
    return ok;
}

} // namespace testsupport
