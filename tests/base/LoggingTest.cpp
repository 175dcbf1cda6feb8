/*
 * Tests for the logging setup. They cover the line layout, how log.properties is created and kept,
 * recovery from a configuration that yields no log, the buffering and flush rules, level queries,
 * a priority-tagged copy of lines on stderr for the journal, and the debug-output helper.
 * Logging::Configure must come before the TLog calls it applies to, and Shutdown writes out what
 * is buffered; every fixture test calls Shutdown again in TearDown.
 */
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QThread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Config.h"
#include "base/Flags.h"
#include "base/Lib_Log.h"
#include "base/Timing.h"
#include "support/TestSupport.h"

using testsupport::ReadText;
using testsupport::TempFolders;
using testsupport::WriteText;

// TearDown runs before the member folders is destroyed, so logging is shut down while its log
// file's folder still exists, even when a test stops early.
class LoggingTest : public ::testing::Test {
protected:
    void TearDown() override { Logging::Shutdown(); }
    TempFolders folders;
};

TEST_F(LoggingTest, LinesHaveTheDesignLayout) {
    QString problem;
    // The problem string receives a message only when the configuration fails, so empty means
    // success.
    Logging::Configure(folders.DataDir(), &problem);
    ASSERT_TRUE(problem.isEmpty()) << problem.toStdString();
    TLog::Warn(QStringLiteral("数据传输标志默认关闭。"));
    TLog::Info(QStringLiteral("info line"));
    TLog::Trace(QStringLiteral("trace line"));
    TLog::Fatal(QStringLiteral("fatal line"));
    // Shutting down before reading makes sure the buffered lines are on disk.
    Logging::Shutdown();

    // SkipEmptyParts drops the empty piece after the final newline, leaving exactly one entry per
    // logged line.
    const QStringList lines =
        ReadText(Logging::LogFilePath(folders.DataDir())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4);
    // The layout is a two-digit date, a time with milliseconds after a third colon, and the level
    // right-aligned in five characters inside brackets.
    const QRegularExpression layout(
        QStringLiteral(R"(^\d\d-\d\d-\d\d \d\d:\d\d:\d\d:\d\d\d \[([ A-Z]{5})\] (.*)$)"));
    // WARN and INFO are shorter than five characters, so they carry a leading blank.
    const char* expected[][2] = {{" WARN", "数据传输标志默认关闭。"},
                                 {" INFO", "info line"},
                                 {"TRACE", "trace line"},
                                 {"FATAL", "fatal line"}};
    for (int i = 0; i < 4; ++i) {
        const auto m = layout.match(lines[i]);
        ASSERT_TRUE(m.hasMatch()) << lines[i].toStdString();
        EXPECT_EQ(m.captured(1), QString::fromUtf8(expected[i][0]));
        EXPECT_EQ(m.captured(2), QString::fromUtf8(expected[i][1]));
    }
    // The date part is today's, two-digit year first.
    EXPECT_TRUE(lines[0].startsWith(QDate::currentDate().toString(QStringLiteral("yy-MM-dd"))));
}

// The first Configure writes log.properties with File= set to this data folder's log path. A
// second Configure must keep a file that already exists byte for byte.
TEST_F(LoggingTest, PropertiesCreatedOnceWithTheLogPathAndEditsSurvive) {
    const QString props = Paths::DataPath(QStringLiteral("log.properties"));
    Logging::Configure(folders.DataDir());
    const QString created = ReadText(props);
    EXPECT_TRUE(created.contains(QStringLiteral("log4cplus.appender.fileAppender.File=") +
                                 Logging::LogFilePath(folders.DataDir())))
        << created.toStdString();
    // Shutting down before the edit lets the next Configure start from nothing, as a new process
    // start would.
    Logging::Shutdown();

    const QString edited = created + QStringLiteral("\n# my edit\n");
    WriteText(props, edited);
    Logging::Configure(folders.DataDir());
    EXPECT_EQ(ReadText(props), edited);
}

