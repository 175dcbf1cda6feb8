/*
 * Tests for the settings layer. They check the defaults when no settings file exists, how the
 * cloud-printer slot count is chosen from three files, the string and integer accessors, how the
 * data folder is recreated and its permissions, and how the program folder is resolved from a
 * binary folder. Each test that touches settings first creates a TempFolders and then reaches the
 * files only through Paths, so every case starts from files it wrote itself.
 */
#include "base/Config.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "base/ProgramFolder.h"
#include "support/TestSupport.h"

using testsupport::TempFolders;
using testsupport::WriteText;

// With no settings files at all, the slot count falls back to 20, LocalPrint reads as on and every
// listed switch reads as off.
TEST(Config, DefaultsWithoutAnySettingsFile) {
    TempFolders folders;
    EXPECT_EQ(ComputeMaxCloudPrinter(), 20);
    EXPECT_TRUE(SettingOn(Keys::LocalPrint));
    // Streaming key->name into the expectation makes a failure name the switch that was wrongly
    // on.
    for (const SettingKey* key : {&Keys::OutputDBGSTR, &Keys::StopOnAnyError, &Keys::EnabledQueryStatus,
                                  &Keys::EnterTransQueueAndIgnoreRemotePrinterErrorOnPrint,
                                  &Keys::ExitOnClose, &Keys::SimulationForMqttNoConnect})
        EXPECT_FALSE(SettingOn(*key)) << key->name;
}

// Every row agrees with taking the largest of the three numbers, with a non-numeric value counting
// as -1. For example, counts 3, 20 and 5 give 20; counts 4, -1 ("many") and no file give 4.
TEST(Config, SlotRule) {
    struct Case {
        const char* name;
        const char* dataCount;  // [CloudPrinter] CloudPrinterCount in the data-folder file
        const char* programMax; // [Setting] MaxCloudPrinter in the program-folder file
        const char* config2Max; // config2.ini, nullptr = no file
        // The slot count that ComputeMaxCloudPrinter must return for this row.
        int expected;
    } cases[] = {
        {"registry count above the program maximum", "25", "20", nullptr, 25},
        {"config2.ini raises", "3", "20", "30", 30},
        {"config2.ini never lowers", "3", "20", "5", 20},
        {"non-numeric program maximum counts as -1", "4", "many", nullptr, 4},
        {"non-numeric config2 counts as -1", "0", "12", "x", 12},
    };
    for (const auto& c : cases) {
        // A fresh TempFolders for each row keeps one row's config2.ini from being seen by the next
        // row, which writes none.
        TempFolders folders;
        WriteText(Paths::DataIni(),
                  QStringLiteral("[CloudPrinter]\nCloudPrinterCount=%1\n").arg(c.dataCount));
        WriteText(Paths::ProgramIni(), QStringLiteral("[Setting]\nMaxCloudPrinter=%1\n").arg(c.programMax));
        // A null config2Max means the file is never written, which is different from a file
        // holding a bad value.
        if (c.config2Max)
            WriteText(Paths::ProgramPath(QStringLiteral("config2.ini")),
                      QStringLiteral("[Setting]\nMaxCloudPrinter=%1\n").arg(c.config2Max));
        EXPECT_EQ(ComputeMaxCloudPrinter(), c.expected) << c.name;
    }
}

// The last argument picks the file: all of the writes and reads with true share one file, and the
// Config_Get call with false below falls back to its default.
TEST(Config, AccessorsCutLongValuesAndConvertIntegers) {
    TempFolders folders;
    const QString longValue(600, QLatin1Char('x'));
    Config_Save(QStringLiteral("S"), QStringLiteral("long"), longValue, true);
    Config_Save(QStringLiteral("S"), QStringLiteral("num"), QStringLiteral(" 42 "), true);
    Config_Save(QStringLiteral("S"), QStringLiteral("text"), QStringLiteral("4x"), true);
    // A stored value of 600 characters reads back cut to 511.
    EXPECT_EQ(Config_Get(QStringLiteral("S"), QStringLiteral("long"), {}, true).size(), 511);
    // Blanks around a number are dropped before conversion, so " 42 " reads as 42.
    EXPECT_EQ(Config_GetInt(QStringLiteral("S"), QStringLiteral("num"), 0, true), 42);
    // A stored value that is not a number gives -1, not the caller's default of 0.
    EXPECT_EQ(Config_GetInt(QStringLiteral("S"), QStringLiteral("text"), 0, true), -1);
    // Only a key that is absent returns the default, here 7.
    EXPECT_EQ(Config_GetInt(QStringLiteral("S"), QStringLiteral("missing"), 7, true), 7);
    // Program-folder file is a different file.
    EXPECT_EQ(Config_Get(QStringLiteral("S"), QStringLiteral("num"), QStringLiteral("none"), false),
              QStringLiteral("none"));

    // TConfig::Save returns 0 on success, and the check that follows shows that the write landed
    // in Config.ini in the program folder.
    EXPECT_EQ(
        TConfig::Save(QStringLiteral("Config"), QStringLiteral("ADPlatformType"), QStringLiteral("2"), false),
        0u);
    EXPECT_EQ(TConfig::Get(QStringLiteral("Config"), QStringLiteral("ADPlatformType"), false),
              QStringLiteral("2"));
    EXPECT_TRUE(QFile::exists(Paths::ProgramPath(QStringLiteral("Config.ini"))));
}

// After the folder is deleted, DataDir hands back the same path and the folder exists again, with
// group and other read and write bits cleared.
TEST(Config, DataFolderIsRecreatedAndPrivate) {
    TempFolders folders;
    const QString dir = Paths::DataDir();
    ASSERT_TRUE(QDir(dir).removeRecursively());
    EXPECT_EQ(Paths::DataDir(), dir);
    ASSERT_TRUE(QDir(dir).exists());
    EXPECT_EQ(QFile::permissions(dir) &
                  (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
              QFile::Permissions());
}

// An installed bin folder maps to its sibling lib/nubiscope. A build-tree bin stays itself,
// because build/lib has no nubiscope folder. A folder that already is lib/nubiscope maps to
// itself.
TEST(Config, ProgramFolderInBuildAndInstalledTree) {
    QTemporaryDir root;
    const QString prefix = root.path() + QStringLiteral("/usr");
    ASSERT_TRUE(QDir().mkpath(prefix + QStringLiteral("/bin")));
    ASSERT_TRUE(QDir().mkpath(prefix + QStringLiteral("/lib/nubiscope")));
    ASSERT_TRUE(QDir().mkpath(root.path() + QStringLiteral("/build/bin")));
    ASSERT_TRUE(QDir().mkpath(root.path() + QStringLiteral("/build/lib")));
    EXPECT_EQ(Paths::ProgramDirOf(prefix + QStringLiteral("/bin")),
              prefix + QStringLiteral("/lib/nubiscope"));
    EXPECT_EQ(Paths::ProgramDirOf(root.path() + QStringLiteral("/build/bin")),
              root.path() + QStringLiteral("/build/bin"));
    EXPECT_EQ(Paths::ProgramDirOf(prefix + QStringLiteral("/lib/nubiscope")),
              prefix + QStringLiteral("/lib/nubiscope"));
}
