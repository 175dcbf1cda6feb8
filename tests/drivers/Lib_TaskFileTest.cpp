/*
 * Tests the task-file helpers on their own. These are the fixed print-UI argument string and its
 * parser, the command-line splitter, time-named task files with their cleanup, and the autostart
 * entry written under XDG_CONFIG_HOME. The parser must give back exactly the four values that went
 * in, and it refuses any line that is not one complete argument set. As a result, a value
 * containing quotes or switch text cannot alter another field.
 */
#include "drivers/Lib_TaskFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

// The format is a leading space, then the fixed switch order /if /b /f /r /m, with every value in
// double quotes.
TEST(Lib_TaskFileTest, PrintUIArgumentsHaveTheFixedFormat) {
    EXPECT_EQ(Lib_PrintUIArguments(QStringLiteral("Veradyne X-100"), QStringLiteral("/d/x.inf"),
                                   QStringLiteral("Nubiport001"), QStringLiteral("Veradyne X-100")),
              QStringLiteral(
                  " printui.dll,PrintUIEntry /if /b \"Veradyne X-100\" /f \"/d/x.inf\" /r \"Nubiport001\" "
                  "/m \"Veradyne X-100\""));
}

// Values with quotes, backslashes, shell characters, switch text and non-ASCII letters must parse
// back unchanged; each field gets a different value, so swapped fields would show.
TEST(Lib_TaskFileTest, EveryValueSurvivesTheRoundTrip) {
    const QString values[] = {
        QStringLiteral("plain"),
        QStringLiteral("with blanks  inside"),
        QStringLiteral("quote \" inside"),
        QStringLiteral("\"leading and trailing\""),
        QStringLiteral("ends in backslash\\"),
        QStringLiteral("backslash \\\" before quote"),
        QStringLiteral("$(touch /tmp/x); `id` | cat & echo > f"),
        QStringLiteral("\" /f \"fake.inf\" /r \""),
        QStringLiteral("云打印机 一号"),
    };
    for (const QString& v : values) {
        const QString line = Lib_PrintUIArguments(v, v + QStringLiteral(".inf"), QStringLiteral("P ") + v, v);
        const auto task = Lib_ParsePrintUIArguments(line);
        ASSERT_TRUE(task) << line.toStdString();
        EXPECT_EQ(task->PrinterName, v);
        EXPECT_EQ(task->InfFile, v + QStringLiteral(".inf"));
        EXPECT_EQ(task->PortName, QStringLiteral("P ") + v);
        EXPECT_EQ(task->DriverName, v);
    }
}

// Each line lacks or adds something: a leading program name, /if, the driver, a value, an extra or
// repeated switch, or an empty printer name; none of them yields a task.
TEST(Lib_TaskFileTest, IncompleteOrForeignLinesAreRefused) {
    const char* lines[] = {
        "",
        "rundll32 printui.dll,PrintUIEntry /if /b \"a\" /f \"b\" /r \"c\" /m \"d\"",
        " printui.dll,PrintUIEntry /b \"a\" /f \"b\" /r \"c\" /m \"d\"",              // no /if
        " printui.dll,PrintUIEntry /if /b \"a\" /f \"b\" /r \"c\"",                   // no driver
        " printui.dll,PrintUIEntry /if /b \"a\" /f \"b\" /r \"c\" /m",                // switch without value
        " printui.dll,PrintUIEntry /if /b \"a\" /f \"b\" /r \"c\" /m \"d\" /x y",     // unknown switch
        " printui.dll,PrintUIEntry /if /b \"a\" /b \"z\" /f \"b\" /r \"c\" /m \"d\"", // repeated switch
        " printui.dll,PrintUIEntry /if /b \"\" /f \"b\" /r \"c\" /m \"d\"",           // empty printer name
    };
    for (const char* line : lines)
        EXPECT_FALSE(Lib_ParsePrintUIArguments(QString::fromUtf8(line))) << line;
    // This line is accepted: switch and library names in any letter case, plus the trailing CR
    // left over from a CR LF line end.
    EXPECT_TRUE(Lib_ParsePrintUIArguments(
        QStringLiteral(" PRINTUI.DLL,PrintUIEntry /IF /b \"a\" /f \"b\" /r \"c\" /m \"d\"\r")));
}

