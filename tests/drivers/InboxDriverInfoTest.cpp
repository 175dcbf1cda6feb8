/*
 * Tests the catalogue of bundled drivers. On construction it reads DriverList.ini and the Zip
 * packages in the program folder's Driver folder, copies them into the data folder's Driver
 * folder, unpacks them there, and keeps only the entries whose files exist and unpack. Before each
 * test the fixture writes a program setting for the embedded spooler, installs that spooler and
 * starts logging in the data folder. After each test it removes both, so no spooler or log state
 * passes to the next test. Drivers are found by the suffix of a printer serial number, and changes
 * are written back when the object is destroyed.
 */
#include "drivers/InboxDriverInfo.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/NubiError.h"
#include "base/ProfileIni.h"
#include "drivers/DriverTestSupport.h"
#include "drivers/Lib_File.h"
#include "platform/EmbeddedSpooler.h"
#include "support/TestSupport.h"

using drivertest::CatalogueEntry;
using drivertest::CatalogueText;
using drivertest::WriteZip;
using testsupport::ReadText;
using testsupport::WriteText;

namespace {

class InboxDriverInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteText(Paths::ProgramIni(), QStringLiteral("[Setting]\nSpooler=embedded\n"));
        SetSpooler(std::make_unique<EmbeddedSpooler>());
        Logging::Configure(folders.DataDir());
    }
    void TearDown() override {
        SetSpooler(nullptr);
        Logging::Shutdown();
    }
    // Gives the program folder's Driver folder, or a path under it when rel is given; DataDriver
    // does the same for the data folder.
    QString ProgramDriver(const QString& rel = {}) const {
        return folders.ProgramDir() + QStringLiteral("/Driver") +
               (rel.isEmpty() ? QString() : QLatin1Char('/') + rel);
    }
    QString DataDriver(const QString& rel = {}) const {
        return folders.DataDir() + QStringLiteral("/Driver") +
               (rel.isEmpty() ? QString() : QLatin1Char('/') + rel);
    }
    // A package holding <model>/<model>.inf and its GPD.
    void Package(const QString& zipPath, const QString& model) {
        // The parent folders are made first because WriteZip only opens the file and fails when
        // its folder is missing.
        QDir().mkpath(QFileInfo(zipPath).absolutePath());
        const std::string m = model.toStdString();
        ASSERT_TRUE(WriteZip(zipPath, {{m + "/" + m + ".inf", "[Veradyne]\n"},
                                       {m + "/" + m + ".gpd", "*GPDFileVersion: \"1.0.0.0\"\n"}}));
    }
    QString Log() const { return ReadText(Logging::LogFilePath(folders.DataDir())); }

    testsupport::TempFolders folders;
};

TEST(InboxDriverInfoFunctions, VersionToUInt) {
    struct Case {
        const char* text;
        quint32 expected;
    } cases[] = {
        {"1.0.3.0", 0x01000300}, {"1.2", 0x01020000},       {"v2.10.1.7b", 0x020A0107}, {"", 0},
        {"1..2", 0x01000200},    {"5.4.3.2.1", 0x05040302},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Lib_VersionToUInt(QString::fromLatin1(c.text)), c.expected) << c.text;
    EXPECT_GT(Lib_VersionToUInt(QStringLiteral("1.0.3.0")), Lib_VersionToUInt(QStringLiteral("1.0.2.9")));
}

// An 11-character serial number yields its last three characters, and the 10- and 6-character ones
// their last two. ContainSNSuffix ignores case ("a12" matches "A12") but needs a whole list item,
// so "12" does not match "a12".
TEST(InboxDriverInfoFunctions, SuffixOfAnSnAndSuffixGroups) {
    EXPECT_EQ(SNSuffix(QStringLiteral("ABCDEFGHA12")), QStringLiteral("A12")); // 11 characters
    EXPECT_EQ(SNSuffix(QStringLiteral("ABCDEFGA12")), QStringLiteral("12"));   // 10 characters
    EXPECT_EQ(SNSuffix(QStringLiteral("ABCD12")), QStringLiteral("12"));
    EXPECT_TRUE(TInboxDriverInfo::ContainSNSuffix(QStringLiteral("b11,a12"), QStringLiteral("A12")));
    EXPECT_FALSE(TInboxDriverInfo::ContainSNSuffix(QStringLiteral("b11,a12"), QStringLiteral("12")));
    // Only "," separates; blanks belong to the suffix.
    EXPECT_FALSE(TInboxDriverInfo::ContainSNSuffix(QStringLiteral("b11, a12"), QStringLiteral("A12")));
}

