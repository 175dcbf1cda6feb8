/*
 * Tests the status poller TPrinterTask_T against a real TCloudPrintService registry that holds the
 * two printers written to the data ini. The cloud lookups are lambdas that count every call under
 * `mutex` and answer from `cloudCode`. LAN answers come from a FakeLanPrinter on a loopback
 * address. SetUp writes both ini files before the service is built. Each test then calls Start or
 * builds the poller itself, and waits on the registry, the query counters or the log file.
 * TearDown undoes the work in reverse: first the poller, then the service, the logger and the
 * timing scale.
 */
#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include "app/CloudPrintService.h"
#include "base/Config.h"
#include "base/Flags.h"
#include "base/Lib_Log.h"
#include "base/Timing.h"
#include "status/FakeLanPrinter.h"
#include "status/NetPrinterStatus_Lan.h"
#include "status/PrinterTask_T.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using testsupport::ReadText;
using testsupport::TempFolders;
using testsupport::WaitUntil;
using testsupport::WriteText;

namespace {

// The two serials match CloudPrinter01 and CloudPrinter02 in the data ini, so the registry lists
// kSN1 at index 0 and kSN2 at index 1.
const QString kSN1 = QStringLiteral("PRN0000001");
const QString kSN2 = QStringLiteral("PRN0000002");

class PrinterTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        Flags::SetProgramRunning(true);
        Logging::Configure(folders.DataDir());
        WriteSettings();
        WriteText(Paths::DataIni(), QStringLiteral("[CloudPrinter]\nCloudPrinterCount=2\n"
                                                   "[CloudPrinter01]\nSN=%1\nSrcLocalPort=9101\n"
                                                   "[CloudPrinter02]\nSN=%2\nSrcLocalPort=9102\n")
                                        .arg(kSN1, kSN2));
        service = std::make_unique<TCloudPrintService>(ServiceFactories{});
    }
    void TearDown() override {
        // The poller's callbacks lock `mutex` and touch the maps declared after it, which are
        // destroyed before it. Resetting it here stops those calls first, and it also goes before
        // the service it was built from.
        poller.reset();
        service.reset();
        Logging::Shutdown();
        // Restores the scale that SlowerForLan may have raised, so the next test starts from the
        // original value.
        Timing::SetScale(m_Scale);
    }
    // LAN answers must arrive within the (scaled) 2 s wait even on a busy machine.
    void SlowerForLan() { Timing::SetScale(std::max(m_Scale, 0.05)); }
    // Discovery binds to TestLoopback(1) and targets TestLoopback(2), where FakeLanPrinter
    // listens. `extra` is appended after [Setting], so a caller can add whole sections such as
    // [Debug].
    void WriteSettings(const QString& extra = {}) {
        WriteText(Paths::ProgramIni(),
                  QStringLiteral("[Setting]\nLanDiscoveryBindAddress=%1\nLanDiscoveryTargets=%2\n%3")
                      .arg(TestLoopback(1), TestLoopback(2), extra));
    }

    // Links with the cloud queries counted and answered from `cloud`.
    TPrinterTask_T::Links CloudLinks() {
        TPrinterTask_T::Links links;
        // Every status query is counted per serial and answered with the current `cloudCode`. For
        // example, cloudCode 137 gives StatusMessage "cloud 137", which is the text the log check
        // in InternetPollerAsksOncePeriodAfterConnectWithoutPush expects.
        links.queryCloudStatus = [this](const QString& sn, TTServerResult& ret) {
            std::lock_guard lock(mutex);
            ++statusQueries[sn];
            ret.StatusCode = cloudCode;
            ret.StatusMessage = QStringLiteral("cloud %1").arg(cloudCode);
        };
        // Only kSN1 gets a model (type 12, "Model 12"). Any other serial is still counted, but the
        // callback returns false.
        links.queryDeviceModel = [this](const QString& sn, TTServerPrinterInfo& model) {
            std::lock_guard lock(mutex);
            ++modelQueries[sn];
            if (sn != kSN1)
                return false;
            model.DeviceTypeId = 12;
            model.DeviceTypeName = QStringLiteral("Model 12");
            model.big_type = 3;
            return true;
        };
        // Reads `lan` when called, not when the links are built, so it is null in tests that never
        // create one.
        links.lanStatus = [this] { return lan; };
        return links;
    }
    // Locks because the counters are written from the poller's thread.
    int StatusQueries(const QString& sn) {
        std::lock_guard lock(mutex);
        return statusQueries[sn];
    }
    // kSN1 starts with DeviceTypeId -1 and kSN2 with 5, so only kSN1 needs a model lookup.
    void Start(int netType, int interval, TPrinterTask_T::Links links) {
        poller = std::make_unique<TPrinterTask_T>(*service, netType, interval, std::move(links));
        for (const QString& sn : {kSN1, kSN2}) {
            TTServerPrinterInfo model;
            model.DeviceTypeId = sn == kSN1 ? -1 : 5; // only the first has no model yet
            poller->AddDevice(sn, model);
        }
    }
    // The predicate is never true, so this always waits the full `t`.
    void Pump(std::chrono::milliseconds t) {
        WaitUntil([] { return false; }, t);
    }
    // The real length of a poll period of `seconds` under the current Timing scale, in
    // milliseconds, for use with Pump.
    double PeriodMs(int seconds) const {
        return double(Timing::Scaled(std::chrono::seconds(seconds)).count());
    }
    QString Log() const { return ReadText(Logging::LogFilePath(folders.DataDir())); }

    LanOverridesCleared overrides;
    TempFolders folders;
    const double m_Scale = Timing::Scale();
    std::unique_ptr<TCloudPrintService> service;
    std::shared_ptr<TNetPrinterStatus_Lan> lan;
    std::unique_ptr<TPrinterTask_T> poller;
    std::mutex mutex;
    std::map<QString, int> statusQueries, modelQueries;
    // Atomic because the test writes it while the poller thread reads it.
    std::atomic<int> cloudCode{1};
};

} // namespace

