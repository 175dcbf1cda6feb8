/*
 * Runs the built configuration tool as a child process against temporary folders and checks the
 * outcome through an embedded spooler opened on the same state folder. The fixture writes the
 * settings file, a driver package and one TCP/IP port. Run starts the tool with a cleaned
 * environment, optionally naming an invoking user the way pkexec or sudo would, and returns its
 * exit code. Task writes a one-line task file into a chosen subfolder of the data folder. The
 * elevated tests need root and the user nobody. They hand the folders to that user and check that
 * the tool changes nothing outside its data folder and that the files it writes belong to the
 * invoker.
 */
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "drivers/Lib_TaskFile.h"
#include "platform/EmbeddedSpooler.h"
#include "support/TestSupport.h"

namespace {

class NubitoolTest : public ::testing::Test {
protected:
    // Prepares what the tool looks for: settings that select the embedded spooler, the inf with
    // its gpd in one package folder, and the port Nubiport001 that the tasks name.
    void SetUp() override {
        testsupport::WriteText(m_Folders.ProgramDir() + QStringLiteral("/Nubiscope.ini"),
                               QStringLiteral("[Setting]\nSpooler=embedded\n"));
        m_Inf = m_Folders.ProgramDir() + QStringLiteral("/Driver/pkg/a.inf");
        testsupport::WriteText(m_Inf, QStringLiteral("[Veradyne]\n"));
        testsupport::WriteText(m_Folders.ProgramDir() + QStringLiteral("/Driver/pkg/a.gpd"),
                               QStringLiteral("*GPDFileVersion: \"1.0.0.1\"\n"));
        // The port is stored in the state folder, where the tool finds it later.
        EmbeddedSpooler spooler(Spooler());
        ASSERT_TRUE(spooler.AddTcpIpPort(QStringLiteral("Nubiport001"), QStringLiteral("127.0.0.1"), 9101));
    }
    // The state folder shared by the tool and by the checks in these tests.
    QString Spooler() const { return m_Folders.DataDir() + QStringLiteral("/spooler"); }
    // `invoker`: the uid of the user who elevated, told through `how` ("PKEXEC_UID", or
    // "SUDO_UID" with SUDO_GID beside it).
    int Run(const QStringList& args, QString* err = nullptr, const QString& invoker = {},
            const QString& how = QStringLiteral("PKEXEC_UID")) {
        // Starts the tool with the test's folders in its environment, with the runtime folder as
        // working directory and as the base of XDG_CONFIG_HOME, and waits up to 30 seconds.
        QProcess p;
        QProcessEnvironment env = m_Folders.Environment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_Folders.RuntimeDir() + QStringLiteral("/config"));
        // Elevation variables inherited from the test's own environment are removed first, so only
        // the invoker passed in reaches the tool.
        for (const char* variable : {"PKEXEC_UID", "SUDO_UID", "SUDO_GID", "SUDO_USER"})
            env.remove(QLatin1String(variable));
        if (!invoker.isEmpty()) {
            testsupport::ForUserChangingChild(env);
            env.insert(how, invoker);
            // For sudo the group is set too: SUDO_GID comes from the invoker's password entry and
            // is left out if that uid has none.
            if (how == QLatin1String("SUDO_UID"))
                if (const passwd* pw = ::getpwuid(invoker.toUInt()))
                    env.insert(QStringLiteral("SUDO_GID"), QString::number(pw->pw_gid));
        }
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(m_Folders.RuntimeDir());
        p.start(testsupport::BinPath(QStringLiteral("nubitool")), args);
        EXPECT_TRUE(p.waitForFinished(30000));
        // Standard error is captured only when the caller asks for it.
        if (err)
            *err = QString::fromLocal8Bit(p.readAllStandardError());
        return p.exitCode();
    }
    // Writes the line plus CR LF to a twelve-digit file name inside the given subfolder of the
    // data folder; the subfolder decides whether the tool sees the file as a task.
    QString Task(const QString& folder, const QString& line) {
        const QString path =
            m_Folders.DataDir() + QLatin1Char('/') + folder + QStringLiteral("/240101000000");
        testsupport::WriteText(path, line + QStringLiteral("\r\n"));
        return path;
    }

