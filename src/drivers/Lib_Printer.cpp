/*
 * Wraps the printing spooler reached through Spooler() for the driver code: TCP/IP ports, printer
 * instances and their port, comment, driver and online settings, raw printing, deletion,
 * installation through an external configuration tool, and reading version and resolution from
 * installed drivers' data files. The functions keep no state of their own and look the spooler up
 * on each call. They report failure as false, an empty string, 0 or -1, and leave the spooler's
 * last error for the caller to read. KeepLastError holds that error while log lines are written,
 * and printer, port and driver names are matched case-insensitively through SameName.
 */
#include "drivers/Lib_Printer.h"

#include <chrono>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "base/Lib_Log.h"
#include "base/Timing.h"
#include "drivers/Lib_Process.h"
#include "drivers/Lib_TaskFile.h"

using namespace std::chrono_literals;

namespace {

// Pause between taking a printer offline and deleting it.
constexpr std::chrono::milliseconds kDeletePause = 100ms;
// The job enumeration of a printer returns at most this many jobs.
constexpr int kMaxJobs = 1000;

// Severity passed to DebugOutputString; the order of the values runs from most to least severe.
enum DebugLevel { dlFatal, dlError, dlWarn, dlInfo, dlDebug, dlTrace };

// Keeps the spooler's last error across logging and clean-up steps.
class KeepLastError {
public:
    // Captures the spooler's error code and text when constructed, so it must be created before
    // any logging that follows a failure.
    KeepLastError() : m_Code(SpoolerLastError()), m_Text(SpoolerLastErrorText()) {}
    // Restores the captured error on scope exit, so the caller reads the failure's error rather
    // than whatever the logging calls left behind.
    ~KeepLastError() { SetSpoolerLastError(m_Code, m_Text); }

private:
    int m_Code;
    QString m_Text;
};

// Case-insensitive equality by upper-casing both sides, for example "hp laserjet" equals "HP
// LaserJet".
bool SameName(const QString& a, const QString& b) {
    return a.toUpper() == b.toUpper();
}

// Sets InvalidPrinterName as the last error and logs it as an eight-digit hex code, so an
// empty-name lookup reads like a missing printer.
void EmptyNameError(const QString& PrinterName) {
    SetSpoolerLastError(SpoolerError::InvalidPrinterName);
    DebugOutputString(QString::asprintf("在檢查打印機【%s】的時候出錯了：0x%.8x", qUtf8Printable(PrinterName),
                                        unsigned(SpoolerError::InvalidPrinterName)),
                      dlError);
}

// Case-insensitive prefix match over all printers, keeping the spooler's spelling; an empty prefix
// returns every printer.
QStringList PrintersStartingWith(const QString& prefix) {
    QStringList names;
    for (const SpoolerPrinter& p : Spooler().EnumPrinters())
        if (p.name.toUpper().startsWith(prefix.toUpper()))
            names << p.name;
    return names;
}

} // namespace

// On failure the log message depends on the error: service-unavailable or access-denied names only
// the code, and any other error also shows the port name, host and port number.
bool Lib_AddPrinterNetPort(const QString& PortName, const QString& Host, int PortNumber) {
    if (Spooler().AddTcpIpPort(PortName, Host, PortNumber))
        return true;
    KeepLastError keep;
    const int code = SpoolerLastError();
    QString msg;
    if (code == SpoolerError::ServiceUnavailable || code == SpoolerError::AccessDenied)
        msg = QString::asprintf("打开网络端口管理操作失败：%d", code);
    else
        msg = QString::asprintf("添加打印网络端口(%s = %s:%d)失败：%d", qUtf8Printable(PortName),
                                qUtf8Printable(Host), PortNumber, code);
    TLog::Info(msg);
    DebugOutputString(msg, dlInfo);
    return false;
}

