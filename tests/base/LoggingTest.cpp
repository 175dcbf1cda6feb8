#include <cstdio>
#include <cstdlib>

#include <QRegularExpression>
#include <QTemporaryFile>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Config.h"
#include "base/Flags.h"
#include "base/Lib_Log.h"
#include "support/TestSupport.h"

using testsupport::ReadText;
using testsupport::TempFolders;
using testsupport::WriteText;

class LoggingTest : public ::testing::Test {
protected:
    void TearDown() override { Logging::Shutdown(); }
    TempFolders folders;
};

TEST_F(LoggingTest, LinesHaveTheDesignLayout) {
    QString problem;
    Logging::Configure(folders.DataDir(), &problem);
    ASSERT_TRUE(problem.isEmpty()) << problem.toStdString();
    TLog::Warn(QStringLiteral("数据传输标志默认关闭。"));
    TLog::Info(QStringLiteral("info line"));
    TLog::Trace(QStringLiteral("trace line"));
    TLog::Fatal(QStringLiteral("fatal line"));
    Logging::Shutdown();

    const QStringList lines =
        ReadText(Logging::LogFilePath(folders.DataDir())).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4);
    const QRegularExpression layout(
        QStringLiteral(R"(^\d\d-\d\d-\d\d \d\d:\d\d:\d\d:\d\d\d \[([ A-Z]{5})\] (.*)$)"));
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

TEST_F(LoggingTest, PropertiesCreatedOnceWithTheLogPathAndEditsSurvive) {
    const QString props = Paths::DataPath(QStringLiteral("log.properties"));
    Logging::Configure(folders.DataDir());
    const QString created = ReadText(props);
    EXPECT_TRUE(created.contains(QStringLiteral("log4cplus.appender.fileAppender.File=") +
                                 Logging::LogFilePath(folders.DataDir())))
        << created.toStdString();
    Logging::Shutdown();

    const QString edited = created + QStringLiteral("\n# my edit\n");
    WriteText(props, edited);
    Logging::Configure(folders.DataDir());
    EXPECT_EQ(ReadText(props), edited);
}

TEST_F(LoggingTest, BrokenConfigurationLeavesProgramWithoutFileLog) {
    WriteText(Paths::DataPath(QStringLiteral("log.properties")),
              QStringLiteral("log4cplus.rootLogger=TRACE, x\nlog4cplus.appender.x=no::SuchAppender\n"));
    QString problem;
    Logging::Configure(folders.DataDir(), &problem);
    EXPECT_FALSE(problem.isEmpty());
    TLog::Error(QStringLiteral("goes nowhere"));
    EXPECT_FALSE(QFile::exists(Logging::LogFilePath(folders.DataDir())));
}

// Under systemd the lines also reach the journal through stderr, with the priority in front;
// only when $JOURNAL_STREAM names the very stream stderr is.
TEST_F(LoggingTest, AlsoToTheJournalWhenStderrIsIt) {
    QTemporaryFile captured;
    ASSERT_TRUE(captured.open());
    std::fflush(stderr);
    const int saved = ::dup(2);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(captured.handle(), 2), 2);
    struct stat st {};
    ASSERT_EQ(::fstat(2, &st), 0);
    auto logWith = [&](const QByteArray& stream, const QString& text) {
        qputenv("JOURNAL_STREAM", stream);
        Logging::Configure(folders.DataDir());
        TLog::Warn(text);
        TLog::Error(QStringLiteral("错误"));
        TLog::Debug(QStringLiteral("debug"));
        Logging::Shutdown();
    };
    logWith(QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino)),
            QStringLiteral("第一行\nsecond line"));
    logWith(QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino) + 1),
            QStringLiteral("not for the journal"));
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    qunsetenv("JOURNAL_STREAM");

    captured.seek(0);
    EXPECT_EQ(QString::fromUtf8(captured.readAll()),
              QStringLiteral("<4>第一行\n<4>second line\n<3>错误\n<7>debug\n"));
    // The file log is unchanged by it.
    EXPECT_TRUE(
        ReadText(Logging::LogFilePath(folders.DataDir())).contains(QStringLiteral("not for the journal")));
}

TEST(DebugOutput, LineFormatAndSwitch) {
    EXPECT_EQ(DebugOutputLine(QStringLiteral("text"), 2, QStringLiteral("NBCS: ")),
              QStringLiteral("[Warn ]NBCS:  text"));
    EXPECT_EQ(DebugOutputLine(QStringLiteral("t"), 3, QStringLiteral("NBCS: ")),
              QStringLiteral("[Info ]NBCS:  t"));
    EXPECT_EQ(DebugOutputLine(QStringLiteral("t"), 0, QStringLiteral("NBCS: ")),
              QStringLiteral("[Fatal]NBCS:  t"));

    testing::internal::CaptureStderr();
    Flags::SetDebugOutput(false);
    DebugOutputString(QStringLiteral("silent"), 1);
    Flags::SetDebugOutput(true);
    DebugOutputString(QStringLiteral("loud"), 1);
    Flags::SetDebugOutput(false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Error]NBCS:  loud\n");
}
