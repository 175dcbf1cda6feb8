/*
 * Drives TCloudPrintService against a data ini written by each test: which [CloudPrinterNN]
 * sections survive loading, which local port each printer gets, and how the file and spooler port
 * are rewritten. It also covers per-family size limits, lookups and deletion, status reports,
 * transfer slots, pushed commands and the load time for a thousand printers. The RegistryTest
 * fixture keeps TempFolders alive for the whole test and writes a count that may differ from the
 * sections. Transfer tests swap in FakeThread and RecordingMonitor through ServiceFactories, so no
 * real transfer or monitor runs.
 */
#include "app/CloudPrintService.h"

#include <cstdio>

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/ProfileIni.h"
#include "drivers/Lib_Printer.h"
#include "support/TestSupport.h"

using testsupport::ReadText;
using testsupport::TempFolders;
using testsupport::WriteText;

namespace {

// Zero-pads n to at least two digits, so 3 gives CloudPrinter03 and name P03, while 100 gives
// CloudPrinter100; extra is appended as is, so each of its lines must end in a newline.
QString Section(int n, const QString& sn, int port, const QString& extra = {}) {
    return QStringLiteral("[CloudPrinter%1]\nSN=%2\nSrcLocalPort=%3\nCloudPrinterName=P%1\n%4")
        .arg(n, 2, 10, QLatin1Char('0'))
        .arg(sn)
        .arg(port)
        .arg(extra);
}

// Records what the service asks of a transfer thread; Finished() stays false, so the service
// always sees it as still running.
struct FakeThread : ITransferThread {
    unsigned long id = 77;
    bool started = false, terminated = false;
    std::vector<std::tuple<int, int, QString>> deviceInfo;
    void Start() override { started = true; }
    unsigned long ThreadId() const override { return id; }
    bool Finished() const override { return false; }
    void Terminate() override { terminated = true; }
    void OnChanged_DeviceInfo(int netType, int code, const QString& ip) override {
        deviceInfo.emplace_back(netType, code, ip);
    }
};

// Appends sn/id for each added job to a vector owned by the test; removals are ignored.
struct RecordingMonitor : IJobStatusMonitor {
    std::vector<QString>* added;
    explicit RecordingMonitor(std::vector<QString>* a) : added(a) {}
    void AddJob(const QString& sn, const QString& id) override {
        added->push_back(sn + QLatin1Char('/') + id);
    }
    void RemoveJob(const QString&, const QString&) override {}
};

class RegistryTest : public ::testing::Test {
protected:
    // The count goes into [CloudPrinter] as written, so tests can claim more printers than there
    // are sections.
    void WriteRegistry(int count, const QString& sections) {
        WriteText(Paths::DataIni(),
                  QStringLiteral("[CloudPrinter]\nCloudPrinterCount=%1\n").arg(count) + sections);
    }
    TempFolders folders;
};

} // namespace

