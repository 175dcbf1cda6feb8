#pragma once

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
QByteArray Encode(const std::vector<TTJobInfo>& jobs);
// Writes the file atomically (temporary file in the same folder, flush, rename); throws
// NubiError with the reason when that fails, leaving the previous file untouched.
void Write(const QString& path, const std::vector<TTJobInfo>& jobs);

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
