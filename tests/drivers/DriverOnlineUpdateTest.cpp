// The catalogue against the simulated service's online driver list: reading it, the worker's
// pass that refreshes the catalogue's metadata, and the replacement of installed drivers.
#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "app/CloudPrintService.h"
#include "base/Config.h"
#include "base/Flags.h"
#include "base/Lib_Log.h"
#include "base/MainThread.h"
#include "base/ProfileIni.h"
#include "drivers/DriverOnlineUpdate_T.h"
#include "drivers/DriverTestSupport.h"
#include "drivers/InboxDriverInfo.h"
#include "drivers/Lib_File.h"
#include "drivers/Lib_Printer.h"
#include "drivers/PrintDriverManager.h"
#include "platform/EmbeddedSpooler.h"
#include "support/NubisimProcess.h"
#include "support/TestSupport.h"

using nlohmann::json;
using testsupport::NubisimProcess;
using testsupport::ReadText;
using testsupport::WaitUntil;
using testsupport::WriteText;

namespace {

// The catalogue's only driver; online entries named without the maker, such as "X-100", are
// expected to resolve to this full name.
const QString kX100 = QStringLiteral("Veradyne X-100");
// A serial whose suffix "12" matches the catalogue entry, so this printer maps to the X-100
// driver; "ONLINE0034" likewise gives suffix 34.
const QString kSN = QStringLiteral("ONLINE0012");

class DriverOnlineUpdateTest : public ::testing::Test {
protected:
    // The running flag and main thread are set first, the simulator starts before ConfigureClient
    // points the client at it, and the spooler and log exist before any catalogue is made.
    void SetUp() override {
        Flags::SetProgramRunning(true);
        MainThread::Reopen();
        QString error;
        ASSERT_TRUE(sim.Start({}, &error)) << error.toStdString();
        WriteText(Paths::ProgramIni(), QStringLiteral("[Setting]\nSpooler=embedded\n"));
        sim.ConfigureClient();
        SetSpooler(std::make_unique<EmbeddedSpooler>());
        Logging::Configure(folders.DataDir());
        const QString driverDir = folders.ProgramDir() + QStringLiteral("/Driver");
        QDir().mkpath(driverDir);
        ASSERT_TRUE(drivertest::WriteZip(
            driverDir + QStringLiteral("/x100.zip"),
            {{"x100/x100.inf", "[Veradyne]\n"}, {"x100/x100.gpd", "*GPDFileVersion: \"1.2.0.0\"\n"}}));
        WriteText(
            driverDir + QStringLiteral("/DriverList.ini"),
            drivertest::CatalogueText(20230101, {{"x100.zip", "x100/x100.inf", kX100, "12",
                                                  "Version=1.0.2.9\nPublishDate=20201231\nNote=shipped\n"
                                                  "JobMaxSize=30720\nUploadDataMethod=1"}}));
    }
    // Teardown runs in reverse order of creation, so the catalogue and service are destroyed
    // before the spooler and the log they use.
    void TearDown() override {
        catalogue.reset();
        service.reset();
        SetSpooler(nullptr);
        Logging::Shutdown();
    }
    // A simulator rule answering GetPcDriveInfo with the service's JSON envelope; a non-zero code
    // is a refusal carrying the same data.
    static json ListRule(const json& data, int code = 0) {
        return {{"path", "GetPcDriveInfo"},
                {"body", json{{"return_code", code}, {"return_msg", ""}, {"return_data", data}}.dump()}};
    }
    // Replaces whatever the service was told to answer before.
    void OnlineList(const json& data, int code = 0) {
        // Reset first, so a rule from an earlier step cannot answer before the new one.
        ASSERT_TRUE(sim.Reset());
        ASSERT_TRUE(sim.Script(ListRule(data, code)));
    }
    static json Entry(const std::string& type, const std::string& version, int date,
                      const std::string& suffix) {
        // Field mapping checked by the first test: DownUrl becomes ZipFile, GPD becomes
        // GPDVersion, Memo becomes Note and PrinterSuffix becomes PrinterSNSuffix; PublishDate is
        // sent as a string.
        return {{"DriveType", type},
                {"DownUrl", "http://127.0.0.1:1/x100.zip"},
                {"Version", version},
                {"PublishDate", std::to_string(date)},
                {"GPD", "9.9"},
                {"Memo", "online note"},
                {"WHQL", "1"},
                {"Inf", "x100/x100.inf"},
                {"PrinterSuffix", suffix}};
    }
    // The registry with one printer whose driver instance uses the catalogue's driver.
    void StartRegistryWithInstance(const QString& installedVersion) {
        const QString gpd = folders.ProgramDir() + QStringLiteral("/installed/x100.gpd");
        WriteText(gpd, QStringLiteral("*GPDFileVersion: \"%1\"\n").arg(installedVersion));
        ASSERT_TRUE(Spooler().InstallDriver(kX100, gpd));
        ASSERT_TRUE(Lib_AddPrinterNetPort(QStringLiteral("Nubiport001"), QStringLiteral("127.0.0.1"), 9101));
        ASSERT_TRUE(Lib_AddPrinterInstance(kX100, QStringLiteral("Online A"), QStringLiteral("Nubiport001"),
                                           kSN, QStringLiteral("winprint")));
        WriteText(Paths::DataIni(),
                  QStringLiteral(
                      "[CloudPrinter]\nCloudPrinterCount=1\n[CloudPrinter01]\nSN=%1\nSrcLocalPort=9101\n")
                      .arg(kSN));
        ServiceFactories f;
        service = std::make_unique<TCloudPrintService>(f);
        // The service reads the data ini's printer list and links it to the driver instance
        // created above.
        service->UpdateAllDriverInstance();
    }
    QString Log() const { return ReadText(Logging::LogFilePath(folders.DataDir())); }

