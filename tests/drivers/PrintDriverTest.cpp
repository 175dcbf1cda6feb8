// Installing an unpacked driver package: finding its inf file, reading the model, and the
// installation through the configuration program, with both unpack routes.
#include "drivers/PrintDriver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>

#include <gtest/gtest.h>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "drivers/DriverTestSupport.h"
#include "drivers/Lib_File.h"
#include "drivers/Lib_Printer.h"
#include "platform/EmbeddedSpooler.h"
#include "support/TestSupport.h"

namespace {

// Expected when the package has no Win8, Windows8 or Windows folder.
const QString kNoWin8 = QStringLiteral("[ WARN] 在驱动文件中找不到Win8/Windows8/Windows目录！");
// Expected when Win7 is missing as well, so no inf can be chosen.
const QString kNoWin7 = QStringLiteral("[ERROR] 在驱动文件中找不到Win8/Windows8/Windows/Win7目录！");

class PrintDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logging::Configure(m_Folders.DataDir());
        // nubitool, started by the installation, must use the same backend.
        testsupport::WriteText(Paths::ProgramIni(), QStringLiteral("[Setting]\nSpooler=embedded\n"));
        SetSpooler(std::make_unique<EmbeddedSpooler>());
        // Installations start nubitool from the program folder, so the test binary is linked
        // there.
        ASSERT_TRUE(QFile::link(testsupport::BinPath(QStringLiteral("nubitool")),
                                m_Folders.ProgramDir() + QStringLiteral("/nubitool")));
    }
    void TearDown() override {
        SetSpooler(nullptr);
        Logging::Shutdown();
    }
    // Flushes first so that lines just written are in the file.
    QString Log() {
        Logging::Flush();
        return testsupport::ReadText(Logging::LogFilePath(m_Folders.DataDir()));
    }
    // A file (empty text unless given) below `root`.
    static void Put(const QString& root, const QString& rel, const QString& text = QStringLiteral("x")) {
        testsupport::WriteText(root + QLatin1Char('/') + rel, text);
    }

    testsupport::TempFolders m_Folders;
};

TEST_F(PrintDriverTest, FindsTheInfFileByTheFolderRules) {
    struct Case {
        const char* name;
        std::vector<const char*> files;
        const char* expected; // relative to the package folder; "" for none
        bool warned;          // no Win8/Windows folder
    } cases[] = {
        {"single folders descended, Drivers entered, Win8 over Win7",
         {"pkg/Drivers/Win7/a.inf", "pkg/Drivers/Win8_x64/b.inf"},
         "pkg/Drivers/Win8_x64/b.inf",
         false},
        {"Drivers chosen among siblings",
         {"Docs/readme.inf", "Drivers/Windows/x.inf", "Drivers/Linux/y.inf"},
         "Drivers/Windows/x.inf",
         false},
        {"first Windows folder in listing order",
         {"m/windows10/a.inf", "m/Win8/b.inf", "m/Other/c.inf"},
         "m/Win8/b.inf",
         false},
        {"only Win7: taken with a warning", {"m/Win7/a.inf", "m/Docs/b.txt"}, "m/Win7/a.inf", true},
        {"only WinXP: nothing", {"m/WinXP/a.inf", "m/Docs/b.txt"}, "", true},
        {"last inf of the chosen folder, not below it",
         {"m/Win8/a.inf", "m/Win8/B.INF", "m/Win8/c.txt", "m/Win8/sub/z.inf", "m/Win7/y.inf"},
         "m/Win8/B.INF",
         false},
        {"chosen folder without inf", {"m/Win8/a.txt", "m/Win7/b.inf"}, "", false},
        {"our package layout",
         {"vp58/TestPage/t.txt", "vp58/Win8_x64/vp58.inf"},
         "vp58/Win8_x64/vp58.inf",
         false},
        {"empty package", {}, "", true},
    };
    // Each case gets a fresh temporary folder, so files from one case never reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir tmp;
        // The package lies below a folder called Windows: that must not count.
        const QString dir = tmp.filePath(QStringLiteral("Windows/pkg"));
        QDir().mkpath(dir);
        for (const char* f : c.files)
            Put(dir, QString::fromUtf8(f));
        const QString before = Log();
        TPrintDriver d;
        const QString found = d._Get_INFFile(dir);
        // An empty expected path means no inf; otherwise the expected path is the package folder
        // joined with the relative path.
        EXPECT_EQ(found, *c.expected ? dir + QLatin1Char('/') + QString::fromUtf8(c.expected) : QString());
        // Only the log text added by this case is checked, by cutting off what was there before.
        const QString lines = Log().mid(before.size());
        EXPECT_EQ(lines.contains(kNoWin8), c.warned) << lines.toStdString();
        // The error is expected only when the warning came and nothing was found; the Win7-only
        // case warns but finds a file.
        EXPECT_EQ(lines.contains(kNoWin7), c.warned && !*c.expected) << lines.toStdString();
    }
}