// Accepts only TCP/IP ports; any other kind fails with InvalidParameter. The copied record is cut
// to 64 characters of name and 49 of host.
bool Lib_GetNetPortInfo(const QString& PortName, SpoolerPort& info) {
    std::optional<SpoolerPort> port = Spooler().GetPort(PortName);
    if (!port)
        return false;
    if (!port->IsTcpIp()) {
        SetSpoolerLastError(SpoolerError::InvalidParameter);
        return false;
    }
    info = *port;
    info.name = info.name.left(64);
    info.host = info.host.left(49);
    return true;
}

bool Lib_GetNetPortIP(const QString& PortName, QString& ip) {
    SpoolerPort info;
    if (!Lib_GetNetPortInfo(PortName, info))
        return false;
    ip = info.host.left(64);
    return true;
}

// An empty result means either an empty name (error set and logged) or a printer the spooler could
// not return.
QString Lib_GetPrinterPort(const QString& PrinterName) {
    if (PrinterName.isEmpty()) {
        EmptyNameError(PrinterName);
        return {};
    }
    std::optional<SpoolerPrinter> p = Spooler().GetPrinter(PrinterName);
    return p ? p->port : QString();
}

// OldPort is filled before NewPort is checked, so even a call refused for an empty NewPort reports
// the printer's current port.
bool Lib_ChangePrinterPort(const QString& PrinterName, const QString& NewPort, QString& OldPort) {
    if (PrinterName.isEmpty()) {
        SetSpoolerLastError(SpoolerError::InvalidPrinterName);
        return false;
    }
    std::optional<SpoolerPrinter> p = Spooler().GetPrinter(PrinterName);
    if (!p)
        return false;
    OldPort = p->port;
    if (NewPort.isEmpty()) {
        SetSpoolerLastError(SpoolerError::InvalidParameter);
        return false;
    }
    return Spooler().SetPrinterPort(PrinterName, NewPort);
}

bool Lib_OnLinePrinter(const QString& PrinterName, bool Online) {
    if (PrinterName.isEmpty()) {
        SetSpoolerLastError(SpoolerError::InvalidPrinterName);
        return false;
    }
    return Spooler().SetPrinterOnline(PrinterName, Online);
}

// Both the current and the new name must be non-empty; either one missing gives
// InvalidPrinterName.
bool Lib_ChangePrinterName(const QString& PrinterName, const QString& NewName) {
    if (PrinterName.isEmpty() || NewName.isEmpty()) {
        SetSpoolerLastError(SpoolerError::InvalidPrinterName);
        return false;
    }
    return Spooler().RenamePrinter(PrinterName, NewName);
}

QString Lib_GetPrinterComment(const QString& PrinterName) {
    if (PrinterName.isEmpty()) {
        EmptyNameError(PrinterName);
        return {};
    }
    std::optional<SpoolerPrinter> p = Spooler().GetPrinter(PrinterName);
    return p ? p->comment : QString();
}

bool Lib_SetPrinterComment(const QString& PrinterName, const QString& Comment) {
    if (PrinterName.isEmpty()) {
        SetSpoolerLastError(SpoolerError::InvalidPrinterName);
        return false;
    }
    return Spooler().SetPrinterComment(PrinterName, Comment);
}

// Unlike Lib_GetPrinterPort, an empty name returns empty without setting an error or logging.
QString Lib_GetPrinterDriverName(const QString& PrinterName) {
    if (PrinterName.isEmpty())
        return {};
    std::optional<SpoolerPrinter> p = Spooler().GetPrinter(PrinterName);
    return p ? p->driver : QString();
}

// Same result as Lib_GetPrinterDriverName, but a failed lookup is logged unless its error is
// InvalidPrinterName; the byte count in the message is always 0.
QString Lib_GetPrinterDriverNameLogged(const QString& PrinterName) {
    if (PrinterName.isEmpty())
        return {};
    std::optional<SpoolerPrinter> p = Spooler().GetPrinter(PrinterName);
    if (p)
        return p->driver;
    // A printer that does not exist cannot be opened: that is no read failure worth a line.
    if (SpoolerLastError() != SpoolerError::InvalidPrinterName) {
        KeepLastError keep;
        TLog::Error(QString::asprintf("GetPrinter失败1：%d（返回需求字节数：%d）", SpoolerLastError(), 0));
    }
    return {};
}