    testsupport::TempFolders m_Folders;
    QString m_Inf;
};

// Elevated through pkexec or through sudo: the same rules.
class ElevatedNubitoolTest : public NubitoolTest, public ::testing::WithParamInterface<const char*> {
protected:
    // Same as Run, with the test parameter choosing PKEXEC_UID or SUDO_UID as the variable that
    // carries the invoker.
    int RunAs(const QString& invoker, const QStringList& args, QString* err = nullptr) {
        return Run(args, err, invoker, QLatin1String(GetParam()));
    }
};

// Every elevated test runs twice, once for each variable.
INSTANTIATE_TEST_SUITE_P(Through, ElevatedNubitoolTest, ::testing::Values("PKEXEC_UID", "SUDO_UID"));

// Gives the data and program folders, with all they hold, to the user.
void GiveFolders(const testsupport::TempFolders& folders, const passwd* pw) {
    // Changes the owner of each root folder and of everything below it, hidden entries included.
    // An ASSERT in this void helper returns only from the helper, not from the calling test.
    for (const QString& root : {folders.DataDir(), folders.ProgramDir()}) {
        ASSERT_EQ(::chown(QFile::encodeName(root).constData(), pw->pw_uid, pw->pw_gid), 0);
        QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            ASSERT_EQ(::chown(QFile::encodeName(it.next()).constData(), pw->pw_uid, pw->pw_gid), 0);
    }
}

// Each name, including ones with quotes, shell characters, switch text or non-ASCII letters, must
// give a printer of exactly that name, with the driver of the same name and the given port.
TEST_F(NubitoolTest, CreatesExactlyTheNamedPrinterWhateverCharactersItHas) {
    const QString names[] = {
        QStringLiteral("Veradyne X-100"),
        QStringLiteral("a \"quoted\" name"),
        QStringLiteral("semi; $(touch pwned) `touch pwned2` | & > out"),
        QStringLiteral("\" /f \"/etc/passwd\" /r \"x"),
        QStringLiteral("云打印 二号"),
    };
    int expected = 0;
    for (const QString& name : names) {
        const QString task = Task(QStringLiteral("task"),
                                  Lib_PrintUIArguments(name, m_Inf, QStringLiteral("Nubiport001"), name));
        QString err;
        ASSERT_EQ(Run({QStringLiteral("/rundll32"), task}, &err), 0) << err.toStdString();
        ++expected;
        EmbeddedSpooler spooler(Spooler());
        const auto printer = spooler.GetPrinter(name);
        ASSERT_TRUE(printer) << name.toStdString();
        EXPECT_EQ(printer->name, name);
        EXPECT_EQ(printer->driver, name);
        EXPECT_EQ(printer->port, QStringLiteral("Nubiport001"));
        // The printer count grows by exactly one per name, so no extra printer was created.
        EXPECT_EQ(spooler.EnumPrinters().size(), size_t(expected));
    }
    // No file may appear in the working directory, which shows that shell characters in the names
    // were never run.
    const QStringList stray = QDir(m_Folders.RuntimeDir()).entryList(QDir::Files);
    EXPECT_TRUE(stray.isEmpty()) << stray.join(QLatin1Char(',')).toStdString();
}

TEST_F(NubitoolTest, RefusesTasksItCannotTrust) {
    struct Row {
        const char* what;
        QString folder, line;
    };
    // Each row must fail with a nonzero exit and leave no printer: a task outside the task folder,
    // a line that is not print-UI arguments, a port the spooler lacks, and an inf that does not
    // exist.
    const Row rows[] = {
        {"not in a task folder", QStringLiteral("elsewhere"),
         Lib_PrintUIArguments(QStringLiteral("P"), m_Inf, QStringLiteral("Nubiport001"),
                              QStringLiteral("D"))},
        {"not a print-UI line", QStringLiteral("task"), QStringLiteral("rm -rf /")},
        {"unknown port", QStringLiteral("InsideTask"),
         Lib_PrintUIArguments(QStringLiteral("P"), m_Inf, QStringLiteral("Nubiport077"),
                              QStringLiteral("D"))},
        {"missing inf", QStringLiteral("task"),
         Lib_PrintUIArguments(QStringLiteral("P"), m_Inf + QStringLiteral("x"), QStringLiteral("FILE:"),
                              QStringLiteral("D"))},
    };
    for (const Row& r : rows) {
        EXPECT_NE(Run({QStringLiteral("/rundll32"), Task(r.folder, r.line)}), 0) << r.what;
        EXPECT_TRUE(EmbeddedSpooler(Spooler()).EnumPrinters().empty()) << r.what;
    }
    // An unknown mode switch and an empty argument list also fail.
    EXPECT_NE(Run({QStringLiteral("/unknown"), QStringLiteral("x")}), 0);
    EXPECT_NE(Run({}), 0);
}