TEST_F(PrintDriverTest, ALinkBackUpDoesNotTrapTheSearch) {
    QTemporaryDir tmp;
    // a's only subfolder would be a link back to the package folder, whose only subfolder is a:
    // followed, the single-folder descent would never end.
    ASSERT_TRUE(QDir().mkpath(tmp.filePath(QStringLiteral("a"))));
    ASSERT_TRUE(QFile::link(tmp.path(), tmp.filePath(QStringLiteral("a/up"))));
    TPrintDriver d;
    // The link must not be followed into an endless descent, and the search ends empty since no
    // inf exists.
    EXPECT_TRUE(d._Get_INFFile(tmp.path()).isEmpty());
}

TEST_F(PrintDriverTest, ReadsTheModelFromTheMakersSection) {
    struct Case {
        const char* name;
        const char* section; // lines of [Veradyne]
        const char* strings; // lines of [Strings]
        const char* model;
        const char* hwid;
        const char* cid;
    } cases[] = {
        {"quoted name, hardware and compatible id", "\"Veradyne A\"=A_INST,USBPRINT\\VeradyneA,VeradyneA_C\n",
         "", "Veradyne A", "VeradyneA", "VeradyneA_C"},
        {"token from Strings", "%ModelB% = B_INST, USBPRINT\\VeradyneB\n", "ModelB=\"Veradyne B\"\n",
         "Veradyne B", "VeradyneB", ""},
        {"parallel port id", "\"Veradyne L\"=L_INST,LPTENUM\\VeradyneL,GenericL\n", "", "Veradyne L",
         "VeradyneL", "GenericL"},
        {"first qualifying line; repeated names kept",
         "\"Veradyne D\"=D_INST,WSDPRINT\\X\n\"Veradyne D\"=D_INST,USBPRINT\\D2,C2\n\"Veradyne "
         "E\"=E,USBPRINT\\E\n",
         "", "Veradyne D", "D2", "C2"},
        {"every quote removed", "\"Vera\"\"dyne Q\"=Q,USBPRINT\\Q\n", "", "Veradyne Q", "Q", ""},
        {"the rest after the first comma", "\"Veradyne R\"=R,USBPRINT\\R,C1,C2\n", "", "Veradyne R", "R",
         "C1,C2"},
        {"no qualifying line", "\"Veradyne N\"=N_INST,WSDPRINT\\N\n", "", "", "", ""},
        {"token missing from Strings", "%Nope%=N,USBPRINT\\N\n", "", "", "N", ""},
    };
    QTemporaryDir tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString inf = tmp.filePath(QStringLiteral("m.inf"));
        // The description file uses CRLF line endings, as in the UTF-16 case below.
        testsupport::WriteText(inf, QStringLiteral("[Version]\r\nClass=Printer\r\n[Veradyne]\r\n") +
                                        QString::fromUtf8(c.section) + QStringLiteral("\r\n[Strings]\r\n") +
                                        QString::fromUtf8(c.strings));
        TPrintDriver d;
        d.m_InfFile = inf;
        d.ReadInfModel();
        EXPECT_EQ(d.m_DriverName, QString::fromUtf8(c.model));
        EXPECT_EQ(d.m_HWID, QString::fromUtf8(c.hwid));
        EXPECT_EQ(d.m_CID, QString::fromUtf8(c.cid));
    }

    // Description files written as UTF-16 with a byte-order mark read the same.
    const QString wide = tmp.filePath(QStringLiteral("wide.inf"));
    // Written as UTF-16LE with a byte-order mark, so the reader must detect the encoding from the
    // mark.
    QStringEncoder utf16(QStringConverter::Utf16LE, QStringEncoder::Flag::WriteBom);
    QFile f(wide);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(utf16.encode(
        QStringLiteral("[Veradyne]\r\n%M%=I,USBPRINT\\W\r\n[Strings]\r\nM=\"Veradyne 宽\"\r\n")));
    f.close();
    TPrintDriver d;
    d.m_InfFile = wide;
    d.ReadInfModel();
    EXPECT_EQ(d.m_DriverName, QStringLiteral("Veradyne 宽"));
    EXPECT_EQ(d.m_HWID, QStringLiteral("W"));
}

