/*
 * Starts the built nubiscope program as separate processes on the offscreen platform, with
 * temporary folders whose ini files select the embedded spooler and define one cloud printer, and
 * reads its log file to check the start-up order, the answer to a second start and the exit on
 * SIGTERM. Start must run before Log has anything to read; TearDown kills and waits for whichever
 * process is still running.
 */
#include <csignal>

#include <QProcess>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

using testsupport::BinPath;
using testsupport::ReadText;
using testsupport::WaitUntil;
using testsupport::WriteText;

namespace {

class NubiscopeProgramTest : public ::testing::Test {
protected:
    // The program folder and the data folder each get their own ini, with different sections.
    void SetUp() override {
        WriteText(folders.ProgramDir() + QStringLiteral("/Nubiscope.ini"),
                  QStringLiteral("[Setting]\nSpooler=embedded\n"));
        WriteText(
            folders.DataDir() + QStringLiteral("/Nubiscope.ini"),
            QStringLiteral("[CloudPrinter]\nCloudPrinterCount=1\n"
                           "[CloudPrinter01]\nSN=AAAA000001\nSrcLocalPort=9101\nCloudPrinterName=前台\n"));
    }
    void TearDown() override {
        for (QProcess* p : {&first, &second})
            if (p->state() != QProcess::NotRunning) {
                // Killing and waiting up to five seconds keeps a process from outliving the test.
                p->kill();
                p->waitForFinished(5000);
            }
    }
    void Start(QProcess& p, const QStringList& args = {}) {
        QProcessEnvironment env = folders.Environment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p.setProcessEnvironment(env);
        // The child's output goes straight to the test's own output.
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(BinPath(QStringLiteral("nubiscope")), args);
        // A failed ASSERT here leaves only Start, not the test.
        ASSERT_TRUE(p.waitForStarted(5000));
    }
    QString Log() const { return ReadText(folders.DataDir() + QStringLiteral("/Nubiscope.log")); }
    bool WaitForLog(const QString& text) {
        // Rereads the whole log on each poll, for up to 15 seconds.
        return WaitUntil([&] { return Log().contains(text); }, std::chrono::seconds(15));
    }

    testsupport::TempFolders folders;
    QProcess first, second;
};

TEST_F(NubiscopeProgramTest, StartsWithItsWindowsAnswersASecondStartAndEndsInOrder) {
    Start(first, {QStringLiteral("/S")});
    ASSERT_TRUE(WaitForLog(QStringLiteral("数据传输标志已打开。")));
    const QString log = Log();
    // The main form must be created after the start line and before the initialised line.
    const qsizetype created = log.indexOf(QStringLiteral("Create MainForm OK."));
    ASSERT_GE(created, 0);
    EXPECT_LT(log.indexOf(QStringLiteral("Nubiscope: Program Start...")), created);
    EXPECT_LT(created, log.indexOf(QStringLiteral("Nubiscope: Initialized OK.")));
    EXPECT_EQ(log.count(QStringLiteral("桌面没有系统托盘")), 1) << "no tray offscreen, said once";

    Start(second);
    // The second start must end by itself with code 0, create no main form and make the first log
    // the request to show its window.
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(Log().count(QStringLiteral("Create MainForm OK.")), 1) << "the second start made no windows";
    EXPECT_TRUE(WaitForLog(QStringLiteral("另一个实例请求显示主窗口。")));
    EXPECT_EQ(first.state(), QProcess::Running);

    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    ASSERT_TRUE(first.waitForFinished(15000));
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_TRUE(Log().contains(QStringLiteral("Nubiscope: Program Closeing...")));
}

} // namespace
