#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include "drivers/Lib_TaskFile.h"
#include "platform/EmbeddedSpooler.h"
#include "support/TestSupport.h"

namespace {

class NubitoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::WriteText(m_Folders.ProgramDir() + QStringLiteral("/Nubiscope.ini"),
                               QStringLiteral("[Setting]\nSpooler=embedded\n"));
        m_Inf = m_Folders.ProgramDir() + QStringLiteral("/Driver/pkg/a.inf");
        testsupport::WriteText(m_Inf, QStringLiteral("[Veradyne]\n"));
        testsupport::WriteText(m_Folders.ProgramDir() + QStringLiteral("/Driver/pkg/a.gpd"),
                               QStringLiteral("*GPDFileVersion: \"1.0.0.1\"\n"));
        EmbeddedSpooler spooler(Spooler());
        ASSERT_TRUE(spooler.AddTcpIpPort(QStringLiteral("Nubiport001"), QStringLiteral("127.0.0.1"), 9101));
    }
    QString Spooler() const { return m_Folders.DataDir() + QStringLiteral("/spooler"); }
    int Run(const QStringList& args, QString* err = nullptr) {
        QProcess p;
        QProcessEnvironment env = m_Folders.Environment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_Folders.RuntimeDir() + QStringLiteral("/config"));
        env.remove(QStringLiteral("PKEXEC_UID"));
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(m_Folders.RuntimeDir());
        p.start(testsupport::BinPath(QStringLiteral("nubitool")), args);
        EXPECT_TRUE(p.waitForFinished(30000));
        if (err)
            *err = QString::fromLocal8Bit(p.readAllStandardError());
        return p.exitCode();
    }
    QString Task(const QString& folder, const QString& line) {
        const QString path =
            m_Folders.DataDir() + QLatin1Char('/') + folder + QStringLiteral("/240101000000");
        testsupport::WriteText(path, line + QStringLiteral("\r\n"));
        return path;
    }

    testsupport::TempFolders m_Folders;
    QString m_Inf;
};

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
        EXPECT_EQ(spooler.EnumPrinters().size(), size_t(expected));
    }
    const QStringList stray = QDir(m_Folders.RuntimeDir()).entryList(QDir::Files);
    EXPECT_TRUE(stray.isEmpty()) << stray.join(QLatin1Char(',')).toStdString();
}

TEST_F(NubitoolTest, RefusesTasksItCannotTrust) {
    struct Row {
        const char* what;
        QString folder, line;
    };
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
    EXPECT_NE(Run({QStringLiteral("/unknown"), QStringLiteral("x")}), 0);
    EXPECT_NE(Run({}), 0);
}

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
