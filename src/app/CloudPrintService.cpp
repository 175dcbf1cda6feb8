/*
 * Keeps the registry of cloud printers, its persistence in the data ini file, local port
 * assignment, and one transfer slot per printer. m_PrinterInfoList and m_Slots are kept the same
 * length under m_csPrinterList, so index i names the same printer in both. Pollers, a push channel
 * and a job monitor come from ServiceFactories, are fed each SN as printers come and go, and
 * report back through the OnChanged_ methods, which update the records and forward to the
 * callbacks. ExecutePrintFileEsc starts a transfer thread in a slot; the thread reports its status
 * and result into that slot, and threads leaving a slot are parked in m_RetiredThreads until they
 * end.
 */
#include "app/CloudPrintService.h"

#include <algorithm>

#include <QBuffer>
#include <QFile>
#include <QSet>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/ProfileIni.h"
#include "base/ProgramVersion.h"
#include "base/Timing.h"
#include "cloud/NetPrinter.h"
#include "drivers/Lib_Printer.h"
#include "drivers/PrintDriverManager.h"
#include "maintenance/Lib_LogUpload.h"

using namespace std::chrono_literals;

namespace {

// Time given a new transfer thread to start before its thread id is read.
constexpr auto kThreadStartWait = 50ms;
// Pause after each removal in DeletePrinter.
constexpr auto kDeleteWait = 100ms;
// Poll intervals in seconds handed to the poller factory: kind 0 (internet) every 60, kind 1 (LAN)
// every 20.
constexpr int kInternetPollSeconds = 60;
constexpr int kLanPollSeconds = 20;
// Drivers above this resolution lift a small compressed-size limit to 128 MiB on load.
constexpr int kHighResolutionDpi = 360;
constexpr qint64 kMiB = 1024 * 1024;
// The push channel needs at least one topic even with an empty registry.
const QString kPlaceholderSN = QStringLiteral("19140188AL");
const QString kLoopbackHost = QStringLiteral("127.0.0.1");

bool SameText(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool ValidSNLength(const QString& sn) {
    // Only 6-, 10- and 11-character SNs are loaded from the ini; others are skipped.
    return sn.size() == 10 || sn.size() == 11 || sn.size() == 6;
}

TTJobTransmitAllocation AllocationFromInt(int v) {
    // Stored values 0 to 3 map directly; anything else, such as -1 or 7, becomes
    // jtaInternetPriority.
    return (v >= 0 && v <= 3) ? static_cast<TTJobTransmitAllocation>(v) : jtaInternetPriority;
}

QString WindowsPortName(int port) {
    // Names the spooler port after the offset from 9100 with at least three digits: port 9105
    // gives "Nubiport005", 9100 gives "Nubiport000".
    return QString::asprintf("Nubiport%.3d", port - 9100);
}

} // namespace

TCloudPrintService::TCloudPrintService(ServiceFactories factories)
    : m_Factories(std::move(factories)), m_MqttConnectTime(DateTime::Unknown()),
      m_MqttPrinterStatusUpdateTime(DateTime::Unknown()) {
    // Computed before LoadConfig because AssignMissingPorts uses it as the upper bound of ports.
    m_MaxCloudPrinter = ComputeMaxCloudPrinter();
    LoadConfig();
    // The pollers and push channel start only after the registry is loaded, since they are seeded
    // with every loaded SN.
    StartPrinterStatusUpdate0();
    StartPrinterStatusUpdate1();
    if (m_Factories.jobStatusMonitor)
        m_StatusUpdate_T = m_Factories.jobStatusMonitor(*this);
    // Published only once construction has finished.
    s_Instance = this;
}

TCloudPrintService::~TCloudPrintService() {
    TLog::Trace(QStringLiteral("正在退出云打印管理服务。"));
    // Save and stop errors are swallowed so that the members below are still torn down.
    try {
        SaveConfig();
        StopTransferThreads();
    } catch (...) {
    }
    // Transfer threads end first (they were asked to terminate above); their reports to the main
    // thread are abandoned by then, so joining here cannot deadlock.
    m_Slots.clear();
    m_RetiredThreads.clear();
    s_Instance = nullptr;
    m_LogUploader.reset();
    m_StatusUpdate_T.reset();
    m_MqttStatus_T.reset();
    m_LanPrinterTask_T.reset();
    m_PrinterTask_T.reset();
}

void TCloudPrintService::StopTransferThreads() {
    std::lock_guard lock(m_csPrinterList);
    // Asks each running thread to end, last slot first; a throwing Terminate is ignored so the
    // rest are still asked. Retired threads are asked too, without that guard.
    for (auto it = m_Slots.rbegin(); it != m_Slots.rend(); ++it) {
        try {
            if (it->thread && !it->thread->Finished())
                it->thread->Terminate();
        } catch (...) {
        }
    }
    for (auto& t : m_RetiredThreads)
        t->Terminate();
}

void TCloudPrintService::Retire(std::unique_ptr<ITransferThread> thread) {
    std::lock_guard lock(m_csPrinterList);
    // Each call first drops retired threads that have ended, so the list holds only unfinished
    // threads plus the one handed in; a null thread only prunes.
    std::erase_if(m_RetiredThreads, [](const auto& t) { return t->Finished(); });
    if (thread)
        m_RetiredThreads.push_back(std::move(thread));
}

// Compares by pointer; -1 for a thread no longer in any slot, such as one already retired.
int TCloudPrintService::SlotIndexOf(const ITransferThread* thread) const {
    std::lock_guard lock(m_csPrinterList);
    for (size_t i = 0; i < m_Slots.size(); ++i)
        if (m_Slots[i].thread.get() == thread)
            return static_cast<int>(i);
    return -1;
}

void TCloudPrintService::StartPrinterStatusUpdate0() {
    // Returns at once when the internet poller exists, so a second call does not rebuild the push
    // channel either.
    if (m_PrinterTask_T)
        return;
    if (m_Factories.poller)
        m_PrinterTask_T = m_Factories.poller(*this, 0, kInternetPollSeconds);
    QStringList sns;
    for (const auto& p : m_PrinterInfoList)
        sns << p.SN;
    // Two printers give "SN1;SN2"; an empty registry gives kPlaceholderSN.
    const QString snList = sns.isEmpty() ? kPlaceholderSN : sns.join(QLatin1Char(';'));
    if (m_Factories.pushChannel)
        m_MqttStatus_T = m_Factories.pushChannel(*this, snList);
    for (const auto& p : m_PrinterInfoList) {
        if (m_PrinterTask_T)
            m_PrinterTask_T->AddPrinter(p.SN, p.ServerPrinterInfo);
        if (m_MqttStatus_T)
            m_MqttStatus_T->AddDevice(p.SN);
    }
}

void TCloudPrintService::StartPrinterStatusUpdate1() {
    if (m_LanPrinterTask_T)
        return;
    if (m_Factories.poller)
        m_LanPrinterTask_T = m_Factories.poller(*this, 1, kLanPollSeconds);
    if (m_LanPrinterTask_T)
        for (const auto& p : m_PrinterInfoList)
            m_LanPrinterTask_T->AddPrinter(p.SN, p.ServerPrinterInfo);
}

void TCloudPrintService::ApplySizeRules(TTPrinterInfo& p, int bigType) const {
    TTDriverExtraConfig cfg;
    // A catalogue extra config for the SN wins over big_type; without one, big_type 3 or 5 gives
    // zlib upload with 64 MiB raw and 10 MiB compressed limits, 7 gives 128 MiB for both, and any
    // other value leaves the record's current limits.
    if (m_Factories.catalogue && m_Factories.catalogue->ExtraConfigForSN(p.SN, cfg)) {
        p.UploadDataMethod = static_cast<TTUploadDataMethod>(cfg.UploadDataMethod);
        p.JobMaxSize = cfg.JobMaxSize;
        p.JobCompressMaxSize = cfg.JobCompressMaxSize;
        p.TestPageFile = cfg.TestPageFile;
    } else if (bigType == 3 || bigType == 5) {
        p.UploadDataMethod = udmFileZlib;
        p.JobMaxSize = 64 * kMiB;
        p.JobCompressMaxSize = 10 * kMiB;
    } else if (bigType == 7) {
        p.UploadDataMethod = udmFileZlib;
        p.JobMaxSize = 128 * kMiB;
        p.JobCompressMaxSize = 128 * kMiB;
    }
}

void TCloudPrintService::LoadConfig() {
    // ShowJobResult is reset to "00" on every load, whatever was stored.
    SaveSetting(Keys::ShowJobResult, QStringLiteral("00"));
    m_ServerAddr = Setting(Keys::CloudServerAddress).remove(QStringLiteral("http://"));
    m_TestPrintText = Setting(Keys::TestPrintText);
    // A negative stored timeout becomes 0.
    m_JobTimeOut = static_cast<unsigned>(std::max(0, SettingInt(Keys::JobTimeOut)));
    m_StopOnAnyError = SettingOn(Keys::StopOnAnyError);
    m_DefaultJobTransmitAllocation = AllocationFromInt(SettingInt(Keys::DefaultJobTransmitAllocation));

    std::vector<TTPrinterInfo> loaded;
    const IniDocument ini = ProfileIni::Load(Paths::DataIni());
    // Every ini value read through this is cut to 511 characters.
    auto text = [&](const QString& section, const char* key, const QString& def = {}) {
        QString v = ini.Value(section, QString::fromLatin1(key), def);
        v.truncate(511);
        return v;
    };
    auto integer = [&](const QString& section, const char* key, int def) {
        return StrToIntOrMinus1(text(section, key, QString::number(def)));
    };

    // A count below 1 reads no sections.
    const int count = StrToIntOrMinus1(
        ini.Value(QStringLiteral("CloudPrinter"), QStringLiteral("CloudPrinterCount"), QStringLiteral("0")));
    QSet<QString> loadedSNs;
    for (int n = 1; n <= count; ++n) {
        // Sections are numbered from 01 with at least two digits; the hundredth is
        // "CloudPrinter100".
        const QString section = QString::asprintf("CloudPrinter%02d", n);
        TTPrinterInfo p;
        p.SN = text(section, "SN");
        // An SN of a bad length skips only its own section; later sections are still read.
        if (!ValidSNLength(p.SN))
            continue;
        p.SNCheckSum = text(section, "CheckSum");
        p.IP = text(section, "IP");
        p.SrcLocalPort = integer(section, "SrcLocalPort", 9100);
        // The driver name is never read from the file: it is looked up in the catalogue on each
        // load.
        p.DestPrintDriver = m_Factories.catalogue ? m_Factories.catalogue->DriverNameForSN(p.SN) : QString();
        p.CloudPrinterName = text(section, "CloudPrinterName");
        p.JobTransmitAllocation = AllocationFromInt(integer(section, "JobTransmitAllocation", 1));

        // A stored big_type lives in both places: SaveConfig writes the model's, the size
        // rules read the record's.
        const int storedBigType = integer(section, "big_type", 0);
        p.big_type = p.ServerPrinterInfo.big_type = storedBigType < 0 ? 0 : storedBigType;
        // A stored big_type of 0 asks the service for the model; a failed ask leaves 0.
        if (p.big_type == 0 && m_Factories.queryDeviceModel) {
            TTServerPrinterInfo model;
            if (m_Factories.queryDeviceModel(p.SN, model))
                p.big_type = p.ServerPrinterInfo.big_type = model.big_type;
        }
        // Size rules run before the stored model fields below are read, so only big_type shapes
        // them.
        ApplySizeRules(p, p.big_type);
        // A compressed limit of 2 MiB or less is lifted for printers whose queue driver prints
        // above 360 dpi: a 600-dpi driver gives both limits 128 MiB.
        if (p.JobCompressMaxSize <= 2 * kMiB) {
            const QString driver = Lib_GetPrinterDriverName(p.CloudPrinterName);
            if (!driver.isEmpty() && GetSystemDriverMaxRes(driver) > kHighResolutionDpi)
                p.JobMaxSize = p.JobCompressMaxSize = 128 * kMiB;
        }

        p.ServerPrinterInfo.DeviceTypeId = integer(section, "DeviceTypeId", -1);
        p.ServerPrinterInfo.DeviceTypeName = text(section, "DeviceTypeName");
        p.ServerPrinterInfo.SoftType = integer(section, "SoftType", -1);
        p.ServerPrinterInfo.DPI = integer(section, "DPI", -1);
        // SoftType -1, or the stored type name "当前网络不通", marks the model unknown with DeviceTypeId
        // -1.
        if (p.ServerPrinterInfo.SoftType == -1 ||
            p.ServerPrinterInfo.DeviceTypeName == QStringLiteral("当前网络不通"))
            p.ServerPrinterInfo.DeviceTypeId = -1;
        p.TeamWorkSN = text(section, "TeamWorkSN");

        // The first section with a given SN wins; the check is case-sensitive, so "ab…" and "AB…"
        // both load.
        if (!loadedSNs.contains(p.SN)) {
            loadedSNs.insert(p.SN);
            loaded.push_back(p);
        }
    }

    {
        std::lock_guard lock(m_csPrinterList);
        // Threads of the old list are stopped and parked before the list is replaced; m_Slots is
        // rebuilt empty at the new length so index i matches in both again.
        StopTransferThreads();
        for (auto& slot : m_Slots)
            Retire(std::move(slot.thread));
        m_PrinterInfoList = std::move(loaded);
        m_Slots.clear();
        m_Slots.resize(m_PrinterInfoList.size());
    }

    // Runs after the lock is released because it creates spooler ports and saves.
    AssignMissingPorts();
}

// The same ports, in the same order, as AllocLocalPrintNetPort for each printer without a port
// in range, but in one pass and with one save: a registry of many bad entries loads in linear
// time. A printer that gets no port keeps its entry; each kind of problem is logged once with
// the number of printers it left without a port, however large the registry.
void TCloudPrintService::AssignMissingPorts() {
    const int lastPort = 9100 + m_MaxCloudPrinter;
    std::vector<int> provisioned;
    int exhausted = 0, beyondRange = 0;
    {
        std::lock_guard lock(m_csPrinterList);
        // One flag per port from kFirstPort to lastPort, set for ports already held by printers
        // within range.
        std::vector<bool> used(static_cast<size_t>(std::max(0, lastPort - kFirstPort + 1)), false);
        for (const auto& p : m_PrinterInfoList)
            if (p.SrcLocalPort >= kFirstPort && p.SrcLocalPort <= lastPort)
                used[static_cast<size_t>(p.SrcLocalPort - kFirstPort)] = true;
        // next only moves forward, so each free port is handed out once and the scan stays linear:
        // with the first two ports taken, two printers without ports get the third and fourth, in
        // list order.
        int next = kFirstPort;
        for (auto& p : m_PrinterInfoList) {
            if (p.SrcLocalPort >= kFirstPort && p.SrcLocalPort <= lastPort)
                continue;
            while (next <= lastPort && used[static_cast<size_t>(next - kFirstPort)])
                ++next;
            if (next > lastPort) {
                ++exhausted;
                continue;
            }
            // Ports above 9200 are never assigned even when m_MaxCloudPrinter allows them; such
            // printers are counted and keep their old port.
            if (next > 9200) {
                ++beyondRange;
                continue;
            }
            p.SrcLocalPort = next;
            used[static_cast<size_t>(next - kFirstPort)] = true;
            provisioned.push_back(next);
        }
    }
    if (exhausted > 0)
        TLog::Error(
            QStringLiteral("本地打印端口已经用完，不能分配！（%1台云打印机没有分配到端口）").arg(exhausted));
    if (beyondRange > 0)
        TLog::Error(
            QStringLiteral(
                "本地端口资源分配错误，配置信息有误，请删除并重新安装软件！（%1台云打印机没有分配到端口）")
                .arg(beyondRange));
    if (provisioned.empty())
        return;
    // Spooler ports and the save happen outside the lock, once for the whole pass.
    for (int port : provisioned)
        EnsureWindowsPort(port);
    SaveConfig();
}

void TCloudPrintService::SaveConfig() {
    // Works on a copy so the file is written without holding the list lock.
    std::vector<TTPrinterInfo> printers = Printers();
    // Ports beyond the configured slots are still real ports; only nonsense is stored as 0.
    const int highestPort = std::max(9120, 9100 + m_MaxCloudPrinter);
    auto write = [&](IniDocument& ini) {
        // The loader reads only sections 01 up to this count, so sections beyond it are ignored.
        ini.SetValue(QStringLiteral("CloudPrinter"), QStringLiteral("CloudPrinterCount"),
                     QString::number(printers.size()));
        int n = 0;
        for (const auto& p : printers) {
            const QString s = QString::asprintf("CloudPrinter%02d", ++n);
            const int port = (p.SrcLocalPort < 0 || p.SrcLocalPort > highestPort) ? 0 : p.SrcLocalPort;
            ini.SetValue(s, QStringLiteral("SN"), p.SN);
            ini.SetValue(s, QStringLiteral("CheckSum"), p.SNCheckSum);
            ini.SetValue(s, QStringLiteral("IP"), p.IP);
            ini.SetValue(s, QStringLiteral("SrcLocalPort"), QString::number(port));
            ini.SetValue(s, QStringLiteral("CloudPrinterName"), p.CloudPrinterName);
            ini.SetValue(s, QStringLiteral("JobTransmitAllocation"),
                         QString::number(p.JobTransmitAllocation));
            ini.SetValue(s, QStringLiteral("DeviceTypeId"),
                         QString::number(p.ServerPrinterInfo.DeviceTypeId));
            ini.SetValue(s, QStringLiteral("DeviceTypeName"), p.ServerPrinterInfo.DeviceTypeName);
            ini.SetValue(s, QStringLiteral("SoftType"), QString::number(p.ServerPrinterInfo.SoftType));
            ini.SetValue(s, QStringLiteral("DPI"), QString::number(p.ServerPrinterInfo.DPI));
            ini.SetValue(s, QStringLiteral("TeamWorkSN"), p.TeamWorkSN);
            // Written from the model info, not the record's own big_type; LoadConfig sets both
            // from it.
            ini.SetValue(s, QStringLiteral("big_type"), QString::number(p.ServerPrinterInfo.big_type));
        }
    };
    const QString path = Paths::DataIni();
    // A nonzero result is taken as an errno code for strerror.
    const int err = ProfileIni::Edit(path, write);
    if (err == 0)
        return;
    TLog::Error(QStringLiteral("保存ini文件出错：%1").arg(QString::fromLocal8Bit(strerror(err))));
    // The file holds more than the registry (credentials, settings): it is never deleted to
    // make a save succeed. The write is atomic, so the old file is still whole.
    TLog::Error(QStringLiteral("文件（%1）未被修改，云打印机配置没有保存。").arg(path));
}

std::vector<TTPrinterInfo> TCloudPrintService::Printers() const {
    std::lock_guard lock(m_csPrinterList);
    // Returns a copy, so callers iterate without holding m_csPrinterList.
    return m_PrinterInfoList;
}

int TCloudPrintService::GetPrinterCount() const {
    std::lock_guard lock(m_csPrinterList);
    return static_cast<int>(m_PrinterInfoList.size());
}

TTPrinterInfo TCloudPrintService::GetPrinterInfo(int Index) const {
    std::lock_guard lock(m_csPrinterList);
    if (Index < 0 || Index >= static_cast<int>(m_PrinterInfoList.size()))
        throw NubiError(QStringLiteral("打印机列表索引值(%1)超出范围！").arg(Index));
    return m_PrinterInfoList[static_cast<size_t>(Index)];
}

// Takes no lock: callers hold m_csPrinterList. Returns the first case-insensitive match.
int TCloudPrintService::FindIndexIgnoreCase(const QString& SN) const {
    for (size_t i = 0; i < m_PrinterInfoList.size(); ++i)
        if (SameText(m_PrinterInfoList[i].SN, SN))
            return static_cast<int>(i);
    return -1;
}

int TCloudPrintService::GetPrinterIndex(const QString& SN) const {
    std::lock_guard lock(m_csPrinterList);
    return FindIndexIgnoreCase(SN);
}

bool TCloudPrintService::GetPrinterInfoFromSN(const QString& SN, TTPrinterInfo& pinfo) const {
    std::lock_guard lock(m_csPrinterList);
    for (const auto& p : m_PrinterInfoList) {
        // Compares exactly, unlike lookups through FindIndexIgnoreCase, and takes the first match.
        if (p.SN == SN) {
            pinfo = p;
            return true;
        }
    }
    return false;
}

bool TCloudPrintService::GetPrinterInfoFromPortNumber(int PortNumber, TTPrinterInfo& pinfo) const {
    std::lock_guard lock(m_csPrinterList);
    for (const auto& p : m_PrinterInfoList) {
        // The first printer with that port wins.
        if (p.SrcLocalPort == PortNumber) {
            pinfo = p;
            return true;
        }
    }
    return false;
}

bool TCloudPrintService::GetPrinterStatus(const QString& PrinterSN, int& StatusCodeInternet,
                                          int& StatusCodeEnternet) const {
    std::lock_guard lock(m_csPrinterList);
    const int i = FindIndexIgnoreCase(PrinterSN);
    if (i < 0)
        return false;
    // StatusCode1 holds the internet status (NetType 0) and StatusCode2 the LAN status (NetType
    // 1).
    StatusCodeInternet = m_PrinterInfoList[static_cast<size_t>(i)].StatusCode1;
    StatusCodeEnternet = m_PrinterInfoList[static_cast<size_t>(i)].StatusCode2;
    return true;
}

void TCloudPrintService::GetPrintDriverInstanceFromSN(const QString& SN,
                                                      QStringList& PrintDriverInstances) const {
    PrintDriverInstances.clear();
    TTPrinterInfo p;
    if (!GetPrinterInfoFromSN(SN, p))
        return;
    auto consider = [&](const QString& name, const QString& comment, const QString& host, int portNumber) {
        if (host != kLoopbackHost || portNumber != p.SrcLocalPort)
            return;
        // The first queue found goes in as is; later ones whose comment equals the SN go in front,
        // the rest are appended: X (other comment) then Y (comment equal to the SN) give [Y, X].
        if (PrintDriverInstances.isEmpty())
            PrintDriverInstances << name;
        else if (SameText(comment, SN))
            PrintDriverInstances.prepend(name);
        else
            PrintDriverInstances << name;
    };
    // With a driver manager its list of local printers is used; otherwise the spooler is asked
    // directly and each queue's port is resolved.
    if (m_DriverManager) {
        for (const TTSystemPrinterInfo& printer : m_DriverManager->LocalPrinters())
            consider(printer.PrinterName, printer.Comment, printer.IP, static_cast<int>(printer.PortNumber));
        return;
    }
    for (const SpoolerPrinter& printer : Spooler().EnumPrinters()) {
        SpoolerPort port;
        if (Lib_GetNetPortInfo(printer.port, port))
            consider(printer.name, printer.comment, port.host, port.portNumber);
    }
}

void TCloudPrintService::UpdateAllDriverInstance() {
    // Queues are found without the lock held, since GetPrintDriverInstanceFromSN takes it itself;
    // the lock is then taken per printer to write back.
    for (const TTPrinterInfo& p : Printers()) {
        QStringList instances;
        GetPrintDriverInstanceFromSN(p.SN, instances);
        std::lock_guard lock(m_csPrinterList);
        for (auto& q : m_PrinterInfoList) {
            if (q.SN != p.SN)
                continue;
            // The first queue becomes the instance; with no queue the instance is cleared but
            // CloudPrinterName keeps its old value.
            q.DestPrintDriverInstance = instances.value(0);
            if (!q.DestPrintDriverInstance.isEmpty())
                q.CloudPrinterName = q.DestPrintDriverInstance;
        }
    }
}

int TCloudPrintService::GetUnUsedPrintPort() const {
    std::lock_guard lock(m_csPrinterList);
    // Returns the lowest port from kFirstPort to 9100 + m_MaxCloudPrinter that no printer holds,
    // and throws when all are taken.
    for (int port = kFirstPort; port <= 9100 + m_MaxCloudPrinter; ++port) {
        const bool used = std::any_of(m_PrinterInfoList.begin(), m_PrinterInfoList.end(),
                                      [port](const TTPrinterInfo& p) { return p.SrcLocalPort == port; });
        if (!used)
            return port;
    }
    throw NubiError(QStringLiteral("本地打印端口已经用完，不能分配！"));
}

void TCloudPrintService::EnsureWindowsPort(int port) const {
    const QString name = WindowsPortName(port);
    if (!Lib_ExistPrintPort(name))
        Lib_AddPrinterNetPort(name, kLoopbackHost, port);
}

int TCloudPrintService::AllocLocalPrintNetPort(int Index) {
    int port = 0;
    {
        std::lock_guard lock(m_csPrinterList);
        if (Index < 0 || Index >= static_cast<int>(m_PrinterInfoList.size()))
            throw NubiError(QStringLiteral("云打印机索引超出范围：%1").arg(Index));
        port = m_PrinterInfoList[static_cast<size_t>(Index)].SrcLocalPort;
        // A port already in range is kept; any other, such as 0, is replaced by the lowest free
        // one.
        if (port < kFirstPort || port > 9100 + m_MaxCloudPrinter)
            port = GetUnUsedPrintPort();
        // Ports above 9200 are refused even when they are in range.
        if (port > 9200)
            throw NubiError(QStringLiteral("本地端口资源分配错误，配置信息有误，请删除并重新安装软件！"));
        m_PrinterInfoList[static_cast<size_t>(Index)].SrcLocalPort = port;
    }
    // Port creation and the save run after the lock is released.
    EnsureWindowsPort(port);
    SaveConfig();
    return port;
}

int TCloudPrintService::AllocLocalPrintNetPort(const QString& SN) {
    const int index = GetPrinterIndex(SN);
    // An unknown SN throws instead of returning -1.
    if (index < 0)
        throw NubiError(QStringLiteral("检查网口信息时找不着指定的制造编号：") + SN);
    return AllocLocalPrintNetPort(index);
}

bool TCloudPrintService::QueryModel(TTPrinterInfo& aPrinter) const {
    TTServerPrinterInfo model;
    // Success needs a factory, a true answer and a known DeviceTypeId; otherwise the model fields
    // are reset to -1 and an empty name so the printer reads as unknown.
    const bool ok = m_Factories.queryDeviceModel && m_Factories.queryDeviceModel(aPrinter.SN, model) &&
                    model.DeviceTypeId != -1;
    if (ok) {
        aPrinter.ServerPrinterInfo = model;
    } else {
        aPrinter.ServerPrinterInfo.DeviceTypeId = -1;
        aPrinter.ServerPrinterInfo.SoftType = -1;
        aPrinter.ServerPrinterInfo.DPI = -1;
        aPrinter.ServerPrinterInfo.DeviceTypeName.clear();
    }
    return ok;
}

void TCloudPrintService::AddCloudPrinter(TTPrinterInfo& aPrinter, bool modelAsked) {
    IDriverCatalogue* catalogue = m_Factories.catalogue;
    {
        std::lock_guard lock(m_csPrinterList);
        // An SN already registered, in any case, only refreshes the stored entry's driver name;
        // aPrinter itself gets no port and nothing is saved.
        const int existing = FindIndexIgnoreCase(aPrinter.SN);
        if (existing >= 0) {
            if (catalogue)
                m_PrinterInfoList[static_cast<size_t>(existing)].DestPrintDriver =
                    catalogue->DriverNameForSN(aPrinter.SN);
            return;
        }
    }
    // Only catalogue printers (printer_type 0) ask for a model, when it is unknown and was not
    // asked already, and take their driver name from the catalogue.
    if (aPrinter.printer_type == 0) {
        if (aPrinter.ServerPrinterInfo.DeviceTypeId == -1 && !modelAsked)
            QueryModel(aPrinter);
        aPrinter.DestPrintDriver = catalogue ? catalogue->DriverNameForSN(aPrinter.SN) : QString();
    }

    aPrinter.SrcLocalPort = GetUnUsedPrintPort(); // throws when every port is taken: nothing added
    // SoftType 3 or 5 forces internet priority; other printers get the configured default.
    aPrinter.JobTransmitAllocation =
        (aPrinter.ServerPrinterInfo.SoftType == 3 || aPrinter.ServerPrinterInfo.SoftType == 5)
            ? jtaInternetPriority
            : m_DefaultJobTransmitAllocation;
    // Default limits of 10 MiB raw and 2 MiB compressed hold unless the size rules replace them.
    aPrinter.UploadDataMethod = udmFileZlib;
    aPrinter.JobMaxSize = 10 * kMiB;
    aPrinter.JobCompressMaxSize = 2 * kMiB;
    aPrinter.TestPageFile.clear();
    ApplySizeRules(aPrinter, aPrinter.big_type);

    // A service-driver printer's queue, named by DestPrintDriverInstance, is moved onto the port
    // created for it.
    if (aPrinter.printer_type == 1) {
        EnsureWindowsPort(aPrinter.SrcLocalPort);
        QString oldPort;
        Lib_ChangePrinterPort(aPrinter.DestPrintDriverInstance, WindowsPortName(aPrinter.SrcLocalPort),
                              oldPort);
    }

    {
        std::lock_guard lock(m_csPrinterList);
        // The record and an empty slot are appended together, keeping both lists the same length.
        m_PrinterInfoList.push_back(aPrinter);
        m_Slots.emplace_back();
    }
    if (m_PrinterTask_T)
        m_PrinterTask_T->AddPrinter(aPrinter.SN, aPrinter.ServerPrinterInfo);
    if (m_LanPrinterTask_T)
        m_LanPrinterTask_T->AddPrinter(aPrinter.SN, aPrinter.ServerPrinterInfo);
    if (m_MqttStatus_T)
        m_MqttStatus_T->AddDevice(aPrinter.SN);
    SaveConfig();
    // The pollers' countdowns restart and the internet status is asked at once, so the new printer
    // gets a status without waiting a full poll.
    if (m_PrinterTask_T)
        m_PrinterTask_T->RestartCountdown();
    if (m_LanPrinterTask_T)
        m_LanPrinterTask_T->RestartCountdown();
    UpdatePrinterStatus(aPrinter.SN);
}

bool TCloudPrintService::DeletePrinter(const QString& SN) {
    bool removed = false;
    // Walks from the end so erasing an entry does not shift those still to visit; every
    // case-insensitive match is removed.
    for (int i = GetPrinterCount() - 1; i >= 0; --i) {
        TTPrinterInfo p;
        std::unique_ptr<ITransferThread> thread;
        {
            std::lock_guard lock(m_csPrinterList);
            // The list may have shrunk since the count was taken, so the index is checked again
            // under the lock.
            if (i >= static_cast<int>(m_PrinterInfoList.size()) ||
                !SameText(m_PrinterInfoList[size_t(i)].SN, SN))
                continue;
            p = m_PrinterInfoList[size_t(i)];
            TLog::Warn(QStringLiteral("即将删除云打印机对象，SN=%1, 打印驱动实例名称=%2")
                           .arg(p.SN, p.DestPrintDriverInstance));
            // The thread leaves with its slot; it is stopped and parked outside the lock.
            thread = std::move(m_Slots[size_t(i)].thread);
            m_PrinterInfoList.erase(m_PrinterInfoList.begin() + i);
            m_Slots.erase(m_Slots.begin() + i);
        }
        if (thread && !thread->Finished())
            thread->Terminate();
        Retire(std::move(thread));
        if (m_PrinterTask_T)
            m_PrinterTask_T->RemovePrinter(p.SN);
        if (m_LanPrinterTask_T)
            m_LanPrinterTask_T->RemovePrinter(p.SN);
        if (m_MqttStatus_T)
            m_MqttStatus_T->RemoveDevice(p.SN);
        // Each removal saves and then waits 100 ms, so N matches cost N saves and N pauses.
        SaveConfig();
        Timing::Sleep(kDeleteWait);
        removed = true;
    }
    return removed;
}

void TCloudPrintService::CheckSlotIndex(int index, const char* what) const {
    // Takes no lock: callers hold m_csPrinterList. The message shows the highest valid index, -1
    // for an empty list.
    const int count = static_cast<int>(m_Slots.size());
    if (index < 0 || index >= count)
        throw NubiError(QStringLiteral("云打印机索引值（%1）超出范围（%2），%3")
                            .arg(index)
                            .arg(count - 1)
                            .arg(QString::fromUtf8(what)));
}

TTPrintTaskStatus TCloudPrintService::GetPrintTaskStatus(int Index) const {
    std::lock_guard lock(m_csPrinterList);
    CheckSlotIndex(Index, "不能获取传输状态！");
    return m_Slots[size_t(Index)].status;
}

void TCloudPrintService::ResetPrintTaskStatus(int PrinterIndex) {
    std::lock_guard lock(m_csPrinterList);
    CheckSlotIndex(PrinterIndex, "不能获取传输状态！");
    m_Slots[size_t(PrinterIndex)].status = ptsIdle;
}

bool TCloudPrintService::StopTransfer(int PrinterIndex) {
    std::lock_guard lock(m_csPrinterList);
    CheckSlotIndex(PrinterIndex, "不能停止传输！");
    ITransferThread* thread = m_Slots[size_t(PrinterIndex)].thread.get();
    // True when no transfer runs; false when a running one was only asked to terminate.
    if (!thread || thread->Finished())
        return true;
    thread->Terminate();
    return false;
}

void TCloudPrintService::OnChanged_PrintTaskStatus(int PrinterIndex, TTPrintTaskStatus PrintTaskStatus) {
    std::lock_guard lock(m_csPrinterList);
    CheckSlotIndex(PrinterIndex, "不能设置传输状态！");
    m_Slots[size_t(PrinterIndex)].status = PrintTaskStatus;
}

void TCloudPrintService::OnFinish_Execute(int PrinterIndex, const TTServerResult& ServerResult) {
    {
        std::lock_guard lock(m_csPrinterList);
        CheckSlotIndex(PrinterIndex, "不能设置传输完成！");
        auto& slot = m_Slots[size_t(PrinterIndex)];
        // The CommID set when the job started survives the thread's result.
        const QString commID = slot.result.CommID;
        slot.result = ServerResult;
        slot.result.CommID = commID;
        slot.status = ptsFinish;
    }
    // The callback runs after the lock is released.
    if (OnTransferFinished)
        OnTransferFinished();
}

TTServerResult TCloudPrintService::GetExecuteResult(int Index) const {
    std::lock_guard lock(m_csPrinterList);
    CheckSlotIndex(Index, "不能获取执行结果！");
    return m_Slots[size_t(Index)].result;
}

bool TCloudPrintService::ExecutePrintFileEsc(const QString& CommID, int PrinterIndex, QString& ErrorMessage,
                                             int& JobStatus, const QString& OrderID,
                                             const QString& FileName) {
    // JobStatus is -9 on entry, -11 for a bad index and -4 when no thread started.
    JobStatus = -9;
    ErrorMessage.clear();
    TTPrinterInfo printer;
    {
        std::lock_guard lock(m_csPrinterList);
        const int count = static_cast<int>(m_PrinterInfoList.size());
        if (PrinterIndex < 0 || PrinterIndex >= count) {
            const QString msg = QStringLiteral("*** 云打印机索引值（%1）超出范围（%2），不能执行任务！ ***")
                                    .arg(PrinterIndex)
                                    .arg(count - 1);
            TLog::Error(msg);
            DebugOutputString(msg, 1);
            JobStatus = -11;
            return false;
        }
        printer = m_PrinterInfoList[size_t(PrinterIndex)];
    }
    TLog::Info(QStringLiteral("云打印服务准备分配打印线程，任务ID=%1").arg(OrderID));

    std::unique_ptr<ITransferThread> thread;
    // The thread is built from a copy of the record, outside the lock.
    if (m_Factories.transferThread)
        thread = m_Factories.transferThread(*this, printer, FileName, OrderID, PrinterIndex);
    ITransferThread* started = thread.get();
    std::unique_ptr<ITransferThread> previous;
    {
        std::lock_guard lock(m_csPrinterList);
        auto& slot = m_Slots[size_t(PrinterIndex)];
        slot.status = ptsPrintEsc;
        slot.result.CommID = CommID;
        // The slot reads as waiting, CommResult -2, until the thread reports.
        slot.result.CommResult = -2;
        slot.result.CommErrorMessage = QStringLiteral("正在等待任务开始。");
        previous = std::move(slot.thread);
        slot.thread = std::move(thread);
    }
    // The dispatcher gives a slot away only once its thread ended; should one still run, it stops
    // here, so that a printer never has two transfers.
    if (previous && !previous->Finished())
        previous->Terminate();
    Retire(std::move(previous));
    if (started)
        started->Start();
    // Waits 50 ms so the new thread has started before its id is read; an id of 0 counts as a
    // failed start.
    Timing::Sleep(kThreadStartWait);

    const unsigned long threadId = started ? started->ThreadId() : 0;
    if (threadId == 0) {
        JobStatus = -4;
        TLog::Error(QStringLiteral("任务%1创建打印线程失败！").arg(OrderID));
        return false;
    }
    const QString msg =
        QStringLiteral("云打印服务已发起打印，线程ID=%1，任务ID=%2").arg(threadId).arg(OrderID);
    TLog::Info(msg);
    DebugOutputString(msg, 3);
    // Only a started job is handed to the job status monitor.
    if (m_StatusUpdate_T)
        m_StatusUpdate_T->AddJob(printer.SN, OrderID);
    return true;
}

void TCloudPrintService::OnUpdateJobPrinterNetType(const QString& PrinterSN, const QString& JobID,
                                                   int NetType) {
    // Only a LAN report (NetType 1) ends tracking of the job.
    if (NetType == 1)
        OnJobEnd(PrinterSN, JobID);
}

void TCloudPrintService::OnJobEnd(const QString& PrinterSN, const QString& JobID) {
    if (m_StatusUpdate_T)
        m_StatusUpdate_T->RemoveJob(PrinterSN, JobID);
}

void TCloudPrintService::OnChanged_PrinterStatus(const QString& PrinterSN, int NetType, int StatusCode,
                                                 const QString& StatusMessage, const QString& IP,
                                                 bool FromPush) {
    // Push reports stamp the time of the last push status.
    if (FromPush)
        m_MqttPrinterStatusUpdateTime = DateTime::Now();

    QList<QPair<QString, QString>> pairs;
    // A batch "SN1/3,SN2/0" gives pairs (SN1, "3") and (SN2, "0") and ignores StatusCode; an item
    // without a slash keeps its whole text as SN with an empty value. Text with no slash at all is
    // one SN with StatusCode.
    if (PrinterSN.contains(QLatin1Char('/'))) {
        for (const QString& item : PrinterSN.split(QLatin1Char(','))) {
            const qsizetype slash = item.indexOf(QLatin1Char('/'));
            pairs.append({item.left(slash), slash < 0 ? QString() : item.mid(slash + 1)});
        }
    } else {
        pairs.append({PrinterSN, QString::number(StatusCode)});
    }

    for (const auto& [sn, value] : pairs) {
        bool numeric = false;
        // An empty or non-numeric value becomes code 0.
        int code = value.trimmed().toInt(&numeric);
        if (!numeric)
            code = 0;
        // A NetType other than 0 or 1 stops the whole call at the first pair.
        if (NetType != 0 && NetType != 1) {
            TLog::Warn(QStringLiteral("错误：没有指定网络类型，云打印服务内部不能更新打印机状态！"));
            return;
        }
        std::vector<ITransferThread*> running;
        {
            std::lock_guard lock(m_csPrinterList);
            const int index = FindIndexIgnoreCase(sn);
            if (index < 0)
                return; // the remaining pairs are dropped with it
            // Threads of this SN that are sending or querying a job are collected here and told of
            // the change after the lock is released.
            for (size_t i = 0; i < m_PrinterInfoList.size(); ++i) {
                const auto& slot = m_Slots[i];
                if (SameText(m_PrinterInfoList[i].SN, sn) && slot.thread &&
                    (slot.status == ptsPrintEsc || slot.status == ptsQueryPrintTaskStatus))
                    running.push_back(slot.thread.get());
            }
            auto& p = m_PrinterInfoList[size_t(index)];
            // NetType 1 writes the LAN fields and the IP; NetType 0 writes the internet fields and
            // leaves the IP.
            if (NetType == 1) {
                p.StatusCode2 = code;
                p.StatusMessage2 = StatusMessage;
                p.UpdateTime2 = DateTime::Now();
                p.IP = IP;
            } else {
                p.StatusCode1 = code;
                p.StatusMessage1 = StatusMessage;
                p.UpdateTime1 = DateTime::Now();
            }
        }
        for (ITransferThread* t : running)
            t->OnChanged_DeviceInfo(NetType, code, IP);
        // Only internet changes are logged.
        if (NetType == 0) {
            const QString msg = QStringLiteral("云打印服务内部已更新打印机（%1）的互联网状态：%2=%3")
                                    .arg(sn)
                                    .arg(code)
                                    .arg(StatusMessage);
            TLog::Warn(msg);
            DebugOutputString(msg, 2);
        }
        if (OnChanged_PrinterStatusInfos)
            OnChanged_PrinterStatusInfos(sn, NetType, StatusMessage, code);
    }
}

void TCloudPrintService::OnChanged_PrinterModelInfo(const QString& PrinterSN,
                                                    const TTServerPrinterInfo& ServerPrinterInfo) {
    {
        std::lock_guard lock(m_csPrinterList);
        const int i = FindIndexIgnoreCase(PrinterSN);
        if (i < 0)
            return;
        // The new model is saved at once; size limits are not recomputed.
        m_PrinterInfoList[size_t(i)].ServerPrinterInfo = ServerPrinterInfo;
    }
    SaveConfig();
}

void TCloudPrintService::OnChanged_PrinterConfig(const QString& PrinterSN, const TTPrinterInfo& pinfo) {
    {
        std::lock_guard lock(m_csPrinterList);
        const int i = FindIndexIgnoreCase(PrinterSN);
        if (i < 0)
            return;
        // Only the allocation and TeamWorkSN are taken from pinfo.
        m_PrinterInfoList[size_t(i)].JobTransmitAllocation = pinfo.JobTransmitAllocation;
        m_PrinterInfoList[size_t(i)].TeamWorkSN = pinfo.TeamWorkSN;
    }
    SaveConfig();
}

void TCloudPrintService::UpdatePrinterExtraConfig(const QString& DestPrintDriver,
                                                  const TTDriverExtraConfig& cfg) {
    std::lock_guard lock(m_csPrinterList);
    // Applies to every printer whose driver name matches case-insensitively; nothing is saved, as
    // SaveConfig writes none of these fields.
    for (auto& p : m_PrinterInfoList) {
        if (!SameText(p.DestPrintDriver, DestPrintDriver))
            continue;
        p.UploadDataMethod = static_cast<TTUploadDataMethod>(cfg.UploadDataMethod);
        p.TestPageFile = cfg.TestPageFile;
        p.JobMaxSize = cfg.JobMaxSize;
        p.JobCompressMaxSize = cfg.JobCompressMaxSize;
    }
}

void TCloudPrintService::OnChanged_NetWorkStatus(int Status) {
    m_MqttNetworkStatus = Status;
    // Status 1 stamps the connect time; any change restarts only the internet poller's countdown.
    if (Status == 1)
        m_MqttConnectTime = DateTime::Now();
    const QString msg = QStringLiteral("网络状态已变更：%1，即将需要更新打印机状态。").arg(Status);
    TLog::Error(msg);
    DebugOutputString(msg, 1);
    if (m_PrinterTask_T)
        m_PrinterTask_T->RestartCountdown();
}

void TCloudPrintService::UpdatePrinterStatus(const QString& PrinterSN) {
    // The old internet status is read for the log, which shows the value before the update, not
    // the new one.
    int before = -1;
    QString beforeText;
    {
        std::lock_guard lock(m_csPrinterList);
        const int i = FindIndexIgnoreCase(PrinterSN);
        if (i >= 0) {
            before = m_PrinterInfoList[size_t(i)].StatusCode1;
            beforeText = m_PrinterInfoList[size_t(i)].StatusMessage1;
        }
    }
    int code = 0;
    QString message, ip;
    // An answer is applied as an internet, non-push report; a failed ask changes nothing.
    if (m_Factories.queryPrinterStatus && m_Factories.queryPrinterStatus(PrinterSN, code, message, ip))
        OnChanged_PrinterStatus(PrinterSN, 0, code, message, ip, false);
    TLog::Info(QStringLiteral("已通知更新互联网云打印机（%1）状态（即时状态）信息：%2=%3")
                   .arg(PrinterSN)
                   .arg(before)
                   .arg(beforeText));
}

bool TCloudPrintService::_PrintEsc(const TTPrinterInfo& Device, TTServerResult& ret,
                                   const QByteArray& aContext, const QString& OrderID) {
    // Wraps the bytes in a read-only buffer so both overloads go through the stream path.
    QBuffer buffer;
    buffer.setData(aContext);
    buffer.open(QIODevice::ReadOnly);
    return _PrintEsc(Device, ret, buffer, OrderID);
}

bool TCloudPrintService::_PrintEsc(const TTPrinterInfo& Device, TTServerResult& ret, QIODevice& aStream,
                                   const QString& OrderID) {
    return TNetPrinter::DirectPrintEsc(Device, ret, aStream, OrderID);
}

QString TCloudPrintService::ProgramVersion(bool Bit3) {
    return ProgramVersionText(Bit3);
}

void TCloudPrintService::OnChanged_UPPCLOG(const QString& PrinterSN) {
    UploadLogs(PrinterSN, {});
}

void TCloudPrintService::UploadLogs(const QString& PrinterSN,
                                    std::function<void(bool ok, const QString& reply)> done) {
    TTPrinterInfo p;
    // An unknown SN (exact match) ends at once, with done(false, empty) when a callback was given.
    if (!GetPrinterInfoFromSN(PrinterSN, p)) {
        TLog::Error(QStringLiteral("不能上传日志文件，当前不包含指定的制造编号：") + PrinterSN);
        if (done)
            done(false, {});
        return;
    }
    // The uploader is created on first use and reused afterwards.
    if (!m_LogUploader)
        m_LogUploader = std::make_unique<TLogUploader>();
    m_LogUploader->Start(PrinterSN, std::move(done));
}

void TCloudPrintService::OnChanged_OtherCMD(const QString& CMD, const QString&) {
    // Only REBUILDPCLOG, in any case, is acted on; the second argument is ignored.
    if (CMD.toUpper() != QLatin1String("REBUILDPCLOG"))
        return;
    const QString dataDir = Paths::DataDir();
    const QString logFile = Logging::LogFilePath(dataDir);
    TLog::Error(QStringLiteral("准备重建日志文件：") + logFile);
    QFile file(logFile);
    // A log file that cannot be removed stays in use, and logging is not reconfigured.
    if (file.exists() && !file.remove()) {
        TLog::Error(QStringLiteral("重建日志文件失败：") + file.errorString());
        return;
    }
    // On Linux the open appender would keep writing into the deleted file; start a new one.
    Logging::Configure(dataDir);
}
