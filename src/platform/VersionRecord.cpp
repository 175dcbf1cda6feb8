/*
 * Reads a version record stored as an ELF note in a program file without trusting any size or
 * offset the file gives. Read checks the ELF identity, takes class and byte order from it, and
 * walks the section header table, reading each note section in turn. FindInNotes steps through one
 * section's notes until it meets the expected owner and type. ParseRecord then decodes that note's
 * 13-word fixed block and its string pairs into TVersionInfo. Bytes and ReadAt limit every access
 * to bytes actually read, so a damaged file yields false instead of an out-of-range read.
 */
#include "platform/VersionRecord.h"

#include <cstring>
#include <optional>

#include <QByteArray>
#include <QFile>
#include <QHash>

#include <elf.h>

namespace {

// A note section larger than this is not ours; reading it whole would only waste memory.
constexpr qint64 kMaxNoteSection = 1 << 20;

// Reads ELF words of either byte order from a byte range; every read checks its bounds.
class Bytes {
public:
    Bytes(const QByteArray& data, bool bigEndian) : m_Data(data), m_Big(bigEndian) {}
    qsizetype Size() const { return m_Data.size(); }
    std::optional<quint64> Word(qsizetype offset, int width) const {
        // The bound is written as offset > size - width so the check itself cannot overflow; with
        // size 10 and width 4, offsets 0 to 6 pass.
        if (offset < 0 || width <= 0 || offset > m_Data.size() - width)
            return std::nullopt;
        quint64 v = 0;
        for (int i = 0; i < width; ++i) {
            // Big-endian takes bytes in file order and little-endian takes them from the last byte
            // back, so bytes 01 02 03 04 give 0x01020304 or 0x04030201.
            const auto byte = static_cast<quint8>(m_Data[offset + (m_Big ? i : width - 1 - i)]);
            v = (v << 8) | byte;
        }
        return v;
    }

private:
    // A reference, not a copy: the array must outlive this Bytes object.
    const QByteArray& m_Data;
    bool m_Big;
};

QByteArray ReadAt(QFile& f, qint64 offset, qint64 size) {
    // Written as size > f.size() - offset to avoid overflowing offset + size. A short read also
    // yields an empty array, so callers treat empty as failure.
    if (offset < 0 || size < 0 || offset > f.size() || size > f.size() - offset || !f.seek(offset))
        return {};
    QByteArray data = f.read(size);
    return data.size() == size ? data : QByteArray();
}

// The record's description: the fixed block, then NUL-ended UTF-8 name/value pairs up to an
// empty name. Anything cut short makes the record unreadable rather than half read.
bool ParseRecord(const QByteArray& desc, bool bigEndian, TVersionInfo& info, const QString& key) {
    const Bytes b(desc, bigEndian);
    quint32 fixed[13];
    // The fixed block is 13 four-byte words, 52 bytes; a shorter description fails here.
    for (int i = 0; i < 13; ++i) {
        const auto w = b.Word(i * 4, 4);
        if (!w)
            return false;
        fixed[i] = static_cast<quint32>(*w);
    }
    // Without the signature in the first word the note is not a version record.
    if (fixed[0] != VersionRecord::kFixedSignature)
        return false;
    TVsFixedFileInfo& v = info.VsFixedFileInfo;
    quint32* fields[13] = {&v.dwSignature,     &v.dwStrucVersion,     &v.dwFileVersionMS,
                           &v.dwFileVersionLS, &v.dwProductVersionMS, &v.dwProductVersionLS,
                           &v.dwFileFlagsMask, &v.dwFileFlags,        &v.dwFileOS,
                           &v.dwFileType,      &v.dwFileSubtype,      &v.dwFileDateMS,
                           &v.dwFileDateLS};
    for (int i = 0; i < 13; ++i)
        *fields[i] = fixed[i];

    QHash<QString, QString> strings;
    // Strings start right after the 52-byte fixed block.
    qsizetype pos = 13 * 4;
    // Reads one NUL-ended string at pos and moves pos past the NUL. It is false when no NUL
    // remains, which fails the whole record.
    auto next = [&](QString& out) {
        const qsizetype end = desc.indexOf('\0', pos);
        if (end < 0)
            return false;
        out = QString::fromUtf8(desc.constData() + pos, end - pos);
        pos = end + 1;
        return true;
    };
    for (;;) {
        QString name, value;
        if (!next(name))
            return false;
        // An empty name ends the list, and a name with no value after it fails the record. A
        // repeated name keeps its last value, because insert replaces.
        if (name.isEmpty())
            break;
        if (!next(value))
            return false;
        strings.insert(name, value);
    }
    const std::pair<const char*, QString*> known[] = {
        {"CompanyName", &info.CommpanyName},          {"FileDescription", &info.FileDescription},
        {"FileVersion", &info.FileVersion},           {"InternalName", &info.InternalName},
        {"LegalCopyright", &info.LegalCopyright},     {"LegalTrademarks", &info.LegalTrademarks},
        {"OriginalFilename", &info.OriginalFileName}, {"ProductName", &info.ProductName},
        {"ProductVersion", &info.ProductVersion},     {"Comments", &info.Comments},
    };
    // Names absent from the record leave their field empty.
    for (const auto& [name, field] : known)
        *field = strings.value(QLatin1String(name));
    // The key may name any string, one of the known ones included.
    if (!key.isEmpty())
        info.UserDefineValue = strings.value(key);
    return true;
}

// Walks the notes of one note section; true when our record was found and read.
bool FindInNotes(const QByteArray& section, quint64 align, bool bigEndian, TVersionInfo& info,
                 const QString& key) {
    const Bytes b(section, bigEndian);
    // Padding is 8 bytes only for an 8-aligned section; any other alignment, 0 included, uses 4.
    const qsizetype step = align == 8 ? 8 : 4;
    // Rounds up to the step: with step 4, a 10-byte owner name occupies 12 bytes.
    auto padded = [step](quint64 n) { return (n + static_cast<quint64>(step) - 1) / step * step; };
    qsizetype pos = 0;
    // Each note starts with three 4-byte words: name size, description size and type. The loop
    // condition keeps those three reads in bounds.
    while (pos + 12 <= section.size()) {
        const quint64 namesz = *b.Word(pos, 4), descsz = *b.Word(pos + 4, 4), type = *b.Word(pos + 8, 4);
        const quint64 nameAt = static_cast<quint64>(pos) + 12;
        const quint64 descAt = nameAt + padded(namesz);
        // Written as descsz > size - descAt so a huge descsz cannot wrap around the sum.
        if (descAt > static_cast<quint64>(section.size()) ||
            descsz > static_cast<quint64>(section.size()) - descAt)
            return false; // a note running past its section: the rest cannot be trusted
        const QByteArray owner = section.mid(static_cast<qsizetype>(nameAt), static_cast<qsizetype>(namesz));
        // The compared owner includes the terminating NUL that sizeof counts, so the note's name
        // size must count it too. The first matching note decides the result: if its record is
        // unreadable, the search ends with false.
        if (type == VersionRecord::kNoteType &&
            owner == QByteArray(VersionRecord::kNoteOwner, sizeof VersionRecord::kNoteOwner))
            return ParseRecord(section.mid(static_cast<qsizetype>(descAt), static_cast<qsizetype>(descsz)),
                               bigEndian, info, key);
        // A position past the end stops the loop through its condition.
        pos = static_cast<qsizetype>(descAt + padded(descsz));
    }
    return false;
}

} // namespace

