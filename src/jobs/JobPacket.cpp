/*
 * Writes and reads job lists as an XML data packet: a DATAPACKET whose METADATA lists the fourteen
 * columns of Columns() and whose ROWDATA holds one self-closing ROW per job, each value an
 * attribute. Encode builds the bytes by hand (declaration, field list, rows) with its own escaping
 * and UTF-8 encoding, and Write saves them through WholeFile. Parse and Read give a generic table
 * of strings, while ReadRecords decodes rows straight into TTJobInfo records through a callback,
 * marking present and malformed columns and, when asked, keeping the rows ahead of damage. Dates
 * use one fixed 20-character text shared by writer and reader.
 */
#include "jobs/JobPacket.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>

#include <QFile>
#include <QFileInfo>

#include <pugixml.hpp>

#include "base/Config.h"
#include "base/NubiError.h"
#include "base/WholeFile.h"

namespace JobPacket {

namespace {

// Written first by Encode; the rest of the packet is ASCII markup plus values that AppendEscaped
// encodes as UTF-8, matching this declared encoding.
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// Cuts to `width` UTF-16 units without splitting a surrogate pair.
QString CutToWidth(const QString& value, int width) {
    // A zero or negative width means no limit, and a value already within the width comes back
    // unchanged.
    if (width <= 0 || value.size() <= width)
        return value;
    qsizetype n = width;
    // If the last kept unit opens a surrogate pair, its partner would be cut off, so the whole
    // pair goes: with width 64 and a high surrogate at index 63, 63 units are kept.
    if (value.at(n - 1).isHighSurrogate())
        --n;
    return value.left(n);
}

} // namespace

// Built once on first call; order, names and widths must match what Encode writes per row and the
// ColumnIndex values ReadRecords switches on.
const std::vector<Column>& Columns() {
    static const std::vector<Column> columns = {
        {"ID", "string", 128},         {"Status", "i4", 0},           {"LocalFile", "string", 1024},
        {"CreateTime", "dateTime", 0}, {"Title", "string", 64},       {"Size", "i4", 0},
        {"SrcLocalPort", "i4", 0},     {"PrinterSN", "string", 20},   {"PrinterNetType", "i4", 0},
        {"UploadTime", "dateTime", 0}, {"print_time", "dateTime", 0}, {"result_code", "i4", 0},
        {"result_msg", "string", 256}, {"order_status", "i4", 0},
    };
    return columns;
}

// Gives the same escapes as AppendEscaped but as a QString, without the UTF-8 step; the reserve
// allows for a few entities beyond the plain length.
QString EscapeValue(const QString& value) {
    QString out;
    out.reserve(value.size() + 8);
    for (QChar c : value) {
        switch (c.unicode()) {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '\'':
            out += QLatin1String("&apos;");
            break;
        case '\\':
            out += QLatin1String("&#092;");
            break;
        default:
            // CR, LF and tab come out as "&#013;", "&#010;", "&#009;"; other control characters
            // the same way, since a raw one would make the file unreadable.
            if (c.unicode() < 0x20)
                out += QString::asprintf("&#%03d;", c.unicode());
            else
                out += c;
        }
    }
    return out;
}

namespace {

// Dates are plain calendar arithmetic on the stored wall-clock time: no time-zone lookups,
// which would cost more than the rest of a row.
constexpr qint64 kMsPerDay = 86400000;
// Day 0 of TDateTime is 1899-12-30, so a value's whole part added to this Julian day gives its
// calendar date.
const qint64 kEpochJulianDay = QDate(1899, 12, 30).toJulianDay();

// 20 characters "yyyymmddThh:mm:sssss" into `out`.
void FormatDateTimeTo(TDateTime dt, char* out) {
    // The whole part is the day and the fraction the time of day, rounded to milliseconds; floor
    // keeps a negative value on the earlier day, so ms never goes below zero.
    double days = std::floor(dt);
    qint64 ms = std::llround((dt - days) * kMsPerDay);
    // A fraction within half a millisecond of a whole day rounds to 86400000, which rolls over to
    // 00:00 of the next day instead of printing hour 24.
    if (ms >= kMsPerDay) {
        days += 1;
        ms -= kMsPerDay;
    }
    int y = 0, m = 0, d = 0;
    QDate::fromJulianDay(kEpochJulianDay + static_cast<qint64>(days)).getDate(&y, &m, &d);
    // Writes `value` right-aligned in `width` digits, lowest digit first; a value too wide keeps
    // only its low digits.
    auto digits = [&](int at, qint64 value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10)
            out[at + i] = static_cast<char>('0' + value % 10);
    };
    // Clamped so the year fills exactly four digits. Example: dt 1.75 gives 1899-12-31 and
    // 64800000 ms, so 18991231T18:00:00000.
    digits(0, std::clamp(y, 0, 9999), 4);
    digits(4, m, 2);
    digits(6, d, 2);
    out[8] = 'T';
    digits(9, ms / 3600000, 2);
    out[11] = ':';
    digits(12, ms / 60000 % 60, 2);
    out[14] = ':';
    // The last field is seconds times 1000 plus milliseconds in five digits: 12.345 s is written
    // 12345.
    digits(15, ms % 60000, 5);
}

bool ParseDateTimeUtf8(const char* s, size_t n, TDateTime& dt) {
    // Only the exact 20-character shape FormatDateTimeTo writes is accepted; the separators are
    // checked before any digit.
    if (n != 20 || s[8] != 'T' || s[11] != ':' || s[14] != ':')
        return false;
    // Each field must be all ASCII digits; a sign or a space fails the parse.
    auto number = [&](int at, int width, int& value) {
        value = 0;
        for (int i = at; i < at + width; ++i) {
            if (s[i] < '0' || s[i] > '9')
                return false;
            value = value * 10 + (s[i] - '0');
        }
        return true;
    };
    int year, month, day, hour, minute, ms;
    if (!number(0, 4, year) || !number(4, 2, month) || !number(6, 2, day) || !number(9, 2, hour) ||
        !number(12, 2, minute) || !number(15, 5, ms))
        return false;
    // Rejects values the writer never produces, such as month 13, hour 24 or a seconds field of
    // 60000 or more.
    if (!QDate::isValid(year, month, day) || hour > 23 || minute > 59 || ms > 59999)
        return false;
    // The inverse of FormatDateTimeTo: 18991231T18:00:00000 gives day 1 plus 64800000/86400000,
    // that is 1.75.
    dt = static_cast<double>(QDate(year, month, day).toJulianDay() - kEpochJulianDay) +
         static_cast<double>((hour * 60 + minute) * 60000 + ms) / kMsPerDay;
    return true;
}

} // namespace

