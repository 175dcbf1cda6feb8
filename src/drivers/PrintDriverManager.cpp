/*
 * Keeps the printing system's ports and printers in step with the cloud printers of the registry,
 * and installs, renames and removes driver instances through the Lib_ helpers.
 * CheckAndAddNubiportPorts rebuilds the sorted "name=host:port" list of TCP monitor ports and
 * creates a loopback port for each cloud printer that lacks one. RefreshSystemPrinter reads that
 * list to give each matching printer its IP, port number and cloud SN, so the port scan has to run
 * first for those to be filled. AddPrintDriverInstance compares the shipped and installed driver
 * versions to choose between the configuration program and a plain spooler call.
 * TTSystemPrinterChange_T objects share one spooler change callback through a process-wide list of
 * weak references and are called back on the main thread.
 */
#include "drivers/PrintDriverManager.h"

#include <algorithm>
#include <mutex>

#include <QFileInfo>

#include "base/Config.h"
#include "base/Flags.h"
#include "base/Lib_Log.h"
#include "base/MainThread.h"
#include "base/NubiError.h"
#include "base/Timing.h"
#include "domain/PrinterRegistry.h"
#include "drivers/InboxDriverInfo.h"
#include "drivers/Lib_File.h"
#include "drivers/Lib_Printer.h"
#include "drivers/Lib_Process.h"

using namespace std::chrono_literals;

namespace {

constexpr char kLoopbackHost[] = "127.0.0.1";
// A cloud printer whose local port is this number gets no loopback port, and LocalPortName counts
// port names up from it.
constexpr int kNoPort = 9100;
constexpr auto kAfterRefreshPause = 10ms;
// The pause after the certificate step is taken whether or not the tool was started.
constexpr auto kAfterCertToolPause = 100ms;

// Decodes a UTF-8 literal, since the log and error texts here are not plain ASCII.
QString Text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Returns an empty list when no catalogue instance exists, so callers see no shipped drivers
// rather than a null.
std::vector<TTInboxDriverInfo> Catalogue() {
    TInboxDriverInfo* c = TInboxDriverInfo::Instance();
    return c ? c->Drivers() : std::vector<TTInboxDriverInfo>{};
}

// Likewise returns an empty list when no registry instance exists.
std::vector<TTPrinterInfo> CloudPrinters() {
    IPrinterRegistry* r = IPrinterRegistry::Instance();
    return r ? r->Printers() : std::vector<TTPrinterInfo>{};
}

QString PortEntryName(const QString& entry) {
    return entry.left(entry.indexOf(QLatin1Char('=')));
}

QString PortEntryValue(const QString& entry) {
    const qsizetype eq = entry.indexOf(QLatin1Char('='));
    return eq < 0 ? QString() : entry.mid(eq + 1);
}

// Names match case-insensitively, and an entry with an empty value does not count as present.
bool HasPortEntry(const QStringList& entries, const QString& name) {
    return std::any_of(entries.begin(), entries.end(), [&](const QString& e) {
        return PortEntryName(e).compare(name, Qt::CaseInsensitive) == 0 && !PortEntryValue(e).isEmpty();
    });
}

// The first four dotted numbers of a version; missing or non-numeric parts count 0.
std::array<unsigned, 4> VersionParts(const QString& v) {
    // For example, "3.10.x" gives {3, 10, 0, 0}, because toUInt returns 0 for text it cannot read;
    // parts after the fourth are ignored.
    std::array<unsigned, 4> out{};
    const QStringList parts = v.split(QLatin1Char('.'));
    for (int i = 0; i < 4 && i < parts.size(); ++i)
        out[static_cast<size_t>(i)] = parts.at(i).trimmed().toUInt();
    return out;
}

} // namespace

QString TPrintDriverManager::LocalPortName(int PortNumber) {
    // For example, 9105 gives "Nubiport005". %.3d pads to three digits but never cuts, so 10100
    // gives "Nubiport1000" and 9095 gives "Nubiport-005".
    return QString::asprintf("Nubiport%.3d", PortNumber - kNoPort);
}