// DriverName is in and out: on any failure, an empty PrinterName included, it is overwritten with
// the spooler's error text.
bool Lib_SetPrinterDriverName(const QString& PrinterName, QString& DriverName) {
    bool ok = false;
    if (PrinterName.isEmpty())
        SetSpoolerLastError(SpoolerError::InvalidPrinterName);
    else
        ok = Spooler().SetPrinterDriver(PrinterName, DriverName);
    if (!ok)
        DriverName = SpoolerLastErrorText();
    return ok;
}

// Linear, case-insensitive scan of every port; false also when enumeration returns nothing.
bool Lib_ExistPrintPort(const QString& PortName) {
    for (const SpoolerPort& p : Spooler().EnumPorts())
        if (SameName(p.name, PortName))
            return true;
    return false;
}

bool Lib_ExistPrinter(const QString& PrinterName) {
    for (const SpoolerPrinter& p : Spooler().EnumPrinters())
        if (SameName(p.name, PrinterName))
            return true;
    return false;
}

// An empty driver list counts as an enumeration failure only when a non-zero last error
// accompanies it; an empty list with error 0 simply means no match.
bool Lib_ExistPrintDriver(const QString& DriverName) {
    const std::vector<SpoolerDriver> drivers = Spooler().EnumDrivers();
    if (drivers.empty() && SpoolerLastError() != 0) {
        KeepLastError keep;
        DebugOutputString(QStringLiteral("检查打印驱动失败，列举系统打印驱动出错：") + SpoolerLastErrorText(),
                          dlError);
        return false;
    }
    for (const SpoolerDriver& d : drivers)
        if (SameName(d.name, DriverName))
            return true;
    return false;
}

// Pending jobs of the printer, capped at kMaxJobs (1000); 0 for an empty name or a printer that
// cannot be read.
int GetJobCount(const QString& PrinterName) {
    if (PrinterName.isEmpty())
        return 0;
    std::optional<SpoolerPrinter> p = Spooler().GetPrinter(PrinterName);
    return p ? std::min(p->jobCount, kMaxJobs) : 0;
}

// Steps run in order: refuse when jobs are pending, confirm the printer exists, take it offline,
// pause kDeletePause (100 ms), then delete. A failed offline step is only logged and deletion
// still goes ahead. Because GetJobCount gives 0 for a missing printer, the existence check is what
// catches it.
bool Lib_DeletePrinter(const QString& PrinterName, QString& Message) {
    Message.clear();
    if (GetJobCount(PrinterName) >= 1) {
        Message = QStringLiteral("当前打印驱动还有打印任务，不能删除！");
        DebugOutputString(Message, dlWarn);
        return false;
    }
    if (PrinterName.isEmpty() || !Spooler().GetPrinter(PrinterName)) {
        Message = QStringLiteral("打开打印驱动失败！");
        return false;
    }
    if (!Spooler().SetPrinterOnline(PrinterName, false))
        DebugOutputString(QStringLiteral("删除打印驱动：SetPrinter OFFLINE Failt!"), dlWarn);
    Timing::Sleep(kDeletePause);
    if (!Spooler().DeletePrinter(PrinterName)) {
        KeepLastError keep;
        DebugOutputString(QStringLiteral("删除打印驱动：Delete Special Printer Faile :") + PrinterName,
                          dlError);
        Message = SpoolerLastErrorText();
        return false;
    }
    return true;
}

