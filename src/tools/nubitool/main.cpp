// nubitool: runs the administrator's share of the program's work from task files.
//   nubitool /rundll32 FILE   installs the driver and creates the printer a print-UI task names
//   nubitool /AutoRun FILE    writes the autostart entry that starts the program at log-on
// Started elevated (pkexec or sudo) when the printing system needs the administrator; then the
// whole run acts as the user who started it (every file it reads, writes or removes is checked
// against that user's rights), the data folder the task lives in must belong to that user, and
// only the printing system's own operations run as root.

#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Config.h"
#include "base/ProfileIni.h"
#include "drivers/Lib_TaskFile.h"
#include "platform/ISpooler.h"
#include "platform/Privilege.h"

namespace {

void Say(const QString& text) {
    const QByteArray line = QStringLiteral("nubitool: %1\n").arg(text).toLocal8Bit();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
}

// The user who asked for the elevation (pkexec sets PKEXEC_UID, sudo SUDO_UID); none when not
// elevated, or when root itself asked.
std::optional<uid_t> InvokingUser() {
    if (Privilege::ActingForUser())
        return Privilege::ActingUser();
    if (::geteuid() != 0)
        return std::nullopt;
    for (const char* variable : {"PKEXEC_UID", "SUDO_UID"}) {
        bool ok = false;
        const uint uid = qEnvironmentVariable(variable).toUInt(&ok);
        if (ok && uid != 0)
            return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

bool ReadFile(const QString& path, QByteArray& data) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    data = f.readAll();
    return true;
}

// The data folder is the parent of the task folder ("task" or "InsideTask"); when elevated it
// must belong to the invoking user, and root on nobody's behalf works only in root's own
// folder (anywhere else, a link its owner planted would be followed with root's rights).
QString DataFolderOf(const QString& taskFile) {
    const QFileInfo task(taskFile);
    const QDir taskDir = task.absoluteDir();
    const QString name = taskDir.dirName();
    if (name != QLatin1String("task") && name != QLatin1String("InsideTask")) {
        Say(QStringLiteral("任务文件不在任务目录中：%1").arg(taskFile));
        return {};
    }
    const QString data = QFileInfo(taskDir.absolutePath()).absolutePath();
    const std::optional<uid_t> invoker = InvokingUser();
    if (invoker || ::geteuid() == 0) {
        const uid_t owner = invoker.value_or(0);
        struct stat st {};
        if (::lstat(QFile::encodeName(data).constData(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != owner) {
            Say(QStringLiteral("数据目录不属于调用者：%1").arg(data));
            return {};
        }
    }
    return data;
}

int RunPrintUI(const QString& taskFile) {
    QByteArray text;
    if (!ReadFile(taskFile, text)) {
        Say(QStringLiteral("无法读取任务文件：%1").arg(taskFile));
        return 2;
    }
    const QString line = QString::fromUtf8(text).section(QLatin1Char('\n'), 0, 0).remove(QLatin1Char('\r'));
    const std::optional<TPrintUITask> task = Lib_ParsePrintUIArguments(line);
    if (!task) {
        Say(QStringLiteral("任务文件格式错误：%1").arg(taskFile));
        return 2;
    }
    const QString dataDir = DataFolderOf(taskFile);
    if (dataDir.isEmpty())
        return 2;
    // The spooler state of the program lives in its data folder.
    qputenv("NUBISCOPE_DATA_DIR", QFile::encodeName(dataDir));

    ISpooler& spooler = Spooler();
    // The driver's data file (the one this printing system uses) is handed over from a private copy.
    QByteArray driverData;
    const QString dataFile = spooler.DriverDataFile(task->InfFile);
    if (dataFile.isEmpty() || !ReadFile(dataFile, driverData)) {
        Say(QStringLiteral("无法读取驱动文件：%1").arg(task->InfFile));
        return 2;
    }
    QTemporaryDir staging;
    const QString staged = staging.filePath(QFileInfo(dataFile).fileName());
    {
        QFile out(staged);
        if (!staging.isValid() || !out.open(QIODevice::WriteOnly) ||
            out.write(driverData) != driverData.size()) {
            Say(QStringLiteral("无法暂存驱动文件：%1").arg(staged));
            return 2;
        }
    }

    if (!spooler.InstallDriver(task->DriverName, staged)) {
        Say(QStringLiteral("安装驱动（%1）失败：%2").arg(task->DriverName, spooler.LastError()));
        return 1;
    }
    // A name already taken gets a suffix, as the platform's print UI does.
    QString name = task->PrinterName;
    for (int n = 1; spooler.GetPrinter(name); ++n)
        name = QStringLiteral("%1 (副本 %2)").arg(task->PrinterName).arg(n);
    SpoolerPrinter printer;
    printer.name = name;
    printer.port = task->PortName;
    printer.driver = task->DriverName;
    printer.printProcessor = QStringLiteral("winprint");
    if (!spooler.AddPrinter(printer)) {
        Say(QStringLiteral("创建打印机（%1）失败：%2").arg(name, spooler.LastError()));
        return 1;
    }
    return 0;
}

QString AutoStartFolderOfInvoker() {
    if (const std::optional<uid_t> uid = InvokingUser())
        if (const passwd* pw = ::getpwuid(*uid))
            return QFile::decodeName(pw->pw_dir) + QStringLiteral("/.config/autostart");
    return Lib_AutoStartFolder();
}

int RunAutoRun(const QString& taskFile) {
    QByteArray text;
    if (!ReadFile(taskFile, text)) {
        Say(QStringLiteral("无法读取任务文件：%1").arg(taskFile));
        return 2;
    }
    const IniDocument ini(QString::fromUtf8(text));
    const QString mainFile = ini.Value(QStringLiteral("Setting"), QStringLiteral("MainFile")).trimmed();
    const QString folder = AutoStartFolderOfInvoker();
    if (ini.Value(QStringLiteral("Setting"), QStringLiteral("Enabled")).trimmed() != QLatin1String("1")) {
        const QString entry = Lib_AutoStartEntryPath(folder, mainFile);
        return !QFile::exists(entry) || QFile::remove(entry) ? 0 : 1;
    }
    if (mainFile.isEmpty()) {
        Say(QStringLiteral("任务文件缺少MainFile：%1").arg(taskFile));
        return 2;
    }
    if (!Lib_WriteAutoStartEntry(
            folder, ini.Value(QStringLiteral("Setting"), QStringLiteral("Caption")).trimmed(), mainFile,
            ini.Value(QStringLiteral("Setting"), QStringLiteral("Paramet")).trimmed())) {
        Say(QStringLiteral("无法写入自动启动项：%1").arg(folder));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (const std::optional<uid_t> uid = InvokingUser(); uid && !Privilege::ActAsUser(*uid)) {
        Say(QStringLiteral("无法切换到调用者身份：%1").arg(*uid));
        return 3;
    }
    if (args.size() == 3 && args[1].compare(QLatin1String("/rundll32"), Qt::CaseInsensitive) == 0)
        return RunPrintUI(args[2]);
    if (args.size() == 3 && args[1].compare(QLatin1String("/AutoRun"), Qt::CaseInsensitive) == 0)
        return RunAutoRun(args[2]);
    Say(QStringLiteral("用法：nubitool /rundll32 任务文件 | /AutoRun 任务文件"));
    return 2;
}
