// The catalogue the build puts beside the programs: it loads, unpacks and serves the SN suffixes
// the simulated printers use, and its drivers install with the versions their data files carry.
#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "drivers/InboxDriverInfo.h"
#include "drivers/Lib_File.h"
#include "drivers/PrintDriverManager.h"
#include "platform/EmbeddedSpooler.h"
#include "support/TestSupport.h"

namespace {

TEST(SampleCatalogueTest, LoadsAndServesTheSampleModels) {
    testsupport::TempFolders folders;
    testsupport::WriteText(Paths::ProgramIni(), QStringLiteral("[Setting]\nSpooler=embedded\n"));
    SetSpooler(std::make_unique<EmbeddedSpooler>());
    Logging::Configure(folders.DataDir());
    ASSERT_TRUE(Lib_CopyDir(QStringLiteral(NUBI_BIN_DIR "/Driver"),
                            folders.ProgramDir() + QStringLiteral("/Driver")));
    {
        TInboxDriverInfo catalogue(false);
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
            EXPECT_TRUE(QFileInfo(QFileInfo(inf).absolutePath() + QStringLiteral("/") +
                                  QFileInfo(inf).baseName() + QStringLiteral(".ppd"))
                            .isFile());
            EXPECT_EQ(TPrintDriverManager::GetInboxDriverGPDVersion(d.Name), QStringLiteral("1.2.0.0"));
            ASSERT_TRUE(Spooler().InstallDriver(d.Name, inf));
            EXPECT_EQ(TPrintDriverManager::GetSystemDriverGPDVersion(d.Name), QStringLiteral("1.2.0.0"));
            EXPECT_FALSE(TPrintDriverManager::IsGPDVersionNew(d.Name));
        }
        EXPECT_EQ(TPrintDriverManager::GetSystemDriverMaxRes(QStringLiteral("Veradyne VX-600")), 600);
        TTDriverExtraConfig cfg;
        ASSERT_TRUE(catalogue.ExtraConfigForSN(QStringLiteral("AB12345678"), cfg));
        EXPECT_EQ(cfg.JobMaxSize, 10240 * 1024);
        EXPECT_EQ(cfg.TestPageFile, QStringLiteral("vp80/TestPage/testpage.txt"));
    }
    SetSpooler(nullptr);
    Logging::Shutdown();
}

} // namespace