// Trace: section 2 repeats section 1's SN exactly and is dropped, sections 3 and 4 have 5 and 12
// characters and are dropped, and section 6 differs only in case and is kept. XYZ123 asks for
// 9100, which is not accepted. 9101 and 9102 are held by kept printers, section 6 included even
// though it comes later, so XYZ123 gets 9103.
TEST_F(RegistryTest, LoadSkipsBadSectionsAndAssignsFreePorts) {
    WriteRegistry(6, Section(1, QStringLiteral("ABCDEF1234"), 9101) +
                         Section(2, QStringLiteral("ABCDEF1234"), 9105) +   // duplicate SN
                         Section(3, QStringLiteral("SHORT"), 9106) +        // 5 characters
                         Section(4, QStringLiteral("SN0000000002"), 9107) + // 12 characters
                         Section(5, QStringLiteral("XYZ123"), 9100) +       // 6 characters, port to assign
                         Section(6, QStringLiteral("abcdef1234"), 9102));   // same SN other case: kept
    TCloudPrintService service;
    ASSERT_EQ(service.GetPrinterCount(), 3);
    EXPECT_EQ(service.GetPrinterInfo(0).SN, QStringLiteral("ABCDEF1234"));
    EXPECT_EQ(service.GetPrinterInfo(1).SN, QStringLiteral("XYZ123"));
    EXPECT_EQ(service.GetPrinterInfo(1).SrcLocalPort, 9103); // 9101, 9102 are taken
    EXPECT_EQ(service.GetPrinterInfo(2).SrcLocalPort, 9102);

    // The Windows port was provisioned and the file rewritten with the new port.
    SpoolerPort port;
    // The spooler port name follows the local port, 9103 giving Nubiport003; the dropped sections
    // are gone and XYZ123 is rewritten as CloudPrinter02.
    ASSERT_TRUE(Lib_GetNetPortInfo(QStringLiteral("Nubiport003"), port));
    EXPECT_EQ(port.host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(port.portNumber, 9103);
    const IniDocument ini = ProfileIni::Load(Paths::DataIni());
    EXPECT_EQ(ini.Value(QStringLiteral("CloudPrinter"), QStringLiteral("CloudPrinterCount")),
              QStringLiteral("3"));
    EXPECT_EQ(ini.Value(QStringLiteral("CloudPrinter02"), QStringLiteral("SN")), QStringLiteral("XYZ123"));
    EXPECT_EQ(ini.Value(QStringLiteral("CloudPrinter02"), QStringLiteral("SrcLocalPort")),
              QStringLiteral("9103"));
    // The registry had no [Setting] section, yet ShowJobResult is written back as 00.
    EXPECT_EQ(ini.Value(QStringLiteral("Setting"), QStringLiteral("ShowJobResult")), QStringLiteral("00"));

    // Status fields start as "not yet known".
    const TTPrinterInfo p = service.GetPrinterInfo(0);
    EXPECT_EQ(p.StatusCode1, -1);
    EXPECT_EQ(p.StatusMessage1, QStringLiteral("等待更新"));
    EXPECT_EQ(p.StatusMessage2, QStringLiteral("不在当前局域网"));
    EXPECT_EQ(p.UpdateTime1, DateTime::Unknown());
}

// A missing file yields no printers, and a count of 5 with one section yields one printer rather
// than empty entries.
TEST_F(RegistryTest, CountBeyondSectionsAndMissingFile) {
    {
        TCloudPrintService empty;
        EXPECT_EQ(empty.GetPrinterCount(), 0);
    }
    WriteRegistry(5, Section(1, QStringLiteral("ABCDEF1234"), 9101));
    TCloudPrintService service;
    EXPECT_EQ(service.GetPrinterCount(), 1);
}

// The family code sets the limits: big_type 7 gives 128 MiB for both, 3 gives 64 MiB raw and 10
// MiB compressed, 1 gives 10 MiB and 2 MiB. The DeviceTypeId of 5 stored with the third printer is
// expected back as -1.
TEST_F(RegistryTest, SizeRulesAndStoredModel) {
    WriteRegistry(
        3,
        Section(1, QStringLiteral("BIGTYPE007"), 9101, QStringLiteral("big_type=7\nSoftType=2\n")) +
            Section(2, QStringLiteral("BIGTYPE003"), 9102, QStringLiteral("big_type=3\nSoftType=2\n")) +
            Section(3, QStringLiteral("BIGTYPE001"), 9103,
                    QStringLiteral("big_type=1\nDeviceTypeId=5\nDeviceTypeName=当前网络不通\nSoftType=2\n")));
    TCloudPrintService service;
    ASSERT_EQ(service.GetPrinterCount(), 3);
    EXPECT_EQ(service.GetPrinterInfo(0).JobMaxSize, 128 * 1024 * 1024);
    EXPECT_EQ(service.GetPrinterInfo(0).JobCompressMaxSize, 128 * 1024 * 1024);
    EXPECT_EQ(service.GetPrinterInfo(1).JobMaxSize, 64 * 1024 * 1024);
    EXPECT_EQ(service.GetPrinterInfo(1).JobCompressMaxSize, 10 * 1024 * 1024);
    EXPECT_EQ(service.GetPrinterInfo(2).JobMaxSize, 10 * 1024 * 1024);
    EXPECT_EQ(service.GetPrinterInfo(2).JobCompressMaxSize, 2 * 1024 * 1024);
    EXPECT_EQ(service.GetPrinterInfo(2).ServerPrinterInfo.DeviceTypeId, -1);

    // A stored family code survives a save.
    service.SaveConfig();
    EXPECT_EQ(ProfileIni::ReadString(Paths::DataIni(), QStringLiteral("CloudPrinter01"),
                                     QStringLiteral("big_type")),
              QStringLiteral("7"));
}

// Twenty printers take ports 9101 to 9120. GetPrinterInfoFromSN matches exactly, while
// GetPrinterIndex and DeletePrinter ignore case, so deleting sn03abcdef removes SN03ABCDEF and a
// second delete finds nothing.
TEST_F(RegistryTest, LookupsDeleteAndPortExhaustion) {
    QString sections;
    for (int i = 1; i <= 20; ++i)
        sections += Section(i, QStringLiteral("SN%1ABCDEF").arg(i, 2, 10, QLatin1Char('0')), 9100 + i);
    WriteRegistry(20, sections);
    TCloudPrintService service;
    ASSERT_EQ(service.GetPrinterCount(), 20);

    TTPrinterInfo p;
    EXPECT_TRUE(service.GetPrinterInfoFromSN(QStringLiteral("SN05ABCDEF"), p));
    EXPECT_FALSE(service.GetPrinterInfoFromSN(QStringLiteral("sn05abcdef"), p)) << "exact match only";
    EXPECT_EQ(service.GetPrinterIndex(QStringLiteral("sn05abcdef")), 4);
    EXPECT_TRUE(service.GetPrinterInfoFromPortNumber(9107, p));
    EXPECT_EQ(p.SN, QStringLiteral("SN07ABCDEF"));
    // Index 20 is one past the last printer and throws rather than returning an empty record.
    EXPECT_THROW(service.GetPrinterInfo(20), NubiError);

    TTPrinterInfo extra;
    extra.SN = QStringLiteral("NEWPRINTER");
    try {
        // With twenty printers registered the add fails with the port error and leaves the count
        // unchanged.
        service.AddCloudPrinter(extra);
        FAIL() << "expected port exhaustion";
    } catch (const NubiError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("本地打印端口已经用完，不能分配！"));
    }
    EXPECT_EQ(service.GetPrinterCount(), 20);

    EXPECT_TRUE(service.DeletePrinter(QStringLiteral("sn03abcdef")));
    EXPECT_EQ(service.GetPrinterCount(), 19);
    EXPECT_FALSE(service.DeletePrinter(QStringLiteral("SN03ABCDEF")));

    // After the delete, the new printer takes the freed 9103, is appended at the end, and the
    // stored count is back at 20.
    service.AddCloudPrinter(extra);
    EXPECT_EQ(extra.SrcLocalPort, 9103) << "the freed port is the lowest free one";
    EXPECT_EQ(service.GetPrinterIndex(QStringLiteral("NEWPRINTER")), 19);
    EXPECT_EQ(ProfileIni::ReadString(Paths::DataIni(), QStringLiteral("CloudPrinter"),
                                     QStringLiteral("CloudPrinterCount")),
              QStringLiteral("20"));
}