    testsupport::TempFolders folders;
    NubisimProcess sim;
    std::unique_ptr<TCloudPrintService> service;
    std::unique_ptr<TInboxDriverInfo> catalogue;
};

TEST_F(DriverOnlineUpdateTest, ReadsTheOnlineListWithTheMakersName) {
    // Three naming cases: "X-100" gains the maker's name, "Veradyne X-200" stays as it is, and the
    // doubled maker in "Veradyne Veradyne X-300" collapses to one; the unreadable date "soon"
    // becomes 20000101.
    OnlineList(
        json::array({Entry("X-100", "1.0.3.0", 20210101, "12,34"), Entry("Veradyne X-200", "2.0", 0, "56"),
                     json{{"DriveType", "Veradyne Veradyne X-300"}, {"PublishDate", "soon"}}}));
    std::vector<TTInboxDriverInfo> list;
    ASSERT_TRUE(TInboxDriverInfo::LoadOnLineDriverInfo(list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].Name, kX100);
    EXPECT_EQ(list[0].ZipFile, QStringLiteral("http://127.0.0.1:1/x100.zip"));
    EXPECT_EQ(list[0].Version, QStringLiteral("1.0.3.0"));
    EXPECT_EQ(list[0].PublishDate, 20210101);
    EXPECT_EQ(list[0].GPDVersion, QStringLiteral("9.9"));
    EXPECT_EQ(list[0].Note, QStringLiteral("online note"));
    EXPECT_EQ(list[0].WHQL, 1);
    EXPECT_EQ(list[0].InfFile, QStringLiteral("x100/x100.inf"));
    EXPECT_EQ(list[0].PrinterSNSuffix, QStringLiteral("12,34"));
    EXPECT_EQ(list[1].Name, QStringLiteral("Veradyne X-200"));
    EXPECT_EQ(list[2].Name, QStringLiteral("Veradyne X-300"));
    EXPECT_EQ(list[2].PublishDate, 20000101);
    EXPECT_TRUE(Log().contains(QStringLiteral("获取驱动信息：\r\n")));

    // A refusal still counts as an answer (with no entries); a transport failure does not.
    OnlineList(json::array({Entry("X-100", "1", 1, "12")}), 40001);
    // The placeholder entry shows that a refused answer clears the list instead of leaving old
    // entries in it.
    list.push_back({});
    EXPECT_TRUE(TInboxDriverInfo::LoadOnLineDriverInfo(list));
    EXPECT_TRUE(list.empty());
    ASSERT_TRUE(sim.Reset());
    // An HTTP 500 is a transport failure, so LoadOnLineDriverInfo returns false.
    ASSERT_TRUE(sim.Script({{"path", "GetPcDriveInfo"}, {"status", 500}, {"body", "busy"}}));
    EXPECT_FALSE(TInboxDriverInfo::LoadOnLineDriverInfo(list));
}

TEST_F(DriverOnlineUpdateTest, WorkerRefreshesTheMetadataOfDriversInUse) {
    StartRegistryWithInstance(QStringLiteral("1.2.0.0"));
    // A newer online version of the driver in use, and one the catalogue does not know.
    OnlineList(
        json::array({Entry("X-100", "1.0.3.0", 20200101, "12,34"), Entry("X-900", "9.0", 20250101, "90")}));
    catalogue = std::make_unique<TInboxDriverInfo>(false);
    std::vector<QString> extraConfigFor;
    catalogue->OnUpdatePrinterExtraConfig = [&](const QString& d, const TTDriverExtraConfig&) {
        extraConfigFor.push_back(d);
    };
    int refreshed = 0;
    catalogue->OnDriversChanged = [&] { ++refreshed; };
    // The callbacks are attached before the online pass is started, so the pass reports to them.
    catalogue->StartOnlineUpdate();
    ASSERT_TRUE(WaitUntil([&] { return Log().contains(QStringLiteral("已在线更新驱动（")); },
                          std::chrono::seconds(20)))
        << Log().toStdString();

    // X-900 is not added: the pass refreshes only drivers the catalogue already holds.
    ASSERT_EQ(catalogue->DriverCount(), 1);
    const TTInboxDriverInfo d = catalogue->GetDriverInfo(0);
    EXPECT_EQ(d.PrinterSNSuffix, QStringLiteral("12,34"));
    EXPECT_EQ(d.Note, QStringLiteral("online note"));
    EXPECT_EQ(d.WHQL, 1);
    // The package and its version stay the shipped ones until a printer fetches the new one.
    EXPECT_EQ(d.Version, QStringLiteral("1.0.2.9"));
    EXPECT_EQ(d.ZipFile, QStringLiteral("x100.zip"));
    // No DriverConfig.ini: the old upload settings stay.
    EXPECT_EQ(d.UploadDataMethod, 1);
    // The catalogue's JobMaxSize is in KiB: 30720 * 1024 = 31457280 bytes.
    EXPECT_EQ(d.JobMaxSize, 30720 * 1024);
    EXPECT_EQ(extraConfigFor, std::vector<QString>{kX100});
    EXPECT_EQ(refreshed, 1);
    EXPECT_EQ(catalogue->GetDriverNameFromSN(QStringLiteral("ONLINE0034")), kX100);
    // Unknown to the catalogue, but the worker's online list still names the driver.
    EXPECT_EQ(catalogue->GetDriverNameFromSN(QStringLiteral("ONLINE0090")), QStringLiteral("Veradyne X-900"));
    EXPECT_TRUE(Log().contains(QStringLiteral("匹配到已绑定打印机：Online A，在线驱动：Veradyne X-100")));
    EXPECT_TRUE(Log().contains(
        QStringLiteral("本地驱动【Veradyne X-100】版本：%1 -> %2，发布日期：20201231 -> 20200101。")
            .arg(0x01000209)
            .arg(0x01000300)));
    EXPECT_TRUE(Log().contains(QStringLiteral("驱动（Veradyne X-100）文件改为添加打印机时再更新！")));
    EXPECT_TRUE(
        Log().contains(QStringLiteral("当前驱动【Veradyne X-100】没有配置信息，参数将按照原有值处理。")));
    // Written to the data catalogue.
    EXPECT_EQ(ProfileIni::ReadString(catalogue->IniProgramData(), QStringLiteral("Driver1"),
                                     QStringLiteral("PrinterSNSuffix")),
              QStringLiteral("12,34"));
}

TEST_F(DriverOnlineUpdateTest, NothingToDoWhenNoPrinterUsesTheDriverOrItIsNotNewer) {
    struct Case {
        const char* name;
        bool instance;
        const char* version;
        int date;
    } cases[] = {
        {"no printer uses it", false, "1.0.3.0", 20250101},
        {"same version, same date", true, "1.0.2.9", 20201231},
        {"older version, later date", true, "1.0.2.8", 20250101},
    };
    // Each case rebuilds the spooler and deletes its data folder, so a printer instance from the
    // previous case does not carry over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        catalogue.reset();
        service.reset();
        SetSpooler(std::make_unique<EmbeddedSpooler>());
        Lib_DeleteDir(Paths::DataPath(QStringLiteral("spooler")));
        if (c.instance)
            StartRegistryWithInstance(QStringLiteral("1.2.0.0"));
        OnlineList(json::array({Entry("X-100", c.version, c.date, "12,34")}));
        // The log accumulates across cases, so the wait is for one more "nothing to update" line
        // than before.
        const int before = int(Log().count(QStringLiteral("本次在线检查不需要更新打印驱动信息。")));
        catalogue = std::make_unique<TInboxDriverInfo>();
        ASSERT_TRUE(WaitUntil([&] {
            return Log().count(QStringLiteral("本次在线检查不需要更新打印驱动信息。")) > before;
        })) << Log().toStdString();
        // The suffix staying at the shipped "12" shows the pass changed nothing.
        EXPECT_EQ(catalogue->GetDriverInfo(0).PrinterSNSuffix, QStringLiteral("12"));
    }
    // Equal version with a later online date counts as newer.
    catalogue.reset();
    OnlineList(json::array({Entry("X-100", "1.0.2.9", 20210101, "12,34")}));
    catalogue = std::make_unique<TInboxDriverInfo>();
    ASSERT_TRUE(
        WaitUntil([&] { return catalogue->GetDriverInfo(0).PrinterSNSuffix == QStringLiteral("12,34"); }));
}