TEST_F(InboxDriverInfoTest, CopiesUnpacksAndFindsDriversBySuffix) {
    Package(ProgramDriver(QStringLiteral("x100.zip")), QStringLiteral("x100"));
    Package(ProgramDriver(QStringLiteral("x200.zip")), QStringLiteral("x200"));
    WriteText(ProgramDriver(QStringLiteral("DriverList.ini")),
              CatalogueText(20230101, {{"x100.zip", "x100/x100.inf", "Veradyne X-100", "b11,a12",
                                        "JobMaxSize=20480\nJobCompressMaxSize=100\nUploadDataMethod=7"},
                                       {"x200.zip", "x200/x200.inf", "Veradyne X-200", "12"}}));
    TInboxDriverInfo catalogue;
    ASSERT_EQ(catalogue.DriverCount(), 2);
    EXPECT_TRUE(QFileInfo(DataDriver(QStringLiteral("x100/x100.inf"))).isFile());
    EXPECT_TRUE(QFileInfo(DataDriver(QStringLiteral("x200/x200.gpd"))).isFile());

    // The extra lines are in KiB: 20480 becomes 20480 * 1024 bytes. The compressed limit of 100
    // KiB is raised to 2 MiB, and method 7 is clamped to 2.
    const TTInboxDriverInfo x100 = catalogue.GetDriverInfo(0);
    EXPECT_EQ(x100.JobMaxSize, 20480 * 1024);
    EXPECT_EQ(x100.JobCompressMaxSize, 2 * 1024 * 1024); // the minimum
    EXPECT_EQ(x100.UploadDataMethod, 2);                 // outside 0..2
    // CheckSumNecessary defaults to 1. An entry without its own PublishDate gets 20200304, not the
    // catalogue's 20230101.
    EXPECT_EQ(x100.CheckSumNecessary, 1);
    EXPECT_EQ(x100.PublishDate, 20200304);

    // The 11-character number gives A12, which only X-100 lists. The 10-character one gives 12,
    // which X-200 lists. Suffix 99 is listed by no entry and gives an empty name.
    EXPECT_EQ(catalogue.GetDriverNameFromSN(QStringLiteral("ABCDEFGHA12")), QStringLiteral("Veradyne X-100"));
    EXPECT_EQ(catalogue.GetDriverNameFromSN(QStringLiteral("ABCDEFGA12")), QStringLiteral("Veradyne X-200"));
    EXPECT_EQ(catalogue.GetDriverNameFromSN(QStringLiteral("ABCDEFGA99")), QString());
    TTDriverExtraConfig cfg;
    ASSERT_TRUE(catalogue.ExtraConfigForSN(QStringLiteral("ABCDEFGHA12"), cfg));
    EXPECT_EQ(cfg.JobMaxSize, 20480 * 1024);
    // Any index outside 0..DriverCount()-1, negatives included, throws NubiError.
    EXPECT_THROW(catalogue.GetDriverInfo(2), NubiError);
    EXPECT_THROW(catalogue.GetDriverInfo(-1), NubiError);
}

