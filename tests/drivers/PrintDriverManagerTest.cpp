/*
 * Tests TPrintDriverManager against an in-process embedded spooler: it creates local ports for the
 * registry's cloud printers, picks out system printers that use catalogue drivers, compares driver
 * data-file versions, adds and deletes driver instances, and notifies change watchers. SetUp
 * selects the embedded spooler, writes a zipped driver package and a one-entry catalogue. Start
 * then writes the registry and builds the catalogue and the cloud print service, so each test
 * calls Start before anything that reads them. A catalogue that a test changes must be written
 * before Start.
 */
#include "drivers/PrintDriverManager.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "app/CloudPrintService.h"
#include "base/Config.h"
#include "base/Flags.h"
#include "base/Lib_Log.h"
#include "base/MainThread.h"
#include "base/NubiError.h"
#include "drivers/DriverTestSupport.h"
#include "drivers/InboxDriverInfo.h"
#include "drivers/Lib_Printer.h"
#include "platform/EmbeddedSpooler.h"
#include "support/TestSupport.h"

using drivertest::CatalogueText;
using drivertest::WriteZip;
using testsupport::ReadText;
using testsupport::WriteText;

namespace {

// The catalogue's model name; its data file in the shipped package says 1.2.0.0.
const QString kX100 = QStringLiteral("Veradyne X-100");
// The catalogue entry's CompatibleName, used to check that printers are moved from this driver to
// kX100.
const QString kX100Old = QStringLiteral("Veradyne X-100 (old)");

class PrintDriverManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Flags::SetProgramRunning(true);
        MainThread::Reopen();
        // The program ini must say embedded before SetSpooler, and it stays in place for any other
        // process that reads it.
        WriteText(Paths::ProgramIni(), QStringLiteral("[Setting]\nSpooler=embedded\n"));
        SetSpooler(std::make_unique<EmbeddedSpooler>());
        Logging::Configure(folders.DataDir());
        QDir().mkpath(ProgramDriver());
        ASSERT_TRUE(WriteZip(
            ProgramDriver() + QStringLiteral("/x100.zip"),
            {{"x100/x100.inf", "[Veradyne]\n"}, {"x100/x100.gpd", "*GPDFileVersion: \"1.2.0.0\"\n"}}));
        // Fields of the single entry: package file, inf path inside it, model name, SN suffix list
        // "12,13", and an extra key line naming the compatible driver.
        WriteText(ProgramDriver() + QStringLiteral("/DriverList.ini"),
                  CatalogueText(20230101, {{"x100.zip", "x100/x100.inf", kX100, "12,13",
                                            QString(QStringLiteral("CompatibleName=") + kX100Old)}}));
    }
    void TearDown() override {
        // The service goes first because it was built with a raw pointer to the catalogue; the
        // spooler and logging are released after both.
        service.reset();
        catalogue.reset();
        SetSpooler(nullptr);
        Logging::Shutdown();
    }
    QString ProgramDriver() const { return folders.ProgramDir() + QStringLiteral("/Driver"); }

    // The registry text is written before the catalogue and service are constructed, so both see
    // it.
    void Start(const QString& registry) {
        WriteText(Paths::DataIni(), registry);
        catalogue = std::make_unique<TInboxDriverInfo>();
        ServiceFactories f;
        f.catalogue = catalogue.get();
        service = std::make_unique<TCloudPrintService>(f);
    }
    // Installs a driver whose data file carries `version`.
    void InstallDriver(const QString& name, const QString& version) {
        // The data file path depends only on the name, so installing the same name again
        // overwrites it; ComparesShippedAndInstalledVersions relies on this to change the
        // installed version.
        const QString gpd =
            folders.ProgramDir() + QStringLiteral("/installed/") + name + QStringLiteral(".gpd");
        WriteText(gpd, QStringLiteral("*GPDFileVersion: \"%1\"\n").arg(version));
        ASSERT_TRUE(Spooler().InstallDriver(name, gpd));
    }
    void AddPrinter(const QString& name, const QString& driver, const QString& port,
                    const QString& comment = {}) {
        SpoolerPrinter p;
        p.name = name;
        p.driver = driver;
        p.port = port;
        p.comment = comment;
        // On failure the message carries the printer name and the spooler's last error text.
        ASSERT_TRUE(Spooler().AddPrinter(p))
            << name.toStdString() << " " << SpoolerLastErrorText().toStdString();
    }
    // Rereads the whole log file on each call, so a check sees every line written since SetUp.
    QString Log() const { return ReadText(Logging::LogFilePath(folders.DataDir())); }

    testsupport::TempFolders folders;
    std::unique_ptr<TInboxDriverInfo> catalogue;
    std::unique_ptr<TCloudPrintService> service;
};

