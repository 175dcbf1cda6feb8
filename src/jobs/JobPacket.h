#pragma once

#include <functional>
#include <vector>

#include <QHash>
#include <QString>
#include <QStringList>

#include "base/DateTime.h"
#include "domain/JobInfo.h"

// The job list files: an XML data packet of a client-side table (DATAPACKET / METADATA /
// ROWDATA) with the 14 stored columns of a job. Written by our own writer, read with pugixml.
namespace JobPacket {

struct Column {
    const char* name;
    const char* type; // "string", "i4" or "dateTime"
    int width;        // strings only
};
// The stored columns in file order.
const std::vector<Column>& Columns();

// The whole file as bytes (UTF-8, declaration first).
QByteArray Encode(const TTJobInfo* jobs, size_t count);
inline QByteArray Encode(const std::vector<TTJobInfo>& jobs) {
    return Encode(jobs.data(), jobs.size());
}
// Writes the file atomically (temporary file in the same folder, flush, rename); throws
// NubiError with the reason when that fails, leaving the previous file untouched.
void Write(const QString& path, const TTJobInfo* jobs, size_t count);
inline void Write(const QString& path, const std::vector<TTJobInfo>& jobs) {
    Write(path, jobs.data(), jobs.size());
}

// A row decoded straight into a job record. Bit i of `present` / `bad` stands for column i of
// Columns(): the row has the attribute / its value is not of the column's type.
struct Record {
    TTJobInfo job;
    quint32 present = 0;
    quint32 bad = 0;
};
// What a damaged file (cut, or spoiled part-way) could not give: the reason and the number of
// rows seen after the damage.
struct Damage {
    QString reason;
    int lost = 0;
};
// Reads a file row by row into records, without an intermediate table; `declared` gets the
// columns METADATA declares (same bits). Texts that repeat across rows (SNs, result texts)
// share one copy. Throws NubiError with the reason when the file is not a readable packet;
// with `damage` given, a damaged packet instead gives every row that ended before the damage
// and fills in `damage` (its reason stays empty for a sound file).
void ReadRecords(const QString& path, quint32& declared, const std::function<void(Record&)>& row,
                 Damage* damage = nullptr);
constexpr quint32 ColumnBit(int column) {
    return 1u << column;
}
enum ColumnIndex {
    colID,
    colStatus,
    colLocalFile,
    colCreateTime,
    colTitle,
    colSize,
    colSrcLocalPort,
    colPrinterSN,
    colPrinterNetType,
    colUploadTime,
    colPrintTime,
    colResultCode,
    colResultMsg,
    colOrderStatus,
};

// A parsed packet: the column names its METADATA declares and each row's attributes.
struct Table {
    QStringList columns;
    std::vector<QHash<QString, QString>> rows;
    bool HasColumn(const QString& name) const { return columns.contains(name); }
};
// Reads a file; throws NubiError with the reason when it is not a readable packet.
Table Read(const QString& path);
Table Parse(const QByteArray& data);

// "%04d%02d%02dT%02d:%02d:%05d" (seconds × 1000 + milliseconds).
QString FormatDateTime(TDateTime dt);
// The reverse; false for text in another shape.
bool ParseDateTime(const QString& text, TDateTime& dt);
// Escapes an attribute value as the packet writes it.
QString EscapeValue(const QString& value);

} // namespace JobPacket
