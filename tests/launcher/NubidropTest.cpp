/*
 * Tests the launcher's command-line splitting, its UTF-16 to UTF-8 conversion, and
 * DeElevateStartProcess, which starts a program as the user named by PKEXEC_UID or SUDO_UID.
 * EnvGuard records each variable the first time a test touches it and restores it when the fixture
 * is destroyed, so tests can freely set and clear these variables. The start tests run only as
 * root with a 'nobody' account. The child, running as that user, writes its identity and arguments
 * to a report file, which the test waits for and compares with the account's own data.
 */
#include "Nubidrop.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CommandLine.h"
#include "support/TestSupport.h"

namespace {

using nubidrop::SplitCommandLine;
using Words = std::vector<std::string>;

// A row with no words means the line is refused: an unclosed quote or a trailing backslash.
// Adjacent quoted pieces join into one word, as 'it''s' becomes its. Inside double quotes a
// backslash before a character other than a quote, backslash or dollar stays, as "c\d" shows.
TEST(NubidropCommandLine, SplitsByTheUsualQuotingRules) {
    const struct {
        const char* line;
        std::optional<Words> words;
    } rows[] = {
        {"prog a  b", Words{"prog", "a", "b"}},
        {"  '/opt/My Apps/prog' \"one arg\" x", Words{"/opt/My Apps/prog", "one arg", "x"}},
        {R"(prog "say \"hi\" \\ \$HOME" 'it''s')", Words{"prog", R"(say "hi" \ $HOME)", "its"}},
        {R"(prog a\ b "c\d")", Words{"prog", "a b", R"(c\d)"}},
        {"prog '' \"\"", Words{"prog", "", ""}},
        {"prog $(rm -rf x) ;|&", Words{"prog", "$(rm", "-rf", "x)", ";|&"}}, // no shell, no expansion
        {"prog 'open", std::nullopt},
        {"prog \"open", std::nullopt},
        {"prog trailing\\", std::nullopt},
        {"   ", Words{}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SplitCommandLine(row.line), row.words) << row.line;
}

TEST(NubidropCommandLine, ConvertsUtf16) {
    EXPECT_EQ(nubidrop::ToUtf8(u"Ab 打印 \U0001F5A8"), std::optional<std::string>("Ab 打印 \U0001F5A8"));
    // 0xD800 is a high surrogate followed by 'b' instead of a low surrogate, so it has no code
    // point and the whole conversion must fail.
    const char16_t broken[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(nubidrop::ToUtf8(broken), std::nullopt);
}

// Sets or clears environment variables for one test and restores them.
class EnvGuard {
public:
    void Set(const char* name, const char* value) {
        // Only the first Set of a name records the old value, so the repeated Sets in the loop
        // below still restore what the variable held before the test.
        if (!m_Saved.count(name)) {
            const char* old = std::getenv(name);
            m_Saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvGuard() {
        // Names that did not exist before the test are removed again rather than left set to an
        // empty string.
        for (const auto& [name, value] : m_Saved)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> m_Saved;
};

// The count includes the '.' and '..' entries and the directory's own descriptor. These extras are
// the same on every call, so two counts can be compared directly. If /proc is not mounted, the
// result is 0.
int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

class NubidropStart : public ::testing::Test {
protected:
    QTemporaryDir m_Dir;
    EnvGuard m_Env;
    passwd* m_Nobody = nullptr;

    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "starting a program as another user needs root";
        m_Nobody = getpwnam("nobody");
        if (!m_Nobody)
            GTEST_SKIP() << "no user 'nobody' on this machine";
        ASSERT_TRUE(m_Dir.isValid());
        // The started program, running as the other user, reports here.
        chmod(QFile::encodeName(m_Dir.path()).constData(), 01777);
        m_Env.Set("PKEXEC_UID", nullptr);
        m_Env.Set("SUDO_UID", nullptr);
        m_Env.Set("SUDO_GID", nullptr);
    }

    // A command line whose program writes its identity and two arguments, then renames the
    // report into place, so a reader never sees half of it.
    std::u16string ReportCommand() const {
        const QString script =
            QStringLiteral("out=%1/report; { id -u; id -g; id -G; echo \"$HOME\"; "
                           "printf \"%s|%s\\n\" \"$0\" \"$1\"; } > $out.tmp && mv $out.tmp $out")
                .arg(m_Dir.path());
        // With sh -c, the two words after the script become $0 and $1. This lets the report show
        // whether the quoted arguments survived splitting intact.
        return (QStringLiteral("/bin/sh -c '%1' \"first arg\" 'second \"arg\"'").arg(script))
            .toStdU16String();
    }

    QStringList Report() const {
        const QString path = m_Dir.filePath(QStringLiteral("report"));
        if (!testsupport::WaitUntil([&] { return QFile::exists(path); }, std::chrono::seconds(30)))
            return {};
        // The result is empty if no report appears within 30 s, which fails the size check of five
        // lines.
        return testsupport::ReadText(path).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QString ExpectedGroups() const {
        int count = 64;
        std::vector<gid_t> groups(static_cast<size_t>(count));
        // getgrouplist sets count to the number of groups it stored. The ids are joined with
        // spaces in the order it returns them, matching the line that id -G prints.
        getgrouplist(m_Nobody->pw_name, m_Nobody->pw_gid, groups.data(), &count);
        QStringList ids;
        for (int i = 0; i < count; ++i)
            ids << QString::number(groups[size_t(i)]);
        return ids.join(QLatin1Char(' '));
    }
};

TEST_F(NubidropStart, RunsAsTheInvokingUserNamedByPkexecOrSudo) {
    for (const char* variable : {"PKEXEC_UID", "SUDO_UID"}) {
        SCOPED_TRACE(variable);
        QFile::remove(m_Dir.filePath(QStringLiteral("report")));
        // Both variables are cleared on each pass, so only the one under test names the user.
        m_Env.Set("PKEXEC_UID", nullptr);
        m_Env.Set("SUDO_UID", nullptr);
        m_Env.Set(variable, std::to_string(m_Nobody->pw_uid).c_str());
        std::u16string line = ReportCommand();
        ASSERT_NE(DeElevateStartProcess(line.data()), 0);
        const QStringList report = Report();
        ASSERT_EQ(report.size(), 5) << report.join(QLatin1Char('/')).toStdString();
        EXPECT_EQ(report[0], QString::number(m_Nobody->pw_uid));
        EXPECT_EQ(report[1], QString::number(m_Nobody->pw_gid));
        EXPECT_EQ(report[2], ExpectedGroups()) << "root's groups must not follow";
        EXPECT_EQ(report[3], QString::fromLocal8Bit(m_Nobody->pw_dir));
        EXPECT_EQ(report[4], QStringLiteral("first arg|second \"arg\"")) << "quoted arguments arrive whole";
    }
}

TEST_F(NubidropStart, RefusesWithoutAnInvokingUserOrAProgram) {
    std::u16string line = ReportCommand();
    EXPECT_EQ(DeElevateStartProcess(line.data()), 0) << "root with no invoking user named";

    m_Env.Set("PKEXEC_UID", "not-a-number");
    EXPECT_EQ(DeElevateStartProcess(line.data()), 0);

    m_Env.Set("PKEXEC_UID", std::to_string(m_Nobody->pw_uid).c_str());
    // The count is taken before the failing starts, so any descriptor they leave open shows up as
    // a difference.
    const int before = OpenDescriptors();
    std::u16string missing = u"/nonexistent/program --flag";
    EXPECT_EQ(DeElevateStartProcess(missing.data()), 0);
    std::u16string unclosed = u"/bin/true 'open";
    EXPECT_EQ(DeElevateStartProcess(unclosed.data()), 0);
    EXPECT_EQ(DeElevateStartProcess(nullptr), 0);
    EXPECT_EQ(OpenDescriptors(), before) << "a failed start leaves nothing open";
    EXPECT_FALSE(QFile::exists(m_Dir.filePath(QStringLiteral("report"))));
}

} // namespace