TEST_F(DriverOnlineUpdateTest, WorkerRetriesUntilTheListCanBeRead) {
    StartRegistryWithInstance(QStringLiteral("1.2.0.0"));
    // Two 503 answers come before the list; the worker must keep retrying until the third request
    // succeeds.
    ASSERT_TRUE(
        sim.Script(json::array({{{"path", "GetPcDriveInfo"}, {"status", 503}, {"body", "down"}, {"times", 2}},
                                ListRule(json::array({Entry("X-100", "1.0.3.0", 20210101, "12,77")}))})));
    catalogue = std::make_unique<TInboxDriverInfo>();
    ASSERT_TRUE(
        WaitUntil([&] { return catalogue->GetDriverInfo(0).PrinterSNSuffix == QStringLiteral("12,77"); },
                  std::chrono::seconds(20)));
    EXPECT_GE(catalogue->OnlineUpdate()->UpdateCount(), 3);
    EXPECT_EQ(sim.RequestsTo(QStringLiteral("/GetPcDriveInfo")).size(), 3u);
}

TEST_F(DriverOnlineUpdateTest, ReplacesOlderInstalledDriversAndRemembersFailures) {
    StartRegistryWithInstance(QStringLiteral("1.1.0.0")); // the catalogue's GPD says 1.2.0.0
    catalogue = std::make_unique<TInboxDriverInfo>(false);
    // Without the configuration program the replacement fails and is remembered.
    catalogue->CheckAndUpdateSystemDriver(QString());
    const QString failedAt =
        ProfileIni::ReadString(Paths::DataIni(), QStringLiteral("DriverUpdateErrorLog"), kX100);
    EXPECT_EQ(failedAt.size(), 13) << failedAt.toStdString(); // YYMMDD_HHMMSS
    EXPECT_TRUE(Log().contains(QStringLiteral("打印驱动Veradyne X-100更新失败，下次更新将被忽略。")));
    // With the failure recorded, this second call is cancelled and the log quotes the stored time.
    catalogue->CheckAndUpdateSystemDriver(QString());
    EXPECT_TRUE(Log().contains(
        QStringLiteral("检测到当前打印驱动：Veradyne X-100，更新失败：%1，当前本地更新被取消（2）。")
            .arg(failedAt)));

    // An explicit request ignores the record; with the configuration program it succeeds and
    // leaves no temporary printer behind.
    ASSERT_TRUE(QFile::link(testsupport::BinPath(QStringLiteral("nubitool")),
                            folders.ProgramDir() + QStringLiteral("/nubitool")));
    // Naming the driver explicitly skips the failure record; the installed GPD then reaches the
    // package's 1.2.0.0.
    catalogue->CheckAndUpdateSystemDriver(kX100);
    EXPECT_EQ(TPrintDriverManager::GetSystemDriverGPDVersion(kX100), QStringLiteral("1.2.0.0"));
    EXPECT_FALSE(TPrintDriverManager::IsGPDVersionNew(kX100));
    // The replacement uses temporary printers named after the driver plus "_temp"; none may
    // remain, and the original printer must still exist.
    for (const SpoolerPrinter& p : Spooler().EnumPrinters())
        EXPECT_FALSE(p.name.startsWith(kX100 + QStringLiteral("_temp"))) << p.name.toStdString();
    EXPECT_TRUE(Lib_ExistPrinter(QStringLiteral("Online A")));
}