// No terminating null is written, so exactly 20 characters are copied.
QString FormatDateTime(TDateTime dt) {
    char text[20];
    FormatDateTimeTo(dt, text);
    return QString::fromLatin1(text, 20);
}

bool ParseDateTime(const QString& text, TDateTime& dt) {
    // toLatin1 maps each character to one byte, so the 20-character check still holds; characters
    // outside Latin-1 become '?' and fail the digit or separator checks.
    const QByteArray latin = text.toLatin1();
    return ParseDateTimeUtf8(latin.constData(), static_cast<size_t>(latin.size()), dt);
}

namespace {

// Appends a value as UTF-8 with the packet's escapes; the characters escaped are all ASCII.
void AppendEscaped(QByteArray& out, QStringView v) {
    // Encodes to UTF-8 and escapes in one pass over the UTF-16 units, appending straight into the
    // packet buffer.
    for (qsizetype i = 0; i < v.size(); ++i) {
        const char16_t c = v[i].unicode();
        if (c < 0x80) {
            switch (c) {
            case '&':
                out.append("&amp;", 5);
                break;
            case '"':
                out.append("&quot;", 6);
                break;
            case '<':
                out.append("&lt;", 4);
                break;
            case '>':
                out.append("&gt;", 4);
                break;
            case '\'':
                out.append("&apos;", 6);
                break;
            case '\\':
                out.append("&#092;", 6);
                break;
            default:
                if (c < 0x20) { // CR, LF, tab and the other control characters as "&#013;" etc.
                    // Two decimal digits suffice since c is below 32: tab (9) gives &#009; and CR
                    // (13) &#013;, the same text EscapeValue prints with %03d.
                    const char ref[] = {'&', '#', '0', char('0' + c / 10), char('0' + c % 10), ';'};
                    out.append(ref, 6);
                } else {
                    out.append(static_cast<char>(c));
                }
            }
        } else if (c < 0x800) {
            // U+0080 to U+07FF take two bytes: the high five bits, then the low six.
            out.append(static_cast<char>(0xC0 | (c >> 6)));
            out.append(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (QChar::isHighSurrogate(c) && i + 1 < v.size() && v[i + 1].isLowSurrogate()) {
            // A high surrogate followed by a low one is one code point above U+FFFF, written as
            // four bytes; the low unit is consumed here as well.
            const char32_t cp = QChar::surrogateToUcs4(c, v[i + 1].unicode());
            ++i;
            out.append(static_cast<char>(0xF0 | (cp >> 18)));
            out.append(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.append(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.append(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (QChar::isSurrogate(c)) {
            out.append("\xEF\xBF\xBD", 3); // a lone half of a pair, as the UTF-8 codec writes it
        } else {
            // The remaining characters below U+10000 take three bytes.
            out.append(static_cast<char>(0xE0 | (c >> 12)));
            out.append(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.append(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
}

void AppendName(QByteArray& out, const char* name) {
    out.append(' ');
    out.append(name);
    out.append("=\"", 2);
}

void AppendText(QByteArray& out, const char* name, const QString& v, int width) {
    // An empty text is a column without a value: no attribute.
    if (v.isEmpty())
        return;
    AppendName(out, name);
    // Width counts UTF-16 units; only a longer value is cut, otherwise the original is escaped as
    // it is.
    if (v.size() > width)
        AppendEscaped(out, CutToWidth(v, width));
    else
        AppendEscaped(out, v);
    out.append('"');
}

void AppendI4(QByteArray& out, const char* name, qint64 v) {
    AppendName(out, name);
    char text[16];
    // Values outside the column's 32-bit range are clamped, not wrapped: a Size of 5000000000 is
    // written as 2147483647. 16 chars hold the longest text, -2147483648.
    const auto r = std::to_chars(
        text, text + sizeof text,
        std::clamp<qint64>(v, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()));
    out.append(text, r.ptr - text);
    out.append('"');
}

void AppendDate(QByteArray& out, const char* name, TDateTime v) {
    // Dates are always written, even a zero value, which comes out as 18991230T00:00:00000.
    AppendName(out, name);
    char text[20];
    FormatDateTimeTo(v, text);
    out.append(text, 20);
    out.append('"');
}

} // namespace

QByteArray Encode(const TTJobInfo* jobs, size_t count) {
    QByteArray out;
    // About 360 bytes per row plus the fixed header; only a guess to save reallocations, not a
    // limit.
    out.reserve(1024 + static_cast<qsizetype>(count) * 360);
    out.append(kDeclaration);
    out.append("<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>");
    // The FIELDS list comes from Columns(), so a reader's declared bits cover every column; WIDTH
    // appears only for the string columns.
    for (const Column& c : Columns()) {
        out.append("<FIELD attrname=\"").append(c.name).append("\" fieldtype=\"").append(c.type).append('"');
        if (c.width > 0)
            out.append(" WIDTH=\"").append(QByteArray::number(c.width)).append('"');
        out.append("/>");
    }
    out.append("</FIELDS><PARAMS/></METADATA><ROWDATA>");
    // Attribute order follows Columns(), so ReadRecords' column lookup hits on its first guess;
    // texts are left out when empty, while numbers and dates are always written.
    for (const TTJobInfo& j : std::span(jobs, count)) {
        out.append("<ROW", 4);
        AppendText(out, "ID", j.ID, 128);
        AppendI4(out, "Status", j.Status);
        AppendText(out, "LocalFile", j.LocalFile, 1024);
        AppendDate(out, "CreateTime", j.CreateTime);
        AppendText(out, "Title", j.Title, 64);
        AppendI4(out, "Size", j.Size);
        AppendI4(out, "SrcLocalPort", j.SrcLocalPort);
        AppendText(out, "PrinterSN", j.PrinterSN, 20);
        AppendI4(out, "PrinterNetType", j.PrinterNetType);
        AppendDate(out, "UploadTime", j.UploadTime);
        AppendDate(out, "print_time", j.print_time);
        AppendI4(out, "result_code", j.result_code);
        AppendText(out, "result_msg", j.result_msg, 256);
        AppendI4(out, "order_status", j.order_status);
        out.append("/>", 2);
    }
    out.append("</ROWDATA></DATAPACKET>");
    return out;
}

void Write(const QString& path, const TTJobInfo* jobs, size_t count) {
    // The parent folder is created first; a nonzero return from Save is an error code, reported
    // with the path and its ErrorText.
    Paths::MakeDir(QFileInfo(path).absolutePath());
    if (const int error = WholeFile::Save(path, Encode(jobs, count)))
        throw NubiError(QStringLiteral("%1: %2").arg(path, WholeFile::ErrorText(error)));
}

// pugixml copies the bytes into its own buffer, so `data` may go away afterwards; entities in
// values come out already decoded.
Table Parse(const QByteArray& data) {
    pugi::xml_document doc;
    const pugi::xml_parse_result result = doc.load_buffer(data.constData(), static_cast<size_t>(data.size()),
                                                          pugi::parse_default, pugi::encoding_utf8);
    // Any parse error throws with pugixml's description and byte offset; unlike ReadRecords, Parse
    // gives nothing from a damaged file.
    if (!result)
        throw NubiError(QStringLiteral("%1 (offset %2)")
                            .arg(QString::fromUtf8(result.description()))
                            .arg(static_cast<qint64>(result.offset)));
    const pugi::xml_node root = doc.child("DATAPACKET");
    const pugi::xml_node fields = root.child("METADATA").child("FIELDS");
    const pugi::xml_node rowdata = root.child("ROWDATA");
    if (!root || !fields || !rowdata)
        throw NubiError(QStringLiteral("not a data packet (DATAPACKET, METADATA/FIELDS or ROWDATA missing)"));

    Table table;
    // Columns are listed as declared, unknown names included; rows keep every attribute as text,
    // so a value a row leaves out is simply an absent key.
    for (const pugi::xml_node field : fields.children("FIELD"))
        table.columns << QString::fromUtf8(field.attribute("attrname").value());
    for (const pugi::xml_node row : rowdata.children("ROW")) {
        QHash<QString, QString> values;
        for (const pugi::xml_attribute a : row.attributes())
            values.insert(QString::fromUtf8(a.name()), QString::fromUtf8(a.value()));
        table.rows.push_back(std::move(values));
    }
    return table;
}

// `declared` is set only once the packet structure is found; a damaged file without that structure
// returns before touching it.
void ReadRecords(const QString& path, quint32& declared, const std::function<void(Record&)>& row,
                 Damage* damage) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw NubiError(QStringLiteral("%1: %2").arg(path, file.errorString()));
    const qint64 size = file.size();
    // Parsed in place: the values are decoded straight from the file's own buffer.
    std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(std::max<qint64>(size, 1))]);
    if (file.read(buffer.get(), size) != size)
        throw NubiError(QStringLiteral("%1: %2").arg(path, file.errorString()));
    pugi::xml_document doc;
    const pugi::xml_parse_result result = doc.load_buffer_inplace(buffer.get(), static_cast<size_t>(size),
                                                                  pugi::parse_default, pugi::encoding_utf8);
    QString damageReason;
    // Without `damage` any parse error throws at once; with it, the reason is kept and the tree
    // pugixml built before the error is used.
    if (!result) {
        damageReason = QStringLiteral("%1 (offset %2)")
                           .arg(QString::fromUtf8(result.description()))
                           .arg(static_cast<qint64>(result.offset));
        if (!damage)
            throw NubiError(damageReason);
    }
    const pugi::xml_node root = doc.child("DATAPACKET");
    const pugi::xml_node fields = root.child("METADATA").child("FIELDS");
    const pugi::xml_node rowdata = root.child("ROWDATA");
    if (!root || !fields || !rowdata) {
        // A sound file without the packet structure always throws; a damaged one with `damage`
        // given reports only the damage and gives no rows.
        if (!damage || damageReason.isEmpty())
            throw NubiError(
                QStringLiteral("not a data packet (DATAPACKET, METADATA/FIELDS or ROWDATA missing)"));
    }
    // A damaged file still gives the rows parsed before the damage; the last of them only when
    // it was closed before the damage (its values may be cut otherwise).
    pugi::xml_node lastWhole;
    if (!result && rowdata) {
        // The file is read again because in-place parsing rewrote the buffer, and the raw bytes
        // are needed to find where each ROW tag ends.
        QFile again(path);
        const QByteArray raw = again.open(QIODevice::ReadOnly) ? again.readAll() : QByteArray();
        qsizetype rowsEnd = 0;
        // Walks back from the last ROW in the partial tree to the latest one whose tag closed with
        // /> before the error offset.
        for (pugi::xml_node node = rowdata.last_child(); node; node = node.previous_sibling()) {
            if (std::strcmp(node.name(), "ROW") != 0)
                continue;
            const qsizetype start = static_cast<qsizetype>(node.offset_debug());
            const qsizetype close = raw.indexOf('>', start);
            // Example: rows A, B and C with the file cut inside C's attributes; C's first '>' is
            // missing or lies past the error offset, so B becomes lastWhole and C counts as lost.
            if (close > 0 && close <= static_cast<qsizetype>(result.offset) && raw.at(close - 1) == '/') {
                lastWhole = node;
                rowsEnd = close + 1;
                break;
            }
        }
        // Lost rows are the <ROW texts after the last whole row, including ones the parser never
        // reached; with no whole row rowsEnd stays 0 and every row counts.
        damage->lost = static_cast<int>(raw.mid(rowsEnd).count("<ROW "));
    } else if (!result) {
        QFile again(path);
        // Damage before ROWDATA was built: no row is given, so every row in the file counts as
        // lost.
        damage->lost = again.open(QIODevice::ReadOnly) ? static_cast<int>(again.readAll().count("<ROW ")) : 0;
    }
    if (damage)
        damage->reason = damageReason;
    if (!root || !fields || !rowdata)
        return;

    const std::vector<Column>& columns = Columns();
    const int count = static_cast<int>(columns.size());
    // Rows name their attributes in column order: try the next column before searching.
    auto columnOf = [&](const char* name, int expected) {
        if (expected < count && std::strcmp(columns[static_cast<size_t>(expected)].name, name) == 0)
            return expected;
        // Otherwise a linear search: after Status (1) an empty LocalFile is left out, so
        // CreateTime misses the guess 2 and is found at 3. Unknown names give -1.
        for (int i = 0; i < count; ++i)
            if (std::strcmp(columns[static_cast<size_t>(i)].name, name) == 0)
                return i;
        return -1;
    };
    declared = 0;
    for (const pugi::xml_node field : fields.children("FIELD")) {
        // FIELD names outside Columns() set no bit.
        const int c = columnOf(field.attribute("attrname").value(), 0);
        if (c >= 0)
            declared |= ColumnBit(c);
    }

    // SNs and result texts repeat across thousands of rows; one shared copy each.
    std::unordered_map<std::string_view, QString> interned;
    // Keys are views into the parse buffer, which outlives the map; each distinct value is decoded
    // once, and the QString copies handed out share its data.
    auto shared = [&](const char* v) {
        const std::string_view key(v);
        auto it = interned.find(key);
        if (it == interned.end())
            it = interned.emplace(key, QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())))
                     .first;
        return it->second;
    };
    Record record;
    for (const pugi::xml_node node : rowdata.children("ROW")) {
        // A damaged file with no whole row gives no records.
        if (!result && !lastWhole)
            break;
        // Reset per row so the fields a row leaves out start at their defaults, not at the
        // previous row's values.
        record = Record();
        TTJobInfo& job = record.job;
        int expected = 0;
        for (const pugi::xml_attribute a : node.attributes()) {
            const int c = columnOf(a.name(), expected);
            if (c < 0)
                continue; // RowState and other attributes the system does not use
            expected = c + 1;
            const char* v = a.value();
            const size_t n = std::strlen(v);
            record.present |= ColumnBit(c);
            bool ok = true;
            // An empty value reads as 0 and counts as good; a leading '+' is skipped since
            // from_chars rejects it; trailing text or a value beyond 32 bits marks the column bad.
            // "+42" gives 42, "12x" is bad.
            auto i4 = [&](auto& field) {
                qint64 value = 0;
                if (n > 0) {
                    const auto r = std::from_chars(v + (v[0] == '+' ? 1 : 0), v + n, value);
                    ok = r.ec == std::errc() && r.ptr == v + n &&
                         value >= std::numeric_limits<qint32>::min() &&
                         value <= std::numeric_limits<qint32>::max();
                }
                field = static_cast<std::remove_reference_t<decltype(field)>>(value);
            };
            // Dates default to 0 and an empty value counts as good; otherwise the fixed
            // 20-character shape is required.
            auto date = [&](TDateTime& field) {
                field = 0;
                if (n > 0)
                    ok = ParseDateTimeUtf8(v, n, field);
            };
            auto text = [&](QString& field) { field = QString::fromUtf8(v, static_cast<qsizetype>(n)); };
            switch (c) {
            case colID:
                text(job.ID);
                break;
            case colStatus:
                i4(job.Status);
                break;
            case colLocalFile:
                text(job.LocalFile);
                break;
            case colCreateTime:
                date(job.CreateTime);
                break;
            case colTitle:
                text(job.Title);
                break;
            case colSize:
                i4(job.Size);
                break;
            case colSrcLocalPort:
                i4(job.SrcLocalPort);
                break;
            case colPrinterSN:
                // PrinterSN and result_msg go through the shared copies; the other texts are
                // decoded per row.
                job.PrinterSN = shared(v);
                break;
            case colPrinterNetType:
                i4(job.PrinterNetType);
                break;
            case colUploadTime:
                date(job.UploadTime);
                break;
            case colPrintTime:
                date(job.print_time);
                break;
            case colResultCode:
                i4(job.result_code);
                break;
            case colResultMsg:
                job.result_msg = shared(v);
                break;
            case colOrderStatus:
                i4(job.order_status);
                break;
            }
            // A bad value still sets its present bit, so callers can tell a malformed column from
            // a missing one.
            if (!ok)
                record.bad |= ColumnBit(c);
        }
        // The callback gets a non-const reference to the one record, which is reset before the
        // next row.
        row(record);
        // Rows the partial tree holds after lastWhole are left out.
        if (node == lastWhole)
            break;
    }
}

// Reads the whole file into memory and parses it; open errors carry the path, parse errors only
// pugixml's reason.
Table Read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw NubiError(QStringLiteral("%1: %2").arg(path, file.errorString()));
    return Parse(file.readAll());
}

} // namespace JobPacket