void TPrintDriverManager::CheckAndAddNubiportPorts() {
    // The list is rebuilt from scratch, so ports removed from the system since the last scan drop
    // out.
    m_slLocalNetPorts.clear();
    for (const SpoolerPort& port : Spooler().EnumPorts()) {
        // Only ports whose monitor name contains TCPMON, in any case, are listed.
        if (!port.monitor.toUpper().contains(QLatin1String("TCPMON")))
            continue;
        SpoolerPort info;
        // A port whose details cannot be read is left out of the list.
        if (Lib_GetNetPortInfo(port.name, info))
            m_slLocalNetPorts << QStringLiteral("%1=%2:%3").arg(port.name, info.host).arg(info.portNumber);
    }
    // Sorted here and again after each added port, so the list stays in sorted order throughout.
    m_slLocalNetPorts.sort();
    // Without a registry, the list holds only the ports the system already had.
    if (!IPrinterRegistry::Instance())
        return;
    for (const TTPrinterInfo& p : CloudPrinters()) {
        // Printers on the base port itself get no port of their own.
        if (p.SrcLocalPort == kNoPort)
            continue;
        const QString name = LocalPortName(p.SrcLocalPort);
        // An existing entry with this name, compared case-insensitively, means the port is already
        // there.
        if (HasPortEntry(m_slLocalNetPorts, name))
            continue;
        TLog::Warn(QString::asprintf("BING_准备在系统中加入端口：名称=%s，端口=%d", qUtf8Printable(name),
                                     p.SrcLocalPort));
        // The add call's result is ignored, so a failed add shows only as a missing confirmation
        // log line and a missing entry.
        Lib_AddPrinterNetPort(name, QLatin1String(kLoopbackHost), p.SrcLocalPort);
        // The query decides: a port that exists already is as good as a created one.
        SpoolerPort info;
        if (Lib_GetNetPortInfo(name, info)) {
            // The entry is built from the loopback host and the cloud printer's port, not from
            // what the query read back.
            m_slLocalNetPorts
                << QStringLiteral("%1=%2:%3").arg(name, QLatin1String(kLoopbackHost)).arg(p.SrcLocalPort);
            m_slLocalNetPorts.sort();
            TLog::Warn(QString::asprintf("BING_已确认在系统中加入端口：名称=%s", qUtf8Printable(name)));
        }
    }
}

