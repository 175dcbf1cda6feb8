/*
 * Keeps the built-in driver catalogue. At construction, the program's DriverList.ini and packages
 * are copied into the data folder when that copy is missing or has an older PublishDate; then the
 * entries are loaded, program entries with unknown names are added, and packages whose inf file is
 * absent are unpacked. Lookups by printer SN match the SN's suffix against each entry's
 * comma-separated suffix list. The online worker gets a copy of the list and hands its updates
 * back through ApplyOnlineUpdate, which unpacks packages, merges per-driver settings, saves, and
 * then reinstalls system drivers that are newer. SaveDriverList writes the data file only while
 * m_bDriverListChanged is set.
 */
#include "drivers/InboxDriverInfo.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/NubiError.h"
#include "base/ProfileIni.h"
#include "base/Timing.h"
#include "cloud/RPC_Print.h"
#include "domain/PrinterRegistry.h"
#include "drivers/DriverOnlineUpdate_T.h"
#include "drivers/Lib_File.h"
#include "drivers/Lib_Printer.h"
#include "drivers/PrintDriverManager.h"

using namespace std::chrono_literals;

namespace {

constexpr int kLogError = 1;
// Levels passed to DebugOutputString alongside the TLog call that logs the same line.
constexpr int kLogInfo = 3;
constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = 1024 * 1024;
// Fallback for the catalogue's Config/PublishDate when the key is missing or not a number.
constexpr int kDefaultCataloguePublishDate = 20200528;
// Fallback for an entry's PublishDate when its key is missing or not a number.
constexpr int kDefaultDriverPublishDate = 20200304;
constexpr int kMaxTextResolution = 360; // above this a printer takes page images, not text
// Both size limits are set to this for an entry whose system driver resolution exceeds
// kMaxTextResolution, and CheckSumNecessary is turned off.
constexpr qint64 kImagePrinterJobSize = 128 * kMiB;

// Surrounding blanks are trimmed before parsing, so " 12 " gives 12. A missing key or a
// non-numeric value such as "12k" gives def.
int ReadInt(const IniDocument& ini, const QString& section, const char* key, int def) {
    bool ok = false;
    const int v = ini.Value(section, QLatin1String(key)).trimmed().toInt(&ok);
    return ok ? v : def;
}

QString ReadText(const IniDocument& ini, const QString& section, const char* key) {
    return ini.Value(section, QLatin1String(key));
}

// Dates of 30000102 and later carry one digit too many (a known slip of some catalogues).
int ComparableDate(int date) {
    // For example, 202005280 becomes 20200528, while 20200528 is kept. Only values at or above the
    // threshold are divided by 10.
    return date >= 30000102 ? date / 10 : date;
}

// Only 0, 1 and 2 are kept; any other value, such as -1 or 5, becomes 2.
int CheckedUploadMethod(int method) {
    return method < 0 || method > 2 ? 2 : method;
}

QString Text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Sections are numbered from 1, so list index 0 is written as Driver1. Sizes are stored in KiB (10
// MiB is written as 10240), which is the unit LoadDriverInfo multiplies back.
void WriteSection(IniDocument& ini, int index, const TTInboxDriverInfo& d) {
    const QString s = QStringLiteral("Driver%1").arg(index + 1);
    auto set = [&](const char* key, const QString& value) { ini.SetValue(s, QLatin1String(key), value); };
    set("ZipFile", d.ZipFile);
    set("InfFile", d.InfFile);
    set("Name", d.Name);
    set("CompatibleName", d.CompatibleName);
    set("Version", d.Version);
    set("PublishDate", QString::number(d.PublishDate));
    set("GPDVersion", d.GPDVersion);
    set("Note", d.Note);
    set("WHQL", QString::number(d.WHQL));
    set("PrinterSNSuffix", d.PrinterSNSuffix);
    set("CheckSumNecessary", QString::number(d.CheckSumNecessary));
    set("UploadDataMethod", QString::number(d.UploadDataMethod));
    set("TestPageFile", d.TestPageFile);
    set("JobMaxSize", QString::number(d.JobMaxSize / kKiB));
    set("JobCompressMaxSize", QString::number(d.JobCompressMaxSize / kKiB));
}

} // namespace

// Non-digit, non-dot characters are dropped before splitting. Each of the first four parts keeps
// its low 8 bits and is shifted into place. For example, "V2.10" keeps "2.10" and gives 2<<24 +
// 10<<16 = 34209792.
quint32 Lib_VersionToUInt(const QString& text) {
    QString kept;
    for (const QChar c : text)
        if (c.isDigit() || c == QLatin1Char('.'))
            kept += c;
    const QStringList parts = kept.split(QLatin1Char('.'));
    quint32 value = 0;
    for (int i = 0; i < 4; ++i) {
        const quint32 part = i < parts.size() ? parts.at(i).toUInt() : 0; // 0 when not a number
        value = (value << 8) + (part & 0xFF);
    }
    return value;
}

QString SNSuffix(const QString& sn) {
    // An 11-character SN "ABCDEFGHIJK" gives "IJK". A 10-character SN gives its last 2 characters.
    return sn.size() > 10 ? sn.right(3) : sn.right(2);
}

QString TInboxDriverInfo::DriverDir() {
    return Paths::DataPath(QStringLiteral("Driver"));
}

TInboxDriverInfo::TInboxDriverInfo(bool startOnlineUpdate) {
    m_IniProgramData = DriverDir() + QStringLiteral("/DriverList.ini");
    m_IniProgramFile = Paths::ProgramPath(QStringLiteral("Driver/DriverList.ini"));
    Paths::MakeDir(DriverDir());

    // Both dates pass through ComparableDate, so a catalogue carrying the extra digit still
    // compares correctly. A missing file or key reads as 0.
    const int dataDate =
        ComparableDate(ProfileIni::ReadString(m_IniProgramData, QStringLiteral("Config"),
                                              QStringLiteral("PublishDate"), QStringLiteral("0"))
                           .toInt());
    const int programDate =
        ComparableDate(ProfileIni::ReadString(m_IniProgramFile, QStringLiteral("Config"),
                                              QStringLiteral("PublishDate"), QStringLiteral("0"))
                           .toInt());
    // The whole data folder is replaced: deleted, recreated, then refilled from the program's
    // Driver folder. Anything else kept in it is lost.
    if (!QFileInfo::exists(m_IniProgramData) || dataDate < programDate) {
        Lib_DeleteDir(DriverDir());
        Timing::Sleep(10ms);
        Paths::MakeDir(DriverDir());
        Timing::Sleep(10ms);
        Lib_CopyDir(Paths::ProgramPath(QStringLiteral("Driver")), DriverDir());
    }
    LoadDriverList();
    // s_Instance is published only after the list is loaded, and the worker starts after that with
    // a copy of the loaded list.
    s_Instance = this;
    if (startOnlineUpdate)
        StartOnlineUpdate();
}

void TInboxDriverInfo::StopOnlineUpdate() {
    m_OnlineUpdate_T.reset();
}

TInboxDriverInfo::~TInboxDriverInfo() {
    // The worker is destroyed first because its callback captures this. Saving is done last, and
    // any exception is swallowed because a destructor must not throw.
    m_OnlineUpdate_T.reset();
    s_Instance = nullptr;
    TLog::Trace(Text("正在退出打印驱动管理。"));
    try {
        SaveDriverList();
    } catch (...) {
    }
}

// Returns a copy, so later changes to the list do not reach the caller.
TTInboxDriverInfo TInboxDriverInfo::GetDriverInfo(int Index) const {
    if (Index < 0 || Index >= DriverCount())
        throw NubiError(QString::asprintf("获取数组信息超出范围：%d （max=%d）", Index, DriverCount() - 1));
    return m_DriverList[static_cast<size_t>(Index)];
}

// Parts are compared whole and case-insensitively, without trimming. With the group "A1,B2", "b2"
// matches, but with "A1, B2" the part " B2" does not match "B2".
bool TInboxDriverInfo::ContainSNSuffix(const QString& SNSuffixGroup, const QString& aSNSuffix) {
    for (const QString& part : SNSuffixGroup.split(QLatin1Char(',')))
        if (part.compare(aSNSuffix, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// The first entry whose group contains the suffix wins. Returns -1 when none matches.
int TInboxDriverInfo::GetDriverIndexFromSN(const QString& PrinterSN) const {
    const QString suffix = SNSuffix(PrinterSN);
    for (int i = 0; i < DriverCount(); ++i)
        if (ContainSNSuffix(m_DriverList[static_cast<size_t>(i)].PrinterSNSuffix, suffix))
            return i;
    return -1;
}

bool TInboxDriverInfo::GetDriverInfoFromSN(const QString& SN, TTInboxDriverInfo& DriverInfo) const {
    const int i = GetDriverIndexFromSN(SN);
    if (i < 0)
        return false;
    DriverInfo = m_DriverList[static_cast<size_t>(i)];
    return true;
}

QString TInboxDriverInfo::GetDriverNameFromSN(const QString& SN) const {
    const int i = GetDriverIndexFromSN(SN);
    if (i >= 0)
        return m_DriverList[static_cast<size_t>(i)].Name;
    // When the local catalogue has no entry, the worker's online list is asked instead; a failure
    // there is logged and yields an empty name.
    if (!m_OnlineUpdate_T)
        return {};
    try {
        return m_OnlineUpdate_T->GetDriverNameFromSN(SN);
    } catch (const std::exception& e) {
        TLog::Warn(Text("获取在线信息出错：") + QString::fromUtf8(e.what()));
        return {};
    }
}

// Any out-of-range Index, including DriverCount() itself, appends. Nothing is written to disk
// until SaveDriverList runs.
void TInboxDriverInfo::AddDriverInfo(const TTInboxDriverInfo& drv, int Index) {
    if (Index < 0 || Index >= DriverCount())
        m_DriverList.push_back(drv);
    else
        m_DriverList.insert(m_DriverList.begin() + Index, drv);
    m_bDriverListChanged = true;
}

bool TInboxDriverInfo::ExtraConfigForSN(const QString& sn, TTDriverExtraConfig& cfg) {
    TTInboxDriverInfo d;
    if (!GetDriverInfoFromSN(sn, d))
        return false;
    cfg.UploadDataMethod = d.UploadDataMethod;
    cfg.JobMaxSize = d.JobMaxSize;
    cfg.JobCompressMaxSize = d.JobCompressMaxSize;
    cfg.TestPageFile = d.TestPageFile;
    return true;
}

TTInboxDriverInfo TInboxDriverInfo::LoadDriverInfo(const QString& iniFile, const QString& section) {
    // The ini file is parsed again on each call, once per section read.
    const IniDocument ini = ProfileIni::Load(iniFile);
    TTInboxDriverInfo d;
    d.ZipFile = ReadText(ini, section, "ZipFile");
    d.InfFile = ReadText(ini, section, "InfFile");
    d.Name = ReadText(ini, section, "Name");
    d.CompatibleName = ReadText(ini, section, "CompatibleName");
    d.Version = ReadText(ini, section, "Version");
    d.PublishDate = ReadInt(ini, section, "PublishDate", kDefaultDriverPublishDate);
    d.GPDVersion = ReadText(ini, section, "GPDVersion");
    d.Note = ReadText(ini, section, "Note");
    d.WHQL = ReadInt(ini, section, "WHQL", 0);
    d.PrinterSNSuffix = ReadText(ini, section, "PrinterSNSuffix");
    d.CheckSumNecessary = ReadInt(ini, section, "CheckSumNecessary", 1);
    d.UploadDataMethod = CheckedUploadMethod(ReadInt(ini, section, "UploadDataMethod", 2));
    d.TestPageFile = ReadText(ini, section, "TestPageFile");
    // Values are multiplied in 64 bits and then raised to a floor. For example, JobMaxSize 4096
    // gives 4 MiB, which is raised to 10 MiB, and JobCompressMaxSize 1024 is raised to 2 MiB.
    d.JobMaxSize = std::max<qint64>(ReadInt(ini, section, "JobMaxSize", 10240) * kKiB, 10 * kMiB);
    d.JobCompressMaxSize =
        std::max<qint64>(ReadInt(ini, section, "JobCompressMaxSize", 2048) * kKiB, 2 * kMiB);
    // Because of the floor above, this holds only when the compressed limit is exactly 2 MiB,
    // meaning it was unset or small. Only then is the installed system driver's resolution
    // consulted.
    if (d.JobCompressMaxSize <= 2 * kMiB) {
        const QString driver = Lib_GetPrinterDriverName(d.Name);
        if (!driver.isEmpty() && GetSystemDriverMaxRes(driver) > kMaxTextResolution) {
            d.JobMaxSize = kImagePrinterJobSize;
            d.JobCompressMaxSize = kImagePrinterJobSize;
            d.CheckSumNecessary = 0;
        }
    }
    return d;
}

void TInboxDriverInfo::LoadDriverList() {
    // The load runs in three passes: keep data entries whose files exist, add new program entries,
    // and unpack entries that lack their inf file.
    m_DriverList.clear();
    const QString dir = DriverDir();
    const int count = ProfileIni::ReadString(m_IniProgramData, QStringLiteral("Config"),
                                             QStringLiteral("DriverCount"), QStringLiteral("0"))
                          .toInt();
    bool ok = false;
    m_PublishDate =
        ProfileIni::ReadString(m_IniProgramData, QStringLiteral("Config"), QStringLiteral("PublishDate"))
            .toInt(&ok);
    if (!ok)
        m_PublishDate = kDefaultCataloguePublishDate;

    for (int i = 1; i <= count; ++i) {
        const TTInboxDriverInfo d = LoadDriverInfo(m_IniProgramData, QStringLiteral("Driver%1").arg(i));
        // An entry survives if either its package or its inf file exists in the catalogue folder.
        // Entries with neither are dropped from memory.
        const bool present =
            (!d.ZipFile.isEmpty() && QFileInfo(dir + QLatin1Char('/') + d.ZipFile).isFile()) ||
            (!d.InfFile.isEmpty() && QFileInfo(dir + QLatin1Char('/') + d.InfFile).isFile());
        if (present)
            m_DriverList.push_back(d);
    }

    const int programCount = ProfileIni::ReadString(m_IniProgramFile, QStringLiteral("Config"),
                                                    QStringLiteral("DriverCount"), QStringLiteral("0"))
                                 .toInt();
    for (int i = 1; i <= programCount; ++i) {
        const TTInboxDriverInfo d = LoadDriverInfo(m_IniProgramFile, QStringLiteral("Driver%1").arg(i));
        // Program entries are matched to known ones by exact name. Only unknown names are copied
        // in, so a program entry with a newer version but a known name is not taken here.
        const bool known = std::any_of(m_DriverList.begin(), m_DriverList.end(),
                                       [&](const TTInboxDriverInfo& e) { return e.Name == d.Name; });
        if (known)
            continue;
        const QString source = QFileInfo(m_IniProgramFile).absolutePath() + QLatin1Char('/') + d.ZipFile;
        TLog::Warn(
            QString::asprintf("发现新增打印驱动文件（%s），正在复制到数据目录。", qUtf8Printable(source)));
        const QString target = dir + QLatin1Char('/') + d.ZipFile;
        // QFile::copy does not overwrite an existing file, so any old target is removed first.
        // Entries with no ZipFile are skipped after that removal.
        QFile::remove(target);
        if (d.ZipFile.isEmpty() || !QFile::copy(source, target))
            continue;
        // Appending through AddDriverInfo marks the catalogue changed, so the SaveDriverList call
        // at the end writes it.
        AddDriverInfo(d, -1);
    }

    // The loop walks backwards so that erasing a failed entry does not shift the indexes still to
    // be visited.
    for (int i = DriverCount() - 1; i >= 0; --i) {
        const TTInboxDriverInfo& d = m_DriverList[static_cast<size_t>(i)];
        if (QFileInfo(dir + QLatin1Char('/') + d.InfFile).isFile() && !d.InfFile.isEmpty())
            continue;
        QString error;
        // Unpacks into the catalogue folder itself, where the entry's InfFile path is expected to
        // appear.
        if (!Lib_UnZipFile(dir + QLatin1Char('/') + d.ZipFile, dir, &error)) {
            const QString line = QString::asprintf("释放文件%s失败：%s，该文件将会被忽略",
                                                   qUtf8Printable(d.ZipFile), qUtf8Printable(error));
            DebugOutputString(line, kLogInfo);
            TLog::Error(line);
            m_DriverList.erase(m_DriverList.begin() + i);
        }
    }
    SaveDriverList();
}

void TInboxDriverInfo::SaveDriverList() {
    if (!m_bDriverListChanged)
        return;
    // The file is deleted before the rewrite so that sections beyond the new DriverCount do not
    // survive.
    QFile::remove(m_IniProgramData);
    const int rc = ProfileIni::Edit(m_IniProgramData, [this](IniDocument& ini) {
        const QString config = QStringLiteral("Config");
        ini.SetValue(config, QStringLiteral("PublishDate"), QString::number(m_PublishDate));
        ini.SetValue(config, QStringLiteral("DriverCount"), QString::number(m_DriverList.size()));
        for (size_t i = 0; i < m_DriverList.size(); ++i)
            WriteSection(ini, static_cast<int>(i), m_DriverList[i]);
    });
    // The flag stays set when the write fails, so the next SaveDriverList tries again.
    if (rc == 0)
        m_bDriverListChanged = false;
}

// --- online list and updates ---

bool TInboxDriverInfo::LoadOnLineDriverInfo(std::vector<TTInboxDriverInfo>& OnlineDriverList) {
    QString answer;
    // The early false returns happen before the list is cleared, so the caller's vector keeps its
    // earlier contents in those cases.
    if (CloudServiceInfo::GetPcDriveInfo(answer) != 200)
        return false;
    if (!answer.toLower().contains(QLatin1String("\"return_code\"")))
        return false;
    DebugOutputString(answer, kLogInfo);
    TLog::Warn(Text("获取驱动信息：\r\n") + answer);
    OnlineDriverList.clear();
    const nlohmann::json doc = nlohmann::json::parse(answer.toStdString(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return false;
    const auto code = doc.find("return_code");
    if (code == doc.end())
        return false;
    // return_code may arrive as a number or as a numeric string; any other type counts as -1.
    const int returnCode = code->is_number_integer() ? code->get<int>()
                           : code->is_string() ? QString::fromStdString(code->get<std::string>()).toInt()
                                               : -1;
    // A reply the service rejected or that carries no data array still counts as answered and
    // leaves the list empty.
    if (returnCode != 0)
        return true;
    const auto data = doc.find("return_data");
    if (data == doc.end() || !data->is_array())
        return true;
    auto text = [](const nlohmann::json& o, const char* key) {
        const auto it = o.find(key);
        if (it == o.end() || it->is_null())
            return QString();
        // Non-string values are kept as their JSON text, so the number 5 becomes "5", which the
        // number lambda can then parse.
        return it->is_string() ? QString::fromStdString(it->get<std::string>())
                               : QString::fromStdString(it->dump());
    };
    auto number = [&](const nlohmann::json& o, const char* key, int def) {
        bool ok = false;
        const int v = text(o, key).toInt(&ok);
        return ok ? v : def;
    };
    for (const nlohmann::json& o : *data) {
        if (!o.is_object())
            continue;
        TTInboxDriverInfo d;
        QString type = text(o, "DriveType");
        // The fixed prefix is removed and then added back, so a type given with or without it ends
        // up with exactly one prefix.
        type.remove(QStringLiteral("Veradyne "));
        d.Name = QStringLiteral("Veradyne ") + type;
        // Online records keep the download address in ZipFile, not a file name in the catalogue
        // folder.
        d.ZipFile = text(o, "DownUrl");
        d.Version = text(o, "Version");
        d.PublishDate = number(o, "PublishDate", 20000101);
        d.GPDVersion = text(o, "GPD");
        d.Note = text(o, "Memo");
        d.WHQL = number(o, "WHQL", 0);
        // Inf paths travel with forward slashes; the catalogue keeps them as the list gives them.
        d.InfFile = text(o, "Inf");
        d.PrinterSNSuffix = text(o, "PrinterSuffix");
        OnlineDriverList.push_back(d);
    }
    return true;
}

void TInboxDriverInfo::StartOnlineUpdate() {
    // The worker gets a copy of the current list. Replacing the pointer destroys any earlier
    // worker first, and the callback captures this.
    m_OnlineUpdate_T = std::make_unique<TDriverOnlineUpdate_T>(
        m_DriverList, [this](const std::vector<TTInboxDriverInfo>& updates) { ApplyOnlineUpdate(updates); });
}

void TInboxDriverInfo::ApplyOnlineUpdate(const std::vector<TTInboxDriverInfo>& updates) {
    m_OnlineUpdate_Info.clear();
    if (updates.empty()) {
        TLog::Warn(Text("本次在线检查不需要更新打印驱动信息。"));
        return;
    }
    const QString dir = DriverDir();
    int applied = 0;
    for (const TTInboxDriverInfo& r : updates) {
        int pos = -1;
        for (int i = 0; i < DriverCount(); ++i)
            if (m_DriverList[static_cast<size_t>(i)].Name.compare(r.Name, Qt::CaseInsensitive) == 0) {
                pos = i;
                break;
            }
        if (pos < 0) {
            m_DriverList.push_back(r);
            pos = DriverCount() - 1;
        }
        const TTInboxDriverInfo old = m_DriverList[static_cast<size_t>(pos)];
        QString package = old.ZipFile;
        // Only a ZipFile naming an existing local file is unpacked. If unpacking fails, the update
        // is skipped, but an entry appended above for a new name stays in the list.
        if (!r.ZipFile.isEmpty() && QFileInfo(r.ZipFile).isFile()) {
            QString error;
            if (!Lib_UnZipFile(r.ZipFile, dir, &error)) {
                const QString line = Text("释放文件%1失败，驱动文件不会被更新：\r\n%2").arg(r.ZipFile, error);
                DebugOutputString(line, kLogError);
                TLog::Error(line);
                continue;
            }
            package = r.ZipFile;
        }
        // Settings start from fixed defaults. Then the DriverConfig.ini in the inf file's folder
        // overrides them, or, when that file is absent, the previous entry's values are kept.
        TTInboxDriverInfo c = r;
        c.ZipFile = QFileInfo(package).fileName();
        c.CompatibleName.clear();
        c.CheckSumNecessary = 1;
        c.UploadDataMethod = 2;
        c.TestPageFile.clear();
        c.JobMaxSize = 10 * kMiB;
        c.JobCompressMaxSize = 4 * kMiB;
        const QString configFile = QFileInfo(dir + QLatin1Char('/') + c.InfFile).absolutePath() +
                                   QStringLiteral("/DriverConfig.ini");
        if (QFileInfo(configFile).isFile()) {
            ReadDriverConfig(configFile, c);
        } else {
            TLog::Warn(QString::asprintf("当前驱动【%s】没有配置信息，参数将按照原有值处理。",
                                         qUtf8Printable(c.Name)));
            c.CheckSumNecessary = old.CheckSumNecessary;
            c.UploadDataMethod = old.UploadDataMethod;
            c.TestPageFile = old.TestPageFile;
            // For a newly appended entry, old is the online record itself with 0-byte limits, so
            // the floors yield 10 MiB and 2 MiB.
            c.JobMaxSize = old.JobMaxSize >= 10 * kMiB ? old.JobMaxSize : 10 * kMiB;
            c.JobCompressMaxSize = old.JobCompressMaxSize >= 2 * kMiB ? old.JobCompressMaxSize : 2 * kMiB;
        }
        m_DriverList[static_cast<size_t>(pos)] = c;
        if (OnUpdatePrinterExtraConfig)
            OnUpdatePrinterExtraConfig(c.Name, ExtraConfigOf(c));
        TLog::Warn(QString::asprintf("已在线更新驱动（%d - %s）文件，Inf：%s，版本：%s，发布日期：%d", pos,
                                     qUtf8Printable(c.Name), qUtf8Printable(c.ZipFile),
                                     qUtf8Printable(c.Version), c.PublishDate));
        ++applied;
    }
    // When nothing was applied, listeners are not told, nothing is saved, and no system driver is
    // touched.
    if (applied == 0)
        return;
    if (OnDriversChanged)
        OnDriversChanged();
    m_bDriverListChanged = true;
    SaveDriverList();
    // An empty name reinstalls only entries whose shipped driver is newer than the installed one.
    CheckAndUpdateSystemDriver(QString());
}

void TInboxDriverInfo::ReadDriverConfig(const QString& configFile, TTInboxDriverInfo& c) {
    const IniDocument ini = ProfileIni::Load(configFile);
    // A section named after the driver takes precedence over the shared DriverConfig section.
    // Sizes are converted from KiB with no floor here; LoadDriverInfo applies its floors on the
    // next load.
    const QString section = ini.HasSection(c.Name) ? c.Name : QStringLiteral("DriverConfig");
    c.CompatibleName = ReadText(ini, section, "CompatibleName");
    c.CheckSumNecessary = ReadInt(ini, section, "CheckSumNecessary", 1);
    c.UploadDataMethod = CheckedUploadMethod(ReadInt(ini, section, "UploadDataMethod", 2));
    c.TestPageFile = ReadText(ini, section, "TestPageFile");
    c.JobMaxSize = qint64(ReadInt(ini, section, "JobMaxSize", 10240)) * kKiB;
    c.JobCompressMaxSize = qint64(ReadInt(ini, section, "JobCompressMaxSize", 2048)) * kKiB;
}

TTDriverExtraConfig TInboxDriverInfo::ExtraConfigOf(const TTInboxDriverInfo& d) {
    TTDriverExtraConfig cfg;
    cfg.UploadDataMethod = d.UploadDataMethod;
    cfg.JobMaxSize = d.JobMaxSize;
    cfg.JobCompressMaxSize = d.JobCompressMaxSize;
    cfg.TestPageFile = d.TestPageFile;
    return cfg;
}

void TInboxDriverInfo::CheckAndUpdateSystemDriver(const QString& DriverName) {
    TLog::Info(Text("正在检查系统的打印驱动是否需要更新。"));
    // The loop iterates over a copy, so changes to m_DriverList while drivers are being
    // reinstalled do not disturb it.
    const std::vector<TTInboxDriverInfo> entries = m_DriverList;
    for (const TTInboxDriverInfo& d : entries) {
        if (!(TPrintDriverManager::IsGPDVersionNew(d.Name) || d.Name == DriverName))
            continue;
        // Only automatic runs (empty name) respect a recorded failure. A forced name is
        // reinstalled even after an earlier failure.
        if (DriverName.isEmpty()) {
            const QString failed =
                Config_Get(QStringLiteral("DriverUpdateErrorLog"), d.Name, QString(), true);
            if (!failed.isEmpty()) {
                TLog::Debug(
                    QString::asprintf("检测到当前打印驱动：%s，更新失败：%s，当前本地更新被取消（2）。",
                                      qUtf8Printable(d.Name), qUtf8Printable(failed)));
                continue;
            }
        }
        ReplaceSystemDriver(d);
        // If the driver is still newer after the attempt, the time is recorded, and later
        // automatic runs skip this driver until the record is cleared.
        if (DriverName.isEmpty() && TPrintDriverManager::IsGPDVersionNew(d.Name)) {
            Config_Save(QStringLiteral("DriverUpdateErrorLog"), d.Name,
                        QDateTime::currentDateTime().toString(QStringLiteral("yyMMdd_HHmmss")), true);
            TLog::Error(QString::asprintf("打印驱动%s更新失败，下次更新将被忽略。", qUtf8Printable(d.Name)));
        }
    }
}

void TInboxDriverInfo::ReplaceSystemDriver(const TTInboxDriverInfo& d) {
    TLog::Info(QString::asprintf("即将更新打印驱动%s，附带驱动GPD版本为%s", qUtf8Printable(d.Name),
                                 qUtf8Printable(d.GPDVersion)));
    const QString temp = d.Name + QStringLiteral("_temp");
    // A leftover temporary printer from an earlier attempt is removed first, followed by a 300 ms
    // wait before the new one is added.
    if (Lib_ExistPrinter(temp)) {
        QString message;
        Lib_DeletePrinter(temp, message);
        Timing::Sleep(300ms);
    }
    QString created;
    Lib_PrintUIAddPrinter(
        Paths::ProgramPath(QStringLiteral("nubitool")), Paths::DataPath(QStringLiteral("task")), temp, d.Name,
        DriverDir() + QLatin1Char('/') + d.InfFile, QString::fromLatin1(kFilePortName), d.WHQL, created);
    // The printer is deleted under the name Lib_PrintUIAddPrinter reports, and only when that name
    // is non-empty and the printer exists.
    if (!created.isEmpty() && Lib_ExistPrinter(created)) {
        QString message;
        Lib_DeletePrinter(created, message);
    }
}

bool TInboxDriverInfo::IsDriverFileNeedUpdate(const QString& SN, TTInboxDriverInfo& OnlineInfo,
                                              TTInboxDriverInfo& LocalInfo) {
    std::vector<TTInboxDriverInfo> online;
    // Asks the service synchronously. When no answer comes, null is passed, so the worker's last
    // online list is used instead.
    const bool answered = LoadOnLineDriverInfo(online);
    return IsDriverFileNeedUpdate(SN, answered ? &online : nullptr, OnlineInfo, LocalInfo);
}

bool TInboxDriverInfo::IsDriverFileNeedUpdate(const QString& SN, const std::vector<TTInboxDriverInfo>* asked,
                                              TTInboxDriverInfo& OnlineInfo, TTInboxDriverInfo& LocalInfo) {
    std::vector<TTInboxDriverInfo> online;
    if (asked)
        online = *asked;
    else if (m_OnlineUpdate_T)
        m_OnlineUpdate_T->GetOnlineDriverInfo(online);
    // If no list is available from either source, no update is reported.
    if (online.empty())
        return false;
    const QString suffix = SNSuffix(SN);
    const auto match = std::find_if(online.begin(), online.end(), [&](const TTInboxDriverInfo& d) {
        return ContainSNSuffix(d.PrinterSNSuffix, suffix);
    });
    // An SN with no online match reports true with an empty OnlineInfo.ZipFile, telling the caller
    // there is no package to fetch.
    if (match == online.end()) {
        OnlineInfo.ZipFile.clear();
        TLog::Warn(QString::asprintf("根据后缀 %s 找不到云打印机！", qUtf8Printable(suffix)));
        return true;
    }
    // Paired by name: the two lists need not hold the same drivers in the same order.
    const auto local =
        std::find_if(m_DriverList.begin(), m_DriverList.end(), [&](const TTInboxDriverInfo& d) {
            return d.Name.compare(match->Name, Qt::CaseInsensitive) == 0;
        });
    if (local == m_DriverList.end())
        return false;
    const auto o = std::find_if(online.begin(), online.end(),
                                [&](const TTInboxDriverInfo& d) { return d.Name == local->Name; });
    if (o == online.end())
        return false;
    TLog::Info(QString::asprintf("本地驱动：%s=%d，在线驱动：%s=%d", qUtf8Printable(local->Version),
                                 local->PublishDate, qUtf8Printable(o->Version), o->PublishDate));
    // Versions are compared as packed numbers, not as text. For example, local "1.0.2" gives
    // 0x01000200 and online "1.0.10" gives 0x01000A00, which is newer. Equal versions report no
    // update.
    if (Lib_VersionToUInt(o->Version) <= Lib_VersionToUInt(local->Version))
        return false;
    // Both outputs are filled only when an update is reported.
    OnlineInfo = *o;
    LocalInfo = *local;
    return true;
}

void TInboxDriverInfo::UpdateDriverInfo(const TTInboxDriverInfo& DriverInfo) {
    for (int i = 0; i < DriverCount(); ++i) {
        TTInboxDriverInfo& d = m_DriverList[static_cast<size_t>(i)];
        // The first entry whose name matches exactly is updated. Only the file and version fields
        // are copied; the upload settings stay as they were.
        if (d.Name != DriverInfo.Name)
            continue;
        d.ZipFile = DriverInfo.ZipFile;
        d.InfFile = DriverInfo.InfFile;
        d.Version = DriverInfo.Version;
        d.PublishDate = DriverInfo.PublishDate;
        d.GPDVersion = DriverInfo.GPDVersion;
        // The in-memory entry changes in every case, but the single-section write and the settings
        // notification happen only while a printer registry exists. m_bDriverListChanged is not
        // set here.
        if (IPrinterRegistry::Instance()) {
            if (OnUpdatePrinterExtraConfig)
                OnUpdatePrinterExtraConfig(d.Name, ExtraConfigOf(d));
            WriteEntry(i);
            TLog::Info(QString::asprintf("已更新驱动（%d - %s）文件，Inf：%s，版本：%s，发布日期：%d", i,
                                         qUtf8Printable(d.Name), qUtf8Printable(d.ZipFile),
                                         qUtf8Printable(d.Version), d.PublishDate));
        }
        return;
    }
}

void TInboxDriverInfo::WriteEntry(int Index) {
    if (Index < 0 || Index >= DriverCount())
        return;
    // The one section is edited in place in the existing data file; other sections and DriverCount
    // are left as they are.
    ProfileIni::Edit(m_IniProgramData, [&](IniDocument& ini) {
        WriteSection(ini, Index, m_DriverList[static_cast<size_t>(Index)]);
    });
}
