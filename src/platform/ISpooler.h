#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

// The printing system as the rest of the program sees it. Two backends: EmbeddedSpooler (state
// in <data folder>/spooler, the default without a cupsd and what unit tests use) and
// CupsSpooler (a running cupsd). Names compare case-insensitively. No function throws; every
// failure is a false/empty result plus a last error (per thread, see SpoolerLastError).

// Monitor names as the port enumeration reports them. The driver code recognises TCP/IP ports
// by "TCPMON" in the monitor name.
inline constexpr char kTcpIpPortMonitor[] = "TCPMON.DLL";
inline constexpr char kLocalPortMonitor[] = "Local Port";
// The local port every spooler has; raw output to it lands in the spooler's own folder.
inline constexpr char kFilePortName[] = "FILE:";

struct SpoolerPort {
    QString name;
    QString host; // host address of a TCP/IP port; empty for other ports ("FILE:")
    int portNumber = 0;
    QString monitor; // kTcpIpPortMonitor for TCP/IP ports, kLocalPortMonitor otherwise
    bool IsTcpIp() const { return monitor == QLatin1String(kTcpIpPortMonitor); }
};

struct SpoolerPrinter {
    QString name;
    QString port; // port name
    QString driver;
    QString comment;
    QString printProcessor;
    bool online = true;
    int jobCount = 0;
};

struct SpoolerDriver {
    QString name;
    QString dataFile; // the driver's data file (GPD/XML/PPD), empty when unknown
    QString version;  // read from the data file at installation; empty when it carries none
};

// A paper form; sizes in thousandths of a millimetre (as the spooler gives them).
struct SpoolerForm {
    QString name;
    int flags = 0; // 0 user-defined, 1 built-in, 2 printer form
    int width = 0;
    int height = 0;
};

// The paper part of a printer's default document settings. Sizes in tenths of a millimetre.
struct SpoolerDevMode {
    static constexpr unsigned kPaperSize = 0x00000002;   // paperSize is valid
    static constexpr unsigned kPaperLength = 0x00000004; // paperLength is valid
    static constexpr unsigned kPaperWidth = 0x00000008;  // paperWidth is valid
    static constexpr unsigned kFormName = 0x00010000;    // formName is valid
    unsigned fields = 0;
    QString formName;
    int paperSize = 0; // paper number: form k of EnumForms is number k + 1
    int paperWidth = 0;
    int paperLength = 0;
};

// Error codes a backend leaves as last error; the numbers are those of the original platform so
// log lines that print them keep their meaning.
namespace SpoolerError {
inline constexpr int Success = 0;
inline constexpr int FileNotFound = 2;
inline constexpr int AccessDenied = 5;
inline constexpr int InvalidParameter = 87;
inline constexpr int InsufficientBuffer = 122;
inline constexpr int AlreadyExists = 183;
inline constexpr int ServiceUnavailable = 1722; // the printing system does not answer
inline constexpr int UnknownPort = 1796;
inline constexpr int UnknownPrinterDriver = 1797;
inline constexpr int InvalidPrinterName = 1801;
inline constexpr int PrinterAlreadyExists = 1802;
inline constexpr int InvalidDataType = 1804;
inline constexpr int PrinterDriverInUse = 3001;
inline constexpr int WriteFault = 29;
inline constexpr int NotConnected = 2250;
} // namespace SpoolerError

// Last error of the calling thread, set by every backend operation (0 after success).
int SpoolerLastError();
QString SpoolerLastErrorText();
void SetSpoolerLastError(int code, const QString& text = {});
// The system's text for an error code.
QString SpoolerErrorText(int code);

class ISpooler {
public:
    virtual ~ISpooler() = default;

    // TCP/IP ports
    virtual bool AddTcpIpPort(const QString& name, const QString& host, int portNumber) = 0;
    virtual std::optional<SpoolerPort> GetPort(const QString& name) = 0;
    virtual std::vector<SpoolerPort> EnumPorts() = 0;