// Started through pkexec or sudo, the tool works for the user who asked: the data folder must
// be theirs, and the files it writes stay theirs.
TEST_P(ElevatedNubitoolTest, WorksForTheInvokingUserOnly) {
    const passwd* pw = ::getpwnam("nobody");
    // Skipped unless the test runs as root and the user nobody exists.
    if (::geteuid() != 0 || !pw)
        GTEST_SKIP() << "needs root and the user nobody";
    const QString invoker = QString::number(pw->pw_uid);
    const QString task = Task(QStringLiteral("task"),
                              Lib_PrintUIArguments(QStringLiteral("P"), m_Inf, QStringLiteral("Nubiport001"),
                                                   QStringLiteral("Veradyne X-100")));
    QString err;
    // The folders still belong to root, so the tool refuses to work in them on behalf of nobody.
    EXPECT_NE(RunAs(invoker, {QStringLiteral("/rundll32"), task}, &err), 0); // root's folder, not nobody's
    EXPECT_TRUE(EmbeddedSpooler(Spooler()).EnumPrinters().empty());

    // Once the folders are handed over, the same task succeeds, and the state file it writes is
    // owned by nobody.
    GiveFolders(m_Folders, pw);
    ASSERT_EQ(RunAs(invoker, {QStringLiteral("/rundll32"), task}, &err), 0) << err.toStdString();
    EXPECT_TRUE(EmbeddedSpooler(Spooler()).GetPrinter(QStringLiteral("P")));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(Spooler() + QStringLiteral("/spooler.json")).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
}

// Elevated, the tool works in a folder its user controls: whatever the user put there (state
// files naming other paths, linked subfolders, a linked lock file), nothing outside changes.
TEST_P(ElevatedNubitoolTest, ChangesNothingOutsideTheDataFolder) {
    const passwd* pw = ::getpwnam("nobody");
    if (::geteuid() != 0 || !pw)
        GTEST_SKIP() << "needs root and the user nobody";
    const QString invoker = QString::number(pw->pw_uid);
    GiveFolders(m_Folders, pw);
    // Root's files the user can see but must not touch.
    QTemporaryDir outside;
    ::chmod(QFile::encodeName(outside.path()).constData(), 0755);
    const QString victim = outside.filePath(QStringLiteral("victim"));
    testsupport::WriteText(victim, QStringLiteral("keep me"));
    const QDir::Filters all = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden;
    auto run = [&](const QString& printer) {
        QString err;
        const int rc = RunAs(
            invoker,
            {QStringLiteral("/rundll32"),
             Task(QStringLiteral("task"), Lib_PrintUIArguments(printer, m_Inf, QStringLiteral("Nubiport001"),
                                                               QStringLiteral("Veradyne X-100")))},
            &err);
        return std::make_pair(rc, err);
    };

    // A normal run works.
    auto [rc, err] = run(QStringLiteral("P1"));
    ASSERT_EQ(rc, 0) << err.toStdString();

    // The state file names root's file as the driver's data file: a reinstall replaces the
    // driver and must not remove that file.
    {
        // Points the first driver's data file at the outside file; the next install replaces the
        // driver, and that file must survive.
        QFile f(Spooler() + QStringLiteral("/spooler.json"));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        nlohmann::json state = nlohmann::json::parse(f.readAll().toStdString());
        ASSERT_FALSE(state["drivers"].empty());
        state["drivers"][0]["dataFile"] = victim.toStdString();
        // Truncates before writing, because the file was opened for read and write with the old
        // content still in it.
        f.resize(0);
        f.write(QByteArray::fromStdString(state.dump()));
    }
    std::tie(rc, err) = run(QStringLiteral("P2"));
    EXPECT_EQ(rc, 0) << err.toStdString();
    EXPECT_EQ(testsupport::ReadText(victim), QStringLiteral("keep me"));

    // The drivers folder is a link to root's folder: nothing is written there.
    QDir(Spooler() + QStringLiteral("/drivers")).removeRecursively();
    // Replaces the drivers folder with a link to the outside folder; the run's exit code is not
    // checked, only that the folder still holds nothing but the victim file.
    ASSERT_TRUE(QFile::link(outside.path(), Spooler() + QStringLiteral("/drivers")));
    run(QStringLiteral("P3"));
    EXPECT_EQ(QDir(outside.path()).entryList(all), QStringList{QStringLiteral("victim")});
    QFile::remove(Spooler() + QStringLiteral("/drivers"));

    // The lock file is a link to a path in root's folder: it is not created.
    QFile::remove(Spooler() + QStringLiteral("/.lock"));
    // A dangling lock link into the outside folder must not be followed to create its target.
    ASSERT_TRUE(
        QFile::link(outside.filePath(QStringLiteral("created")), Spooler() + QStringLiteral("/.lock")));
    run(QStringLiteral("P4"));
    EXPECT_EQ(QDir(outside.path()).entryList(all), QStringList{QStringLiteral("victim")});
    EXPECT_EQ(testsupport::ReadText(victim), QStringLiteral("keep me"));
}

