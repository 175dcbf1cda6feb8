/*
 * Tests the password window and the admin configuration window by driving their widgets the way a
 * user would. The password fixture stores the account and password settings, replaces the window's
 * clock with the fixture's `now` so the thirty-minute gate can be stepped by hand, and answers
 * each modal `exec()` from a zero-delay timer. The admin fixture writes or blocks the program ini
 * file, then checks what showing the window, clicking boxes and pressing Enter write to it.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "AccessibleTree.h"
#include "base/Config.h"
#include "base/Lib_Log.h"
#include "support/TestSupport.h"
#include "ui/frmAdminConfig.h"
#include "ui/frmPassword.h"

using namespace std::chrono_literals;
using testsupport::ReadText;

namespace {

const QString kAccount = QStringLiteral("维护");
const QString kPassword = QStringLiteral("4711");

// Answers the password window once its modal loop runs.
void AnswerSoon(TForm_Password& w, const QString& account, const QString& password) {
    // A zero-delay single shot fires only once `exec()` has entered its event loop. Tying it to
    // `&w` drops the call if the window is gone. The strings are captured by value because the
    // caller's references may not outlive the call.
    QTimer::singleShot(0, &w, [&w, account, password] {
        w.AccountBox()->setEditText(account);
        QTest::keyClicks(w.PasswordEdit(), password);
        QTest::keyClick(w.PasswordEdit(), Qt::Key_Return);
    });
}

class PasswordWindow : public ::testing::Test {
protected:
    void SetUp() override {
        SaveSetting(Keys::AdminAccount, kAccount);
        SaveSetting(Keys::AdminPassword, kPassword);
        // The lambda reads the fixture's `now` through `this`, so each later `now += …` moves the
        // window's clock too.
        w.Now = [this] { return now; };
        // A login a day old makes the first gate ask for the password.
        w.login_time = now - 24h;
    }
    testsupport::TempFolders folders;
    Timing::Clock::time_point now = Timing::Clock::now();
    TForm_Password w;
};

TEST_F(PasswordWindow, EntriesAreCheckedAgainstTheSettings) {
    struct Case {
        const char* what;
        QString account, password;
        bool ok;
    };
    const Case cases[] = {
        {"right", kAccount, kPassword, true},
        {"wrong password", kAccount, QStringLiteral("4712"), false},
        {"password with more", kAccount, kPassword + QStringLiteral("0"), false},
        {"prefix of the password", kAccount, QStringLiteral("471"), false},
        {"wrong account", QStringLiteral("Admin"), kPassword, false},
        {"empty", QString(), QString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Resetting the login time before each case keeps a right entry from an earlier case from
        // counting as recent.
        w.login_time = now - 24h;
        AnswerSoon(w, c.account, c.password);
        EXPECT_EQ(w.exec() == QDialog::Accepted, c.ok);
        EXPECT_EQ(w.RecentlyEntered(), c.ok);
        // The password field must come back empty after every `exec()`, whether the entry was
        // accepted or refused.
        EXPECT_TRUE(w.PasswordEdit()->text().isEmpty()) << "the field never keeps a password";
    }
    EXPECT_EQ(w.PasswordEdit()->echoMode(), QLineEdit::Password);

    // Without a configured password nothing opens the windows, not even an empty entry.
    SaveSetting(Keys::AdminPassword, QString());
    // With an empty stored password, even an empty entry must not match.
    EXPECT_FALSE(TForm_Password::Matches(kAccount, QString()));
    EXPECT_FALSE(TForm_Password::Matches(kAccount, kPassword));
}

TEST_F(PasswordWindow, GateAsksOnlyAfterThirtyMinutes) {
    const auto valid = Timing::Scaled(30min);
    int asked = 0;
    // Unlike `AnswerSoon`, this clicks OK instead of pressing Return. `asked` counts how often the
    // dialog actually ran, which shows whether `PassGate` asked or trusted the earlier entry.
    auto answer = [&](const QString& password) {
        QTimer::singleShot(0, &w, [&, password] {
            ++asked;
            w.AccountBox()->setEditText(kAccount);
            QTest::keyClicks(w.PasswordEdit(), password);
            w.OkButton()->click();
        });
    };

    answer(kPassword);
    EXPECT_TRUE(w.PassGate());
    EXPECT_EQ(asked, 1);
    // The clock stands 1 ms short of the window, so the gate still trusts the entry.
    now += valid - 1ms;
    EXPECT_TRUE(w.PassGate()) << "within 30 minutes of the entry";
    EXPECT_EQ(asked, 1);

    // Adding 2 ms puts the clock at `valid + 1ms`, just past the window, so the gate asks again.
    now += 2ms;
    answer(QStringLiteral("0000"));
    EXPECT_FALSE(w.PassGate()) << "asked again once 30 minutes have passed; a wrong entry refuses";
    EXPECT_EQ(asked, 2);

    answer(kPassword);
    EXPECT_TRUE(w.PassGate());
    EXPECT_EQ(asked, 3);
    // Cancelling forgets the entry at once, as a wrong one does.
    QTimer::singleShot(0, &w, [&] { w.reject(); });
    w.exec();
    EXPECT_FALSE(w.RecentlyEntered());
}

TEST_F(PasswordWindow, AWrongEntryLeavesNothingInTheLog) {
    Logging::Configure(folders.DataDir());
    TLog::Info(QStringLiteral("before"));
    AnswerSoon(w, kAccount, QStringLiteral("9876"));
    EXPECT_NE(w.exec(), QDialog::Accepted);
    AnswerSoon(w, kAccount, kPassword);
    EXPECT_EQ(w.exec(), QDialog::Accepted);
    TLog::Info(QStringLiteral("after"));
    Logging::Shutdown();
    const QString log = ReadText(Logging::LogFilePath(folders.DataDir()));
    // The two markers bound everything logged while the windows ran.
    const qsizetype from = log.indexOf(QStringLiteral("before")), to = log.indexOf(QStringLiteral("after"));
    ASSERT_GE(from, 0);
    ASSERT_GT(to, from);
    // A count of exactly one newline means only the end of the "before" line lies between the
    // markers. A second newline would mean a line was logged during the entries.
    EXPECT_EQ(log.mid(from, to - from).count(QLatin1Char('\n')), 1) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("9876")));
    EXPECT_FALSE(log.contains(kPassword));
}

TEST_F(PasswordWindow, EveryControlIsNamedAndReachable) {
    w.show();
    EXPECT_EQ(a11y::UnnamedActionable(&w), QStringList());
    // `TabChain` lists accessible names in Tab order; each expected name need only appear
    // somewhere in it.
    const QStringList chain = a11y::TabChain(&w);
    for (const char* name : {"账号", "密码", "确定", "取消"})
        EXPECT_TRUE(chain.contains(QString::fromUtf8(name))) << name;
    w.hide();
}

class AdminWindow : public ::testing::Test {
protected:
    QString ProgramIni() const { return Paths::ProgramIni(); }
    testsupport::TempFolders folders;
};

TEST_F(AdminWindow, ShowingWritesNothingAndChangesAreWrittenAtOnce) {
    // `ExitOnClose` is left out of the file on purpose, so its box must show the default.
    testsupport::WriteText(ProgramIni(),
                           QStringLiteral("[Debug]\r\nLocalPrint=0\r\n[Setting]\r\nJobTimeOut=45\r\n"));
    const QString before = ReadText(ProgramIni());
    TFormAdminConfig w;
    w.show();
    EXPECT_TRUE(w.m_bInitOK);
    EXPECT_EQ(ReadText(ProgramIni()), before) << "filling the controls writes nothing";
    EXPECT_FALSE(w.CheckBoxFor(Keys::LocalPrint)->isChecked()) << "read from the file";
    EXPECT_FALSE(w.CheckBoxFor(Keys::ExitOnClose)->isChecked()) << "missing key: default 0";
    EXPECT_EQ(w.JobTimeOutEdit()->text(), QStringLiteral("45"));
    EXPECT_EQ(w.CheckBoxes().size(), 11u);

    w.CheckBoxFor(Keys::EnableRemoveHistoryJob)->click();
    EXPECT_EQ(Setting(Keys::EnableRemoveHistoryJob), QStringLiteral("1"));
    w.CheckBoxFor(Keys::LocalPrint)->click();
    EXPECT_EQ(Setting(Keys::LocalPrint), QStringLiteral("1"));
    w.CheckBoxFor(Keys::LocalPrint)->click();
    EXPECT_EQ(Setting(Keys::LocalPrint), QStringLiteral("0"));

    // The time-out is written as typed, and only on Enter.
    w.JobTimeOutEdit()->setText(QStringLiteral("2x"));
    EXPECT_EQ(Setting(Keys::JobTimeOut), QStringLiteral("45"));
    QTest::keyClick(w.JobTimeOutEdit(), Qt::Key_Return);
    EXPECT_EQ(Setting(Keys::JobTimeOut), QStringLiteral("2x"));

    // Shown again: the controls read the file anew without writing.
    w.hide();
    // The setting changes while the window is hidden, so showing it again must re-read the file
    // and still write nothing.
    SaveSetting(Keys::EnableRemoveHistoryJob, QStringLiteral("0"));
    const QString now = ReadText(ProgramIni());
    w.show();
    EXPECT_FALSE(w.CheckBoxFor(Keys::EnableRemoveHistoryJob)->isChecked());
    EXPECT_EQ(ReadText(ProgramIni()), now);

    EXPECT_EQ(a11y::UnnamedActionable(&w), QStringList());
    EXPECT_TRUE(a11y::TabChain(&w).contains(QStringLiteral("任务超时秒数")));
    w.hide();
}

TEST_F(AdminWindow, AChangeTheFileRefusesIsUndoneAndTold) {
    // A folder where the file belongs: no write can replace it, whoever runs the test.
    ASSERT_TRUE(QDir().mkpath(ProgramIni()));
    TFormAdminConfig w;
    QStringList told;
    // Replacing `ShowError` collects the messages instead of opening a box.
    w.ShowError = [&](const QString& text) { told << text; };
    w.show();
    w.CheckBoxFor(Keys::ExitOnClose)->click();
    // The failed write reverts the box, and one message reports it.
    EXPECT_FALSE(w.CheckBoxFor(Keys::ExitOnClose)->isChecked()) << "the box shows what the file holds";
    EXPECT_EQ(told.size(), 1);
    w.JobTimeOutEdit()->setText(QStringLiteral("60"));
    QTest::keyClick(w.JobTimeOutEdit(), Qt::Key_Return);
    EXPECT_EQ(told.size(), 2);
    w.hide();
}

} // namespace