// For network type 0 the text is a comma-separated list of SN/code pairs; SNs are matched ignoring
// case, but the callback reports the SN as sent. Type 1 takes a bare SN, stores the code as
// StatusCode2 and records the address.
TEST_F(RegistryTest, StatusEntryPoint) {
    WriteRegistry(3, Section(1, QStringLiteral("AAAAAA"), 9101) + Section(2, QStringLiteral("BBBBBB"), 9102) +
                         Section(3, QStringLiteral("CCCCCC"), 9103));
    TCloudPrintService service;
    std::vector<QString> told;
    service.OnChanged_PrinterStatusInfos = [&](const QString& sn, int netType, const QString&, int code) {
        told.push_back(QStringLiteral("%1:%2:%3").arg(sn).arg(netType).arg(code));
    };

    service.OnChanged_PrinterStatus(QStringLiteral("aaaaaa/1,BBBBBB/63"), 0, 0, QStringLiteral("msg"), {},
                                    true);
    EXPECT_EQ(service.GetPrinterInfo(0).StatusCode1, 1);
    EXPECT_EQ(service.GetPrinterInfo(1).StatusCode1, 63);
    EXPECT_NE(service.MqttPrinterStatusUpdateTime(), DateTime::Unknown());

    // An unknown SN drops itself and every pair after it.
    service.OnChanged_PrinterStatus(QStringLiteral("AAAAAA/2,ZZZZZZ/3,CCCCCC/4"), 0, 0, QStringLiteral("m"),
                                    {}, false);
    EXPECT_EQ(service.GetPrinterInfo(0).StatusCode1, 2);
    // CCCCCC came after the unknown SN, so it keeps its initial -1 and no callback is made for it.
    EXPECT_EQ(service.GetPrinterInfo(2).StatusCode1, -1);

    service.OnChanged_PrinterStatus(QStringLiteral("CCCCCC"), 1, 1, QStringLiteral("正常"),
                                    QStringLiteral("127.0.0.2"), false);
    EXPECT_EQ(service.GetPrinterInfo(2).StatusCode2, 1);
    EXPECT_EQ(service.GetPrinterInfo(2).IP, QStringLiteral("127.0.0.2"));
    EXPECT_TRUE(LanReachable(service.GetPrinterInfo(2)));

    service.OnChanged_PrinterStatus(QStringLiteral("CCCCCC/x"), 0, 0, QStringLiteral("m"), {}, false);
    EXPECT_EQ(service.GetPrinterInfo(2).StatusCode1, 0) << "a code that is not a number counts as 0";

    service.OnChanged_PrinterStatus(QStringLiteral("CCCCCC"), 5, 3, QStringLiteral("m"), {}, false);
    EXPECT_EQ(service.GetPrinterInfo(2).StatusCode1, 0) << "unknown network type changes nothing";

    // Five callbacks in all: the unknown SN, the pairs after it and the type-5 report produce
    // none.
    EXPECT_EQ(told, (std::vector<QString>{QStringLiteral("aaaaaa:0:1"), QStringLiteral("BBBBBB:0:63"),
                                          QStringLiteral("AAAAAA:0:2"), QStringLiteral("CCCCCC:1:1"),
                                          QStringLiteral("CCCCCC:0:0")}));
}

