#include "drivers/InboxDriverInfo.h"

#include <QFile>
#include <QFileInfo>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/NubiError.h"
#include "base/ProfileIni.h"
#include "base/Timing.h"
#include "drivers/Lib_File.h"
#include "drivers/Lib_Printer.h"

using namespace std::chrono_literals;

namespace {

constexpr int kLogInfo = 3;
constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = 1024 * 1024;
constexpr int kDefaultCataloguePublishDate = 20200528;
constexpr int kDefaultDriverPublishDate = 20200304;
constexpr int kMaxTextResolution = 360; // above this a printer takes page images, not text
constexpr qint64 kImagePrinterJobSize = 128 * kMiB;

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
    return date >= 30000102 ? date / 10 : date;
}

int CheckedUploadMethod(int method) {
    return method < 0 || method > 2 ? 2 : method;
}

QString Text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

} // namespace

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
    return sn.size() > 10 ? sn.right(3) : sn.right(2);
}

QString TInboxDriverInfo::DriverDir() {
    return Paths::DataPath(QStringLiteral("Driver"));
}

TInboxDriverInfo::TInboxDriverInfo() {
    m_IniProgramData = DriverDir() + QStringLiteral("/DriverList.ini");
    m_IniProgramFile = Paths::ProgramPath(QStringLiteral("Driver/DriverList.ini"));
    Paths::MakeDir(DriverDir());

    const int dataDate =
        ComparableDate(ProfileIni::ReadString(m_IniProgramData, QStringLiteral("Config"),
                                              QStringLiteral("PublishDate"), QStringLiteral("0"))
                           .toInt());
    const int programDate =
        ComparableDate(ProfileIni::ReadString(m_IniProgramFile, QStringLiteral("Config"),
                                              QStringLiteral("PublishDate"), QStringLiteral("0"))
                           .toInt());
    if (!QFileInfo::exists(m_IniProgramData) || dataDate < programDate) {
        Lib_DeleteDir(DriverDir());
        Timing::Sleep(10ms);
        Paths::MakeDir(DriverDir());
        Timing::Sleep(10ms);
        Lib_CopyDir(Paths::ProgramPath(QStringLiteral("Driver")), DriverDir());
    }
    LoadDriverList();
    s_Instance = this;
}

TInboxDriverInfo::~TInboxDriverInfo() {
    s_Instance = nullptr;
    TLog::Trace(Text("正在退出打印驱动管理。"));
    try {
        SaveDriverList();
    } catch (...) {
    }
}

TTInboxDriverInfo TInboxDriverInfo::GetDriverInfo(int Index) const {
    if (Index < 0 || Index >= DriverCount())
        throw NubiError(QString::asprintf("获取数组信息超出范围：%d （max=%d）", Index, DriverCount() - 1));
    return m_DriverList[static_cast<size_t>(Index)];
}

bool TInboxDriverInfo::ContainSNSuffix(const QString& SNSuffixGroup, const QString& aSNSuffix) {
    for (const QString& part : SNSuffixGroup.split(QLatin1Char(',')))
        if (part.compare(aSNSuffix, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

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
    return i < 0 ? QString() : m_DriverList[static_cast<size_t>(i)].Name;
}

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
    d.JobMaxSize = std::max<qint64>(ReadInt(ini, section, "JobMaxSize", 10240) * kKiB, 10 * kMiB);
    d.JobCompressMaxSize =
        std::max<qint64>(ReadInt(ini, section, "JobCompressMaxSize", 2048) * kKiB, 2 * kMiB);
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
        const bool known = std::any_of(m_DriverList.begin(), m_DriverList.end(),
                                       [&](const TTInboxDriverInfo& e) { return e.Name == d.Name; });
        if (known)
            continue;
        const QString source = QFileInfo(m_IniProgramFile).absolutePath() + QLatin1Char('/') + d.ZipFile;
        TLog::Warn(
            QString::asprintf("发现新增打印驱动文件（%s），正在复制到数据目录。", qUtf8Printable(source)));
        const QString target = dir + QLatin1Char('/') + d.ZipFile;
        QFile::remove(target);
        if (d.ZipFile.isEmpty() || !QFile::copy(source, target))
            continue;
        AddDriverInfo(d, -1);
    }

    for (int i = DriverCount() - 1; i >= 0; --i) {
        const TTInboxDriverInfo& d = m_DriverList[static_cast<size_t>(i)];
        if (QFileInfo(dir + QLatin1Char('/') + d.InfFile).isFile() && !d.InfFile.isEmpty())
            continue;
        QString error;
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
    QFile::remove(m_IniProgramData);
    const int rc = ProfileIni::Edit(m_IniProgramData, [this](IniDocument& ini) {
        const QString config = QStringLiteral("Config");
        ini.SetValue(config, QStringLiteral("PublishDate"), QString::number(m_PublishDate));
        ini.SetValue(config, QStringLiteral("DriverCount"), QString::number(m_DriverList.size()));
        for (size_t i = 0; i < m_DriverList.size(); ++i) {
            const TTInboxDriverInfo& d = m_DriverList[i];
            const QString s = QStringLiteral("Driver%1").arg(i + 1);
            auto set = [&](const char* key, const QString& value) {
                ini.SetValue(s, QLatin1String(key), value);
            };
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
    });
    if (rc == 0)
        m_bDriverListChanged = false;
}
