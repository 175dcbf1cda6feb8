#include "drivers/PrintDriver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/ProfileIni.h"
#include "drivers/Lib_Printer.h"

namespace {

// The maker's model section of a package's description file.
const QString kModelSection = QStringLiteral("Veradyne");

// Subfolders in the order a directory listing gives them on the platform the packages are made
// for (by name, ignoring case). Links are not followed: a link back up would make the descent
// below endless.
QFileInfoList Subfolders(const QString& folder) {
    return QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden,
                                      QDir::Name | QDir::IgnoreCase);
}

// Description files are ini-style; some are UTF-16 with a byte-order mark.
IniDocument LoadInf(const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray head = f.peek(2);
    if (head == QByteArray("\xFF\xFE", 2) || head == QByteArray("\xFE\xFF", 2)) {
        QStringDecoder utf16(head.at(0) == '\xFF' ? QStringConverter::Utf16LE : QStringConverter::Utf16BE);
        return IniDocument(utf16.decode(f.readAll().mid(2)));
    }
    f.close();
    return ProfileIni::Load(file);
}

} // namespace

// 1. While the folder holds exactly one subfolder, step into it.
// 2. Step into the first subfolder named "Drivers…". The subfolder's own name is looked at, not
//    its whole path: once inside a folder called Drivers every path below would contain it.
// 3. Take the first subfolder whose path below the package folder contains WIN8, WINDOWS8 or
//    WINDOWS, else (with a warning) the first with WIN7. Only the path below the package folder
//    counts, so where the data folder happens to lie never steers the choice.
// 4. The last ".inf" file of that folder, in listing order.
QString TPrintDriver::_Get_INFFile(const QString& DriverDir) {
    const QDir root(DriverDir);
    QString current = DriverDir;
    for (QFileInfoList subs = Subfolders(current); subs.size() == 1; subs = Subfolders(current))
        current = subs.first().absoluteFilePath();

    for (const QFileInfo& sub : Subfolders(current)) {
        if (QString(QLatin1Char('/') + sub.fileName().toUpper()).contains(QLatin1String("/DRIVERS"))) {
            current = sub.absoluteFilePath();
            break;
        }
    }

    const QFileInfoList subs = Subfolders(current);
    auto firstWith = [&](std::initializer_list<const char*> marks) -> QString {
        for (const QFileInfo& sub : subs) {
            const QString below = root.relativeFilePath(sub.absoluteFilePath()).toUpper();
            for (const char* mark : marks)
                if (below.contains(QLatin1String(mark)))
                    return sub.absoluteFilePath();
        }
        return {};
    };
    QString chosen = firstWith({"WIN8", "WINDOWS8", "WINDOWS"});
    if (chosen.isEmpty()) {
        TLog::Warn(QStringLiteral("在驱动文件中找不到Win8/Windows8/Windows目录！"));
        chosen = firstWith({"WIN7"});
        if (chosen.isEmpty()) {
            TLog::Error(QStringLiteral("在驱动文件中找不到Win8/Windows8/Windows/Win7目录！"));
            return {};
        }
    }

    QString inf;
    for (const QFileInfo& file :
         QDir(chosen).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name | QDir::IgnoreCase))
        if (file.suffix().compare(QLatin1String("inf"), Qt::CaseInsensitive) == 0)
            inf = file.absoluteFilePath();
    return inf;
}

void TPrintDriver::ReadInfModel() {
    m_DriverName.clear();
    m_HWID.clear();
    m_CID.clear();
    const IniDocument inf = LoadInf(m_InfFile);
    for (const auto& [name, value] : inf.Pairs(kModelSection)) {
        qsizetype at = value.indexOf(QLatin1String("USBPRINT\\"));
        qsizetype markLength = 9;
        if (at < 0) {
            at = value.indexOf(QLatin1String("LPTENUM\\"));
            markLength = 8;
        }
        if (at < 0)
            continue;
        QString model = name;
        model.remove(QLatin1Char('"'));
        if (model.startsWith(QLatin1Char('%')))
            model = inf.Value(QStringLiteral("Strings"), model.mid(1, model.size() - 2));
        m_DriverName = model;
        const QString ids = value.mid(at + markLength);
        const qsizetype comma = ids.indexOf(QLatin1Char(','));
        m_HWID = (comma < 0 ? ids : ids.left(comma)).trimmed();
        m_CID = comma < 0 ? QString() : ids.mid(comma + 1).trimmed();
        return;
    }
}

int TPrintDriver::Driver_Install(const QString& PortName, const QString& DriverDir, QString& DriverInstance,
                                 QString& DriverName, QString& InfFile) {
    m_DriverDir = DriverDir;
    m_InfFile = _Get_INFFile(DriverDir);
    InfFile = m_InfFile;
    if (m_InfFile.isEmpty()) {
        TLog::Error(QString::asprintf("在目录【%s】中找不到INF文件：", qUtf8Printable(DriverDir)));
        return -1;
    }
    ReadInfModel();
    if (m_DriverName.isEmpty()) {
        TLog::Error(QString::asprintf("在INF文件【%s】中找不到驱动名称！", qUtf8Printable(m_InfFile)));
        DriverInstance.clear();
        return 0;
    }
    m_DriverHinstance = DriverInstance.isEmpty() ? m_DriverName : DriverInstance;
    QString created;
    Lib_PrintUIAddPrinter(Paths::ProgramPath(QStringLiteral("nubitool")),
                          Paths::DataPath(QStringLiteral("InsideTask")), m_DriverHinstance, m_DriverName,
                          m_InfFile, PortName, 0, created);
    DriverInstance = created;
    DriverName = m_DriverName;
    return 0;
}
