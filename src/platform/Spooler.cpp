// The process-wide spooler, the per-thread last error and the driver data file scans.

#include <mutex>

#include <QFile>

#include "base/Config.h"
#include "platform/CupsSpooler.h"
#include "platform/EmbeddedSpooler.h"
#include "platform/ISpooler.h"

namespace {

// Thread-local, so a failure on one thread never overwrites the code that another thread is about
// to read back.
thread_local int t_LastError = 0;
thread_local QString t_LastErrorText;

std::mutex g_SpoolerLock;
// Created lazily by Spooler() under g_SpoolerLock; SetSpooler replaces it and destroys the
// previous instance.
std::unique_ptr<ISpooler> g_Spooler;

// Drops spaces and tabs and upper-cases the rest, so markup matches whatever its spacing or case:
// `<DriverInfo  name = "X"` becomes `<DRIVERINFONAME="X"`.
QString Compact(const QString& line) {
    QString out;
    out.reserve(line.size());
    for (QChar c : line)
        if (c != QLatin1Char(' ') && c != QLatin1Char('\t'))
            out += c;
    return out.toUpper();
}

// Text between the double quote that follows `key` and the next double quote; false when `key`
// is not directly followed by a double quote.
bool QuotedAfter(const QString& text, const QString& key, QString& value) {
    qsizetype at = text.indexOf(key + QLatin1Char('"'));
    if (at < 0)
        return false;
    at += key.size() + 1;
    const qsizetype end = text.indexOf(QLatin1Char('"'), at);
    // A value with no closing quote runs to the end of the text.
    value = end < 0 ? text.mid(at) : text.mid(at, end - at);
    return true;
}

// Reads the file line by line until `visit` returns true.
template <class F> void ForEachLine(const QString& file, F visit) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return;
    while (!f.atEnd()) {
        QString line = QString::fromUtf8(f.readLine());
        // Both CR and LF are chopped, so files with CRLF endings compare like LF ones.
        while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (visit(line))
            return;
    }
}

} // namespace

int SpoolerLastError() {
    return t_LastError;
}
QString SpoolerLastErrorText() {
    return t_LastErrorText;
}

void SetSpoolerLastError(int code, const QString& text) {
    t_LastError = code;
    // Code 0 clears the text; otherwise an empty text falls back to the standard message for the
    // code.
    t_LastErrorText = code == 0 ? QString() : (text.isEmpty() ? SpoolerErrorText(code) : text);
}

QString SpoolerErrorText(int code) {
    switch (code) {
    case SpoolerError::Success:
        return QStringLiteral("操作成功完成。");
    case SpoolerError::FileNotFound:
        return QStringLiteral("系统找不到指定的文件。");
    case SpoolerError::AccessDenied:
        return QStringLiteral("拒绝访问。");
    case SpoolerError::WriteFault:
        return QStringLiteral("系统无法写入指定的设备。");
    case SpoolerError::InvalidParameter:
        return QStringLiteral("参数错误。");
    case SpoolerError::InsufficientBuffer:
        return QStringLiteral("传递给系统调用的数据区域太小。");
    case SpoolerError::AlreadyExists:
        return QStringLiteral("当文件已存在时，无法创建该文件。");
    case SpoolerError::ServiceUnavailable:
        return QStringLiteral("打印系统没有响应。");
    case SpoolerError::UnknownPort:
        return QStringLiteral("指定的端口未知。");
    case SpoolerError::UnknownPrinterDriver:
        return QStringLiteral("打印机驱动程序未知。");
    case SpoolerError::InvalidPrinterName:
        return QStringLiteral("打印机名无效。");
    case SpoolerError::PrinterAlreadyExists:
        return QStringLiteral("打印机已经存在。");
    case SpoolerError::InvalidDataType:
        return QStringLiteral("指定的数据类型无效。");
    case SpoolerError::PrinterDriverInUse:
        return QStringLiteral("指定的打印机驱动程序当前正在使用。");
    case SpoolerError::NotConnected:
        return QStringLiteral("网络连接不存在。");
    default:
        // Codes not listed give a generic message that carries the number.
        return QStringLiteral("错误 %1。").arg(code);
    }
}

