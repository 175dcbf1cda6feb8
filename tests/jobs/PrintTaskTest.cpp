// The transfer thread started through the registry's slot, delivering to nubisim (its cloud
// service and one simulated printer) and reporting to a real job manager.
#include <functional>

#include "JobsTestSupport.h"
#include "base/Flags.h"
#include "base/Timing.h"
#include "jobs/JobManager.h"
#include "jobs/PrintTask_T.h"
#include "jobs/StatusUpdate_T.h"
#include "support/NubisimProcess.h"

namespace {

using nlohmann::json;
using testsupport::NubisimProcess;
using testsupport::WaitUntil;

const QString kSN = QStringLiteral("PTT0000001");
constexpr int kPort = 9101;

class PrintTaskTest : public jobstest::JobsFixture {
public: // the cases' tables reach into the fixture
    void SetUp() override {
        // The upload's scaled time-outs must leave a loaded two-core machine time to send 2 MiB;
        // at the suite's scale they are a few hundred milliseconds.
        Timing::SetScale(std::max(scale, 0.05));
        JobsFixture::SetUp();
        Flags::SetDataTransfer(true);
        QString error;
        ASSERT_TRUE(sim.Start({}, &error)) << error.toStdString();
        address = NubisimProcess::PrinterAddress(2);
        ASSERT_TRUE(sim.AddPrinter(kSN, address));
        WritePrinters({{kSN, kPort, QStringLiteral("JobTransmitAllocation=0")}});
    }
    void TearDown() override {
        manager.reset();
        service.reset(); // ends a thread still running
        Flags::SetDataTransfer(false);
        Flags::SetProgramRunning(true);
        JobsFixture::TearDown();
        Timing::SetScale(scale);
    }

    // The registry with the product's transfer thread and a job status monitor that records
    // what it is given, the job manager, and the program settings of the case.
    void Start(bool stopOnAnyError, const QString& queryStatus = QStringLiteral("0")) {
        testsupport::WriteText(Paths::ProgramIni(),
                               QStringLiteral("[Setting]\nSpooler=embedded\nStopOnAnyError=%1\n[Debug]\n"
                                              "EnabledQueryStatus=%2\n")
                                   .arg(int(stopOnAnyError))
                                   .arg(queryStatus));
        sim.ConfigureClient();
        QDir(Paths::DataPath(QStringLiteral("Job"))).removeRecursively(); // each case starts with no jobs
        ServiceFactories f = DefaultServiceFactories();
        f.poller = {};
        f.pushChannel = {};
        f.queryDeviceModel = {};
        f.queryPrinterStatus = {};
        f.catalogue = &catalogue;
        f.jobStatusMonitor = [this](TCloudPrintService&) -> std::unique_ptr<IJobStatusMonitor> {
            auto m = std::make_unique<TStatusUpdate_T>([](const QString&, TTJobInfo&) { return false; },
                                                       [](const TTJobInfo&) {});
            monitor = m.get();
            return m;
        };
        service = std::make_unique<TCloudPrintService>(f);
        manager = std::make_unique<TJobManager>(*service, notifier);
    }
    void SetStatuses(int lan, int internet) {
        service->OnChanged_PrinterStatus(kSN, 1, lan, LanStatusText(lan), lan == 1 ? address : QString(),
                                         false);
        service->OnChanged_PrinterStatus(kSN, 0, internet, QStringLiteral("状态%1").arg(internet), QString(),
                                         false);
    }
    // Queues a job and starts its transfer in the printer's slot, as the dispatcher does but
    // whatever the printer's status (the cases test what the thread makes of it). The slot is
    // taken first, so the pass admission asks for finds it busy and leaves the job to it.
    void Dispatch(const QByteArray& data = QByteArray("\x1b@job bytes\x0c", 12)) {
        const TTJobInfo job = Received(jobID, kPort, data);
        QString error;
        int status = 0;
        ASSERT_TRUE(service->ExecutePrintFileEsc(jobID + QStringLiteral("_PrintEsc"), 0, error, status, jobID,
                                                 job.LocalFile));
        EXPECT_EQ(status, -9);
        ASSERT_EQ(manager->AddWorkingJob(job, false), -2);
        manager->UpdateJobInfo();
        manager->SetWorkingJobStatus(jobID, -9); // as the dispatcher does
    }
    TTJobInfo Job() const { return manager->GetWorkingJobInfo(0); }
    bool SlotFinished() const { return service->GetPrintTaskStatus(0) == ptsFinish; }
    bool WaitForLog(const QString& text, int count = 1) {
        return WaitUntil([&] { return Log().count(text) >= count; }, std::chrono::seconds(15));
    }
    size_t Calls(const char* suffix) const { return sim.RequestsTo(QString::fromLatin1(suffix)).size(); }

