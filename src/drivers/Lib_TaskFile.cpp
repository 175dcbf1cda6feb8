/*
 * Builds the command-line text handed to the configuration program, reads it back, and writes the
 * task and autostart files. Quote and Lib_SplitCommandLine follow the same rule, so splitting the
 * output of Lib_PrintUIArguments gives back each value unchanged. Lib_ParsePrintUIArguments relies
 * on this to recover the four values. Task files are named by the local time to the second and
 * removed by Lib_CleanTaskFolder when their names lack the given day. Autostart entries quote each
 * argument by the desktop-entry Exec rule, then escape the whole line as a desktop string.
 */
#include "drivers/Lib_TaskFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "base/Config.h"
#include "base/WholeFile.h"

namespace {

// Quotes one value by the platform's command-line rule: backslashes before a quote are doubled
// and the quote escaped; backslashes before the closing quote are doubled.
QString Quote(const QString& value) {
    QString out = QStringLiteral("\"");
    qsizetype backslashes = 0;
    for (QChar c : value) {
        if (c == QLatin1Char('\\')) {
            ++backslashes;
            continue;
        }
        if (c == QLatin1Char('"')) {
            out += QString(backslashes * 2 + 1, QLatin1Char('\\'));
            out += c;
        } else {
            out += QString(backslashes, QLatin1Char('\\'));
            out += c;
        }
        backslashes = 0;
    }
    // Trailing backslashes are doubled so that the closing quote is not read as an escaped one.
    out += QString(backslashes * 2, QLatin1Char('\\'));
    out += QLatin1Char('"');
    return out;
}

bool IsBlank(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

// Exec key quoting of desktop entries: reserved characters need the argument quoted, and
// inside quotes ", `, $ and \ are escaped.
QString DesktopExecArg(const QString& arg) {
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // An empty argument needs quotes so that it stays a separate, empty argument.
    bool needs = arg.isEmpty();
    for (QChar c : arg)
        needs = needs || reserved.contains(c);
    QString out = arg;
    // % starts field codes in Exec lines, so it is doubled whether or not the argument gets
    // quoted.
    out.replace(QLatin1Char('%'), QStringLiteral("%%"));
    if (!needs)
        return out;
    QString quoted = QStringLiteral("\"");
    for (QChar c : out) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    return quoted + QLatin1Char('"');
}

// Escapes of desktop entry string values (applied after the Exec quoting).
QString DesktopString(const QString& value) {
    // Runs over the whole Exec line after DesktopExecArg, so an escaping backslash is doubled
    // again: a$b becomes "a\$b", stored as "a\\$b".
    QString out;
    for (QChar c : value) {
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\r'))
            out += QStringLiteral("\\r");
        else if (c == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else
            out += c;
    }
    return out;
}

} // namespace

QString Lib_PrintUIArguments(const QString& PrinterName, const QString& InfFile, const QString& PortName,
                             const QString& DriverName) {
    // The leading blank is part of the result.
    return QStringLiteral(" printui.dll,PrintUIEntry /if /b ") + Quote(PrinterName) + QStringLiteral(" /f ") +
           Quote(InfFile) + QStringLiteral(" /r ") + Quote(PortName) + QStringLiteral(" /m ") +
           Quote(DriverName);
}

QStringList Lib_SplitCommandLine(const QString& line) {
    QStringList args;
    qsizetype i = 0;
    const qsizetype n = line.size();
    for (;;) {
        while (i < n && IsBlank(line[i]))
            ++i;
        if (i >= n)
            break;
        QString arg;
        bool quoted = false;
        while (i < n && (quoted || !IsBlank(line[i]))) {
            // Backslashes matter only before a quote. 2n backslashes give n and the quote then
            // toggles quoting; 2n+1 give n and a literal quote. Example: a\\"b c" splits to the
            // single argument a\b c.
            if (line[i] == QLatin1Char('\\')) {
                qsizetype k = 0;
                while (i + k < n && line[i + k] == QLatin1Char('\\'))
                    ++k;
                if (i + k < n && line[i + k] == QLatin1Char('"')) {
                    arg += QString(k / 2, QLatin1Char('\\'));
                    if (k % 2) {
                        arg += QLatin1Char('"');
                        i += k + 1;
                    } else {
                        i += k; // the quote toggles quoting below
                    }
                } else {
                    arg += QString(k, QLatin1Char('\\'));
                    i += k;
                }
            } else if (line[i] == QLatin1Char('"')) {
                // Inside quotes, a doubled quote gives one literal quote and quoting continues.
                if (quoted && i + 1 < n && line[i + 1] == QLatin1Char('"')) {
                    arg += QLatin1Char('"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += line[i++];
            }
        }
        // A lone "" still adds an argument, an empty one.
        args << arg;
    }
    return args;
}

std::optional<TPrintUITask> Lib_ParsePrintUIArguments(const QString& line) {
    const QStringList args = Lib_SplitCommandLine(line);
    // The first word must be the entry name, with case ignored.
    if (args.isEmpty() ||
        args[0].compare(QLatin1String("printui.dll,PrintUIEntry"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    TPrintUITask task;
    bool install = false, b = false, f = false, r = false, m = false;
    for (qsizetype i = 1; i < args.size(); ++i) {
        // Switches are compared without case; /if may appear more than once, the others only once
        // each.
        const QString sw = args[i].toLower();
        if (sw == QLatin1String("/if")) {
            install = true;
            continue;
        }
        QString* target = nullptr;
        bool* seen = nullptr;
        if (sw == QLatin1String("/b"))
            target = &task.PrinterName, seen = &b;
        else if (sw == QLatin1String("/f"))
            target = &task.InfFile, seen = &f;
        else if (sw == QLatin1String("/r"))
            target = &task.PortName, seen = &r;
        else if (sw == QLatin1String("/m"))
            target = &task.DriverName, seen = &m;
        // Any other word also ends the parse, including a value that follows no switch.
        if (!target || *seen || i + 1 >= args.size())
            return std::nullopt; // unknown switch, repeated switch or switch without value
        *target = args[++i];
        *seen = true;
    }
    if (!install || !b || !f || !r || !m || task.PrinterName.isEmpty() || task.InfFile.isEmpty() ||
        task.DriverName.isEmpty() || task.PortName.isEmpty())
        return std::nullopt;
    return task;
}

QString Lib_TaskFileName(const QDateTime& localTime) {
    // The year has two digits, and two writes in the same second produce the same path.
    return localTime.toString(QStringLiteral("yyMMddHHmmss"));
}

QString Lib_WriteTaskFile(const QString& folder, const QStringList& lines) {
    if (!QFileInfo(folder).isDir() && !Paths::MakeDir(folder))
        return {};
    const QString path = folder + QLatin1Char('/') + Lib_TaskFileName(QDateTime::currentDateTime());
    QByteArray text;
    // Every line, the last one included, ends in CR LF.
    for (const QString& line : lines)
        text += line.toUtf8() + "\r\n";
    if (WholeFile::Save(path, text) != 0)
        return {};
    return path;
}

QString Lib_WriteAutoRunTaskFile(const QString& folder, const QString& Caption, const QString& MainFile) {
    return Lib_WriteTaskFile(folder,
                             {QStringLiteral("[Setting]"), QStringLiteral("Enabled = 1"),
                              QStringLiteral("Caption = ") + Caption,
                              QStringLiteral("MainFile = ") + MainFile, QStringLiteral("Paramet = /S")});
}

int Lib_CleanTaskFolder(const QString& folder, const QDate& today) {
    const QString stamp = today.toString(QStringLiteral("yyMMdd"));
    int removed = 0;
    // Hidden and system files are included and subfolders are left alone; a missing folder lists
    // nothing, so 0 is returned.
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& f : files)
        if (!f.fileName().contains(stamp) && QFile::remove(f.absoluteFilePath()))
            ++removed;
    return removed;
}

QString Lib_AutoStartFolder() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base-directory rules require.
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/autostart");
}

QString Lib_AutoStartEntryPath(const QString& folder, const QString& mainFile) {
    // completeBaseName drops only the last suffix, so /opt/app/tool.bin gives tool.desktop and
    // a.b.c gives a.b.desktop.
    return folder + QLatin1Char('/') + QFileInfo(mainFile).completeBaseName() + QStringLiteral(".desktop");
}

bool Lib_WriteAutoStartEntry(const QString& folder, const QString& caption, const QString& mainFile,
                             const QString& parameters) {
    // A name that is only a suffix, such as .run, has no base name and would give an entry called
    // .desktop.
    if (mainFile.isEmpty() || QFileInfo(mainFile).completeBaseName().isEmpty())
        return false;
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder))
        return false;
    QStringList exec{DesktopExecArg(mainFile)};
    // Parameters are split by the command-line rule and each word is quoted again by the desktop
    // rule.
    for (const QString& arg : Lib_SplitCommandLine(parameters))
        exec << DesktopExecArg(arg);
    QString name = caption.isEmpty() ? QFileInfo(mainFile).completeBaseName() : caption;
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=%1\n"
                                        "Exec=%2\n"
                                        "Terminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(DesktopString(name), DesktopString(exec.join(QLatin1Char(' '))));
    return WholeFile::Save(Lib_AutoStartEntryPath(folder, mainFile), text.toUtf8()) == 0;
}

bool Lib_RemoveAutoStart(const QString& mainFile) {
    const QString path = Lib_AutoStartEntryPath(Lib_AutoStartFolder(), mainFile);
    // True when no entry exists, so switching automatic start off twice succeeds.
    return !QFile::exists(path) || QFile::remove(path);
}
