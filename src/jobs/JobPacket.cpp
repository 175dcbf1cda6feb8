#include "jobs/JobPacket.h"

#include <algorithm>
#include <limits>

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <pugixml.hpp>

#include "base/Config.h"
#include "base/NubiError.h"

namespace JobPacket {

namespace {

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// Cuts to `width` UTF-16 units without splitting a surrogate pair.
QString CutToWidth(const QString& value, int width) {
    if (width <= 0 || value.size() <= width)
        return value;
    qsizetype n = width;
    if (value.at(n - 1).isHighSurrogate())
        --n;
    return value.left(n);
}

void AppendAttribute(QString& out, const char* name, const QString& value) {
    out += QLatin1Char(' ');
    out += QLatin1String(name);
    out += QLatin1String("=\"");
    out += EscapeValue(value);
    out += QLatin1Char('"');
}

// Out-of-range numbers would not fit the packet's 4-byte integer column.
QString I4(qint64 v) {
    return QString::number(
        std::clamp<qint64>(v, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()));
}

} // namespace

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

QString FormatDateTime(TDateTime dt) {
    const QDateTime q = DateTime::ToQDateTime(dt);
    const QDate d = q.date();
    const QTime t = q.time();
    return QString::asprintf("%04d%02d%02dT%02d:%02d:%05d", d.year(), d.month(), d.day(), t.hour(),
                             t.minute(), t.second() * 1000 + t.msec());
}

bool ParseDateTime(const QString& text, TDateTime& dt) {
    // yyyymmddThh:mm:sssss
    if (text.size() != 20 || text.at(8) != QLatin1Char('T') || text.at(11) != QLatin1Char(':') ||
        text.at(14) != QLatin1Char(':'))
        return false;
    bool ok[6];
    const int year = text.mid(0, 4).toInt(&ok[0]);
    const int month = text.mid(4, 2).toInt(&ok[1]);
    const int day = text.mid(6, 2).toInt(&ok[2]);
    const int hour = text.mid(9, 2).toInt(&ok[3]);
    const int minute = text.mid(12, 2).toInt(&ok[4]);
    const int ms = text.mid(15, 5).toInt(&ok[5]);
    for (bool b : ok)
        if (!b)
            return false;
    const QDate date(year, month, day);
    const QTime time(hour, minute, ms / 1000, ms % 1000);
    if (!date.isValid() || !time.isValid())
        return false;
    dt = DateTime::FromQDateTime(QDateTime(date, time));
    return true;
}

QByteArray Encode(const std::vector<TTJobInfo>& jobs) {
    QString out;
    out.reserve(512 + static_cast<qsizetype>(jobs.size()) * 400);
    out += QLatin1String("<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>");
    for (const Column& c : Columns()) {
        out += QLatin1String("<FIELD attrname=\"") + QLatin1String(c.name) +
               QLatin1String("\" fieldtype=\"") + QLatin1String(c.type) + QLatin1Char('"');
        if (c.width > 0)
            out += QLatin1String(" WIDTH=\"") + QString::number(c.width) + QLatin1Char('"');
        out += QLatin1String("/>");
    }
    out += QLatin1String("</FIELDS><PARAMS/></METADATA><ROWDATA>");
    for (const TTJobInfo& j : jobs) {
        out += QLatin1String("<ROW");
        // An empty text is a column without a value: no attribute.
        auto text = [&](const char* name, const QString& v, int width) {
            if (!v.isEmpty())
                AppendAttribute(out, name, CutToWidth(v, width));
        };
        text("ID", j.ID, 128);
        AppendAttribute(out, "Status", I4(j.Status));
        text("LocalFile", j.LocalFile, 1024);
        AppendAttribute(out, "CreateTime", FormatDateTime(j.CreateTime));
        text("Title", j.Title, 64);
        AppendAttribute(out, "Size", I4(j.Size));
        AppendAttribute(out, "SrcLocalPort", I4(j.SrcLocalPort));
        text("PrinterSN", j.PrinterSN, 20);
        AppendAttribute(out, "PrinterNetType", I4(j.PrinterNetType));
        AppendAttribute(out, "UploadTime", FormatDateTime(j.UploadTime));
        AppendAttribute(out, "print_time", FormatDateTime(j.print_time));
        AppendAttribute(out, "result_code", I4(j.result_code));
        text("result_msg", j.result_msg, 256);
        AppendAttribute(out, "order_status", I4(j.order_status));
        out += QLatin1String("/>");
    }
    out += QLatin1String("</ROWDATA></DATAPACKET>");
    return QByteArray(kDeclaration) + out.toUtf8();
}

void Write(const QString& path, const std::vector<TTJobInfo>& jobs) {
    Paths::MakeDir(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw NubiError(QStringLiteral("%1: %2").arg(path, file.errorString()));
    const QByteArray data = Encode(jobs);
    if (file.write(data) != data.size() || !file.commit())
        throw NubiError(QStringLiteral("%1: %2").arg(path, file.errorString()));
}

Table Parse(const QByteArray& data) {
    pugi::xml_document doc;
    const pugi::xml_parse_result result = doc.load_buffer(data.constData(), static_cast<size_t>(data.size()),
                                                          pugi::parse_default, pugi::encoding_utf8);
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

Table Read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw NubiError(QStringLiteral("%1: %2").arg(path, file.errorString()));
    return Parse(file.readAll());
}

} // namespace JobPacket