// A configuration that gives no log would cost every later start its log as well: it is set
// aside for a person to look at and the default takes its place.
TEST_F(LoggingTest, BrokenConfigurationIsSetAsideAndReplacedByTheDefault) {
    const QString props = Paths::DataPath(QStringLiteral("log.properties"));
    // The appender class named here does not exist, so this configuration yields no log.
    const QString broken =
        QStringLiteral("log4cplus.rootLogger=TRACE, x\nlog4cplus.appender.x=no::SuchAppender\n");
    WriteText(props, broken);
    QString problem;
    Logging::Configure(folders.DataDir(), &problem);
    // The problem string stays empty because falling back to the default configuration succeeded.
    EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
    TLog::Error(QStringLiteral("goes to the file"));
    const QString log = ReadText(Logging::LogFilePath(folders.DataDir()));
    EXPECT_TRUE(log.contains(QStringLiteral("[ERROR] goes to the file")));
    // Setting the file aside is itself reported as an error line in the new log.
    EXPECT_TRUE(log.contains(QStringLiteral("[ERROR] 日志配置文件无法使用，已另存并恢复默认配置：")));
    // The unusable text is kept unchanged next to the original under the .broken suffix.
    EXPECT_EQ(ReadText(props + QStringLiteral(".broken")), broken);
    EXPECT_TRUE(ReadText(props).contains(QStringLiteral("log4cplus.appender.fileAppender.File=") +
                                         Logging::LogFilePath(folders.DataDir())));
}