// The program catalogue is dated 20200528. A data catalogue that is missing or older is replaced.
// One dated 202005281 compares as 20200528 once the extra digit is cut, so it is kept, as is a
// newer one.
TEST_F(InboxDriverInfoTest, DataCatalogueIsReplacedOnlyWhenMissingOrOlder) {
    Package(ProgramDriver(QStringLiteral("x100.zip")), QStringLiteral("x100"));
    struct Case {
        const char* name;
        int dataDate; // 0: no data catalogue
        bool replaced;
    } cases[] = {
        {"missing", 0, true},
        {"older", 20200527, true},
        {"equal after the extra digit is cut", 202005281, false},
        {"newer", 20240101, false},
    };
    for (const Case& c : cases) {
        // Clearing the data Driver folder each round keeps one case's copies out of the next case.
        Lib_DeleteDir(DataDriver());
        WriteText(ProgramDriver(QStringLiteral("DriverList.ini")),
                  CatalogueText(20200528, {{"x100.zip", "x100/x100.inf", "Veradyne X-100", "12"}}));
        if (c.dataDate) {
            // The data catalogue lists its own driver; the program's new one is added to it.
            Package(DataDriver(QStringLiteral("own.zip")), QStringLiteral("own"));
            WriteText(DataDriver(QStringLiteral("DriverList.ini")),
                      CatalogueText(c.dataDate, {{"own.zip", "own/own.inf", "Veradyne Own", "34"}}));
        }
        TInboxDriverInfo catalogue;
        // Whether own.zip survives tells a kept data catalogue from a replaced one. In both
        // outcomes X-100 must be found by suffix 12, and a kept catalogue holds two drivers.
        const bool ownKept = QFileInfo::exists(DataDriver(QStringLiteral("own.zip")));
        EXPECT_EQ(!ownKept, c.replaced) << c.name;
        EXPECT_EQ(catalogue.GetDriverNameFromSN(QStringLiteral("AAAA12")), QStringLiteral("Veradyne X-100"))
            << c.name;
        EXPECT_EQ(catalogue.DriverCount(), ownKept ? 2 : 1) << c.name;
    }
}

// Each entry fails in its own way: gone has no package, bad is not an archive, and evil holds a
// name that climbs out of the unpack folder. Only good stays.
TEST_F(InboxDriverInfoTest, DropsEntriesWithoutFilesAndPackagesThatCannotBeUnpacked) {
    Package(ProgramDriver(QStringLiteral("good.zip")), QStringLiteral("good"));
    WriteText(ProgramDriver(QStringLiteral("bad.zip")), QStringLiteral("this is not an archive"));
    QDir().mkpath(ProgramDriver());
    ASSERT_TRUE(WriteZip(ProgramDriver(QStringLiteral("evil.zip")), {{"../evil.inf", "x"}}));
    WriteText(ProgramDriver(QStringLiteral("DriverList.ini")),
              CatalogueText(20230101, {{"good.zip", "good/good.inf", "Veradyne Good", "01"},
                                       {"gone.zip", "gone/gone.inf", "Veradyne Gone", "02"},
                                       {"bad.zip", "bad/bad.inf", "Veradyne Bad", "03"},
                                       {"evil.zip", "evil.inf", "Veradyne Evil", "04"}}));
    {
        TInboxDriverInfo catalogue;
        ASSERT_EQ(catalogue.DriverCount(), 1);
        EXPECT_EQ(catalogue.GetDriverInfo(0).Name, QStringLiteral("Veradyne Good"));
    }
    // The climbing entry would land beside the data Driver folder, and nothing may appear there.
    EXPECT_FALSE(QFileInfo::exists(folders.DataDir() + QStringLiteral("/evil.inf")));
    // The log must hold both parts of the unpack-failure message that names bad.zip.
    EXPECT_TRUE(Log().contains(QStringLiteral("释放文件bad.zip失败：")));
    EXPECT_TRUE(Log().contains(QStringLiteral("，该文件将会被忽略")));
    // The copied program catalogue (written at start) keeps all four, so a later start tries
    // the packages again; the missing one is dropped by its missing files.
    TInboxDriverInfo again;
    // A second construction from the copied catalogue again keeps one driver.
    EXPECT_EQ(again.DriverCount(), 1);
}

