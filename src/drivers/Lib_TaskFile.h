#pragma once

#include <optional>

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>

// Task files for the configuration program (nubitool) and the automatic-start entry it writes.
// Task files are UTF-8 text with CR LF line ends, without extension, named with the local time
// "yymmddhhmmss", in <data folder>/task or <data folder>/InsideTask. UTF-8 rather than the
// locale's charset because the elevated tool runs with a cleared environment (C locale): only
// UTF-8 carries printer names of every language across that boundary.

// The print-UI argument string: a blank, "printui.dll,PrintUIEntry /if /b", then the quoted
// printer name, " /f ", the quoted inf file, " /r ", the quoted port, " /m ", the quoted driver.
// A double quote inside a value is escaped with a backslash (the platform's command-line rule),
// so no value can end its quotes early; values without quotes come out exactly as the format.
QString Lib_PrintUIArguments(const QString& PrinterName, const QString& InfFile, const QString& PortName,
                             const QString& DriverName);

struct TPrintUITask {
    QString PrinterName;
    QString InfFile;
    QString PortName;
    QString DriverName;
};
// Parses a print-UI argument line (quotes and backslashes by the platform's command-line rule;
// never through a shell). Empty when the line is not a complete "/if" installation request.
std::optional<TPrintUITask> Lib_ParsePrintUIArguments(const QString& line);
// Splits a command line into arguments by the same rule.
QStringList Lib_SplitCommandLine(const QString& line);

// "yymmddhhmmss" of a local time.
QString Lib_TaskFileName(const QDateTime& localTime);
// Writes `lines` (each ended by CR LF) as a task file named by the current local time into
// `folder` (created when missing). The file's path, or empty when it could not be written.
QString Lib_WriteTaskFile(const QString& folder, const QStringList& lines);
// The automatic-start task: [Setting], Enabled = 1, Caption = ..., MainFile = ..., Paramet = /S.
QString Lib_WriteAutoRunTaskFile(const QString& folder, const QString& Caption, const QString& MainFile);
// Deletes every file of the folder whose name does not contain `today` as "yymmdd"; errors are
// ignored. Returns the number deleted.
int Lib_CleanTaskFolder(const QString& folder, const QDate& today = QDate::currentDate());

// The user's autostart folder: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
QString Lib_AutoStartFolder();
// The entry that starts `mainFile`: <folder>/<program file name without extension>.desktop.
QString Lib_AutoStartEntryPath(const QString& folder, const QString& mainFile);
// Writes the desktop entry that starts `mainFile` with `parameters` at log-on.
bool Lib_WriteAutoStartEntry(const QString& folder, const QString& caption, const QString& mainFile,
                             const QString& parameters);
// Switches automatic start off: deletes the entry for `mainFile` from the user's autostart folder.
bool Lib_RemoveAutoStart(const QString& mainFile);
