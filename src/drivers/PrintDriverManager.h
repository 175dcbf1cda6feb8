#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QString>
#include <QStringList>

// One printer of the printing system that belongs to the application.
struct TTSystemPrinterInfo {
    QString PrinterName;
    QString PortName;
    QString DriverName;
    QString CompatibleSNSuffix; // PrinterSNSuffix of the catalogue entry of the driver
    QString Comment;            // for our printers: the cloud printer's SN
    QString SN;                 // SN of the cloud printer whose local port is PortNumber
    QString IP;                 // host of the printer's TCP/IP port
    quint32 PortNumber = 0;
};

// Keeps the loopback ports of the cloud printers in existence and knows which printers of the
// printing system are ours (driver instances). Reads the catalogue and the registry through
// their process-wide instances. Main thread only.
class TPrintDriverManager {
public:
    TPrintDriverManager() = default;

    // Port name of a local port number: "Nubiport%.3d" of number - 9100.
    static QString LocalPortName(int PortNumber);

    void CheckAndAddNubiportPorts();
    void RefreshSystemPrinter();
    int LocalPrinterCount() const { return static_cast<int>(m_LocalPrintDriver.size()); }
    // Raises NubiError for an index outside the list.
    TTSystemPrinterInfo GetLocalPrinter(int Index) const;
    const std::vector<TTSystemPrinterInfo>& LocalPrinters() const { return m_LocalPrintDriver; }
    // Entries "name=host:port", sorted.
    const QStringList& LocalNetPorts() const { return m_slLocalNetPorts; }

    // Raises NubiError for a missing port or a taken printer name; otherwise the created
    // printer's name, empty on failure.
    static QString AddPrintDriverInstance(const QString& PrinterName, const QString& DriverName,
                                          const QString& PortName, const QString& Comment);
    // Installs the driver and creates the printer through the configuration program.
    static QString UIAddPrintDriverInstance(const QString& DriverName, const QString& PrinterName,
                                            const QString& PortName);
    static QString DeletePrintDriverInstance(const QString& PrintDriverInstanceName, QString& strRet);
    static bool ChangePrinterName(const QString& PrinterName, const QString& NewName);
    static QString GetInboxDriverGPDVersion(const QString& DriverName);
    static QString GetSystemDriverGPDVersion(const QString& DriverName);
    static bool IsGPDVersionNew(const QString& DriverName);
    // True when the shipped version is newer than the installed one (both dotted).
    static bool IsVersionNewer(const QString& inbox, const QString& installed);
    static int GetSystemDriverMaxRes(const QString& DriverName);

private:
    QStringList m_slLocalNetPorts;
    std::vector<TTSystemPrinterInfo> m_LocalPrintDriver;
};

// Tells its owner on the main thread whenever printers, ports or drivers of the printing system
// change. Any number may exist; they share the printing system's one change watch.
class TTSystemPrinterChange_T {
public:
    explicit TTSystemPrinterChange_T(std::function<void()> OnSystemPrinterChange);
    ~TTSystemPrinterChange_T();
    TTSystemPrinterChange_T(const TTSystemPrinterChange_T&) = delete;
    TTSystemPrinterChange_T& operator=(const TTSystemPrinterChange_T&) = delete;

private:
    struct Listener;
    std::shared_ptr<Listener> m_Listener;
};