// Two cloud printers whose source local ports are 9101 and 9105.
const QString kTwoPrinters = QStringLiteral("[CloudPrinter]\nCloudPrinterCount=2\n"
                                            "[CloudPrinter01]\nSN=AAAAAA0012\nSrcLocalPort=9101\n"
                                            "[CloudPrinter02]\nSN=BBBBBB0013\nSrcLocalPort=9105\n");

TEST_F(PrintDriverManagerTest, CreatesMissingLocalPortsAndListsTcpPorts) {
    Start(kTwoPrinters);
    // Nubiport001 already exists at 9101, so only the port for 9105 needs creating.
    ASSERT_TRUE(Lib_AddPrinterNetPort(QStringLiteral("Nubiport001"), QStringLiteral("127.0.0.1"), 9101));
    ASSERT_TRUE(Lib_AddPrinterNetPort(QStringLiteral("Shop"), QStringLiteral("10.0.0.7"), 9100));
    TPrintDriverManager m;
    m.CheckAndAddNubiportPorts();
    // Every TCP port is listed as name=ip:port, including Shop, which has no cloud printer; 9105
    // is paired with the new Nubiport005.
    EXPECT_EQ(m.LocalNetPorts(), QStringList({"Nubiport001=127.0.0.1:9101", "Nubiport005=127.0.0.1:9105",
                                              "Shop=10.0.0.7:9100"}));
    EXPECT_TRUE(Lib_ExistPrintPort(QStringLiteral("Nubiport005")));
    EXPECT_TRUE(Log().contains(QStringLiteral("BING_准备在系统中加入端口：名称=Nubiport005，端口=9105")));
    EXPECT_TRUE(Log().contains(QStringLiteral("BING_已确认在系统中加入端口：名称=Nubiport005")));
    // No add-port lines appear for the port that already existed.
    EXPECT_FALSE(Log().contains(QStringLiteral("名称=Nubiport001，")));
}