void TPrintDriverManager::RefreshSystemPrinter() {
    QStringList names;
    for (const SpoolerPrinter& p : Spooler().EnumPrinters())
        names << p.name;
    // Sorting the names makes m_LocalPrintDriver come out in printer-name order.
    names.sort();
    TLog::Warn(QString::asprintf("BING_RefreshSystemPrinter即将检查的系统驱动数：%d", int(names.size())));
    // Cleared before filtering, so a pass that finds nothing leaves an empty list.
    m_LocalPrintDriver.clear();

    const std::vector<TTInboxDriverInfo> catalogue = Catalogue();
    const std::vector<TTPrinterInfo> cloud = CloudPrinters();
    // Only the exact value "0" turns the built-in-only filter off.
    const bool builtInOnly = Setting(Keys::ShowBuiltInPrintDriverOnly) != QLatin1String("0");

    for (const QString& name : names) {
        // Skips a printer named FAX in any case, and any name that starts with two backslashes.
        if (name.toUpper() == QLatin1String("FAX") || name.startsWith(QLatin1String("\\\\")))
            continue;
        const QString driver = Lib_GetPrinterDriverNameLogged(name);
        // The driver name must contain the required text in any case. With an empty catalogue, no
        // printer is taken whatever its driver.
        if (!driver.contains(QLatin1String("Veradyne"), Qt::CaseInsensitive) || catalogue.empty())
            continue;
        // With the filter on, the driver must equal a catalogue Name or CompatibleName exactly,
        // case included.
        if (builtInOnly && std::none_of(catalogue.begin(), catalogue.end(), [&](const TTInboxDriverInfo& d) {
                return d.Name == driver || d.CompatibleName == driver;
            }))
            continue;

        TTSystemPrinterInfo info;
        info.PrinterName = name;
        info.DriverName = driver;
        info.PortName = Lib_GetPrinterPort(name);
        info.Comment = Lib_GetPrinterComment(name);
        // The first catalogue entry that matches case-insensitively gives the SN suffix. With no
        // match, CompatibleSNSuffix stays empty.
        for (const TTInboxDriverInfo& d : catalogue) {
            if (d.Name.compare(driver, Qt::CaseInsensitive) == 0 ||
                d.CompatibleName.compare(driver, Qt::CaseInsensitive) == 0) {
                info.CompatibleSNSuffix = d.PrinterSNSuffix;
                break;
            }
        }
        for (const QString& entry : std::as_const(m_slLocalNetPorts)) {
            if (PortEntryName(entry) != info.PortName)
                continue;
            const QString value = PortEntryValue(entry);
            const qsizetype colon = value.indexOf(QLatin1Char(':'));
            info.IP = colon < 0 ? value : value.left(colon);
            info.PortNumber = colon < 0 ? 0 : value.mid(colon + 1).toUInt();
        }
        for (const TTPrinterInfo& p : cloud) {
            // Negative ports are skipped before the cast, so they cannot wrap to a large unsigned
            // number and match.
            if (p.SrcLocalPort < 0 || static_cast<quint32>(p.SrcLocalPort) != info.PortNumber)
                continue;
            // No break here either: the last cloud printer on this port gives the SN.
            info.SN = p.SN;
            TLog::Warn(
                QString::asprintf("BING_找到端口对应的打印驱动信息：端口=%s(%d)，驱动名称=%s，制造编号=%s",
                                  qUtf8Printable(info.PortName), int(info.PortNumber), qUtf8Printable(name),
                                  qUtf8Printable(p.SN)));
        }
        // Only a printer tied to a cloud printer is moved to a successor driver.
        if (!info.SN.isEmpty()) {
            // The successor is the entry that names the current driver, exactly, as its
            // CompatibleName. The printer is then switched to that entry's Name.
            const auto successor =
                std::find_if(catalogue.begin(), catalogue.end(), [&](const TTInboxDriverInfo& d) {
                    return !d.CompatibleName.isEmpty() && d.CompatibleName == driver;
                });
            if (successor != catalogue.end()) {
                TLog::Warn(QString::asprintf(
                    "BING_发现打印驱动已更换，正在设置当前驱动实例（%s）的驱动型号（%s -> %s）",
                    qUtf8Printable(name), qUtf8Printable(successor->CompatibleName),
                    qUtf8Printable(successor->Name)));
                QString newDriver = successor->Name;
                if (Lib_SetPrinterDriverName(name, newDriver))
                    TLog::Trace(Text("BING_设置驱动型号成功。"));
                else
                    TLog::Warn(Text("BING_设置驱动型号失败：") + newDriver);
                // Read back rather than assumed, so DriverName shows what the system reports even
                // when the switch failed.
                info.DriverName = Lib_GetPrinterDriverNameLogged(name);
            }
        }
        // Every printer that passed the filters is listed, with or without an SN.
        m_LocalPrintDriver.push_back(info);
    }
    Timing::Sleep(kAfterRefreshPause);
}

TTSystemPrinterInfo TPrintDriverManager::GetLocalPrinter(int Index) const {
    if (Index < 0 || Index >= LocalPrinterCount())
        throw NubiError(QString::asprintf("获取本地云打印驱动的索引值（%d）超出范围", Index));
    return m_LocalPrintDriver[static_cast<size_t>(Index)];
}

QString TPrintDriverManager::AddPrintDriverInstance(const QString& PrinterName, const QString& DriverName,
                                                    const QString& PortName, const QString& Comment) {
    QString result;
    // Checked in this order: the port must exist and the printer name must be free before anything
    // is installed.
    if (!Lib_ExistPrintPort(PortName))
        throw NubiError(Text("出错了，指定端口名称不存在：") + PortName);
    if (Lib_ExistPrinter(PrinterName))
        throw NubiError(Text("出错了，打印驱动名称已存在：") + PrinterName);
    const bool installed = Lib_ExistPrintDriver(DriverName);
    const bool newer = IsGPDVersionNew(DriverName);
    TLog::Trace(
        QString::asprintf("驱动版本号判断：内置打印驱动的版本 %s 已安装的版本。", newer ? ">" : "<="));
    // The configuration program installs when the driver is absent or the shipped version is
    // newer. Otherwise only a printer is added for the installed driver.
    if (!installed || newer) {
        TLog::Trace(
            QString::asprintf("即将（以更新的方式）安装打印驱动实例（%s）", qUtf8Printable(PrinterName)));
        // The result is the name UIAddPrintDriverInstance reports, which is empty when the
        // catalogue has no such driver.
        result = UIAddPrintDriverInstance(DriverName, PrinterName, PortName);
        // The comment is set by a separate call, whatever the install returned.
        Lib_SetPrinterComment(PrinterName, Comment);
        return result;
    }
    // Uses the winprint print processor; on success the result is the printer name.
    if (Lib_AddPrinterInstance(DriverName, PrinterName, PortName, Comment, QStringLiteral("winprint"))) {
        result = PrinterName;
        TLog::Trace(QString::asprintf("添加打印驱动实例（%s）成功。", qUtf8Printable(PrinterName)));
    } else {
        // On failure the name stays empty and the spooler's last error is logged.
        TLog::Error(QString::asprintf("添加打印驱动实例（%s）失败：%d", qUtf8Printable(PrinterName),
                                      SpoolerLastError()));
    }
    return result;
}

