/*
 * Checks the upgrade steps: reading the service's answer into an offer, refusing offers that
 * cannot be verified, unpacking a downloaded package into a working folder with the helper, and
 * the helper installing and starting the program again. The UpgradePrepare fixture copies the
 * built nubiupgrade helper and libnubidrop.so into a temporary program folder. It also fixes the
 * current time, which names the working folder. PrepareUpgrade throws NubiError when it refuses,
 * and Error turns that into its message, which is empty on success.
 */
#include "maintenance/Upgrade.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "base/Lib_Log.h"
#include "base/NubiError.h"
#include "support/TestArchive.h"
#include "support/TestSupport.h"

namespace {

using testsupport::ReadText;
using testsupport::WaitUntil;
using testsupport::WriteText;

using testsupport::WriteZip;

TEST(UpgradeOffer, FollowsTheForceRules) {
    const QString sha(64, QLatin1Char('a'));
    // Builds an answer with the given return_code and the digest in upper case. It has an is_force
    // field only when isForce is given.
    const auto answer = [&](int code, const char* isForce) {
        return QStringLiteral(
                   R"({"return_code":%1,"return_msg":"","return_data":{"DownUrl":"https://h/p.zip",)"
                   R"("Version":"9.9.9"%2,"sha256":"%3"}})")
            .arg(code)
            .arg(isForce ? QStringLiteral(",\"is_force\":%1").arg(QLatin1String(isForce)) : QString())
            .arg(sha.toUpper());
    };
    const struct {
        QString answer;
        int callResult;
        bool force;
        bool offered;
    } rows[] = {
        {answer(0, "0"), 200, false, false}, // automatic check: only forced upgrades
        {answer(0, "0"), 200, true, true},   // manual check: any newer version
        {answer(0, "1"), 200, false, true},
        {answer(0, "\"1\""), 200, false, true},
        {answer(0, nullptr), 200, false, false},
        {answer(5, "1"), 200, true, false}, // the service refused
        {QString(), -2, true, false},       // no answer at all
        {QStringLiteral("{\"return_code\":0,\"return_data\":{\"is_force\":1}}"), 200, true, false},
    };
    // An offer needs return_code 0, call result 200 and either a forced upgrade or a manual check.
    // The last row lacks the address, version and digest and yields none.
    for (const auto& row : rows) {
        const Upgrade::TOffer offer = Upgrade::ReadOffer(row.answer, row.callResult, row.force);
        EXPECT_EQ(!offer.Empty(), row.offered) << row.answer.toStdString() << " force=" << row.force;
        if (row.offered) {
            EXPECT_EQ(offer.url, QStringLiteral("https://h/p.zip"));
            EXPECT_EQ(offer.sha256, sha) << "the digest is read in lower case";
        }
    }
}

TEST(UpgradeOffer, OnlyHttpsWithADigestCanBeVerified) {
    const QString sha(64, QLatin1Char('0'));
    // An empty text means the offer passes: an https address and 64 hex digits.
    EXPECT_TRUE(Upgrade::VerifyOfferText({QStringLiteral("https://h/p.zip"), sha}).isEmpty());
    EXPECT_FALSE(Upgrade::VerifyOfferText({QStringLiteral("http://h/p.zip"), sha}).isEmpty());
    EXPECT_FALSE(Upgrade::VerifyOfferText({QStringLiteral("https://h/p.zip"), {}}).isEmpty());
    EXPECT_FALSE(Upgrade::VerifyOfferText({QStringLiteral("https://h/p.zip"), sha.left(63)}).isEmpty());
    EXPECT_FALSE(Upgrade::VerifyOfferText({QStringLiteral("https://h/p.zip"), QString(64, QLatin1Char('g'))})
                     .isEmpty());
}

class UpgradePrepare : public ::testing::Test {
protected:
    testsupport::TempFolders folders;
    QString programDir, downloads;
    const TDateTime now = DateTime::Encode(2026, 12, 13, 16, 45);

    void SetUp() override {
        programDir = folders.ProgramDir();
        downloads = folders.DataDir() + QStringLiteral("/Upgrade");
        ASSERT_TRUE(QDir().mkpath(downloads));
        ASSERT_TRUE(QFile::copy(testsupport::BinPath(QStringLiteral("nubiupgrade")),
                                programDir + QStringLiteral("/nubiupgrade")));
        ASSERT_TRUE(QFile::copy(testsupport::BinPath(QStringLiteral("libnubidrop.so")),
                                programDir + QStringLiteral("/libnubidrop.so")));
    }