TEST_F(PrinterTaskTest, PeriodIsAtLeastTenSeconds) {
    // A requested interval of 5 comes out as 10, and the log line records that value.
    Start(1, 5, CloudLinks()); // no LAN object: the poller only waits
    EXPECT_EQ(poller->Interval(), 10);
    EXPECT_TRUE(Log().contains(QStringLiteral("打印机网络类型：1，状态更新周期=10秒。")));
}

TEST_F(PrinterTaskTest, InternetPollerAsksOnceWhenPushNeverConnects) {
    lan = std::make_shared<TNetPrinterStatus_Lan>();
    Start(0, 60, CloudLinks());
    // Before 60 s nothing is asked; the missing model is filled at once.
    ASSERT_TRUE(WaitUntil([&] { return service->GetPrinterInfo(0).ServerPrinterInfo.DeviceTypeId == 12; }));
    EXPECT_EQ(service->GetPrinterInfo(0).ServerPrinterInfo.DeviceTypeName, QStringLiteral("Model 12"));
    EXPECT_TRUE(
        Log().contains(QStringLiteral("Synchronize：状态更新线程正在通知打印服务更新打印机型号信息。")));
    EXPECT_EQ(StatusQueries(kSN1), 0);

    // The first status query for each printer waits for one 60 s period, scaled.
    ASSERT_TRUE(WaitUntil([&] { return StatusQueries(kSN1) == 1 && StatusQueries(kSN2) == 1; }, 10s));
    ASSERT_TRUE(WaitUntil([&] { return service->GetPrinterInfo(0).StatusCode1 == 1; }));
    ASSERT_TRUE(
        WaitUntil([&] { return service->GetPrinterInfo(1).StatusMessage1 == QStringLiteral("cloud 1"); }));
    // Three more periods pass with no further query: without push, the poller asks only once.
    Pump(std::chrono::milliseconds(qint64(PeriodMs(60) * 3)));
    EXPECT_EQ(StatusQueries(kSN1), 1);
    EXPECT_EQ(StatusQueries(kSN2), 1);
    // The second printer has a model: it was never asked for; the first only once.
    std::lock_guard lock(mutex);
    EXPECT_EQ(modelQueries[kSN2], 0);
    EXPECT_EQ(modelQueries[kSN1], 1);
}

TEST_F(PrinterTaskTest, EnabledQueryStatusPollsEveryPeriod) {
    WriteSettings(QStringLiteral("[Debug]\nEnabledQueryStatus=1\n"));
    lan = std::make_shared<TNetPrinterStatus_Lan>();
    Start(0, 60, CloudLinks());
    // With [Debug] EnabledQueryStatus=1, the poller queries on every period instead of only once.
    ASSERT_TRUE(WaitUntil([&] { return StatusQueries(kSN1) >= 3; }, 20s));
}