// Lines are buffered; what happened before an error, and everything at exit, must be on disk.
class BufferedLogTest : public LoggingTest {
protected:
    // Logging is shut down first, and only then is the timing scale put back for later tests.
    void TearDown() override {
        LoggingTest::TearDown();
        Timing::SetScale(m_Scale);
    }
    // Read as it is on disk, without the flush the test helpers do.
    QString LogText() const {
        // No flush happens here, so only lines the logger has already written out show up.
        QFile f(Logging::LogFilePath(folders.DataDir()));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // The scale is captured when the fixture is built, which is before the test body changes it.
    double m_Scale = Timing::Scale();
};

// The default configuration with the log file in the test's data folder, edited by `edit`.
void WriteProperties(const TempFolders& folders, const std::function<QString(QString)>& edit) {
    // The default configuration's file name is swapped for this test's log path before the edit is
    // applied, so the edited configuration still logs into the temporary folder.
    WriteText(Paths::DataPath(QStringLiteral("log.properties")),
              edit(Logging::DefaultProperties().replace(QStringLiteral("File=Nubiscope.log"),
                                                        QStringLiteral("File=") +
                                                            Logging::LogFilePath(folders.DataDir()))));
}

TEST_F(BufferedLogTest, ErrorLineWritesOutEverythingBeforeIt) {
    Timing::SetScale(1000); // no periodic flush during the test
    Logging::Configure(folders.DataDir());
    TLog::Info(QStringLiteral("before the failure"));
    // Right after an info line is written, the file does not hold it yet.
    EXPECT_FALSE(LogText().contains(QStringLiteral("before the failure"))) << "info lines are not buffered";
    // An error line forces out the earlier buffered info line together with itself.
    TLog::Error(QStringLiteral("the failure"));
    const QString text = LogText();
    EXPECT_TRUE(text.contains(QStringLiteral("before the failure")));
    EXPECT_TRUE(text.contains(QStringLiteral("the failure")));
}

TEST_F(BufferedLogTest, QuietLinesReachTheFileWithinTheFlushPeriod) {
    // A scale of 0.01 shortens the periodic flush; the loop polls every 5 ms and gives up after 5
    // s.
    Timing::SetScale(0.01);
    Logging::Configure(folders.DataDir());
    TLog::Info(QStringLiteral("a quiet line"));
    QElapsedTimer waited;
    waited.start();
    while (!LogText().contains(QStringLiteral("a quiet line")) && waited.elapsed() < 5000)
        QThread::msleep(5);
    EXPECT_TRUE(LogText().contains(QStringLiteral("a quiet line")));
}

TEST_F(BufferedLogTest, ExplicitImmediateFlushIsKept) {
    Timing::SetScale(1000);
    // An ImmediateFlush=true set in the file is kept by Configure, so an info line is on disk at
    // once even with flushing stretched by a scale of 1000.
    WriteProperties(folders, [](const QString& p) -> QString {
        return p + QStringLiteral("log4cplus.appender.fileAppender.ImmediateFlush=true\n");
    });
    Logging::Configure(folders.DataDir());
    TLog::Info(QStringLiteral("at once"));
    EXPECT_TRUE(LogText().contains(QStringLiteral("at once")));
}

TEST_F(LoggingTest, EnabledFollowsTheConfiguredLevel) {
    // Before Configure, no level is enabled, not even fatal.
    EXPECT_FALSE(TLog::Enabled(TLog::LevelFatal)); // not configured yet
    // With the root logger at WARN, error and warn pass, while info and trace are off.
    WriteProperties(folders, [](QString p) -> QString {
        return p.replace(QStringLiteral("rootLogger=TRACE"), QStringLiteral("rootLogger=WARN"));
    });
    Logging::Configure(folders.DataDir());
    EXPECT_TRUE(TLog::Enabled(TLog::LevelError));
    EXPECT_TRUE(TLog::Enabled(TLog::LevelWarn));
    EXPECT_FALSE(TLog::Enabled(TLog::LevelInfo));
    EXPECT_FALSE(TLog::Enabled(TLog::LevelTrace));
}

// Under systemd the lines also reach the journal through stderr, with the priority in front;
// only when $JOURNAL_STREAM names the very stream stderr is.
TEST_F(LoggingTest, AlsoToTheJournalWhenStderrIsIt) {
    // The temporary file stands in for stderr, so what the logger writes there can be read back.
    QTemporaryFile captured;
    ASSERT_TRUE(captured.open());
    // Flushing before dup2 sends output still buffered to the real stderr, not into the capture.
    std::fflush(stderr);
    // The duplicate of the original stderr is used to put fd 2 back afterwards.
    const int saved = ::dup(2);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(captured.handle(), 2), 2);
    struct stat st {};
    // The device and inode of fd 2 form the dev:ino value that $JOURNAL_STREAM must match.
    ASSERT_EQ(::fstat(2, &st), 0);
    // Each call sets the variable before Configure and shuts down afterwards, so each
    // configuration sees only its own value.
    auto logWith = [&](const QByteArray& stream, const QString& text) {
        qputenv("JOURNAL_STREAM", stream);
        Logging::Configure(folders.DataDir());
        TLog::Warn(text);
        TLog::Error(QStringLiteral("错误"));
        TLog::Debug(QStringLiteral("debug"));
        Logging::Shutdown();
    };
    // This value matches fd 2. The two-line warning comes out as two lines, each carrying its own
    // <4> prefix.
    logWith(QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino)),
            QStringLiteral("第一行\nsecond line"));
    // One inode number off means no match, so nothing of this call may appear in the capture.
    logWith(QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino) + 1),
            QStringLiteral("not for the journal"));
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // The variable is removed so that later tests configure without the journal copy.
    qunsetenv("JOURNAL_STREAM");

    captured.seek(0);
    // The prefixes are syslog priorities: 4 for warning, 3 for error and 7 for debug.
    EXPECT_EQ(QString::fromUtf8(captured.readAll()),
              QStringLiteral("<4>第一行\n<4>second line\n<3>错误\n<7>debug\n"));
    // The file log is unchanged by it.
    EXPECT_TRUE(
        ReadText(Logging::LogFilePath(folders.DataDir())).contains(QStringLiteral("not for the journal")));
}

// Level numbers map to names: 0 is Fatal, 1 is Error, 2 is Warn and 3 is Info. The name is padded
// to five characters in brackets, followed by the prefix, a blank and the text.
TEST(DebugOutput, LineFormatAndSwitch) {
    EXPECT_EQ(DebugOutputLine(QStringLiteral("text"), 2, QStringLiteral("NBCS: ")),
              QStringLiteral("[Warn ]NBCS:  text"));
    EXPECT_EQ(DebugOutputLine(QStringLiteral("t"), 3, QStringLiteral("NBCS: ")),
              QStringLiteral("[Info ]NBCS:  t"));
    EXPECT_EQ(DebugOutputLine(QStringLiteral("t"), 0, QStringLiteral("NBCS: ")),
              QStringLiteral("[Fatal]NBCS:  t"));

    testing::internal::CaptureStderr();
    // With debug output off nothing reaches stderr. The switch is turned off again at the end so
    // that later tests stay quiet.
    Flags::SetDebugOutput(false);
    DebugOutputString(QStringLiteral("silent"), 1);
    Flags::SetDebugOutput(true);
    DebugOutputString(QStringLiteral("loud"), 1);
    Flags::SetDebugOutput(false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Error]NBCS:  loud\n");
}