// Fields not set here keep SpoolerPrinter's defaults.
bool Lib_AddPrinterInstance(const QString& DriverName, const QString& PrinterName, const QString& PortName,
                            const QString& Comment, const QString& PrintProcessor) {
    SpoolerPrinter p;
    p.name = PrinterName;
    p.port = PortName;
    p.driver = DriverName;
    p.comment = Comment;
    p.printProcessor = PrintProcessor;
    return Spooler().AddPrinter(p);
}

// -1 for an empty or unknown printer; otherwise whatever WriteRaw returns.
int Lib_WriteRawStringToPrinter(const QString& PrinterName, const QByteArray& Data, const QString& DocName) {
    if (PrinterName.isEmpty() || !Spooler().GetPrinter(PrinterName))
        return -1;
    return Spooler().WriteRaw(PrinterName, Data, DocName);
}

int Lib_PrintTestPage(const QString& PrinterName) {
    if (PrinterName.isEmpty() || !Spooler().GetPrinter(PrinterName))
        return -1;
    return Spooler().PrintTestPage(PrinterName);
}

// Distinguishes an unknown printer (-1) from an unreadable file (0 with FileNotFound). The whole
// file is read into memory and sent under its bare file name as the document name.
int Lib_WriteFileToPrinter(const QString& PrinterName, const QString& FileName) {
    if (PrinterName.isEmpty() || !Spooler().GetPrinter(PrinterName))
        return -1;
    QFile f(FileName);
    if (!f.open(QIODevice::ReadOnly)) {
        SetSpoolerLastError(SpoolerError::FileNotFound);
        return 0;
    }
    const QByteArray data = f.readAll();
    f.close();
    return Spooler().WriteRaw(PrinterName, data, QFileInfo(FileName).fileName());
}

// Runs ConfigTool with "/rundll32" and a task file holding the arguments, then finds the new
// printer by comparing printers whose names start with PrinterName before and after. Example:
// before holds "P" and "P (Copy 1)" and after holds three names; removing the earlier two leaves
// the new one, which is returned in NewPrinterName with 0. The result is 1 when nothing is left
// after removal. It is -1 when the task file or the run fails, or when the count did not grow by
// exactly one.
int Lib_PrintUIAddPrinter(const QString& ConfigTool, const QString& TaskFolder, const QString& PrinterName,
                          const QString& DriverName, const QString& InfFile, const QString& PortName,
                          int Unused, QString& NewPrinterName) {
    Q_UNUSED(Unused);
    DebugOutputString(QStringLiteral("Lib_UIAddPrinter <<<<<<<<<<<<<<<<<<<<<<"), dlInfo);
    // An empty PortName falls back to kFilePortName.
    const QString port = PortName.isEmpty() ? QString::fromLatin1(kFilePortName) : PortName;
    NewPrinterName.clear();
    int result = -1;

    const QString args = Lib_PrintUIArguments(PrinterName, InfFile, port, DriverName);
    const QString shown = QStringLiteral("添加打印机命令行参数：rundll32") + args;
    DebugOutputString(shown, dlInfo);
    TLog::Info(shown);

    // Taken before the tool runs, so the comparison afterwards reflects only what the tool added.
    const QStringList before = PrintersStartingWith(PrinterName);
    const QString taskFile = Lib_WriteTaskFile(TaskFolder, {args});
    if (taskFile.isEmpty())
        TLog::Error(QStringLiteral("无法写入任务文件：%1").arg(TaskFolder));
    // Changing printers needs the administrator only where the printing system says so.
    if (taskFile.isEmpty() || !Lib_ExecAppWait(ConfigTool, QStringList{QStringLiteral("/rundll32"), taskFile},
                                               Spooler().AdminNeedsElevation()))
        return -1;
    DebugOutputString(QStringLiteral("RunCMD调用成功返回。"), dlInfo);

    QStringList after = PrintersStartingWith(PrinterName);
    if (after.size() == before.size() + 1) {
        for (const QString& name : before)
            after.removeIf([&](const QString& n) { return SameName(n, name); });
        if (after.isEmpty()) {
            DebugOutputString(QStringLiteral("安装打印驱动及实例失败，原因未知！"), dlError);
            result = 1;
        } else {
            NewPrinterName = after.last();
            DebugOutputString(QString::asprintf("成功安装打印驱动以及驱动实例：%s <%d>",
                                                qUtf8Printable(NewPrinterName), int(after.size())),
                              dlInfo);
            result = 0;
        }
    }
    DebugOutputString(QStringLiteral("Lib_UIAddPrinter >>>>>>>>>>>>>>>>>>"), dlInfo);
    return result;
}