TEST_F(PrintDriverTest, InstallReportsAMissingInfOrModel) {
    QTemporaryDir tmp;
    QString instance = QStringLiteral("Cloud 1"), driver = QStringLiteral("keep"),
            inf = QStringLiteral("stale");
    TPrintDriver none;
    // With no inf at all the result is -1, and the inf argument is cleared rather than left as
    // "stale".
    EXPECT_EQ(none.Driver_Install(QStringLiteral("Nubiport001"), tmp.path(), instance, driver, inf), -1);
    EXPECT_TRUE(inf.isEmpty());
    EXPECT_TRUE(Log().contains(QStringLiteral("[ERROR] 在目录【%1】中找不到INF文件：").arg(tmp.path())));

    Put(tmp.path(), QStringLiteral("m/Win8/m.inf"), QStringLiteral("[Veradyne]\n\"X\"=I,WSDPRINT\\X\n"));
    Put(tmp.path(), QStringLiteral("m/Win7/m.inf"));
    TPrintDriver noModel;
    // The Win8 inf is chosen over Win7 even though it has no qualifying model; the result is then
    // 0, the instance is cleared, and no printer is created.
    EXPECT_EQ(noModel.Driver_Install(QStringLiteral("Nubiport001"), tmp.path(), instance, driver, inf), 0);
    EXPECT_EQ(inf, tmp.filePath(QStringLiteral("m/Win8/m.inf")));
    EXPECT_TRUE(instance.isEmpty());
    EXPECT_TRUE(Log().contains(QStringLiteral("[ERROR] 在INF文件【%1】中找不到驱动名称！").arg(inf)));
    EXPECT_TRUE(Spooler().EnumPrinters().empty());
}

