/*
 * Resolves the data and program folders from environment variables, with fallbacks, and reads and
 * writes INI values through ProfileIni. Keys from the table carry their own file, section and
 * default. The older accessors take a folder flag or an explicit file name instead. Every value
 * read is cut to 511 characters. Only TConfig::Save and TConfig_Save hold the save mutex;
 * SaveSetting and Config_Save write without it.
 */
#include "base/Config.h"

#include <mutex>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

#include "base/ProfileIni.h"
#include "base/ProgramFolder.h"

namespace {

constexpr qsizetype kMaxValueLength = 511;
const QString kIniName = QStringLiteral("Nubiscope.ini");

QString Cut(QString v) {
    if (v.size() > kMaxValueLength)
        v.truncate(kMaxValueLength);
    return v;
}

// An unset or empty variable gives an empty string, which makes the callers use their fallback; a
// set value is path-normalised.
QString EnvPath(const char* name) {
    const QByteArray v = qgetenv(name);
    return v.isEmpty() ? QString() : QDir::cleanPath(QString::fromLocal8Bit(v));
}

} // namespace

namespace Paths {

// Recurses upward first. For example, for /a/b/c when only /a exists, it creates /a/b and then
// /a/b/c, stopping when the parent equals the path itself. A failed mkdir still succeeds if the
// folder exists by then.
bool MakeDir(const QString& path) {
    QDir dir(path);
    if (dir.exists())
        return true;
    // Create parent by parent so that every folder we create gets 0700.
    const QString parent = QFileInfo(QDir::cleanPath(path)).path();
    if (parent != path && !QDir(parent).exists() && !MakeDir(parent))
        return false;
    const QByteArray native = QFile::encodeName(path);
    return ::mkdir(native.constData(), 0700) == 0 || QDir(path).exists();
}

QString DataDir() {
    QString dir = EnvPath("NUBISCOPE_DATA_DIR");
    if (dir.isEmpty()) {
        QString base = EnvPath("XDG_DATA_HOME");
        if (base.isEmpty())
            base = QDir::homePath() + QStringLiteral("/.local/share");
        dir = base + QStringLiteral("/Nubiscope");
    }
    // The result of MakeDir is ignored, so the path is returned even when the folder could not be
    // created.
    MakeDir(dir);
    return dir;
}

QString ProgramDir() {
    QString dir = EnvPath("NUBISCOPE_PROGRAM_DIR");
    if (!dir.isEmpty())
        return dir;
    // Without a QCoreApplication instance, the folder comes from the /proc/self/exe link target
    // with its last path component dropped.
    return ProgramDirOf(
        QCoreApplication::instance()
            ? QCoreApplication::applicationDirPath()
            : QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget().section(QLatin1Char('/'), 0, -2));
}

QString ProgramDirOf(const QString& executableDir) {
    // For example, /usr/bin maps to /usr/lib/nubiscope when that folder exists; otherwise the
    // executable's own folder is used.
    if (QFileInfo(executableDir).fileName() == QLatin1String("bin")) {
        const QString installed = QDir::cleanPath(executableDir + QStringLiteral("/../lib/nubiscope"));
        if (QFileInfo(installed).isDir())
            return installed;
    }
    return executableDir;
}

QString ProgramIni() {
    return ProgramPath(kIniName);
}
QString DataIni() {
    return DataPath(kIniName);
}
QString DataPath(const QString& relative) {
    return DataDir() + QLatin1Char('/') + relative;
}
QString ProgramPath(const QString& relative) {
    return ProgramDir() + QLatin1Char('/') + relative;
}

} // namespace Paths

// For example, " 42 " gives 42 and "abc" gives -1. A stored -1 cannot be told apart from text that
// is not a number.
int StrToIntOrMinus1(const QString& text) {
    bool ok = false;
    const int v = text.trimmed().toInt(&ok);
    return ok ? v : -1;
}

QString SettingFilePath(SettingFile file) {
    switch (file) {
    case SettingFile::Program:
        return Paths::ProgramIni();
    case SettingFile::Data:
        return Paths::DataIni();
    case SettingFile::Config2:
        return Paths::ProgramPath(QStringLiteral("config2.ini"));
    }
    // Reached only for a value outside the enum; it gives an empty path.
    return {};
}