// Every driver matching the name is scanned in turn, and the first non-empty version wins. Each
// scan is logged by kind (GPD or XML) and by whether it was malformed, and a match without a
// version moves on to the next. Empty when enumeration fails or no match yields a version.
QString GetSystemDriverGPDVersion(const QString& DriverName) {
    const std::vector<SpoolerDriver> drivers = Spooler().EnumDrivers();
    if (drivers.empty() && SpoolerLastError() != 0) {
        TLog::Error(QString::asprintf("出错了，枚举系统打印驱动失败！%d", SpoolerLastError()));
        return {};
    }
    for (const SpoolerDriver& d : drivers) {
        if (!SameName(d.name, DriverName))
            continue;
        const DriverDataScan scan = ScanDriverVersion(d.dataFile, DriverName);
        if (scan.kind == DriverDataScan::Gpd && scan.malformed)
            TLog::Error(QString::asprintf("出错了，在打印驱动（%s）的GPD文件（%s）中找不到版本号！",
                                          qUtf8Printable(DriverName), qUtf8Printable(d.dataFile)));
        else if (scan.kind == DriverDataScan::Xml && scan.malformed)
            TLog::Error(QString::asprintf("出错了，在喷墨打印驱动（%s）的配置文件（%s）中找不到版本号！",
                                          qUtf8Printable(DriverName), qUtf8Printable(d.dataFile)));
        else if (scan.kind == DriverDataScan::Gpd)
            TLog::Trace(QString::asprintf("系统已安装的打印驱动（%s）GPD版本 = %s",
                                          qUtf8Printable(DriverName), qUtf8Printable(scan.version)));
        else if (scan.kind == DriverDataScan::Xml)
            TLog::Trace(QString::asprintf("系统已安装的喷墨打印驱动（%s）版本 = %s",
                                          qUtf8Printable(DriverName), qUtf8Printable(scan.version)));
        if (!scan.version.isEmpty())
            return scan.version;
    }
    return {};
}

// Drivers whose data file holds no resolution are skipped. The first malformed one ends the search
// with 0, and the first well-formed one gives its dpi, so 0 means failure, no match or a malformed
// file.
int GetSystemDriverMaxRes(const QString& DriverName) {
    const std::vector<SpoolerDriver> drivers = Spooler().EnumDrivers();
    if (drivers.empty() && SpoolerLastError() != 0) {
        TLog::Error(QString::asprintf("出错了，枚举系统打印驱动失败！%d", SpoolerLastError()));
        return 0;
    }
    for (const SpoolerDriver& d : drivers) {
        if (!SameName(d.name, DriverName))
            continue;
        const DriverResolutionScan scan = ScanDriverResolution(d.dataFile);
        if (!scan.found)
            continue;
        if (scan.malformed) {
            TLog::Error(QString::asprintf("出错了，在喷墨打印驱动（%s）的配置文件（%s）中找不到分辨率！",
                                          qUtf8Printable(DriverName), qUtf8Printable(d.dataFile)));
            return 0;
        }
        TLog::Trace(QString::asprintf("系统已安装的喷墨打印驱动（%s）分辨率 = %s", qUtf8Printable(DriverName),
                                      qUtf8Printable(scan.dpiText)));
        return scan.dpi;
    }
    return 0;
}