    QString Error(const QString& file) {
        try {
            Upgrade::PrepareUpgrade(file, programDir, QStringLiteral("/usr/bin/true"), now);
        } catch (const NubiError& e) {
            return QString::fromUtf8(e.what());
        }
        return {};
    }
};

TEST_F(UpgradePrepare, RefusesPackagesItCannotInstall) {
    const QString rar = downloads + QStringLiteral("/setup.rar");
    WriteText(rar, QStringLiteral("Rar!"));
    // The refusal names the extension in upper case.
    EXPECT_EQ(Error(rar), QStringLiteral("下载文件的格式错误：.RAR"));

    const QString noSetup = downloads + QStringLiteral("/package.zip");
    // setup.sh does not count as the installer, so this package is refused.
    ASSERT_TRUE(WriteZip(noSetup, {{"setup.sh", "exit 0\n"}, {"readme.txt", "x"}}));
    EXPECT_EQ(Error(noSetup), QStringLiteral("出错了，文件包解压后找不到安装程序！"));

    const QString broken = downloads + QStringLiteral("/broken.zip");
    WriteText(broken, QStringLiteral("not a zip"));
    EXPECT_TRUE(Error(broken).startsWith(QStringLiteral("Upgrade 释放文件失败，更新不能执行。")));
}

TEST_F(UpgradePrepare, FindsTheSetupAndCopiesTheHelper) {
    const QString zip = downloads + QStringLiteral("/Nubiscope-2.0.zip");
    // Installer names match nubisetup in any case. Of the two at the top level the later one is
    // chosen, and the one in sub is ignored.
    ASSERT_TRUE(WriteZip(
        zip, {{"NubiSetup-a.sh", "exit 0\n"}, {"nubisetup-b.sh", "exit 0\n"}, {"sub/nubisetup-c.sh", "x"}}));
    const Upgrade::TPrepared p =
        Upgrade::PrepareUpgrade(zip, programDir, QStringLiteral("/opt/x/bin/nubiscope"), now);
    // The working folder is Update followed by the fixed time as two-digit year, month, day, hour
    // and minute.
    const QString work = downloads + QStringLiteral("/Update2612131645/");
    EXPECT_EQ(p.setup, work + QStringLiteral("nubisetup-b.sh")) << "the last one directly in the folder";
    EXPECT_EQ(p.helper, work + QStringLiteral("nubiupgrade"));
    EXPECT_TRUE(p.helperCopied);
    EXPECT_TRUE(QFileInfo(p.helper).isExecutable());
    EXPECT_TRUE(QFile::exists(work + QStringLiteral("libnubidrop.so")));
    // The helper is told which setup to run and which program to start again.
    EXPECT_EQ(p.arguments, (QStringList{QStringLiteral("SetupProgram=") + p.setup,
                                        QStringLiteral("MainProgram=/opt/x/bin/nubiscope")}));

    // Without the helper in the program folder the steps go on, and say so.
    QFile::remove(programDir + QStringLiteral("/nubiupgrade"));
    // A .deb package is not unpacked; it is itself the setup, copied into the working folder.
    const QString deb = downloads + QStringLiteral("/nubiscope_2.0_amd64.deb");
    WriteText(deb, QStringLiteral("!<arch>"));
    const Upgrade::TPrepared d =
        Upgrade::PrepareUpgrade(deb, programDir, QStringLiteral("/usr/bin/true"), now);
    EXPECT_FALSE(d.helperCopied);
    EXPECT_FALSE(d.copyError.isEmpty());
    EXPECT_EQ(d.setup, work + QStringLiteral("nubiscope_2.0_amd64.deb"));
    // The same time gives the same working folder. It is emptied first, so the script unpacked
    // earlier is gone.
    EXPECT_FALSE(QFile::exists(work + QStringLiteral("nubisetup-b.sh")))
        << "a fresh working folder per attempt";
}

// The helper waits for nothing (the program is not running), runs the package's setup script
// with the installation's prefix and starts the program again.
TEST_F(UpgradePrepare, HelperInstallsAndStartsTheProgramAgain) {
    const QString marks = folders.DataDir() + QStringLiteral("/marks");
    ASSERT_TRUE(QDir().mkpath(marks));
    const QString prefix = folders.DataDir() + QStringLiteral("/prefix");
    ASSERT_TRUE(QDir().mkpath(prefix + QStringLiteral("/bin")));
    const QString program = prefix + QStringLiteral("/bin/nubiscope");
    // The mark is written under a temporary name and renamed, so the wait below never sees a
    // half-written file.
    WriteText(program, QStringLiteral(
                           "#!/bin/sh\necho started > '%1/started.tmp' && mv '%1/started.tmp' '%1/started'\n")
                           .arg(marks));
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString zip = downloads + QStringLiteral("/Nubiscope-2.0.zip");
    // The setup script records its arguments.
    const QByteArray setup = QStringLiteral("echo \"$@\" > '%1/setup'\n").arg(marks).toUtf8();
    ASSERT_TRUE(WriteZip(zip, {{"nubisetup.sh", setup}}));

    const Upgrade::TPrepared p = Upgrade::PrepareUpgrade(zip, programDir, program, now);
    ASSERT_TRUE(Upgrade::StartUpgrade(p));
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(marks + QStringLiteral("/started")); },
                          std::chrono::seconds(60)));
    // The prefix is the folder above the program's bin folder.
    EXPECT_EQ(ReadText(marks + QStringLiteral("/setup")).trimmed(), QStringLiteral("--prefix ") + prefix);
}

} // namespace