// Quotes group blanks and vanish inside a word, an odd run of backslashes before a quote gives
// half the backslashes (rounded down) plus a literal quote, other backslashes stay as they are,
// and an empty pair of quotes gives an empty argument.
TEST(Lib_TaskFileTest, CommandLinesSplitByThePlatformRule) {
    EXPECT_EQ(Lib_SplitCommandLine(QStringLiteral("\"/opt/7z\" x \"a b.zip\" -o\"/t/dir\" -y")),
              (QStringList{QStringLiteral("/opt/7z"), QStringLiteral("x"), QStringLiteral("a b.zip"),
                           QStringLiteral("-o/t/dir"), QStringLiteral("-y")}));
    EXPECT_EQ(Lib_SplitCommandLine(QStringLiteral("a\\\\\\\"b c\\d \"\"")),
              (QStringList{QStringLiteral("a\\\"b"), QStringLiteral("c\\d"), QString()}));
}

TEST(Lib_TaskFileTest, TaskFilesAreNamedByTimeAndEndLinesWithCrLf) {
    QTemporaryDir dir;
    // The name is year, month, day, hour, minute and second in two digits each, so 2024-03-09
    // 07:05:04 gives 240309070504.
    EXPECT_EQ(Lib_TaskFileName(QDateTime(QDate(2024, 3, 9), QTime(7, 5, 4))), QStringLiteral("240309070504"));
    const QString folder = dir.filePath(QStringLiteral("data/task"));
    // The target folder does not exist yet, so the helper has to create it.
    const QString path = Lib_WriteAutoRunTaskFile(folder, QStringLiteral("Nubiscope 云打印"),
                                                  QStringLiteral("/opt/n/nubiscope"));
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(QFileInfo(path).absolutePath(), folder);
    EXPECT_EQ(QFileInfo(path).fileName().size(), 12);
    EXPECT_EQ(testsupport::ReadText(path),
              QStringLiteral("[Setting]\r\nEnabled = 1\r\nCaption = Nubiscope 云打印\r\n"
                             "MainFile = /opt/n/nubiscope\r\nParamet = /S\r\n"));
}

TEST(Lib_TaskFileTest, CleaningKeepsOnlyTodaysTaskFiles) {
    QTemporaryDir dir;
    for (const char* name : {"240309070504", "240309235959", "240308120000", "notes.txt"})
        testsupport::WriteText(dir.filePath(QString::fromLatin1(name)), QStringLiteral("x"));
    EXPECT_EQ(Lib_CleanTaskFolder(dir.path(), QDate(2024, 3, 9)), 2);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files),
              (QStringList{QStringLiteral("240309070504"), QStringLiteral("240309235959")}));
    // A folder that does not exist gives 0.
    EXPECT_EQ(Lib_CleanTaskFolder(dir.filePath(QStringLiteral("missing")), QDate(2024, 3, 9)), 0);
}

TEST(Lib_TaskFileTest, AutostartEntryQuotesTheProgramAndIsRemovedAgain) {
    QTemporaryDir dir;
    // Redirects the autostart folder into the temporary folder; the variable is unset at the end
    // so later tests see the default.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path()));
    const QString program = QStringLiteral("/opt/My Apps/nubi$cope \"x\"/nubiscope");
    ASSERT_TRUE(Lib_WriteAutoStartEntry(Lib_AutoStartFolder(), QStringLiteral("Nubiscope"), program,
                                        QStringLiteral("/S")));
    const QString entry = dir.filePath(QStringLiteral("autostart/nubiscope.desktop"));
    // The entry path is derived from the program path alone and matches the file just written.
    EXPECT_EQ(Lib_AutoStartEntryPath(Lib_AutoStartFolder(), program), entry);
    const QString text = testsupport::ReadText(entry);
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nName=Nubiscope\n")));
    // Exec quoting (\" \$) with the string escape applied on top (each backslash doubled).
    EXPECT_TRUE(
        text.contains(QStringLiteral("\nExec=\"/opt/My Apps/nubi\\\\$cope \\\\\"x\\\\\"/nubiscope\" /S\n")))
        << text.toStdString();
    EXPECT_TRUE(Lib_RemoveAutoStart(program));
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_TRUE(Lib_RemoveAutoStart(program)); // nothing left to remove
    qunsetenv("XDG_CONFIG_HOME");
}

} // namespace