// A package of the shipped catalogue, unpacked one way or the other, installs driver and printer
// through the configuration program with a task file in InsideTask.
TEST_F(PrintDriverTest, InstallsAShippedPackageUnpackedEitherWay) {
    // The port must exist before installing, since the printer is created on it.
    ASSERT_TRUE(Lib_AddPrinterNetPort(QStringLiteral("Nubiport001"), QStringLiteral("127.0.0.1"), 9101));
    struct Case {
        const char* package;
        bool commandLine;
        const char* instance; // asked for; "" = the model name
        const char* model;
    } cases[] = {
        {"vp58.zip", true, "", "Veradyne VP-58"},
        {"vp80.zip", false, "Kitchen printer", "Veradyne VP-80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.package);
        // Each package is unpacked into a data folder named after its model.
        const QString dir = Paths::DataPath(QStringLiteral("PrintDrivers/") + QString::fromUtf8(c.model));
        const QString zip = QStringLiteral(NUBI_BIN_DIR "/Driver/") + QString::fromUtf8(c.package);
        // The command-line route uses the external extractor and logs the call; the other unpacks
        // in process.
        if (c.commandLine)
            EXPECT_EQ(DecompressFile(zip, dir), 0);
        else
            ASSERT_TRUE(Lib_UnZipFile(zip, dir));

        QString instance = QString::fromUtf8(c.instance), driver, inf;
        TPrintDriver d;
        EXPECT_EQ(d.Driver_Install(QStringLiteral("Nubiport001"), dir, instance, driver, inf), 0);
        // An empty instance name asked for is replaced by the model name read from the inf.
        const QString expected = *c.instance ? QString::fromUtf8(c.instance) : QString::fromUtf8(c.model);
        EXPECT_EQ(instance, expected);
        EXPECT_EQ(driver, QString::fromUtf8(c.model));
        // Both shipped packages keep their inf in Win8_x64, named after the archive.
        EXPECT_TRUE(
            inf.endsWith(QStringLiteral("/Win8_x64/") + QFileInfo(zip).baseName() + QStringLiteral(".inf")))
            << inf.toStdString();
        EXPECT_FALSE(d.m_HWID.isEmpty());
        EXPECT_TRUE(Lib_ExistPrinter(expected));
        EXPECT_TRUE(Lib_ExistPrintDriver(driver));
        EXPECT_EQ(Lib_GetPrinterPort(expected), QStringLiteral("Nubiport001"));
        EXPECT_EQ(Lib_GetPrinterDriverName(expected), driver);
        EXPECT_EQ(GetSystemDriverGPDVersion(driver), QStringLiteral("1.2.0.0"));
    }
    EXPECT_TRUE(Log().contains(QStringLiteral("[ INFO] 调用外部工具解压文件%1到目录：%2")
                                   .arg(QStringLiteral(NUBI_BIN_DIR "/Driver/vp58.zip"),
                                        Paths::DataPath(QStringLiteral("PrintDrivers/Veradyne VP-58")))));
    // The installation leaves its task file for the configuration program in InsideTask.
    EXPECT_FALSE(QDir(Paths::DataPath(QStringLiteral("InsideTask"))).entryList(QDir::Files).isEmpty());
}

TEST_F(PrintDriverTest, ADamagedArchiveUnpacksToNothingAndFindsNoInf) {
    QTemporaryDir tmp;
    const QString zip = tmp.filePath(QStringLiteral("broken.zip"));
    QFile original(QStringLiteral(NUBI_BIN_DIR "/Driver/vp58.zip"));
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    QByteArray bytes = original.readAll();
    // The first half of the archive is overwritten, which the expected result ties to the loss of
    // every entry.
    bytes.fill('\x5a', bytes.size() / 2); // the entries' headers and data are gone
    {
        QFile f(zip);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    const QString dir = tmp.filePath(QStringLiteral("out"));
    // The command-line route returns 0 even for a damaged or missing archive; only the later
    // search shows that nothing was unpacked.
    EXPECT_EQ(DecompressFile(zip, dir), 0);
    EXPECT_EQ(DecompressFile(tmp.filePath(QStringLiteral("missing.zip")), dir), 0);
    QString instance, driver, inf;
    TPrintDriver d;
    // An empty or missing folder gives no inf, so the installation reports -1.
    EXPECT_EQ(d.Driver_Install(QStringLiteral("Nubiport001"), dir, instance, driver, inf), -1);
    EXPECT_TRUE(instance.isEmpty());
}

// Links that would lead a later copy of the package out of its folder do not survive the
// command-line route; links inside it do.
TEST_F(PrintDriverTest, CommandLineUnpackDropsLinksLeavingTheFolder) {
    QTemporaryDir tmp;
    const QString zip = tmp.filePath(QStringLiteral("links.zip"));
    // abs points to an absolute path and up climbs out through parent folders; same and here point
    // to the inf inside the package.
    std::vector<drivertest::ZipEntry> entries = {{"m/Win8/m.inf", "[Veradyne]\n"},
                                                 {"m/Win8/abs", {}, "/etc/passwd"},
                                                 {"m/Win8/up", {}, "../../../outside"},
                                                 {"m/Win8/same", {}, "m.inf"},
                                                 {"m/here", {}, "Win8/m.inf"}};
    for (const drivertest::ZipEntry& e : drivertest::LinkChainOut())
        entries.push_back(e);
    ASSERT_TRUE(drivertest::WriteZip(zip, entries));
    const QString dir = tmp.filePath(QStringLiteral("out"));
    EXPECT_EQ(DecompressFile(zip, dir), 0);
    // Each of these must not be a link after unpacking, and a warning naming it must be in the
    // log.
    for (const char* gone : {"m/Win8/abs", "m/Win8/up", "p/TestPage/testpage.txt", "p/a/b/c/d/l1"}) {
        EXPECT_FALSE(QFileInfo(dir + QLatin1Char('/') + QLatin1String(gone)).isSymLink()) << gone;
        EXPECT_TRUE(Log().contains(QStringLiteral("[ WARN] 压缩包中的链接不安全：") + QLatin1String(gone)))
            << gone;
    }
    // Links that stay inside the folder still resolve to the inf's text.
    for (const char* kept : {"m/Win8/same", "m/here"})
        EXPECT_EQ(testsupport::ReadText(dir + QLatin1Char('/') + QLatin1String(kept)),
                  QStringLiteral("[Veradyne]\n"))
            << kept;
}

// The archive and folder names reach the extractor as they are: blanks, quotes and shell
// syntax neither split them nor run anything; the extractor's own refusals stay on.
TEST_F(PrintDriverTest, CommandLineUnpackTakesAnyNameAsOneWord) {
    QTemporaryDir tmp;
    const QString names[] = {
        QStringLiteral("with blanks"),
        QStringLiteral("double \"quoted\" it's"),
        QStringLiteral("$(touch pwned) ; touch pwned2 `touch pwned3`"),
        QStringLiteral("back\\slash\\"),
    };
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const QString zip = tmp.filePath(name + QStringLiteral(".zip"));
        // Each archive also holds an entry with a parent-folder path, which the extractor must
        // refuse.
        ASSERT_TRUE(drivertest::WriteZip(zip, {{"m/Win8/m.inf", "[Veradyne]\n"}, {"../escaped.txt", "x"}}));
        const QString dir = tmp.filePath(QStringLiteral("out ") + name);
        EXPECT_EQ(DecompressFile(zip, dir), 0);
        // The archive unpacked fully under its odd name, so the name reached the extractor as one
        // word.
        EXPECT_EQ(testsupport::ReadText(dir + QStringLiteral("/m/Win8/m.inf")),
                  QStringLiteral("[Veradyne]\n"));
    }
    // The parent-folder entry did not land beside the temporary folder.
    EXPECT_FALSE(QFileInfo::exists(tmp.filePath(QStringLiteral("escaped.txt"))));
    // None of the files named by the touch commands exists, so no shell syntax in the names was
    // run.
    for (const char* trace : {"pwned", "pwned2", "pwned3"})
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/usr/bin/") + QLatin1String(trace))) << trace;
}

} // namespace
