#include "drivers/Lib_Process.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/SpoolerTestSupport.h"
#include "support/TestSupport.h"

namespace {

QString WriteScript(const QTemporaryDir& dir, const QString& name, const QString& body) {
    const QString path = dir.filePath(name);
    testsupport::WriteText(path, QStringLiteral("#!/bin/sh\n") + body);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

TEST(Lib_ProcessTest, ExecAppWaitWaitsForTheProgramWhileEventsRun) {
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("args"));
    // Each argument on its own line: blanks, quotes and shell characters arrive untouched.
    const QString script = WriteScript(
        dir, QStringLiteral("tool"),
        QStringLiteral("sleep 0.3\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"%1\"\n").arg(out));
    bool timerFired = false;
    QTimer::singleShot(50, [&] { timerFired = true; });
    const QStringList args{QStringLiteral("/rundll32"),
                           QStringLiteral("/x/task dir/2401; $(touch pwned) \"q\"")};
    // Elevation asked for by root starts the program directly.
    ASSERT_TRUE(Lib_ExecAppWait(script, args, ::geteuid() == 0));
    EXPECT_TRUE(timerFired); // the caller's events ran during the wait
    EXPECT_EQ(testsupport::ReadText(out), args.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    EXPECT_FALSE(QFile::exists(QStringLiteral("pwned")));

    // The string form splits by the platform's rule.
    ASSERT_TRUE(Lib_ExecAppWait(script, QStringLiteral("/rundll32 \"/x/task dir/f\""), false));
    EXPECT_EQ(testsupport::ReadText(out), QStringLiteral("/rundll32\n/x/task dir/f\n"));
}

TEST(Lib_ProcessTest, ExecAppWaitReportsAProgramThatCannotStart) {
    QTemporaryDir dir;
    spoolertest::DebugCapture debug;
    EXPECT_FALSE(Lib_ExecAppWait(dir.filePath(QStringLiteral("missing")), QStringList{}, false));
    const QString text = debug.Text();
    EXPECT_TRUE(text.contains(QStringLiteral("执行外部程序：即将运行命令：") +
                              dir.filePath(QStringLiteral("missing"))));
    EXPECT_TRUE(text.contains(QStringLiteral("执行外部程序：运行命令返回的信息：")));
    EXPECT_FALSE(text.contains(QStringLiteral("执行外部程序：运行命令已成功返回")));
}

TEST(Lib_ProcessTest, RunAppStartsInTheProgramFolderAndWaitsAtMostTheGivenTime) {
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out"));
    const QString script = WriteScript(dir, QStringLiteral("my tool"),
                                       QStringLiteral("pwd > \"$1\"\nprintf '%s' \"$2\" >> \"$1\"\n"));
    const qint64 pid =
        TProcess::RunApp({}, QStringLiteral("\"%1\" \"%2\" \"a b\"").arg(script, out), 0, 5000);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(testsupport::ReadText(out), dir.path() + QStringLiteral("\na b")); // finished within the wait

    // The word form hands each word over as it is, quotes and blanks included.
    const QString odd = QStringLiteral("say \"hi\" $(x)");
    ASSERT_GT(TProcess::RunApp(script, QStringList{QStringLiteral("my tool"), out, odd}, 0, 5000), 0);
    EXPECT_EQ(testsupport::ReadText(out), dir.path() + QLatin1Char('\n') + odd);

    EXPECT_EQ(TProcess::RunApp(dir.filePath(QStringLiteral("missing")), QString(), 0, 0), -1);
    EXPECT_EQ(TProcess::RunApp({}, QString(), 0, 0), -1);
    EXPECT_EQ(TProcess::RunApp({}, QStringList{}, 0, 0), -1);

    // Without a wait the id comes back at once, while the program still runs.
    const QString slow = WriteScript(dir, QStringLiteral("slow"), QStringLiteral("sleep 5\n"));
    const qint64 started = TProcess::RunApp(slow, QStringLiteral("slow"), 0, 0);
    ASSERT_GT(started, 0);
    EXPECT_EQ(::kill(static_cast<pid_t>(started), 0), 0);
    ::kill(static_cast<pid_t>(started), SIGTERM);
}

} // namespace