    double scale = Timing::Scale();
    NubisimProcess sim;
    QString address;
    QString jobID = QStringLiteral("260101120000001");
    std::unique_ptr<TCloudPrintService> service;
    std::unique_ptr<TJobManager> manager;
    TStatusUpdate_T* monitor = nullptr;
};

const QString kResend = QStringLiteral("打印线程成功发起打印后，发现通讯结果不正确。数据将被重发。");

} // namespace

// Transfers that end by themselves: the job's last reported state, what reached the printer or
// the service, and the slot.
TEST_F(PrintTaskTest, TransfersEndWithTheirResult) {
    struct Row {
        const char* name;
        int lan, internet;
        bool stopOnAnyError;
        json script;         // nubisim rules
        json sink;           // the printer's 19100 sink
        bool unreachable;    // the service address names a closed port
        int status;          // the job's final status
        const char* message; // part of result_msg
        int netType;
        size_t uploads, queries, lanConnections;
    } rows[] = {
        {"LAN", 1, 4, false, {}, {}, false, 1, "传输成功", 1, 0, 0, 1},
        {"cloud, result by query", -1, 1, false, {}, {}, false, 1, "打印成功", 0, 1, 1, 0},
        {"service refuses",
         -1,
         1,
         false,
         {{"path", "PrintESCFile"},
          {"body", R"({"return_code":40010,"return_msg":"设备不在线","return_data":""})"}},
         {},
         false,
         -18,
         "40010=设备不在线",
         0,
         1,
         0,
         0},
        {"service unreachable, stop on any error", -1, 1, true, {}, {}, true, -20, "", 0, 0, 0, 0},
        {"no usable path, stop on any error", -1, 4, true, {}, {}, false, -19, "", 0, 0, 0, 0},
        // A send that throws is a failed attempt like any other.
        {"a send that throws, stop on any error",
         -1,
         1,
         true,
         {{"path", "PrintESCFile"}, {"body", R"({"return_code": 0, oops)"}},
         {},
         false,
         -20,
         "",
         0,
         1,
         0,
         0},
        // The printer closes after a little: the job did not get there.
        {"LAN written in part, stop on any error",
         1,
         4,
         true,
         {},
         {{"mode", "close"}, {"close_after", 1000}},
         false,
         -20,
         "",
         0,
         0,
         0,
         1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(sim.Reset());
        Start(r.stopOnAnyError);
        if (!r.script.empty()) {
            ASSERT_TRUE(sim.Script(r.script));
        }
        if (!r.sink.empty()) {
            json sink = r.sink;
            sink["sn"] = kSN.toStdString();
            ASSERT_TRUE(sim.SetSink(sink));
        }
        if (r.unreachable)
            SaveSetting(Keys::CloudServerAddress,
                        QStringLiteral("http://127.0.0.1:%1").arg(testsupport::ClosedLoopbackPort()));
        SetStatuses(r.lan, r.internet);
        Dispatch(jobstest::JobsFixture::RandomBytes(2 * 1024 * 1024));

        ASSERT_TRUE(WaitUntil([&] { return SlotFinished(); }, std::chrono::seconds(15)))
            << Log().toStdString();
        const TTJobInfo job = Job();
        EXPECT_EQ(job.Status, r.status);
        EXPECT_TRUE(job.result_msg.contains(QString::fromUtf8(r.message))) << job.result_msg.toStdString();
        EXPECT_EQ(job.PrinterNetType, r.netType);
        EXPECT_EQ(Calls("/PrintESCFile"), r.uploads);
        EXPECT_EQ(Calls("/QueryPrintTaskStatus"), r.queries);
        EXPECT_EQ(sim.WaitReceived(kSN, 19100, r.lanConnections).size(), r.lanConnections);
        if (r.status == 1) {
            EXPECT_EQ(job.result_code, 10001);
            EXPECT_EQ(job.order_status, 1);
        }
        EXPECT_EQ(service->GetExecuteResult(0).CommID, jobID + QStringLiteral("_PrintEsc"));
        // Sent over the LAN: the job is no longer watched.
        EXPECT_EQ(monitor->Snapshot().size(), r.lan == 1 ? 0u : 1u);
        if (r.stopOnAnyError) {
            EXPECT_EQ(Log().count(QStringLiteral("发起打印操作失败。")) +
                          Log().count(QStringLiteral("打印线程调用打印操作已返回，已成功发起打印")),
                      1); // one attempt only
            EXPECT_TRUE(Log().contains(QStringLiteral("*** 任务遇到错误（")));
        }
        manager.reset();
        service.reset();
        SaveSetting(Keys::CloudServerAddress, sim.BaseUrl());
        testsupport::WriteText(Logging::LogFilePath(folders.DataDir()), QString());
    }
}

// Transfers that fail are sent again until they get through; the change that lets them through
// comes while the thread waits.
TEST_F(PrintTaskTest, FailedSendsAreRepeated) {
    struct Row {
        const char* name;
        int lan, internet;
        std::function<void(PrintTaskTest&)> before;
        int waitingStatus;   // reported while it keeps failing
        const char* logLine; // seen at every failed attempt
        std::function<void(PrintTaskTest&)> repair;
        int netType;
    } rows[] = {
        {"service unreachable until it answers", -1, 1,
         [](PrintTaskTest&) {
             SaveSetting(Keys::CloudServerAddress,
                         QStringLiteral("http://127.0.0.1:%1").arg(testsupport::ClosedLoopbackPort()));
         },
         -9, "数据将被重发。", // still under way: a final status would let the dispatcher end it
         [](PrintTaskTest& t) { SaveSetting(Keys::CloudServerAddress, t.sim.BaseUrl()); }, 0},
        // The registry hands the printer's new LAN status to the running thread.
        {"no usable path until the printer shows up on the LAN", -1, 4, [](PrintTaskTest&) {}, -10,
         "等待其恢复正常后PrintEsc才能打印",
         [](PrintTaskTest& t) {
             t.service->OnChanged_PrinterStatus(kSN, 1, 1, QStringLiteral("正常"), t.address, false);
         },
         1},
        {"a send that throws", -1, 1,
         [](PrintTaskTest& t) {
             ASSERT_TRUE(t.sim.Script(
                 {{"path", "PrintESCFile"}, {"body", R"({"return_code": 0, oops)"}, {"times", 2}}));
         },
         -9, "打印操作（尝试次数", [](PrintTaskTest&) {}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(sim.Reset());
        Start(false);
        r.before(*this);
        SetStatuses(r.lan, r.internet);
        Dispatch();
        ASSERT_TRUE(WaitForLog(QString::fromUtf8(r.logLine), 2)) << Log().toStdString();
        EXPECT_EQ(Job().Status, r.waitingStatus);
        if (r.waitingStatus == jsUploading) {
            EXPECT_TRUE(Job().result_msg.contains(QStringLiteral("数据将被重发")))
                << Job().result_msg.toStdString();
        }
        EXPECT_FALSE(SlotFinished());
        r.repair(*this);
        ASSERT_TRUE(WaitUntil([&] { return SlotFinished(); }, std::chrono::seconds(15)))
            << Log().toStdString();
        EXPECT_EQ(Job().Status, 1);
        EXPECT_EQ(Job().PrinterNetType, r.netType);
        manager.reset();
        service.reset();
        SaveSetting(Keys::CloudServerAddress, sim.BaseUrl());
        testsupport::WriteText(Logging::LogFilePath(folders.DataDir()), QString());
    }
    EXPECT_FALSE(Log().contains(QStringLiteral("*** 任务遇到错误（")));
}

// With the push channel connected the result is left to the push, unless EnabledQueryStatus asks
// the thread to look: then four cycles in five read the pushed results and the fifth asks the
// service.
TEST_F(PrintTaskTest, PushChannelDecidesWhoFollowsTheJob) {
    struct Row {
        const char* name;
        const char* queryStatus;
        bool pushed; // a pushed result for the job is there
        int status;
        size_t queries;
    } rows[] = {
        {"push connected: left to the push", "0", false, 0, 0},
        {"EnabledQueryStatus=1, nothing pushed", "1", false, 1, 1},
        {"EnabledQueryStatus=1, result pushed", "1", true, 1, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(sim.Reset());
        Start(false, QString::fromLatin1(r.queryStatus));
        service->OnChanged_NetWorkStatus(1);
        SetStatuses(-1, 1);
        Dispatch();
        if (r.pushed) {
            TTMqttJobInfo pushed;
            pushed.PrinterSN = kSN;
            pushed.JobID = jobID;
            pushed.MqttJobStatusCode = 10001;
            pushed.StatusText = QStringLiteral("打印成功");
            pushed.UpdateTime = DateTime::Now();
            manager->OnChanged_JobStatus(pushed);
        }
        ASSERT_TRUE(WaitUntil([&] { return SlotFinished(); }, std::chrono::seconds(15)))
            << Log().toStdString();
        EXPECT_EQ(Job().Status, r.status);
        EXPECT_EQ(Calls("/QueryPrintTaskStatus"), r.queries);
        if (r.queries) {
            EXPECT_TRUE(
                Log().contains(QStringLiteral("MQTT网络不畅，正在通过服务器查询任务状态（次数=5）。")));
        }
        manager.reset();
        service.reset();
    }
}

// Nothing is sent while the data-transfer flag is closed; the job goes out once it opens.
TEST_F(PrintTaskTest, WaitsForTheDataTransferFlag) {
    Flags::SetDataTransfer(false);
    Start(false);
    SetStatuses(1, 4);
    Dispatch();
    ASSERT_TRUE(WaitForLog(QStringLiteral("打印线程已暂停数据发送，需要等待传输状态被打开！")));
    WaitUntil([] { return false; }, std::chrono::milliseconds(300)); // 30 s of the design's time
    EXPECT_TRUE(sim.Received(kSN).empty());
    EXPECT_EQ(Job().Status, -9);
    Flags::SetDataTransfer(true);
    ASSERT_TRUE(WaitUntil([&] { return SlotFinished(); }));
    EXPECT_EQ(Job().Status, 1);
    EXPECT_EQ(sim.WaitReceived(kSN, 19100, 1).size(), 1u);
}

// A thread still asking for its result does not hold up the end of the program.
TEST_F(PrintTaskTest, QueryCyclesEndWithTheProgram) {
    Start(false);
    ASSERT_TRUE(sim.Script({{"path", "QueryPrintTaskStatus"},
                            {"body", R"({"return_code":0,"return_msg":"","return_data":[]})"}}));
    SetStatuses(-1, 1);
    Dispatch();
    ASSERT_TRUE(WaitUntil([&] { return Calls("/QueryPrintTaskStatus") >= 2; }, std::chrono::seconds(15)));
    EXPECT_EQ(Job().Status, 0);
    const auto before = std::chrono::steady_clock::now();
    Flags::SetProgramRunning(false);
    service.reset(); // joins the thread
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_TRUE(Log().contains(QStringLiteral("打印操作线程即将完成退出，OrderID = %1").arg(jobID)));
}