TEST_F(PrinterTaskTest, InternetPollerStaysQuietOncePushDeliversStatuses) {
    lan = std::make_shared<TNetPrinterStatus_Lan>();
    // The push channel reports connected and delivers a status for kSN1 before the poller starts,
    // so the cloud is never asked within seven 10 s periods.
    service->OnChanged_NetWorkStatus(1);
    service->OnChanged_PrinterStatus(kSN1, 0, 1, QStringLiteral("正常"), QString(), true);
    Start(0, 10, CloudLinks());
    Pump(std::chrono::milliseconds(qint64(PeriodMs(70))));
    EXPECT_EQ(StatusQueries(kSN1), 0);
}

TEST_F(PrinterTaskTest, InternetPollerAsksOncePeriodAfterConnectWithoutPush) {
    lan = std::make_shared<TNetPrinterStatus_Lan>();
    service->OnChanged_NetWorkStatus(1);
    cloudCode = 137; // not a code the poller keeps, but the registry hears of it
    Start(0, 10, CloudLinks());
    ASSERT_TRUE(WaitUntil([&] { return StatusQueries(kSN1) == 1; }, 10s));
    ASSERT_TRUE(WaitUntil([&] { return service->GetPrinterInfo(0).StatusCode1 == 137; }));
    for (const TTPrinterInfo& p : poller->Devices())
        EXPECT_EQ(p.StatusCode1, -1);
    EXPECT_TRUE(Log().contains(
        QStringLiteral("（不更新状态）获取互联网云打印机（%1）信息失败：137=cloud 137").arg(kSN1)));
    Pump(std::chrono::milliseconds(qint64(PeriodMs(10) * 3)));
    EXPECT_EQ(StatusQueries(kSN1), 1);
}

TEST_F(PrinterTaskTest, LanPollerFollowsThePrinter) {
    SlowerForLan();
    FakeLanPrinter printer(TestLoopback(2));
    ASSERT_TRUE(printer.Bound());
    printer.SetPrinter(kSN1, 0, TestLoopback(2));
    lan = std::make_shared<TNetPrinterStatus_Lan>();
    Start(1, 20, CloudLinks());

    ASSERT_TRUE(WaitUntil([&] { return service->GetPrinterInfo(0).StatusCode2 == 1; }, 10s));
    EXPECT_EQ(service->GetPrinterInfo(0).IP, TestLoopback(2));
    EXPECT_EQ(service->GetPrinterInfo(0).StatusMessage2, QStringLiteral("正常"));
    EXPECT_TRUE(LanReachable(service->GetPrinterInfo(0)));
    // The second printer does not answer.
    EXPECT_EQ(service->GetPrinterInfo(1).StatusCode2, -1);

    // Each pair maps the printer's pstatus to the StatusCode2 expected in the registry: 2 gives 3,
    // and 7 gives 8.
    const std::pair<int, int> codes[] = {{2, 3}, {7, 8}};
    for (const auto& [pstatus, code] : codes) {
        printer.SetPrinter(kSN1, pstatus, TestLoopback(2));
        ASSERT_TRUE(WaitUntil([&] { return service->GetPrinterInfo(0).StatusCode2 == code; }, 10s))
            << pstatus;
    }

    // It stops answering: the next pass stores -1 and keeps the last address.
    printer.SetAnswer(QString());
    // Once the fake printer stops answering, the registry gets -1 and "not on this LAN", but keeps
    // the last IP.
    ASSERT_TRUE(WaitUntil([&] { return service->GetPrinterInfo(0).StatusCode2 == -1; }, 10s));
    EXPECT_EQ(service->GetPrinterInfo(0).StatusMessage2, QStringLiteral("不在当前局域网"));
    EXPECT_EQ(service->GetPrinterInfo(0).IP, TestLoopback(2));
    EXPECT_FALSE(LanReachable(service->GetPrinterInfo(0)));
}

TEST_F(PrinterTaskTest, PrinterAddedLaterIsPolledOnTheNextPass) {
    SlowerForLan();
    FakeLanPrinter printer(TestLoopback(2));
    lan = std::make_shared<TNetPrinterStatus_Lan>();
    // The poller starts with no devices, so its first passes have nothing to poll.
    poller = std::make_unique<TPrinterTask_T>(*service, 1, 20, CloudLinks());
    Pump(200ms);
    printer.SetPrinter(kSN2, 1, TestLoopback(2));
    // Added after the poller is running, so kSN2 is picked up on a later pass and reaches code 2
    // from pstatus 1.
    poller->AddDevice(kSN2, TTServerPrinterInfo{});
    ASSERT_TRUE(WaitUntil([&] { return service->GetPrinterInfo(1).StatusCode2 == 2; }, 10s));
    // The test expects removal by the lowercase serial to succeed, leaving the device list empty.
    poller->RemoveDevice(kSN2.toLower());
    EXPECT_TRUE(poller->Devices().empty());
}