// A status report whose address or model carries a line break never adds keys to the registry.
TEST_F(RegistryTest, OutsideTextsCannotAddRegistryKeys) {
    WriteRegistry(1, Section(1, QStringLiteral("AAAAAA"), 9101));
    TCloudPrintService service;
    service.OnChanged_PrinterStatus(QStringLiteral("AAAAAA"), 1, 1, QStringLiteral("正常"),
                                    QStringLiteral("127.0.0.2\r\nTeamWorkSN=BBBBBB"), false);
    TTServerPrinterInfo model;
    model.DeviceTypeName = QStringLiteral("M\r\nbig_type=7");
    service.OnChanged_PrinterModelInfo(QStringLiteral("AAAAAA"), model);
    service.SaveConfig();
    const IniDocument ini = ProfileIni::Load(Paths::DataIni());
    EXPECT_EQ(ini.Value(QStringLiteral("CloudPrinter01"), QStringLiteral("TeamWorkSN")), QString());
    // The line break inside the model name did not set big_type, which is saved as 0.
    EXPECT_EQ(ini.Value(QStringLiteral("CloudPrinter01"), QStringLiteral("big_type")), QStringLiteral("0"));
    EXPECT_TRUE(ini.Value(QStringLiteral("CloudPrinter01"), QStringLiteral("IP"))
                    .startsWith(QStringLiteral("127.0.0.2")));
}

// Codes outside -1 to 3 all map to the same unknown-error text, as -2, 4 and 9 show.
TEST(LanStatus, Texts) {
    const std::pair<int, const char*> cases[] = {
        {-2, "未知错误"}, {-1, "不在当前局域网"}, {0, "不存在"},   {1, "正常"},
        {2, "忙碌"},      {3, "开盖或缺纸"},      {4, "未知错误"}, {9, "未知错误"}};
    for (const auto& [code, text] : cases)
        EXPECT_EQ(LanStatusText(code), QString::fromUtf8(text)) << code;
}

