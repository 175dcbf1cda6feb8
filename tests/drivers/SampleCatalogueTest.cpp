// The catalogue the build puts beside the programs: it loads, unpacks and serves the SN suffixes
// the simulated printers use, and its drivers install with the versions their data files carry, on
// both printing systems (the CUPS one installs each package's PPD, the embedded one its GPD/XML).
#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "drivers/InboxDriverInfo.h"
#include "drivers/Lib_File.h"
#include "drivers/PrintDriverManager.h"
#include "platform/CupsSpooler.h"
#include "platform/EmbeddedSpooler.h"
#include "support/PrivateCupsd.h"
#include "support/TestSupport.h"

namespace {

// Runs once per spooler name, "embedded" and "cups".
class SampleCatalogueTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SampleCatalogueTest, LoadsAndServesTheSampleModels) {
    const bool cups = QLatin1String(GetParam()) == QLatin1String("cups");
    testsupport::TempFolders folders;
    // Constructed in both runs but started only for the CUPS run.
    testsupport::PrivateCupsd cupsd;
    if (cups) {
        if (const QString why = testsupport::PrivateCupsd::Unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        const QString why = cupsd.Start();
        ASSERT_TRUE(why.isEmpty()) << why.toStdString();
        SetSpooler(
            std::make_unique<CupsSpooler>(cupsd.Server(), folders.DataDir() + QStringLiteral("/spooler")));
    } else {
        SetSpooler(std::make_unique<EmbeddedSpooler>());
    }
    // The program ini names the same spooler the test installed.
    testsupport::WriteText(Paths::ProgramIni(),
                           QStringLiteral("[Setting]\nSpooler=%1\n").arg(QLatin1String(GetParam())));
    Logging::Configure(folders.DataDir());
    // Copies the driver folder the build produced into this test's program folder, so the
    // catalogue is read from that copy.
    ASSERT_TRUE(Lib_CopyDir(QStringLiteral(NUBI_BIN_DIR "/Driver"),
                            folders.ProgramDir() + QStringLiteral("/Driver")));
    {
        TInboxDriverInfo catalogue(false);
        // Three drivers are expected; the SN lookups below expect one distinct model for each of
        // them.
        ASSERT_EQ(catalogue.DriverCount(), 3);
        EXPECT_EQ(catalogue.GetDriverNameFromSN(QStringLiteral("DEMO000001")),
                  QStringLiteral("Veradyne VP-58"));
        EXPECT_EQ(catalogue.GetDriverNameFromSN(QStringLiteral("AB12345678")),
                  QStringLiteral("Veradyne VP-80"));
        EXPECT_EQ(catalogue.GetDriverNameFromSN(QStringLiteral("XY00000060")),
                  QStringLiteral("Veradyne VX-600"));
        for (const TTInboxDriverInfo& d : catalogue.Drivers()) {
            SCOPED_TRACE(d.Name.toStdString());
            const QString inf = TInboxDriverInfo::DriverDir() + QLatin1Char('/') + d.InfFile;
            EXPECT_TRUE(QFileInfo(inf).isFile());
            EXPECT_TRUE(testsupport::ReadText(inf).contains(QStringLiteral("USBPRINT\\")));
            // Every package must also carry a PPD with the INF's base name beside the INF.
            EXPECT_TRUE(QFileInfo(QFileInfo(inf).absolutePath() + QStringLiteral("/") +
                                  QFileInfo(inf).baseName() + QStringLiteral(".ppd"))
                            .isFile());
            EXPECT_EQ(TPrintDriverManager::GetInboxDriverGPDVersion(d.Name), QStringLiteral("1.2.0.0"));
            ASSERT_TRUE(Spooler().InstallDriver(d.Name, inf)) << SpoolerLastErrorText().toStdString();
            const auto installed = Spooler().EnumDrivers();
            const auto it = std::find_if(installed.begin(), installed.end(),
                                         [&](const SpoolerDriver& s) { return s.name == d.Name; });
            ASSERT_NE(it, installed.end());
            // The embedded spooler takes a GPD before a PPD, and a PPD before an XML.
            const char* kind = cups || d.Name.endsWith(QLatin1String("VX-600")) ? "ppd" : "gpd";
            EXPECT_EQ(QFileInfo(it->dataFile).suffix(), QLatin1String(kind));
            // After the install, the installed version equals the catalogue's version, so
            // IsGPDVersionNew must be false.
            EXPECT_EQ(TPrintDriverManager::GetSystemDriverGPDVersion(d.Name), QStringLiteral("1.2.0.0"));
            EXPECT_FALSE(TPrintDriverManager::IsGPDVersionNew(d.Name));
        }
        EXPECT_EQ(TPrintDriverManager::GetSystemDriverMaxRes(QStringLiteral("Veradyne VX-600")), 600);
        TTDriverExtraConfig cfg;
        ASSERT_TRUE(catalogue.ExtraConfigForSN(QStringLiteral("AB12345678"), cfg));
        // 10240 * 1024 is 10,485,760 bytes.
        EXPECT_EQ(cfg.JobMaxSize, 10240 * 1024);
        EXPECT_EQ(cfg.TestPageFile, QStringLiteral("vp80/TestPage/testpage.txt"));
    }
    SetSpooler(nullptr);
    Logging::Shutdown();
}

// The parameter string becomes the test name suffix, for example
// LoadsAndServesTheSampleModels/cups.
INSTANTIATE_TEST_SUITE_P(Spoolers, SampleCatalogueTest, ::testing::Values("embedded", "cups"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