// Stops at the first line that either names a GPD version or holds the DriverInfo element for
// driverName. With neither, result keeps its defaults.
DriverDataScan ScanDriverVersion(const QString& dataFile, const QString& driverName) {
    DriverDataScan result;
    // The pattern is compacted like every line, so spaces in the driver name vanish as well: "My
    // Printer" gives `<DRIVERINFONAME="MYPRINTER"`.
    const QString pattern = Compact(QStringLiteral("<DriverInfo Name=\"%1\"").arg(driverName));
    ForEachLine(dataFile, [&](const QString& line) {
        // The version is the first quoted text on the line, so `*GPDFileVersion: "1.2"` gives 1.2.
        // A line with no quote is marked malformed and still ends the scan.
        if (line.contains(QLatin1String("GPDFileVersion"), Qt::CaseInsensitive)) {
            result.kind = DriverDataScan::Gpd;
            const qsizetype q1 = line.indexOf(QLatin1Char('"'));
            if (q1 < 0) {
                result.malformed = true;
                return true;
            }
            const qsizetype q2 = line.indexOf(QLatin1Char('"'), q1 + 1);
            result.version = q2 < 0 ? line.mid(q1 + 1) : line.mid(q1 + 1, q2 - q1 - 1);
            return true;
        }
        if (Compact(line).contains(pattern)) {
            result.kind = DriverDataScan::Xml;
            // Version is taken from the raw line, not the compacted one, so it is found only when
            // written exactly as Version=" with that case and no spaces, although the element
            // match tolerated both.
            if (!QuotedAfter(line, QStringLiteral("Version="), result.version))
                result.malformed = true;
            return true;
        }
        return false;
    });
    return result;
}

// Takes the DPI attribute of the first line that holds the default resolution option.
DriverResolutionScan ScanDriverResolution(const QString& dataFile) {
    DriverResolutionScan result;
    const QString pattern = QStringLiteral("<RESOLUTIONSDEFAULTOPTION=");
    ForEachLine(dataFile, [&](const QString& line) {
        const QString compact = Compact(line);
        if (!compact.contains(pattern))
            return false;
        result.found = true;
        // Read from the compacted, upper-cased line, so `dpi = "600,600"` is found as
        // DPI="600,600".
        if (!QuotedAfter(compact, QStringLiteral("DPI="), result.dpiText)) {
            result.malformed = true;
            return true;
        }
        const qsizetype comma = result.dpiText.indexOf(QLatin1Char(','));
        bool ok = false;
        // Only the part before the comma counts: "600,600" gives 600. A text with no comma, or
        // with no number before it, gives 0 while dpiText keeps the raw value.
        const int dpi = comma < 0 ? 0 : result.dpiText.left(comma).toInt(&ok);
        result.dpi = ok ? dpi : 0;
        return true;
    });
    return result;
}

// "embedded" selects the built-in spooler and "cups" selects CUPS outright. Any other value uses
// CUPS only when its server answers, and the built-in spooler otherwise.
std::unique_ptr<ISpooler> CreateSpooler(const QString& setting) {
    const QString choice = setting.trimmed().toLower();
    if (choice == QLatin1String("embedded"))
        return std::make_unique<EmbeddedSpooler>();
    if (choice == QLatin1String("cups") || CupsSpooler::ServerAnswers())
        return std::make_unique<CupsSpooler>();
    return std::make_unique<EmbeddedSpooler>();
}

// The lock covers both the lazy creation and the read, so concurrent first callers create a single
// spooler. The returned reference dies when SetSpooler replaces the instance.
ISpooler& Spooler() {
    std::lock_guard lock(g_SpoolerLock);
    if (!g_Spooler)
        g_Spooler = CreateSpooler(Setting(Keys::Spooler));
    return *g_Spooler;
}

void SetSpooler(std::unique_ptr<ISpooler> spooler) {
    std::lock_guard lock(g_SpoolerLock);
    g_Spooler = std::move(spooler);
}