// Root on nobody's behalf (neither pkexec nor sudo named a user) does not work in a folder
// another user owns: a link planted there would be followed with root's rights.
TEST_F(NubitoolTest, RootAloneRefusesAFolderItDoesNotOwn) {
    const passwd* pw = ::getpwnam("nobody");
    if (::geteuid() != 0 || !pw)
        GTEST_SKIP() << "needs root and the user nobody";
    // The folders belong to nobody, but no invoker variable is set, so the tool runs as root
    // alone.
    GiveFolders(m_Folders, pw);
    QTemporaryDir outside;
    QDir(Spooler() + QStringLiteral("/drivers")).removeRecursively();
    ASSERT_TRUE(QFile::link(outside.path(), Spooler() + QStringLiteral("/drivers")));
    QString err;
    EXPECT_NE(Run({QStringLiteral("/rundll32"),
                   Task(QStringLiteral("task"),
                        Lib_PrintUIArguments(QStringLiteral("P"), m_Inf, QStringLiteral("Nubiport001"),
                                             QStringLiteral("Veradyne X-100")))},
                  &err),
              0);
    // The tool reports the ownership mismatch on standard error, the linked folder stays empty and
    // no printer is made.
    EXPECT_TRUE(err.contains(QStringLiteral("数据目录不属于调用者"))) << err.toStdString();
    EXPECT_TRUE(QDir(outside.path()).isEmpty());
    EXPECT_TRUE(EmbeddedSpooler(Spooler()).EnumPrinters().empty());
}

// The AutoRun mode reads an auto-run task file and writes a desktop entry under the config folder
// that Run sets; a program path with no blanks or special characters appears unquoted, followed by
// /S.
TEST_F(NubitoolTest, AutoRunWritesTheAutostartEntryWithS) {
    const QString task =
        Lib_WriteAutoRunTaskFile(m_Folders.DataDir() + QStringLiteral("/task"), QStringLiteral("Nubiscope"),
                                 QStringLiteral("/opt/nubiscope/nubiscope"));
    ASSERT_FALSE(task.isEmpty());
    ASSERT_EQ(Run({QStringLiteral("/AutoRun"), task}), 0);
    const QString entry =
        testsupport::ReadText(m_Folders.RuntimeDir() + QStringLiteral("/config/autostart/nubiscope.desktop"));
    EXPECT_TRUE(entry.contains(QStringLiteral("\nExec=/opt/nubiscope/nubiscope /S\n")))
        << entry.toStdString();
    EXPECT_TRUE(entry.contains(QStringLiteral("\nName=Nubiscope\n")));
}

} // namespace