namespace VersionRecord {

bool Read(const QString& file, TVersionInfo& info, const QString& key) {
    // Reset here and again after each failed note section, so a false return always leaves info at
    // its defaults.
    info = TVersionInfo{};
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray ident = ReadAt(f, 0, EI_NIDENT);
    if (ident.size() != EI_NIDENT || std::memcmp(ident.constData(), ELFMAG, SELFMAG) != 0)
        return false;
    // Class and byte order chosen here set every later field width and word order.
    const int cls = ident[EI_CLASS];
    const int order = ident[EI_DATA];
    if ((cls != ELFCLASS32 && cls != ELFCLASS64) || (order != ELFDATA2LSB && order != ELFDATA2MSB))
        return false;
    const bool wide = cls == ELFCLASS64;
    const bool big = order == ELFDATA2MSB;
    // Offsets and sizes in the headers are 8 bytes in a 64-bit file and 4 in a 32-bit one.
    const int addr = wide ? 8 : 4;

    const QByteArray header = ReadAt(f, 0, wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr));
    if (header.isEmpty())
        return false;
    const Bytes h(header, big);
    // Field offsets come from the system ELF structs of the matching class.
    const auto shoff = h.Word(wide ? offsetof(Elf64_Ehdr, e_shoff) : offsetof(Elf32_Ehdr, e_shoff), addr);
    const auto shentsize =
        h.Word(wide ? offsetof(Elf64_Ehdr, e_shentsize) : offsetof(Elf32_Ehdr, e_shentsize), 2);
    const auto shnum = h.Word(wide ? offsetof(Elf64_Ehdr, e_shnum) : offsetof(Elf32_Ehdr, e_shnum), 2);
    // An entry smaller than the struct would put sh_type and the other fields outside it; larger
    // entries are allowed and stepped over by shentsize.
    if (!shoff || !shentsize || !shnum || *shnum == 0 ||
        *shentsize < (wide ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr)))
        return false;
    if (*shoff > static_cast<quint64>(f.size()))
        return false;
    // Both factors are 16-bit values, so the product fits; ReadAt rejects a table that runs past
    // the end of the file.
    const QByteArray table = ReadAt(f, static_cast<qint64>(*shoff), static_cast<qint64>(*shentsize * *shnum));
    if (table.isEmpty())
        return false;
    const Bytes t(table, big);
    for (quint64 i = 0; i < *shnum; ++i) {
        const qsizetype at = static_cast<qsizetype>(i * *shentsize);
        const auto type =
            t.Word(at + (wide ? offsetof(Elf64_Shdr, sh_type) : offsetof(Elf32_Shdr, sh_type)), 4);
        if (!type || *type != SHT_NOTE)
            continue;
        const auto offset =
            t.Word(at + (wide ? offsetof(Elf64_Shdr, sh_offset) : offsetof(Elf32_Shdr, sh_offset)), addr);
        const auto size =
            t.Word(at + (wide ? offsetof(Elf64_Shdr, sh_size) : offsetof(Elf32_Shdr, sh_size)), addr);
        const auto align = t.Word(
            at + (wide ? offsetof(Elf64_Shdr, sh_addralign) : offsetof(Elf32_Shdr, sh_addralign)), addr);
        // Sections with unreadable fields or larger than 1 MiB are skipped rather than failing,
        // since a later note section may still hold the record.
        if (!offset || !size || !align || *size > static_cast<quint64>(kMaxNoteSection))
            continue;
        const QByteArray section = ReadAt(f, static_cast<qint64>(*offset), static_cast<qint64>(*size));
        if (section.isEmpty())
            continue;
        if (FindInNotes(section, *align, big, info, key))
            return true;
        // Clears whatever a failed ParseRecord had already filled before the next section is
        // tried.
        info = TVersionInfo{};
    }
    return false;
}

} // namespace VersionRecord
