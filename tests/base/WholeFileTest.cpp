/*
 * Checks that whole-file saves are atomic on a real full disk and that stale temporaries are
 * cleared at start-up. The fixture sends logging to one temporary folder and mounts a 256 KiB
 * SmallDisk over another; it skips the test when no such disk can be made. The full-disk test
 * saves through WholeFile::Save, the piecewise WholeFile::Writer and ProfileIni::WriteString. It
 * then checks the return codes, the file contents, the set of files in the folder and how often
 * each message reaches the log. The leftover test builds temporaries named after pids and asks
 * RemoveLeftovers to clear those of one target.
 */
#include "base/WholeFile.h"

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/Lib_Log.h"
#include "base/ProfileIni.h"
#include "support/SmallDisk.h"
#include "support/TestSupport.h"

using testsupport::ReadText;

namespace {

// An unreadable file yields "<missing>" instead of an empty array, so it can never compare equal
// to expected contents.
QByteArray Read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

class WholeFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logging::Configure(logDir.path());
        // 256 * 1024 = 262144 bytes, small enough that Fill can exhaust it and a 64 KiB save then
        // cannot fit.
        disk = std::make_unique<testsupport::SmallDisk>(folder.path(), 256 * 1024);
        if (!disk->Ok())
            GTEST_SKIP() << "no small disk for this test: " << disk->Why().toStdString();
    }
    void TearDown() override {
        // Teardown runs in the reverse order of SetUp: the disk goes first, then logging.
        disk.reset();
        Logging::Shutdown();
    }
    QString Log() const { return ReadText(Logging::LogFilePath(logDir.path())); }
    QString Path(const char* name) const { return folder.path() + QLatin1Char('/') + QLatin1String(name); }
    QSet<QString> Files() const {
        // QDir::Hidden is needed because temporaries start with a dot, as the leftover test shows;
        // without it a stranded temporary would escape the file-set check.
        const QStringList names = QDir(folder.path()).entryList(QDir::Files | QDir::Hidden);
        return QSet<QString>(names.begin(), names.end());
    }

    QTemporaryDir logDir, folder;
    std::unique_ptr<testsupport::SmallDisk> disk;
};

} // namespace

// A full disk leaves every file as it was and no temporary file behind; it is reported once,
// and again once saving works.
TEST_F(WholeFileTest, FullDiskKeepsTheOldFile) {
    const QString list = Path("JobList.xml"), ini = Path("Nubiscope.ini");
    ASSERT_EQ(WholeFile::Save(list, "old list"), 0);
    ASSERT_EQ(ProfileIni::WriteString(ini, QStringLiteral("CloudPrinter"),
                                      QStringLiteral("CloudPrinterCount"), QStringLiteral("1")),
              0);
    const QByteArray iniBefore = Read(ini);
    // After Fill the folder also holds a file named filler, which the file-set check below
    // expects.
    disk->Fill();

    const QByteArray big(64 * 1024, 'n');
    EXPECT_EQ(WholeFile::Save(list, big), ENOSPC);
    // The second identical failure must not add a log line; the count below stays at one per path.
    EXPECT_EQ(WholeFile::Save(list, big), ENOSPC);
    WholeFile::Writer pieces(list);
    ASSERT_TRUE(pieces.Open());
    // Write reports the failure, yet Commit is still called and returns the errno.
    EXPECT_FALSE(pieces.Write(big.constData(), big.size()));
    EXPECT_EQ(pieces.Commit(), ENOSPC);
    EXPECT_EQ(Read(list), QByteArray("old list"));
    EXPECT_NE(ProfileIni::WriteString(ini, QStringLiteral("CloudPrinter"), QStringLiteral("Big"),
                                      QString(64 * 1024, QLatin1Char('v'))),
              0);
    EXPECT_EQ(Read(ini), iniBefore);
    EXPECT_EQ(Files(), (QSet<QString>{QStringLiteral("JobList.xml"), QStringLiteral("Nubiscope.ini"),
                                      QStringLiteral("filler")}));
    // Two Save failures and one Writer failure on the same path still give exactly one "kept
    // unchanged" line.
    EXPECT_EQ(Log().count(QStringLiteral("保存文件失败，原文件保持不变（") + list), 1) << Log().toStdString();
    EXPECT_EQ(Log().count(QStringLiteral("保存文件失败，原文件保持不变（") + ini), 1);

    disk->Free();
    EXPECT_EQ(WholeFile::Save(list, big), 0);
    EXPECT_EQ(Read(list), big);
    // Only the list gets a recovery line, because the ini is never saved successfully after its
    // failure.
    EXPECT_EQ(Log().count(QStringLiteral("文件已恢复正常保存：") + list), 1);
    EXPECT_EQ(Log().count(QStringLiteral("文件已恢复正常保存：") + ini), 0);
}

// A process killed between writing its temporary file and the rename leaves that file behind;
// the next start clears it, and never a save of its own in progress.
TEST(WholeFileLeftovers, StartUpRemovesWhatAKilledSaveLeft) {
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("JobList.xml"));
    testsupport::WriteText(target, QStringLiteral("<list/>"));
    const QString stale = dir.filePath(QStringLiteral(".JobList.xml.999999.3.tmp"));
    // Temporaries carry a pid and a counter. The one with this process's pid belongs to a save
    // that may be in progress and must survive.
    const QString ours = dir.filePath(QStringLiteral(".JobList.xml.%1.1.tmp").arg(::getpid()));
    // This one belongs to another target, so RemoveLeftovers on JobList.xml must leave it alone.
    const QString other = dir.filePath(QStringLiteral(".JobHistory.xml.999999.4.tmp"));
    for (const QString& f : {stale, ours, other})
        testsupport::WriteText(f, QStringLiteral("cut"));
    WholeFile::RemoveLeftovers(target);
    EXPECT_FALSE(QFile::exists(stale));
    EXPECT_TRUE(QFile::exists(ours));
    EXPECT_TRUE(QFile::exists(other)) << "only the temporaries of the file named";
    EXPECT_EQ(ReadText(target), QStringLiteral("<list/>"));
}