TEST_F(InboxDriverInfoTest, ChangedCatalogueIsWrittenWithEveryKeyInKiB) {
    Package(ProgramDriver(QStringLiteral("x100.zip")), QStringLiteral("x100"));
    WriteText(ProgramDriver(QStringLiteral("DriverList.ini")),
              CatalogueText(20230101, {{"x100.zip", "x100/x100.inf", "Veradyne X-100", "12"}}));
    {
        // AddDriverInfo(d, 0) inserts at index 0, so X-300 becomes Driver1 and X-100 moves to
        // Driver2. The file is written when the object leaves this block.
        TInboxDriverInfo catalogue;
        TTInboxDriverInfo d;
        d.ZipFile = QStringLiteral("x300.zip");
        d.InfFile = QStringLiteral("x100/x100.inf");
        d.Name = QStringLiteral("Veradyne X-300");
        d.Version = QStringLiteral("1.2.3.4");
        d.PublishDate = 20240102;
        d.WHQL = 1;
        d.PrinterSNSuffix = QStringLiteral("77,78");
        d.UploadDataMethod = 1;
        d.JobMaxSize = 12 * 1024 * 1024;
        d.JobCompressMaxSize = 3 * 1024 * 1024;
        catalogue.AddDriverInfo(d, 0);
    } // written at exit
    // Every key is written in this order, even when empty. Sizes go out in KiB (12 MiB as 12288, 3
    // MiB as 3072). DriverCount counts the added driver, and PublishDate keeps the catalogue's own
    // date.
    const IniDocument ini = ProfileIni::Load(DataDriver(QStringLiteral("DriverList.ini")));
    EXPECT_EQ(ini.Value(QStringLiteral("Config"), QStringLiteral("DriverCount")), QStringLiteral("2"));
    EXPECT_EQ(ini.Value(QStringLiteral("Config"), QStringLiteral("PublishDate")), QStringLiteral("20230101"));
    EXPECT_EQ(ini.Keys(QStringLiteral("Driver1")),
              QStringList({"ZipFile", "InfFile", "Name", "CompatibleName", "Version", "PublishDate",
                           "GPDVersion", "Note", "WHQL", "PrinterSNSuffix", "CheckSumNecessary",
                           "UploadDataMethod", "TestPageFile", "JobMaxSize", "JobCompressMaxSize"}));
    EXPECT_EQ(ini.Value(QStringLiteral("Driver1"), QStringLiteral("Name")), QStringLiteral("Veradyne X-300"));
    EXPECT_EQ(ini.Value(QStringLiteral("Driver1"), QStringLiteral("JobMaxSize")), QStringLiteral("12288"));
    EXPECT_EQ(ini.Value(QStringLiteral("Driver1"), QStringLiteral("JobCompressMaxSize")),
              QStringLiteral("3072"));
    EXPECT_EQ(ini.Value(QStringLiteral("Driver2"), QStringLiteral("Name")), QStringLiteral("Veradyne X-100"));

    // Loading again reads back the added driver's suffix list and upload method.
    TInboxDriverInfo reloaded;
    ASSERT_EQ(reloaded.DriverCount(), 2);
    EXPECT_EQ(reloaded.GetDriverInfo(0).PrinterSNSuffix, QStringLiteral("77,78"));
    EXPECT_EQ(reloaded.GetDriverInfo(0).UploadDataMethod, 1);
}

// The entry sets no limits, yet a printer named like the driver, on a driver whose XML gives 600
// dpi, raises both limits to 128 MiB and turns the checksum off.
TEST_F(InboxDriverInfoTest, HighResolutionPrinterGetsLargeJobLimits) {
    // A printer named like the driver, on a driver whose data file says 600 dpi.
    const QString xml = folders.ProgramDir() + QStringLiteral("/ink/ink.xml");
    WriteText(xml, QStringLiteral("<DriverInfo Name=\"Veradyne Ink\" Version=\"1.0\">\n"
                                  "<Resolutions DefaultOption=\"600\" DPI=\"600,600\">\n"));
    // The driver and printer must be registered before the catalogue is built, since the limits
    // are set during construction.
    ASSERT_TRUE(Spooler().InstallDriver(QStringLiteral("Veradyne Ink"), xml));
    SpoolerPrinter p;
    p.name = QStringLiteral("Veradyne Ink");
    p.driver = QStringLiteral("Veradyne Ink");
    p.port = QStringLiteral("FILE:");
    ASSERT_TRUE(Spooler().AddPrinter(p));
    Package(ProgramDriver(QStringLiteral("ink.zip")), QStringLiteral("ink"));
    WriteText(ProgramDriver(QStringLiteral("DriverList.ini")),
              CatalogueText(20230101, {{"ink.zip", "ink/ink.inf", "Veradyne Ink", "55"}}));
    TInboxDriverInfo catalogue;
    ASSERT_EQ(catalogue.DriverCount(), 1);
    EXPECT_EQ(catalogue.GetDriverInfo(0).JobMaxSize, 128 * 1024 * 1024);
    EXPECT_EQ(catalogue.GetDriverInfo(0).JobCompressMaxSize, 128 * 1024 * 1024);
    EXPECT_EQ(catalogue.GetDriverInfo(0).CheckSumNecessary, 0);
}

} // namespace