TEST_F(RegistryTest, TransferSlots) {
    WriteRegistry(1, Section(1, QStringLiteral("AAAAAA"), 9101));
    FakeThread* thread = nullptr;
    std::vector<QString> monitored;
    ServiceFactories factories = DefaultServiceFactories();
    // The checks inside the factory confirm that the service passes on the printer, file, order id
    // and slot index from the ExecutePrintFileEsc call.
    factories.transferThread = [&](TCloudPrintService&, const TTPrinterInfo& p, const QString& file,
                                   const QString& order, int index) -> std::unique_ptr<ITransferThread> {
        EXPECT_EQ(p.SN, QStringLiteral("AAAAAA"));
        EXPECT_EQ(file, QStringLiteral("/tmp/job.bin"));
        EXPECT_EQ(order, QStringLiteral("J1"));
        EXPECT_EQ(index, 0);
        auto t = std::make_unique<FakeThread>();
        thread = t.get();
        return t;
    };
    factories.jobStatusMonitor = [&](TCloudPrintService&) -> std::unique_ptr<IJobStatusMonitor> {
        return std::make_unique<RecordingMonitor>(&monitored);
    };
    TCloudPrintService service(factories);

    QString error;
    int status = 0;
    // Slot 3 does not exist with one printer, so the call fails with status -11 and no thread is
    // made.
    EXPECT_FALSE(service.ExecutePrintFileEsc(QStringLiteral("J1_PrintEsc"), 3, error, status,
                                             QStringLiteral("J1"), QStringLiteral("/tmp/job.bin")));
    EXPECT_EQ(status, -11);

    // A valid slot starts the thread and reports -9 through status; the slot enters ptsPrintEsc
    // and the order reaches the job monitor as AAAAAA/J1.
    ASSERT_TRUE(service.ExecutePrintFileEsc(QStringLiteral("J1_PrintEsc"), 0, error, status,
                                            QStringLiteral("J1"), QStringLiteral("/tmp/job.bin")));
    EXPECT_EQ(status, -9);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(thread->started);
    EXPECT_EQ(service.GetPrintTaskStatus(0), ptsPrintEsc);
    EXPECT_EQ(service.GetExecuteResult(0).CommErrorMessage, QStringLiteral("正在等待任务开始。"));
    EXPECT_EQ(monitored, std::vector<QString>{QStringLiteral("AAAAAA/J1")});

    // A status change reaches the running transfer.
    service.OnChanged_PrinterStatus(QStringLiteral("aaaaaa"), 1, 2, QStringLiteral("忙碌"),
                                    QStringLiteral("127.0.0.9"), false);
    // The lower-case SN still matched, and the thread received network type, code and address in
    // that order.
    ASSERT_EQ(thread->deviceInfo.size(), 1u);
    EXPECT_EQ(thread->deviceInfo[0], std::make_tuple(1, 2, QStringLiteral("127.0.0.9")));

    TTServerResult result;
    result.CommID = QStringLiteral("other");
    result.CommResult = 200;
    // Finishing takes CommResult from the result but keeps the slot's own CommID, so a result with
    // another id still completes slot 0.
    service.OnFinish_Execute(0, result);
    EXPECT_EQ(service.GetPrintTaskStatus(0), ptsFinish);
    EXPECT_EQ(service.GetExecuteResult(0).CommID, QStringLiteral("J1_PrintEsc"))
        << "the slot keeps its CommID";
    EXPECT_EQ(service.GetExecuteResult(0).CommResult, 200);
    service.ResetPrintTaskStatus(0);
    EXPECT_EQ(service.GetPrintTaskStatus(0), ptsIdle);

    try {
        service.GetPrintTaskStatus(1);
        FAIL();
    } catch (const NubiError& e) {
        // The message names the bad index and the highest valid one, here 0.
        EXPECT_EQ(e.Message(), QStringLiteral("云打印机索引值（1）超出范围（0），不能获取传输状态！"));
    }
    // A negative index throws too.
    EXPECT_THROW(service.OnFinish_Execute(-1, result), NubiError);
}

TEST_F(RegistryTest, ThreadThatCannotStartFailsTheJob) {
    WriteRegistry(1, Section(1, QStringLiteral("AAAAAA"), 9101));
    ServiceFactories factories = DefaultServiceFactories();
    factories.transferThread = [](TCloudPrintService&, const TTPrinterInfo&, const QString&, const QString&,
                                  int) -> std::unique_ptr<ITransferThread> { return nullptr; };
    TCloudPrintService service(factories);
    QString error;
    int status = 0;
    // A factory that returns no thread makes the call fail with status -4.
    EXPECT_FALSE(service.ExecutePrintFileEsc(QStringLiteral("J_PrintEsc"), 0, error, status,
                                             QStringLiteral("J"), QStringLiteral("/tmp/j.bin")));
    EXPECT_EQ(status, -4);
}

TEST_F(RegistryTest, PushedCommands) {
    WriteRegistry(1, Section(1, QStringLiteral("AAAAAA"), 9101));
    // Logging is configured into the temporary data folder before the service is made, so its
    // refusals land in a file the test can read.
    Logging::Configure(folders.DataDir());
    TCloudPrintService service;
    const QString log = Logging::LogFilePath(folders.DataDir());

    // The upload command needs the exact SN: aaaaaa does not match AAAAAA and is refused with a
    // log line.
    service.OnChanged_UPPCLOG(QStringLiteral("aaaaaa"));
    EXPECT_TRUE(ReadText(log).contains(QStringLiteral("不能上传日志文件，当前不包含指定的制造编号：aaaaaa")))
        << "the SN must match exactly";

    TLog::Info(QStringLiteral("before rebuild"));
    // An unknown command leaves the log untouched, while rebuildpclog starts a fresh file at the
    // same path.
    service.OnChanged_OtherCMD(QStringLiteral("other"), {});
    EXPECT_TRUE(ReadText(log).contains(QStringLiteral("before rebuild")));
    service.OnChanged_OtherCMD(QStringLiteral("rebuildpclog"), {});
    TLog::Info(QStringLiteral("after rebuild"));
    const QString rebuilt = ReadText(log);
    EXPECT_FALSE(rebuilt.contains(QStringLiteral("before rebuild")));
    EXPECT_TRUE(rebuilt.contains(QStringLiteral("after rebuild"))) << "logging goes on in a new file";
    Logging::Shutdown();
}