QString Setting(const SettingKey& key) {
    return Config_Get(QString::fromUtf8(key.section), QString::fromUtf8(key.name), QString::fromUtf8(key.def),
                      SettingFilePath(key.file));
}

int SettingInt(const SettingKey& key) {
    return StrToIntOrMinus1(Setting(key));
}

bool SettingOn(const SettingKey& key) {
    // For example, "01" is on for an Integer key, because it parses to 1, but off for a Text key.
    return key.kind == SettingKind::Integer ? SettingInt(key) == 1 : Setting(key) == QLatin1String("1");
}

int SaveSetting(const SettingKey& key, const QString& value) {
    return ProfileIni::WriteString(SettingFilePath(key.file), QString::fromUtf8(key.section),
                                   QString::fromUtf8(key.name), value);
}

QString Config_Get(const QString& section, const QString& name, const QString& def, bool InDataDir) {
    return Config_Get(section, name, def, InDataDir ? Paths::DataIni() : Paths::ProgramIni());
}

QString Config_Get(const QString& section, const QString& name, const QString& def, const QString& iniFile) {
    return Cut(ProfileIni::ReadString(iniFile, section, name, def));
}

int Config_GetInt(const QString& section, const QString& name, int def, bool InDataDir) {
    // The default goes in as text, so a missing key yields def, while a stored non-number yields
    // -1.
    return StrToIntOrMinus1(Config_Get(section, name, QString::number(def), InDataDir));
}

void Config_Save(const QString& section, const QString& name, const QString& value, bool InDataDir) {
    ProfileIni::WriteString(InDataDir ? Paths::DataIni() : Paths::ProgramIni(), section, name, value);
}

namespace {

// With no name given, the data folder uses Nubiscope.ini and the program folder uses Config.ini.
QString TConfigFile(bool IsAppDataDir, const QString& ini_name) {
    if (IsAppDataDir)
        return Paths::DataPath(ini_name.isEmpty() ? kIniName : ini_name);
    return Paths::ProgramPath(ini_name.isEmpty() ? QStringLiteral("Config.ini") : ini_name);
}

std::mutex g_saveLock;

} // namespace

QString TConfig::AppDataDir() {
    return Paths::DataDir();
}

QString TConfig::Get(const QString& section_name, const QString& item_name, bool IsAppDataDir,
                     const QString& default_value, const QString& ini_name) {
    return Config_Get(section_name, item_name, default_value, TConfigFile(IsAppDataDir, ini_name));
}

unsigned TConfig::Save(const QString& section_name, const QString& item_name, const QString& value,
                       bool IsAppDataDir, const QString& ini_name) {
    std::lock_guard lock(g_saveLock);
    return static_cast<unsigned>(
        ProfileIni::WriteString(TConfigFile(IsAppDataDir, ini_name), section_name, item_name, value));
}

QString AppDataDir() {
    return Paths::DataDir();
}

QString TConfig_Get(const QString& section, const QString& key, bool InDataDir, const QString& def) {
    return Config_Get(section, key, def, InDataDir);
}

unsigned TConfig_Save(const QString& section, const QString& key, const QString& value, bool InDataDir) {
    std::lock_guard lock(g_saveLock);
    return static_cast<unsigned>(
        ProfileIni::WriteString(InDataDir ? Paths::DataIni() : Paths::ProgramIni(), section, key, value));
}

int ComputeMaxCloudPrinter() {
    // Values that are not numbers read as -1 and lose to any valid value. For example, counts of 3
    // and 20 with a config2.ini value of 30 give 30; the config2.ini value counts only while that
    // file exists.
    int slots = std::max(SettingInt(Keys::CloudPrinterCount), SettingInt(Keys::MaxCloudPrinter));
    if (QFileInfo::exists(SettingFilePath(SettingFile::Config2)))
        slots = std::max(slots, SettingInt(Keys::Config2MaxCloudPrinter));
    return slots;
}