// Six printers cover the rules: catalogue driver on a Nubiport, a fax-like name, a driver outside
// the catalogue, a catalogue driver on a foreign port, and the compatible driver on a cloud port
// and on FILE:.
TEST_F(PrintDriverManagerTest, RecognisesOurPrintersByEveryRule) {
    Start(kTwoPrinters);
    InstallDriver(kX100, QStringLiteral("1.2.0.0"));
    InstallDriver(kX100Old, QStringLiteral("1.0.0.0"));
    InstallDriver(QStringLiteral("Office Laser"), QStringLiteral("1.0.0.0"));
    ASSERT_TRUE(Lib_AddPrinterNetPort(QStringLiteral("Shop"), QStringLiteral("10.0.0.7"), 9101));
    TPrintDriverManager m;
    // Creates Nubiport001 and Nubiport005 so the printers below can use them.
    m.CheckAndAddNubiportPorts();
    AddPrinter(QStringLiteral("Cloud A"), kX100, QStringLiteral("Nubiport001"), QStringLiteral("AAAAAA0012"));
    AddPrinter(QStringLiteral("fAx"), kX100, QStringLiteral("Nubiport001"));
    AddPrinter(QStringLiteral("Office"), QStringLiteral("Office Laser"), QStringLiteral("Nubiport005"));
    // Our driver on a port to a real printer at 9101 still gets the SN of 9101's cloud printer.
    AddPrinter(QStringLiteral("Shop printer"), kX100, QStringLiteral("Shop"));
    AddPrinter(QStringLiteral("Old driver cloud"), kX100Old, QStringLiteral("Nubiport005"));
    AddPrinter(QStringLiteral("Old driver file"), kX100Old, QStringLiteral("FILE:"));

    m.RefreshSystemPrinter();
    std::map<QString, TTSystemPrinterInfo> byName;
    for (const TTSystemPrinterInfo& p : m.LocalPrinters())
        byName[p.PrinterName] = p;
    // Four of the six are kept: fAx is dropped despite using kX100, so it is excluded by its name,
    // and Office is dropped for its driver.
    ASSERT_EQ(byName.size(), 4u);
    EXPECT_EQ(m.LocalPrinterCount(), 4);
    const TTSystemPrinterInfo a = byName[QStringLiteral("Cloud A")];
    EXPECT_EQ(a.SN, QStringLiteral("AAAAAA0012"));
    EXPECT_EQ(a.IP, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(a.PortNumber, 9101u);
    EXPECT_EQ(a.Comment, QStringLiteral("AAAAAA0012"));
    // The suffix list is copied from the catalogue entry.
    EXPECT_EQ(a.CompatibleSNSuffix, QStringLiteral("12,13"));
    const TTSystemPrinterInfo shop = byName[QStringLiteral("Shop printer")];
    EXPECT_EQ(shop.SN, QStringLiteral("AAAAAA0012"));
    EXPECT_EQ(shop.IP, QStringLiteral("10.0.0.7"));
    // Migration only for a printer that belongs to a cloud printer.
    EXPECT_EQ(byName[QStringLiteral("Old driver cloud")].DriverName, kX100);
    // Nubiport005 is on 9105, so this printer belongs to BBBBBB0013 and is moved to kX100.
    EXPECT_EQ(byName[QStringLiteral("Old driver cloud")].SN, QStringLiteral("BBBBBB0013"));
    // The move is made in the spooler as well, not only in the returned list.
    EXPECT_EQ(Lib_GetPrinterDriverName(QStringLiteral("Old driver cloud")), kX100);
    // On FILE: there is no cloud printer, so the compatible driver stays and the SN is empty.
    EXPECT_EQ(byName[QStringLiteral("Old driver file")].DriverName, kX100Old);
    EXPECT_TRUE(byName[QStringLiteral("Old driver file")].SN.isEmpty());
    EXPECT_TRUE(Log().contains(
        QStringLiteral("BING_发现打印驱动已更换，正在设置当前驱动实例（Old driver cloud）的驱动型号（") +
        kX100Old + QStringLiteral(" -> ") + kX100 + QStringLiteral("）")));
    // The count logged is six, the number of printers added to the spooler.
    EXPECT_TRUE(Log().contains(QStringLiteral("BING_RefreshSystemPrinter即将检查的系统驱动数：6")));

    EXPECT_EQ(m.GetLocalPrinter(0).PrinterName, QStringLiteral("Cloud A"));
    // Index 4 equals the count of four, one past the last entry, and raises NubiError.
    EXPECT_THROW(m.GetLocalPrinter(4), NubiError);

    // The registry takes each printer's instance from this list.
    service->SetDriverManager(&m);
    service->UpdateAllDriverInstance();
    TTPrinterInfo info;
    ASSERT_TRUE(service->GetPrinterInfoFromSN(QStringLiteral("AAAAAA0012"), info));
    EXPECT_EQ(info.DestPrintDriverInstance, QStringLiteral("Cloud A"));
    EXPECT_EQ(info.CloudPrinterName, QStringLiteral("Cloud A"));
    ASSERT_TRUE(service->GetPrinterInfoFromSN(QStringLiteral("BBBBBB0013"), info));
    EXPECT_EQ(info.DestPrintDriverInstance, QStringLiteral("Old driver cloud"));
    service->SetDriverManager(nullptr);
}

// Without the switch a catalogue driver is matched ignoring case. With
// ShowBuiltInPrintDriverOnly=1 only an exact driver name counts, and neither printer has one.
TEST_F(PrintDriverManagerTest, BuiltInOnlySwitchWantsTheExactDriverName) {
    Start(kTwoPrinters);
    InstallDriver(QStringLiteral("veradyne x-100"), QStringLiteral("1.0.0.0")); // differs only in case
    InstallDriver(QStringLiteral("Veradyne Other"), QStringLiteral("1.0.0.0"));
    AddPrinter(QStringLiteral("Case only"), QStringLiteral("veradyne x-100"), QStringLiteral("FILE:"));
    AddPrinter(QStringLiteral("Other"), QStringLiteral("Veradyne Other"), QStringLiteral("FILE:"));
    TPrintDriverManager m;
    m.RefreshSystemPrinter();
    ASSERT_EQ(m.LocalPrinterCount(), 2);
    EXPECT_EQ(m.GetLocalPrinter(0).PrinterName, QStringLiteral("Case only"));
    // Order follows the order the printers were added, and the lower-case driver name still gets
    // the catalogue's suffixes.
    EXPECT_EQ(m.GetLocalPrinter(0).CompatibleSNSuffix, QStringLiteral("12,13")); // matched ignoring case
    // Veradyne Other is not in the catalogue and is still counted, with an empty suffix list.
    EXPECT_TRUE(m.GetLocalPrinter(1).CompatibleSNSuffix.isEmpty());

    WriteText(Paths::ProgramIni(),
              QStringLiteral("[Setting]\nSpooler=embedded\nShowBuiltInPrintDriverOnly=1\n"));
    // The rewritten program ini takes effect on this refresh without restarting anything, so the
    // setting is read during RefreshSystemPrinter.
    m.RefreshSystemPrinter();
    EXPECT_EQ(m.LocalPrinterCount(), 0);
}

TEST_F(PrintDriverManagerTest, EmptyCatalogueRecognisesNothing) {
    // Written before Start, so the catalogue is built from this empty list rather than from
    // SetUp's entry.
    WriteText(folders.ProgramDir() + QStringLiteral("/Driver/DriverList.ini"), CatalogueText(20230101, {}));
    Start(kTwoPrinters);
    InstallDriver(kX100, QStringLiteral("1.2.0.0"));
    AddPrinter(QStringLiteral("Cloud A"), kX100, QStringLiteral("FILE:"));
    TPrintDriverManager m;
    m.RefreshSystemPrinter();
    // Even a printer using kX100 is not counted once the catalogue has no entries.
    EXPECT_EQ(m.LocalPrinterCount(), 0);
}

TEST_F(PrintDriverManagerTest, ComparesShippedAndInstalledVersions) {
    struct Case {
        const char* inbox;
        const char* installed;
        bool newer;
    } cases[] = {
        {"1.1.5.0", "1.2.0.0", false},
        {"1.2.0.0", "1.1.5.0", true},
        {"1.2.0.0", "1.2", false},
        {"1.2.0.1", "1.2", true},
        {"", "1.0", false},
        {"1.0", "", false},
        {"1.x.1", "1.0.0", true},
        {"2.0.0.0.9", "2.0.0.0.1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TPrintDriverManager::IsVersionNewer(QString::fromLatin1(c.inbox),
                                                      QString::fromLatin1(c.installed)),
                  c.newer)
            << c.inbox << " vs " << c.installed;

    Start(kTwoPrinters);
    // Read from the data file inside the shipped package, with the model name matched ignoring
    // case.
    EXPECT_EQ(TPrintDriverManager::GetInboxDriverGPDVersion(kX100), QStringLiteral("1.2.0.0"));
    EXPECT_EQ(TPrintDriverManager::GetInboxDriverGPDVersion(QStringLiteral("veradyne X-100")),
              QStringLiteral("1.2.0.0"));
    // A driver that is not installed never counts as having a newer shipped version.
    EXPECT_FALSE(TPrintDriverManager::IsGPDVersionNew(kX100)); // not installed
    InstallDriver(kX100, QStringLiteral("1.1.5.0"));
    EXPECT_TRUE(TPrintDriverManager::IsGPDVersionNew(kX100));
    InstallDriver(kX100, QStringLiteral("1.2"));
    EXPECT_FALSE(TPrintDriverManager::IsGPDVersionNew(kX100));
}

TEST_F(PrintDriverManagerTest, AddsAndDeletesDriverInstances) {
    Start(kTwoPrinters);
    InstallDriver(kX100, QStringLiteral("1.2.0.0"));
    TPrintDriverManager m;
    m.CheckAndAddNubiportPorts();
    // Only Nubiport001 and Nubiport005 exist, so a printer on Nubiport009 raises NubiError.
    EXPECT_THROW(TPrintDriverManager::AddPrintDriverInstance(
                     QStringLiteral("P"), kX100, QStringLiteral("Nubiport009"), QStringLiteral("AAAAAA0012")),
                 NubiError);
    // Installed and current: created directly.
    EXPECT_EQ(TPrintDriverManager::AddPrintDriverInstance(QStringLiteral("Cloud A"), kX100,
                                                          QStringLiteral("Nubiport001"),
                                                          QStringLiteral("AAAAAA0012")),
              QStringLiteral("Cloud A"));
    EXPECT_EQ(Lib_GetPrinterComment(QStringLiteral("Cloud A")), QStringLiteral("AAAAAA0012"));
    EXPECT_EQ(Lib_GetPrinterPort(QStringLiteral("Cloud A")), QStringLiteral("Nubiport001"));
    // The name check ignores case: "cloud a" collides with "Cloud A", and the error message ends
    // with the name as asked.
    try {
        TPrintDriverManager::AddPrintDriverInstance(QStringLiteral("cloud a"), kX100,
                                                    QStringLiteral("Nubiport001"), {});
        ADD_FAILURE() << "a taken name must raise";
    } catch (const NubiError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("出错了，打印驱动名称已存在：cloud a"));
    }
    EXPECT_TRUE(
        TPrintDriverManager::ChangePrinterName(QStringLiteral("Cloud A"), QStringLiteral("Cloud A2")));
    EXPECT_TRUE(Lib_ExistPrinter(QStringLiteral("Cloud A2")));

    QString ret;
    // Returns the deleted printer's name; ret receives the output of the delete, which is written
    // to the log.
    EXPECT_EQ(TPrintDriverManager::DeletePrintDriverInstance(QStringLiteral("Cloud A2"), ret),
              QStringLiteral("Cloud A2"));
    EXPECT_FALSE(Lib_ExistPrinter(QStringLiteral("Cloud A2")));
    // An unknown printer gives an empty name instead of an exception.
    EXPECT_TRUE(TPrintDriverManager::DeletePrintDriverInstance(QStringLiteral("Nobody"), ret).isEmpty());
    EXPECT_TRUE(Log().contains(QStringLiteral("驱动删除操作返回的信息：")));
}