QString TPrintDriverManager::UIAddPrintDriverInstance(const QString& DriverName, const QString& PrinterName,
                                                      const QString& PortName) {
    QString result;
    // Every catalogue entry that matches case-insensitively runs the steps below. result keeps
    // what the last call wrote, and stays empty when nothing matches.
    for (const TTInboxDriverInfo& d : Catalogue()) {
        if (d.Name.compare(DriverName, Qt::CaseInsensitive) != 0)
            continue;
        // The certificate tool is optional on this platform; it is started only when shipped.
        const QString certTool = Paths::ProgramPath(QStringLiteral("Driver/add_nubi_cert"));
        if (QFileInfo(certTool).isExecutable())
            TProcess::RunApp(certTool, certTool, 0, 0);
        Timing::Sleep(kAfterCertToolPause);
        // The driver package is the entry's InfFile under the shared driver directory, and the
        // entry's WHQL flag is passed on.
        Lib_PrintUIAddPrinter(Paths::ProgramPath(QStringLiteral("nubitool")),
                              Paths::DataPath(QStringLiteral("task")), PrinterName, DriverName,
                              TInboxDriverInfo::DriverDir() + QLatin1Char('/') + d.InfFile, PortName, d.WHQL,
                              result);
    }
    return result;
}

QString TPrintDriverManager::DeletePrintDriverInstance(const QString& PrintDriverInstanceName,
                                                       QString& strRet) {
    // strRet carries the spooler's message and is logged on success and failure alike. The return
    // value is the name on success and empty otherwise.
    const bool ok = Lib_DeletePrinter(PrintDriverInstanceName, strRet);
    TLog::Warn(Text("驱动删除操作返回的信息：") + strRet);
    return ok ? PrintDriverInstanceName : QString();
}

bool TPrintDriverManager::ChangePrinterName(const QString& PrinterName, const QString& NewName) {
    return Lib_ChangePrinterName(PrinterName, NewName);
}

QString TPrintDriverManager::GetSystemDriverGPDVersion(const QString& DriverName) {
    // The global qualifier calls the free function of the same name rather than this member.
    return ::GetSystemDriverGPDVersion(DriverName);
}

int TPrintDriverManager::GetSystemDriverMaxRes(const QString& DriverName) {
    // As above, this calls the free function, not this member.
    return ::GetSystemDriverMaxRes(DriverName);
}

QString TPrintDriverManager::GetInboxDriverGPDVersion(const QString& DriverName) {
    const std::vector<TTInboxDriverInfo> catalogue = Catalogue();
    // The driver is looked up case-insensitively; without an entry, the version is empty.
    const auto entry = std::find_if(catalogue.begin(), catalogue.end(), [&](const TTInboxDriverInfo& d) {
        return d.Name.compare(DriverName, Qt::CaseInsensitive) == 0;
    });
    if (entry == catalogue.end())
        return {};
    const QString folder =
        QFileInfo(TInboxDriverInfo::DriverDir() + QLatin1Char('/') + entry->InfFile).absolutePath();
    QStringList files = Lib_FindFiles(folder, QStringLiteral("*.gpd"));
    // XML files are read only when the folder has no GPD file.
    if (files.isEmpty())
        files = Lib_FindFiles(folder, QStringLiteral("*.xml"));
    QString version;
    for (const QString& file : files) {
        const DriverDataScan scan = ScanDriverVersion(file, DriverName);
        if (scan.kind == DriverDataScan::Gpd && scan.malformed)
            TLog::Error(QString::asprintf("出错了，在GPD文件（%s）中找不到版本号！", qUtf8Printable(file)));
        else if (scan.kind == DriverDataScan::Xml && scan.malformed)
            TLog::Error(QString::asprintf("出错了，在配置文件（%s）中找不到版本号！", qUtf8Printable(file)));
        else if (scan.kind == DriverDataScan::Gpd)
            TLog::Trace(QString::asprintf("软件内置打印驱动（%s）GPD版本 = %s", qUtf8Printable(DriverName),
                                          qUtf8Printable(scan.version)));
        else if (scan.kind == DriverDataScan::Xml)
            TLog::Trace(QString::asprintf("软件内置喷墨打印驱动（%s）的版本 = %s", qUtf8Printable(DriverName),
                                          qUtf8Printable(scan.version)));
        // Each file that has a version replaces the previous one, so the last in Lib_FindFiles
        // order wins. A file without one keeps the earlier value.
        if (!scan.version.isEmpty())
            version = scan.version;
    }
    return version;
}

