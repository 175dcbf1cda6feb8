/*
 * Checks that TCloudPrintService::AddCloudPrinter asks the simulated service for a new printer's
 * model and status and stores the answers in the printer's registry entry. Factories swaps the
 * poller, push channel and job monitor for no-op objects, so these two queries are the only
 * requests these tests check. When the queries fail, the entry keeps -1 markers and the failure is
 * logged.
 */
#include "CloudSim.h"
#include "app/CloudPrintService.h"

namespace {

// Status channels are not what this test is about: quiet stand-ins.
struct QuietPoller : IPrinterPoller {
    void AddPrinter(const QString&, const TTServerPrinterInfo&) override {}
    void RemovePrinter(const QString&) override {}
    void RestartCountdown() override {}
};
struct QuietPush : IPushChannel {
    void AddDevice(const QString&) override {}
    void RemoveDevice(const QString&) override {}
};
struct QuietMonitor : IJobStatusMonitor {
    void AddJob(const QString&, const QString&) override {}
    void RemoveJob(const QString&, const QString&) override {}
};

class RegistryCloudTest : public CloudSimTest {
protected:
    // Starts from the default factories, so every factory not replaced here stays as it is.
    static ServiceFactories Factories() {
        ServiceFactories f = DefaultServiceFactories();
        f.poller = [](TCloudPrintService&, int, int) { return std::make_unique<QuietPoller>(); };
        f.pushChannel = [](TCloudPrintService&, const QString&) { return std::make_unique<QuietPush>(); };
        f.jobStatusMonitor = [](TCloudPrintService&) { return std::make_unique<QuietMonitor>(); };
        return f;
    }
};

TEST_F(RegistryCloudTest, AddingAPrinterAsksTheServiceForModelAndStatus) {
    ASSERT_TRUE(sim.SetPrinter({{"sn", "AB12345678"},
                                {"devicetype_id", 12},
                                {"devicetype_name", "SimPrinter K"},
                                {"softtype", 3},
                                {"status_code", 2},
                                {"status_msg", "缺纸"}}));
    // The service takes the modified factories at construction, before any printer is added.
    TCloudPrintService service(Factories());
    TTPrinterInfo p;
    p.SN = QStringLiteral("AB12345678");
    service.AddCloudPrinter(p);

    ASSERT_EQ(service.GetPrinterCount(), 1);
    const TTPrinterInfo added = service.GetPrinterInfo(0);
    EXPECT_EQ(added.ServerPrinterInfo.DeviceTypeId, 12);
    EXPECT_EQ(added.ServerPrinterInfo.DeviceTypeName, QStringLiteral("SimPrinter K"));
    EXPECT_EQ(added.JobTransmitAllocation, jtaInternetPriority); // soft type 3
    EXPECT_EQ(added.StatusCode1, 2);
    EXPECT_EQ(added.StatusMessage1, QStringLiteral("缺纸"));
    // Each query is made exactly once for the added printer.
    EXPECT_EQ(sim.RequestsTo(QStringLiteral("/QueryPrinterInfo")).size(), 1u);
    EXPECT_EQ(sim.RequestsTo(QStringLiteral("/QueryPrinterStatus")).size(), 1u);
}

TEST_F(RegistryCloudTest, AServiceThatCannotAnswerLeavesTheModelUnknown) {
    // The model answer is cut-off JSON and the status connection is closed without an answer.
    ASSERT_TRUE(sim.Script({{"path", "QueryPrinterInfo"}, {"body", "{\"return_code\":"}}));
    ASSERT_TRUE(sim.Script({{"path", "QueryPrinterStatus"}, {"close", true}}));
    TCloudPrintService service(Factories());
    TTPrinterInfo p;
    p.SN = QStringLiteral("AB12345678");
    service.AddCloudPrinter(p);
    const TTPrinterInfo added = service.GetPrinterInfo(0);
    // Both failures leave -1 rather than stale or zero values.
    EXPECT_EQ(added.ServerPrinterInfo.DeviceTypeId, -1);
    EXPECT_EQ(added.StatusCode1, -1);
    EXPECT_TRUE(Log().contains(QStringLiteral("QueryDeviceModel: ")));
}

} // namespace