TEST_F(PrintDriverManagerTest, InstallsThroughTheConfigurationProgramWhenTheDriverIsMissing) {
    // The configuration program runs from the program folder.
    ASSERT_TRUE(QFile::link(testsupport::BinPath(QStringLiteral("nubitool")),
                            folders.ProgramDir() + QStringLiteral("/nubitool")));
    // kX100 is not installed here, so AddPrintDriverInstance must install it from the shipped
    // package through nubitool.
    Start(kTwoPrinters);
    TPrintDriverManager m;
    m.CheckAndAddNubiportPorts();
    ASSERT_FALSE(Lib_ExistPrintDriver(kX100));
    EXPECT_EQ(TPrintDriverManager::AddPrintDriverInstance(QStringLiteral("Cloud A"), kX100,
                                                          QStringLiteral("Nubiport001"),
                                                          QStringLiteral("AAAAAA0012")),
              QStringLiteral("Cloud A"));
    EXPECT_TRUE(Lib_ExistPrintDriver(kX100));
    EXPECT_EQ(Lib_GetPrinterComment(QStringLiteral("Cloud A")), QStringLiteral("AAAAAA0012"));
    // The installed data file matches the shipped package's 1.2.0.0.
    EXPECT_EQ(TPrintDriverManager::GetSystemDriverGPDVersion(kX100), QStringLiteral("1.2.0.0"));
    EXPECT_TRUE(Log().contains(QStringLiteral("即将（以更新的方式）安装打印驱动实例（Cloud A）")));
}