TEST_F(DriverOnlineUpdateTest, DecidesWhetherAPrinterNeedsANewPackage) {
    catalogue = std::make_unique<TInboxDriverInfo>(false);
    TTInboxDriverInfo online, local;
    OnlineList(json::array({Entry("X-100", "1.0.3.0", 20210101, "12")}));
    ASSERT_TRUE(catalogue->IsDriverFileNeedUpdate(kSN, online, local));
    EXPECT_EQ(online.Version, QStringLiteral("1.0.3.0"));
    EXPECT_EQ(local.Version, QStringLiteral("1.0.2.9"));

    online = {};
    online.ZipFile = QStringLiteral("before");
    // Suffix 99 matches no catalogue printer; the result is true with the online entry cleared and
    // a log line naming the suffix.
    EXPECT_TRUE(catalogue->IsDriverFileNeedUpdate(QStringLiteral("ONLINE0099"), online, local));
    EXPECT_TRUE(online.ZipFile.isEmpty());
    EXPECT_TRUE(Log().contains(QStringLiteral("根据后缀 99 找不到云打印机！")));

    // Unlike the metadata refresh, the same version with a later date does not call for a new
    // package; an empty list does not either.
    OnlineList(json::array({Entry("X-100", "1.0.2.9", 20250101, "12")}));
    EXPECT_FALSE(catalogue->IsDriverFileNeedUpdate(kSN, online, local));
    OnlineList(json::array());
    EXPECT_FALSE(catalogue->IsDriverFileNeedUpdate(kSN, online, local));
}