bool TPrintDriverManager::IsVersionNewer(const QString& inbox, const QString& installed) {
    // An empty version on either side never counts as newer.
    if (inbox.isEmpty() || installed.isEmpty())
        return false;
    const auto a = VersionParts(inbox), b = VersionParts(installed);
    for (size_t i = 0; i < 4; ++i)
        if (a[i] != b[i])
            return a[i] > b[i];
    return false;
}

bool TPrintDriverManager::IsGPDVersionNew(const QString& DriverName) {
    return IsVersionNewer(GetInboxDriverGPDVersion(DriverName), GetSystemDriverGPDVersion(DriverName));
}

// --- change notification ---

struct TTSystemPrinterChange_T::Listener {
    // The callback from the listener's owner. The owner holds the only shared_ptr, while the
    // global list and posted tasks hold weak ones.
    std::function<void()> m_OnSystemPrinterChange;
};

namespace {

// Guards g_Listeners between the constructing and destroying threads and the watcher thread.
std::mutex g_ListenersLock;
// Created on first use and never freed. Entries are weak, so a destroyed listener is not called.
std::vector<std::weak_ptr<void>>* g_Listeners = nullptr; // guarded by g_ListenersLock

} // namespace

TTSystemPrinterChange_T::TTSystemPrinterChange_T(std::function<void()> OnSystemPrinterChange)
    : m_Listener(std::make_shared<Listener>(Listener{std::move(OnSystemPrinterChange)})) {
    bool first = false;
    {
        std::lock_guard lock(g_ListenersLock);
        if (!g_Listeners)
            g_Listeners = new std::vector<std::weak_ptr<void>>;
        // Only the first listener installs the spooler callback; later ones just join the list.
        first = g_Listeners->empty();
        g_Listeners->push_back(m_Listener);
    }
    if (!first)
        return;
    // Runs on the printing system's watcher thread. The hand-over does not wait: a listener
    // being destroyed on the main thread stops the watcher and must not wait for it in turn.
    Spooler().SetChangeCallback([] {
        // Changes reported after the program has stopped running are ignored.
        if (!Flags::ProgramRunning())
            return;
        // The list is copied under the lock, and tasks are posted from outside it.
        std::vector<std::weak_ptr<void>> targets;
        {
            std::lock_guard lock(g_ListenersLock);
            if (g_Listeners)
                targets = *g_Listeners;
        }
        if (targets.empty())
            return;
        TLog::Info(QString::fromUtf8("Synchronize：正在更新打印驱动列表。"));
        // One task is posted per listener, and each reaches its listener only if it is still alive
        // when the main thread runs it.
        for (const auto& target : targets) {
            PostToMainThread([target] {
                // The cast back from void is sound because every entry was made from a Listener.
                if (auto alive = std::static_pointer_cast<Listener>(target.lock()))
                    if (alive->m_OnSystemPrinterChange)
                        alive->m_OnSystemPrinterChange();
            });
        }
    });
}

TTSystemPrinterChange_T::~TTSystemPrinterChange_T() {
    bool last = false;
    {
        std::lock_guard lock(g_ListenersLock);
        // Removes this object's own entry together with any expired ones.
        std::erase_if(*g_Listeners, [this](const std::weak_ptr<void>& w) {
            return w.expired() || w.lock() == std::static_pointer_cast<void>(m_Listener);
        });
        last = g_Listeners->empty();
    }
    // Released here so that tasks already posted find it expired and do nothing.
    m_Listener.reset();
    // The last listener clears the callback by passing an empty function.
    if (last)
        Spooler().SetChangeCallback({});
}