TEST_F(RegistryTest, ThousandPrintersWithBadPortsLoadInLinearTime) {
    // Every fourth printer has no usable port (9100 or nonsense); the others hold 9100 + n.
    // The slots follow CloudPrinterCount, so the free ports are 9104, 9108, ...; those above
    // 9200 are refused.
    constexpr int kCount = 1000;
    WriteText(Paths::ProgramIni(), QStringLiteral("[Setting]\nSpooler=embedded\n"));
    QString sections;
    for (int n = 1; n <= kCount; ++n) {
        // An n not divisible by 4 keeps 9100 + n; an n divisible by 8 asks for 9100, and the other
        // multiples of 4 ask for 70000.
        const int port = n % 4 != 0 ? 9100 + n : (n % 8 == 0 ? 9100 : 70000);
        sections += Section(n, QStringLiteral("PR%1").arg(n, 8, 10, QLatin1Char('0')), port,
                            n % 2 ? QStringLiteral("big_type=3\n") : QString());
    }
    WriteRegistry(kCount, sections);
    Logging::Configure(folders.DataDir());

    QElapsedTimer clock;
    clock.start();
    {
        // Without pollers and cloud queries: the load itself is measured.
        TCloudPrintService service{ServiceFactories{}};
        const qint64 elapsed = clock.elapsed();
        std::printf("%d printers loaded in %lld ms\n", kCount, static_cast<long long>(elapsed));
        // The bound is generous for sanitizer builds; the quadratic load took minutes.
        EXPECT_LT(elapsed, 10000);

        ASSERT_EQ(service.GetPrinterCount(), kCount);
        // Traces: n = 4 asked for 70000 and gets the free 9104, n = 8 asked for 9100 and gets
        // 9108, and n = 100 gets 9200, the last free port. n = 104 finds none left and keeps 9100,
        // n = 108 keeps 70000, and n = 999 keeps its own 10099.
        EXPECT_EQ(service.GetPrinterInfo(3).SrcLocalPort, 9104);
        EXPECT_EQ(service.GetPrinterInfo(7).SrcLocalPort, 9108);
        EXPECT_EQ(service.GetPrinterInfo(99).SrcLocalPort, 9200);
        EXPECT_EQ(service.GetPrinterInfo(103).SrcLocalPort, 9100);  // no port left below 9201
        EXPECT_EQ(service.GetPrinterInfo(107).SrcLocalPort, 70000); // kept as it was
        EXPECT_EQ(service.GetPrinterInfo(998).SrcLocalPort, 10099);

        SpoolerPort port;
        // Nubiport100 carries port 9200, and both reassigned ports are written back under their
        // section names.
        ASSERT_TRUE(Lib_GetNetPortInfo(QStringLiteral("Nubiport100"), port));
        EXPECT_EQ(port.portNumber, 9200);
        const IniDocument ini = ProfileIni::Load(Paths::DataIni());
        EXPECT_EQ(ini.Value(QStringLiteral("CloudPrinter04"), QStringLiteral("SrcLocalPort")),
                  QStringLiteral("9104"));
        EXPECT_EQ(ini.Value(QStringLiteral("CloudPrinter100"), QStringLiteral("SrcLocalPort")),
                  QStringLiteral("9200"));
    }
    Logging::Shutdown();
    // One line for the kind of problem, with the number of printers it left without a port
    // (250 without a port, 25 got one), not a line per printer.
    const QString log = ReadText(Logging::LogFilePath(folders.DataDir()));
    // The allocation error is logged once for the whole load, with the count of printers left
    // without a port.
    EXPECT_EQ(log.count(QStringLiteral("本地端口资源分配错误，配置信息有误，请删除并重新安装软件！")), 1);
    EXPECT_TRUE(log.contains(QStringLiteral(
        "[ERROR] "
        "本地端口资源分配错误，配置信息有误，请删除并重新安装软件！（225台云打印机没有分配到端口）")));
}