    // printers
    virtual bool AddPrinter(const SpoolerPrinter& printer) = 0;
    virtual bool DeletePrinter(const QString& name) = 0;
    virtual std::optional<SpoolerPrinter> GetPrinter(const QString& name) = 0;
    virtual std::vector<SpoolerPrinter> EnumPrinters() = 0;
    virtual bool SetPrinterPort(const QString& name, const QString& port) = 0;
    virtual bool RenamePrinter(const QString& name, const QString& newName) = 0;
    virtual bool SetPrinterComment(const QString& name, const QString& comment) = 0;
    virtual bool SetPrinterDriver(const QString& name, const QString& driver) = 0;
    virtual bool SetPrinterOnline(const QString& name, bool online) = 0;
    virtual int JobCount(const QString& name) = 0;

    // forms and papers
    virtual std::vector<SpoolerForm> EnumForms(const QString& printer) = 0;
    // Paper numbers the printer's driver supports, in the driver's order.
    virtual std::vector<int> SupportedPapers(const QString& printer) = 0;
    virtual std::optional<SpoolerDevMode> GetDefaultDevMode(const QString& printer) = 0;
    virtual bool SetDefaultDevMode(const QString& printer, const SpoolerDevMode& mode) = 0;

    // drivers
    virtual std::vector<SpoolerDriver> EnumDrivers() = 0;
    // Installs (or replaces) a driver from a package file: a PPD, GPD or XML data file, or an
    // inf file whose folder holds the data file.
    virtual bool InstallDriver(const QString& driverName, const QString& packageFile) = 0;
    // The data file InstallDriver takes from a package file (the file itself, or the one of an
    // inf file's folder tree this printing system uses); empty when the package file is missing.
    virtual QString DriverDataFile(const QString& packageFile) const = 0;

    // raw output; returns the job number (> 0), 0 when the document could not be started, -1
    // when the printer cannot be opened
    virtual int WriteRaw(const QString& printer, const QByteArray& data, const QString& documentName) = 0;
    // The printing system's own test page for the printer; the job number as WriteRaw gives it.
    virtual int PrintTestPage(const QString& printer) = 0;
    // Address of the printing system's web page for the printer's jobs, or (documentDefaults) its
    // default options; empty when the printing system has none.
    virtual QString WebPage(const QString& printer, bool documentDefaults) = 0;

    // Called (on a worker thread) whenever printers, ports or drivers change; one watcher at a
    // time, an empty function stops watching.
    virtual void SetChangeCallback(std::function<void()> onChange) = 0;

    // Whether changing printers and drivers needs the administrator (the configuration program
    // is then started elevated).
    virtual bool AdminNeedsElevation() const = 0;

    // Text of the calling thread's last error.
    QString LastError() const { return SpoolerLastErrorText(); }
    int LastErrorCode() const { return SpoolerLastError(); }
};

// What a driver data file says about the driver, read line by line the way the driver code
// expects: a GPD line with "GPDFileVersion", an XML line <DriverInfo Name="driver" Version="...">,
// and the XML default resolution <Resolutions DefaultOption=... DPI="x,y">.
struct DriverDataScan {
    enum Kind { None, Gpd, Xml };
    Kind kind = None;
    QString version;
    bool malformed = false; // the version line was found but holds no version
};
DriverDataScan ScanDriverVersion(const QString& dataFile, const QString& driverName);
struct DriverResolutionScan {
    bool found = false;     // a <Resolutions DefaultOption= line exists
    bool malformed = false; // ... but without DPI="..."
    QString dpiText;        // e.g. 600,600
    int dpi = 0;            // the number before the first ","; 0 when none
};
DriverResolutionScan ScanDriverResolution(const QString& dataFile);

// The process-wide spooler chosen by [Setting] Spooler (auto/embedded/cups).
ISpooler& Spooler();
// Tests and the program entry may install a specific backend.
void SetSpooler(std::unique_ptr<ISpooler> spooler);
// Builds the backend the setting asks for (auto: CUPS when a cupsd answers, else embedded).
std::unique_ptr<ISpooler> CreateSpooler(const QString& setting);