TEST_F(DriverOnlineUpdateTest, RecordsANewPackageInItsOwnSection) {
    StartRegistryWithInstance(QStringLiteral("1.2.0.0"));
    catalogue = std::make_unique<TInboxDriverInfo>(false);
    std::vector<QString> extraConfigFor;
    catalogue->OnUpdatePrinterExtraConfig = [&](const QString& d, const TTDriverExtraConfig&) {
        extraConfigFor.push_back(d);
    };
    // Read first to show that UpdateDriverInfo leaves the Config section's date untouched.
    const QString configBefore = ProfileIni::ReadString(catalogue->IniProgramData(), QStringLiteral("Config"),
                                                        QStringLiteral("PublishDate"));
    TTInboxDriverInfo d;
    d.Name = kX100;
    d.ZipFile = QStringLiteral("Driver_x100-2.zip");
    d.InfFile = QStringLiteral("x100-2/x100.inf");
    d.Version = QStringLiteral("2.0.0.0");
    d.PublishDate = 20250101;
    d.GPDVersion = QStringLiteral("2.0");
    // Not taken over: the recorded entry keeps the catalogue's own suffix "12".
    d.PrinterSNSuffix = QStringLiteral("not taken");
    catalogue->UpdateDriverInfo(d);
    const TTInboxDriverInfo e = catalogue->GetDriverInfo(0);
    EXPECT_EQ(e.ZipFile, d.ZipFile);
    EXPECT_EQ(e.Version, d.Version);
    EXPECT_EQ(e.PrinterSNSuffix, QStringLiteral("12"));
    EXPECT_EQ(extraConfigFor, std::vector<QString>{kX100});
    const IniDocument ini = ProfileIni::Load(catalogue->IniProgramData());
    EXPECT_EQ(ini.Value(QStringLiteral("Driver1"), QStringLiteral("ZipFile")), d.ZipFile);
    EXPECT_EQ(ini.Value(QStringLiteral("Driver1"), QStringLiteral("PublishDate")),
              QStringLiteral("20250101"));
    EXPECT_EQ(ini.Value(QStringLiteral("Config"), QStringLiteral("PublishDate")), configBefore);
    EXPECT_TRUE(Log().contains(QStringLiteral(
        "已更新驱动（0 - Veradyne X-100）文件，Inf：Driver_x100-2.zip，版本：2.0.0.0，发布日期：20250101")));
}

} // namespace