TEST_F(PrintDriverManagerTest, ChangeWatchersHearOfNewPrintersOnTheMainThread) {
    Start(kTwoPrinters);
    InstallDriver(kX100, QStringLiteral("1.2.0.0"));
    int first = 0, second = 0;
    bool onMain = true;
    // onMain stays true only if every call of the first watcher ran on the main thread.
    auto a = std::make_unique<TTSystemPrinterChange_T>([&] {
        ++first;
        onMain = onMain && MainThread::IsMainThread();
    });
    {
        // b lives only inside this block; its destruction must stop its notifications.
        TTSystemPrinterChange_T b([&] { ++second; });
        AddPrinter(QStringLiteral("New"), kX100, QStringLiteral("FILE:"));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return first > 0 && second > 0; }));
    }
    // The second one is gone; the first still hears.
    const int secondBefore = second;
    const int firstBefore = first;
    AddPrinter(QStringLiteral("Newer"), kX100, QStringLiteral("FILE:"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return first > firstBefore; }));
    EXPECT_EQ(second, secondBefore);
    EXPECT_TRUE(onMain);
    // The watcher's update is logged.
    EXPECT_TRUE(Log().contains(QStringLiteral("Synchronize：正在更新打印驱动列表。")));
    a.reset();
}

} // namespace
