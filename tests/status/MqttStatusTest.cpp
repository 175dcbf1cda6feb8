/*
 * Tests TMqttStatus_T, the MQTT push channel for printer and job status, against a local Mosquitto
 * broker and, in one case, a cloud-service simulator. Recorder plugs lambdas into TMqttReports so
 * that every report the channel makes is stored in order. BrokerLinks supplies a fetchServer that
 * points the channel at the local broker and remembers which SN it was asked for. StartChannel
 * builds the channel from a semicolon-joined SN list and then adds each device. Subscribed and
 * Connections read the broker's log to see what the channel did. The static rules for status codes
 * and job result texts are checked without any broker.
 */
#include <atomic>
#include <tuple>

#include <QRegularExpression>

#include <gtest/gtest.h>

#include "app/CloudPrintService.h"
#include "base/Config.h"
#include "base/Flags.h"
#include "base/Lib_Log.h"
#include "jobs/JobManager.h"
#include "jobs/Notifier.h"
#include "status/CopyDataMsg.h"
#include "status/MqttStatus_T.h"
#include "support/MosquittoBroker.h"
#include "support/NubisimProcess.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using testsupport::MosquittoBroker;
using testsupport::MqttSubscriber;
using testsupport::ReadText;
using testsupport::TempFolders;
using testsupport::WaitUntil;
using testsupport::WriteText;

namespace {

using Status = std::tuple<QString, int, QString>;

// What the channel reported; everything runs on the main thread, as do the tests.
struct Recorder {
    // Each vector keeps the order in which reports arrived, and the tests index into them by that
    // order.
    std::vector<Status> statuses;
    std::vector<TTMqttJobInfo> jobs;
    QStringList uploads;
    QStringList commands; // "cmd sn"
    std::vector<int> states;
    // Returned through workingJobCount. Tests set it to a nonzero value to see the channel hold
    // back a connection restart.
    int working = 0;

    // Every lambda captures this, so the Recorder must outlive the channel. The fixture declares
    // recorder before channel, and TearDown also resets the channel first.
    TMqttReports Reports() {
        TMqttReports r;
        r.printerStatus = [this](const QString& sn, int code, const QString& text) {
            statuses.emplace_back(sn, code, text);
        };
        r.jobStatus = [this](const TTMqttJobInfo& job) { jobs.push_back(job); };
        r.uploadLog = [this](const QString& sn) { uploads << sn; };
        // Stored as the command and SN joined by a space, for example "RESTART ABC".
        r.otherCommand = [this](const QString& cmd, const QString& sn) {
            commands << cmd + QLatin1Char(' ') + sn;
        };
        r.networkStatus = [this](int state) { states.push_back(state); };
        r.workingJobCount = [this] { return working; };
        return r;
    }
};

class MqttStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        Flags::SetProgramRunning(true);
        Logging::Configure(folders.DataDir());
    }
    void TearDown() override {
        channel.reset();
        Logging::Shutdown();
    }

    // fetchServer always answers 200 with the loopback host and the broker's port. User and
    // password are copied into the lambda, while fetchedFor is written through this on every
    // fetch, so it holds the SN of the last request.
    TMqttStatus_T::Links BrokerLinks(const QString& user = {}, const QString& password = {}) {
        TMqttStatus_T::Links links;
        links.fetchServer = [this, user, password](const QString& sn, TTMqttServerInfo& info) {
            fetchedFor = sn;
            info.Host = QStringLiteral("127.0.0.1");
            info.Port = broker.Port();
            info.UserName = user;
            info.Password = password;
            return 200;
        };
        return links;
    }

    void StartChannel(const QStringList& devices, TMqttStatus_T::Links links) {
        // The constructor receives all SNs as one semicolon-separated string, and each SN is then
        // added on its own. An empty list yields an empty string and no AddDevice call.
        channel = std::make_unique<TMqttStatus_T>(devices.join(QLatin1Char(';')), recorder.Reports(), links);
        for (const QString& sn : devices)
            channel->AddDevice(sn);
    }

    // The broker has the channel's subscription of this topic (n times over its life).
    bool Subscribed(const QString& topic, int times = 1) {
        // A line counts when it contains ": NBCS", the prefix of the channel's client names, and
        // ends with " 1 " followed by the topic. Counting lines lets a test demand a
        // re-subscription after a reconnect, for example times = 2.
        const QString pattern = QStringLiteral(" 1 ") + topic;
        return WaitUntil([&] {
            int n = 0;
            for (const QString& line : broker.Log().split(QLatin1Char('\n')))
                if (line.contains(QStringLiteral(": NBCS")) && line.endsWith(pattern))
                    ++n;
            return n >= times;
        });
    }

    QString Log() const { return ReadText(Logging::LogFilePath(folders.DataDir())); }
    // One " as NBCS" line appears per connection the channel opens, so this counts connections
    // over the broker's life.
    int Connections() const { return broker.CountInLog(QStringLiteral(" as NBCS")); }

    TempFolders folders;
    MosquittoBroker broker;
    Recorder recorder;
    QString fetchedFor;
    // Declared last, so it is destroyed before the recorder and broker that it reports to and
    // connects to.
    std::unique_ptr<TMqttStatus_T> channel;
};

} // namespace

// Codes are comma-separated. Per the case comments, 63 and 74 are paper kinds. So "2,63" yields 2
// wherever the paper code sits, and "63,74" falls back to the first code, 63. Non-numeric text
// gives 999, empty text gives -1, and spaces around a code are ignored (" 16 " gives 16).
TEST(MqttStatusRules, DerivedStatusCode) {
    const std::pair<const char*, int> cases[] = {
        {"2,63", 2},   // paper out, A4 loaded
        {"1,63", 1},   // normal with A4: printable, not "不存在"
        {"63,1", 1},   // order of the paper kind does not matter
        {"63,74", 63}, // paper kinds only: the printer's own first code
        {"abc", 999},  {"", -1}, {"4", 4}, {" 16 ", 16},
    };
    for (const auto& [codes, expected] : cases)
        EXPECT_EQ(TMqttStatus_T::DerivedStatusCode(QString::fromUtf8(codes)), expected) << codes;
}

// Listed codes map to fixed texts, several of which end in a comma. Unlisted codes such as 42 and
// -1 become the number followed by the unknown-code suffix. StoredJobResultCode turns 99999 into
// 10040 and keeps 10001 unchanged.
TEST(MqttStatusRules, JobResultTexts) {
    const std::pair<int, const char*> cases[] = {
        {10000, "打印失败，打印机下载数据失败"},
        {10001, "打印成功"},
        {10015, "打印失败，"},
        {10020, "打印任务已收到，请查看是否开始打印，"},
        {10030, "打印失败，"},
        {10040, "打印失败，其他错误"},
        {42, "42（未知的错误代码）"},
        {-1, "-1（未知的错误代码）"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(TMqttStatus_T::JobResultText(code), QString::fromUtf8(text)) << code;
    EXPECT_EQ(TMqttStatus_T::StoredJobResultCode(99999), 10040);
    EXPECT_EQ(TMqttStatus_T::StoredJobResultCode(10001), 10001);
}

TEST_F(MqttStatusTest, PushedMessagesBecomeReports) {
    ASSERT_TRUE(broker.Start());
    StartChannel({QStringLiteral("ABC")}, BrokerLinks());
    // A subscription to print/ABC shows that fetchServer was asked for ABC and that the channel
    // connected with its answer.
    ASSERT_TRUE(Subscribed(QStringLiteral("print/ABC")));
    EXPECT_EQ(fetchedFor, QStringLiteral("ABC"));
    ASSERT_TRUE(WaitUntil([&] { return !recorder.states.empty(); }));
    // The first network state reported after connecting is 1.
    EXPECT_EQ(recorder.states.front(), 1);

    // The payload forms are P/<codes> for printer status, T/<job>/<code> for a job result and
    // C/<flag>/<command> for commands; malformed ones are only logged. The wait ends on the log
    // line for the last payload, T/J3, and only then are the reports checked.
    const char* payloads[] = {"P/2,63",   "P/1,63",   "T/J1/10001",  "T/J1/99999",  "T/J1/42",
                              "T/J2/abc", "T//10001", "C/1/uppclog", "C/0/UPPCLOG", "C/1/RESTART",
                              "P",        "X/1/2",    "T/J3"};
    for (const char* p : payloads)
        ASSERT_TRUE(broker.Publish(QStringLiteral("print/ABC"), QString::fromUtf8(p)));
    ASSERT_TRUE(WaitUntil([&] {
        return Log().contains(QStringLiteral("不能处理的MQTT消息：print/ABC --- T/J3"));
    })) << Log().toStdString();

    // Only "P/2,63" and "P/1,63" produce status reports, because the bare "P" is rejected.
    ASSERT_EQ(recorder.statuses.size(), 2u);
    EXPECT_EQ(recorder.statuses[0], Status(QStringLiteral("ABC"), 2, QStringLiteral("缺纸")));
    EXPECT_EQ(recorder.statuses[1], Status(QStringLiteral("ABC"), 1, QStringLiteral("正常")));
    // The log keeps the raw code list "1,63", while the report carries the derived code 1.
    EXPECT_TRUE(Log().contains(
        QStringLiteral("收到打印机状态变更的消息，SN=ABC, StatusCode=1,63, StatusMessage=正常")));

    // Of the six T/ payloads, "T//10001" (empty job id) and "T/J3" (no code) are not reported.
    // 99999 is stored as 10040 with its text, and the non-numeric code "abc" becomes -1.
    ASSERT_EQ(recorder.jobs.size(), 4u); // the one without a job id is only logged
    const std::tuple<const char*, int, const char*> jobs[] = {{"J1", 10001, "打印成功"},
                                                              {"J1", 10040, "打印失败，其他错误"},
                                                              {"J1", 42, "42（未知的错误代码）"},
                                                              {"J2", -1, "-1（未知的错误代码）"}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(recorder.jobs[i].PrinterSN, QStringLiteral("ABC"));
        EXPECT_EQ(recorder.jobs[i].JobID, QString::fromUtf8(std::get<0>(jobs[i])));
        EXPECT_EQ(recorder.jobs[i].MqttJobStatusCode, std::get<1>(jobs[i]));
        EXPECT_EQ(recorder.jobs[i].StatusText, QString::fromUtf8(std::get<2>(jobs[i])));
    }
    EXPECT_TRUE(Log().contains(QStringLiteral("收到任务状态变更的消息，SN=ABC, JobID=, StatusCode=10001")));
    // Only "C/1/uppclog" produces an upload report, "C/0/UPPCLOG" produces nothing, and
    // "C/1/RESTART" goes to otherCommand.
    EXPECT_EQ(recorder.uploads, QStringList{QStringLiteral("ABC")});
    EXPECT_EQ(recorder.commands, QStringList{QStringLiteral("RESTART ABC")});
    // The trailing newline makes the bare "P" line match as a whole line rather than as the prefix
    // of a longer payload.
    EXPECT_TRUE(Log().contains(QStringLiteral("不能处理的MQTT消息：print/ABC --- P\n")));
    EXPECT_TRUE(Log().contains(QStringLiteral("不能处理的MQTT消息：print/ABC --- X/1/2")));
}

// The broker requires credentials, and a separate subscriber watches the announcement topic. The
// channel must announce both SNs comma-separated. Its client name must be NBCS, the machine
// identity, an underscore and 13 digits. The program log must show the host, port and client name
// but neither the user name nor the password.
TEST_F(MqttStatusTest, AnnouncesFollowedPrintersAndCredentialsStayOutOfTheLog) {
    ASSERT_TRUE(broker.Start(QStringLiteral("brokeruser"), QStringLiteral("Broker-Pass-7788")));
    MqttSubscriber announcements(broker, QStringLiteral("printer/status"), QStringLiteral("brokeruser"),
                                 QStringLiteral("Broker-Pass-7788"));
    TMqttStatus_T::Links links =
        BrokerLinks(QStringLiteral("brokeruser"), QStringLiteral("Broker-Pass-7788"));
    links.machineIdentity = [] { return QStringLiteral("AABBCCDDEEFF"); };
    StartChannel({QStringLiteral("ABC"), QStringLiteral("DEF")}, links);
    EXPECT_TRUE(announcements.WaitForLine(QStringLiteral("printer/status ABC,DEF")));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^NBCSAABBCCDDEEFF_\\d{13}$"))
                    .match(channel->ClientName())
                    .hasMatch())
        << channel->ClientName().toStdString();
    EXPECT_TRUE(broker.Log().contains(QStringLiteral("as ") + channel->ClientName()));

    const QString log = Log();
    EXPECT_TRUE(log.contains(QStringLiteral("获取到的MQTT连接信息：ClientName=%1, Host=127.0.0.1, Port=%2")
                                 .arg(channel->ClientName())
                                 .arg(broker.Port())));
    EXPECT_FALSE(log.contains(QStringLiteral("Broker-Pass-7788")));
    EXPECT_FALSE(log.contains(QStringLiteral("brokeruser")));
}

TEST_F(MqttStatusTest, WithoutPrintersNothingIsAnnouncedUntilOneIsAdded) {
    ASSERT_TRUE(broker.Start());
    MqttSubscriber announcements(broker, QStringLiteral("printer/status"));
    // With no devices, the channel fetches its server for kDefaultSN and still connects and
    // reports a network state.
    StartChannel({}, BrokerLinks());
    ASSERT_TRUE(WaitUntil([&] { return !recorder.states.empty(); }));
    EXPECT_EQ(fetchedFor, QString::fromLatin1(TMqttStatus_T::kDefaultSN));
    // A fixed 300 ms pause gives an unwanted announcement time to show up before the check.
    WaitUntil([] { return false; }, 300ms);
    EXPECT_TRUE(announcements.Lines().isEmpty());
    EXPECT_FALSE(Log().contains(QStringLiteral("正在发布")));

    // Nothing was announced, so the cycle goes on: the new topic joins this connection and the
    // next announcement (180 s after the failed one) names it.
    channel->AddDevice(QStringLiteral("NEW1"));
    ASSERT_TRUE(Subscribed(QStringLiteral("print/NEW1")));
    EXPECT_TRUE(announcements.WaitForLine(QStringLiteral("printer/status NEW1")));
    // Still a single connection, because a device added before any announcement joins the existing
    // connection.
    EXPECT_EQ(Connections(), 1);
}

// A printer added while the broker is away is subscribed once it is back, within this
// connection cycle, not at the next one an hour later.
TEST_F(MqttStatusTest, PrinterAddedDuringAnOutageIsSubscribedWhenTheBrokerIsBack) {
    ASSERT_TRUE(broker.Start());
    StartChannel({}, BrokerLinks());
    // ConnectionState is static and read without the channel object. The test treats 1 as
    // connected and any other value as disconnected.
    ASSERT_TRUE(WaitUntil([&] { return TMqttStatus_T::ConnectionState() == 1; }));
    broker.Stop();
    ASSERT_TRUE(WaitUntil([&] { return TMqttStatus_T::ConnectionState() != 1; }));

    channel->AddDevice(QStringLiteral("NEW1"));
    WaitUntil([] { return false; }, 300ms); // many passes of the channel while disconnected
    // The subscription to print/NEW1 must appear after the broker is back, without the channel
    // being recreated.
    ASSERT_TRUE(broker.Restart());
    EXPECT_TRUE(Subscribed(QStringLiteral("print/NEW1"))) << Log().toStdString();
}

// After an announcement, adding a device makes the channel reconnect, which shows as a second " as
// NBCS" line. It then subscribes NEW1, subscribes ABC a second time and announces both.
TEST_F(MqttStatusTest, PrinterAddedAfterTheAnnouncementGetsAFreshConnection) {
    ASSERT_TRUE(broker.Start());
    MqttSubscriber announcements(broker, QStringLiteral("printer/status"));
    StartChannel({QStringLiteral("ABC")}, BrokerLinks());
    ASSERT_TRUE(announcements.WaitForLine(QStringLiteral("printer/status ABC")));
    ASSERT_EQ(Connections(), 1);

    channel->AddDevice(QStringLiteral("NEW1"));
    ASSERT_TRUE(WaitUntil([&] { return Connections() == 2; })) << broker.Log().toStdString();
    EXPECT_TRUE(Log().contains(QStringLiteral("准备重启MQTT连接。")));
    EXPECT_TRUE(Subscribed(QStringLiteral("print/NEW1")));
    EXPECT_TRUE(Subscribed(QStringLiteral("print/ABC"), 2));
    EXPECT_TRUE(announcements.WaitForLine(QStringLiteral("printer/status ABC,NEW1")));

    // Removing a printer ends its subscription at once.
    channel->RemoveDevice(QStringLiteral("new1"));
    EXPECT_TRUE(WaitUntil([&] {
        return broker.Log().contains(channel->ClientName() + QStringLiteral(" print/NEW1\n"));
    })) << broker.Log().toStdString();
}

// With workingJobCount at 1, the restart that NEW1 would otherwise cause is held back: after 500
// ms there is still one connection. Once the count drops to 0, a second connection follows.
TEST_F(MqttStatusTest, WorkingJobsProlongTheCycle) {
    ASSERT_TRUE(broker.Start());
    MqttSubscriber announcements(broker, QStringLiteral("printer/status"));
    recorder.working = 1;
    StartChannel({QStringLiteral("ABC")}, BrokerLinks());
    ASSERT_TRUE(announcements.WaitForLine(QStringLiteral("printer/status ABC")));
    channel->AddDevice(QStringLiteral("NEW1")); // the cycle is due about 3 s (scaled) later
    WaitUntil([] { return false; }, 500ms);
    EXPECT_EQ(Connections(), 1);
    recorder.working = 0;
    EXPECT_TRUE(WaitUntil([&] { return Connections() == 2; }));
}

// The test switch in the program ini keeps the channel from treating its connection as made. It
// therefore gives up after the 60 s shown in the log text and reconnects. At least two such
// restarts and connections must be logged, and no network state may ever be reported.
TEST_F(MqttStatusTest, NoConnectSimulationStartsOverEverySixtySeconds) {
    ASSERT_TRUE(broker.Start());
    WriteText(Paths::ProgramIni(), QStringLiteral("[Test]\nSimulationForMqttNoConnect=1\n"));
    StartChannel({QStringLiteral("ABC")}, BrokerLinks());
    const QString restart = QStringLiteral("等待MQTT服务器连接已超过60秒，主动断开重连！");
    ASSERT_TRUE(WaitUntil([&] { return Log().count(restart) >= 2; }, 20s)) << Log().toStdString();
    EXPECT_GE(Connections(), 2);
    EXPECT_TRUE(recorder.states.empty());
    EXPECT_TRUE(Log().contains(QStringLiteral("等待MQTT服务器连接（0）。")));
}

// fetchServer answers -1 twice and succeeds on the third call. Each failure logs its error code
// and a retry wait, so both texts appear exactly twice and the call count ends at 3.
TEST_F(MqttStatusTest, BrokerSettingsAreAskedForUntilTheServiceAnswers) {
    ASSERT_TRUE(broker.Start());
    std::atomic<int> calls{0};
    TMqttStatus_T::Links links;
    links.fetchServer = [&](const QString&, TTMqttServerInfo& info) {
        if (++calls < 3)
            return -1;
        info.Host = QStringLiteral("127.0.0.1");
        info.Port = broker.Port();
        return 200;
    };
    StartChannel({QStringLiteral("ABC")}, links);
    ASSERT_TRUE(Subscribed(QStringLiteral("print/ABC")));
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(Log().count(QStringLiteral("获取MQTT连接信息失败：-1")), 2);
    EXPECT_EQ(Log().count(QStringLiteral("等待重新获取MQTT服务器配置信息。")), 2);
}

// The task-message switch drops messages on the task/ topic. CopyDataMsg accepts
// "NewMqttMessage:<topic>=<payload>;" and answers OK only when the text ends with ";". A missing
// ";" or any other text gets an empty answer.
TEST_F(MqttStatusTest, CopiedDataReachesTheChannel) {
    ASSERT_TRUE(broker.Start());
    WriteText(Paths::ProgramIni(), QStringLiteral("[Test]\nSimulationForMqttTaskMessageNoArrive=1\n"));
    StartChannel({QStringLiteral("ABC")}, BrokerLinks());
    ASSERT_TRUE(Subscribed(QStringLiteral("print/ABC")));

    EXPECT_EQ(CopyDataMsg(QStringLiteral("NewMqttMessage:task/ABC=T/J9/10001;")), QStringLiteral("OK"));
    EXPECT_EQ(CopyDataMsg(QStringLiteral("NewMqttMessage:print/ABC=P/3;")), QStringLiteral("OK"));
    EXPECT_EQ(CopyDataMsg(QStringLiteral("NewMqttMessage:print/ABC=P/2")), QString()); // no final ";"
    EXPECT_EQ(CopyDataMsg(QStringLiteral("hello")), QString());
    ASSERT_TRUE(WaitUntil([&] { return !recorder.statuses.empty(); }));
    // Only "P/3" arrives as a status. "P/2" lacked the final ";", and the task payload was
    // dropped.
    EXPECT_EQ(recorder.statuses[0], Status(QStringLiteral("ABC"), 3, QStringLiteral("故障或开盖")));
    WaitUntil([] { return false; }, 200ms);
    EXPECT_EQ(recorder.statuses.size(), 1u);
    EXPECT_TRUE(recorder.jobs.empty()); // the task topic was dropped by the test switch
    const QString log = Log();
    EXPECT_TRUE(log.contains(QStringLiteral("收到新消息：NewMqttMessage:print/ABC=P/2\n")));
    // The test expects this text exactly six times in the log at this point.
    EXPECT_EQ(log.count(QStringLiteral("不能处理的消息！")), 6);

    // With the message switch on, nothing comes through at all.
    WriteText(Paths::ProgramIni(), QStringLiteral("[Test]\nSimulationForMqttMessageNoArrive=1\n"));
    ASSERT_TRUE(broker.Publish(QStringLiteral("print/ABC"), QStringLiteral("P/2")));
    // Neither the broker message nor the copied message may add a status while this switch is on.
    CopyDataMsg(QStringLiteral("NewMqttMessage:print/ABC=P/4;"));
    WaitUntil([] { return false; }, 300ms);
    EXPECT_EQ(recorder.statuses.size(), 1u);
}

// TMqttReports::ForService connects the channel to a real service built with default-constructed
// factories. A pushed "P/1,63" must reach printer 0 in the registry as code 1 with its text.
TEST_F(MqttStatusTest, PushedStatusReachesTheRegistryAsASoundCode) {
    WriteText(Paths::DataIni(), QStringLiteral("[CloudPrinter]\nCloudPrinterCount=1\n[CloudPrinter01]\n"
                                               "SN=ABCDEF1234\nSrcLocalPort=9101\n"));
    TCloudPrintService service{ServiceFactories{}};
    ASSERT_TRUE(broker.Start());
    channel = std::make_unique<TMqttStatus_T>(QStringLiteral("ABCDEF1234"), TMqttReports::ForService(service),
                                              BrokerLinks());
    channel->AddDevice(QStringLiteral("ABCDEF1234"));
    ASSERT_TRUE(Subscribed(QStringLiteral("print/ABCDEF1234")));
    ASSERT_TRUE(WaitUntil([&] { return service.MqttNetworkStatus() == 1; })) << Log().toStdString();

    ASSERT_TRUE(broker.Publish(QStringLiteral("print/ABCDEF1234"), QStringLiteral("P/1,63")));
    ASSERT_TRUE(WaitUntil([&] { return service.GetPrinterInfo(0).StatusCode1 == 1; }));
    EXPECT_EQ(service.GetPrinterInfo(0).StatusMessage1, QStringLiteral("正常"));
    // The test treats a year of 1999 as the update time never having been set.
    EXPECT_FALSE(DateTime::ToQDateTime(service.MqttPrinterStatusUpdateTime()).date().year() == 1999);
}

// No links are passed, and the test checks that a GetMQTTConfigList request reached the simulator
// carrying printer_code for the first SN. It also checks that a pushed status arrives and that the
// broker password given to the simulator never appears in the program log.
TEST_F(MqttStatusTest, BrokerComesFromTheCloudService) {
    ASSERT_TRUE(broker.Start(QStringLiteral("simuser"), QStringLiteral("Sim-Broker-Pass-42")));
    testsupport::NubisimProcess sim;
    QString error;
    ASSERT_TRUE(sim.Start({QStringLiteral("--mqtt"), QStringLiteral("127.0.0.1:%1").arg(broker.Port()),
                           QStringLiteral("--mqtt-user"), QStringLiteral("simuser"),
                           QStringLiteral("--mqtt-password"), QStringLiteral("Sim-Broker-Pass-42")},
                          &error))
        << error.toStdString();
    sim.ConfigureClient();
    channel = std::make_unique<TMqttStatus_T>(QStringLiteral("SIMSN00001;SIMSN00002"), recorder.Reports());
    channel->AddDevice(QStringLiteral("SIMSN00001"));
    ASSERT_TRUE(Subscribed(QStringLiteral("print/SIMSN00001")));
    const auto asked = sim.RequestsTo(QStringLiteral("GetMQTTConfigList"));
    ASSERT_FALSE(asked.empty());
    EXPECT_TRUE(testsupport::NubisimProcess::Body(asked[0]).contains("printer_code=SIMSN00001"));

    ASSERT_TRUE(broker.Publish(QStringLiteral("print/SIMSN00001"), QStringLiteral("P/4")));
    ASSERT_TRUE(WaitUntil([&] { return !recorder.statuses.empty(); }));
    EXPECT_EQ(recorder.statuses[0], Status(QStringLiteral("SIMSN00001"), 4, QStringLiteral("离线")));
    EXPECT_FALSE(Log().contains(QStringLiteral("Sim-Broker-Pass-42")));
}

// The service's push channel factory returns a real TMqttStatus_T connected to the local broker.
// After "T/J1/10001" is pushed, the working job turns to status 1 through the status thread's
// notification. It moves to history with result_code 10001 only when UpdateJobInfo runs again.
TEST_F(MqttStatusTest, PushedJobResultEndsTheWorkingJobAtTheNextDispatchPass) {
    const QString sn = QStringLiteral("JOBSN00001");
    WriteText(Paths::ProgramIni(), QStringLiteral("[Setting]\nSpooler=embedded\n"));
    WriteText(Paths::DataIni(),
              QStringLiteral("[CloudPrinter]\nCloudPrinterCount=1\n[CloudPrinter01]\nSN=%1\n"
                             "SrcLocalPort=9101\nbig_type=3\n")
                  .arg(sn));
    ASSERT_TRUE(broker.Start());
    ServiceFactories factories;
    factories.pushChannel = [this](TCloudPrintService& s,
                                   const QString& sns) -> std::unique_ptr<IPushChannel> {
        return std::make_unique<TMqttStatus_T>(sns, TMqttReports::ForService(s), BrokerLinks());
    };
    TCloudPrintService service(factories);
    TLogNotifier notifier;
    TJobManager jobs(service, notifier);

    const QString file = Paths::DataPath(QStringLiteral("Job/PrintFile/J1.bin"));
    WriteText(file, QStringLiteral("ESC data"));
    TTJobInfo job;
    job.ID = QStringLiteral("J1");
    job.Status = -15;
    job.LocalFile = file;
    job.CreateTime = DateTime::Now();
    job.Title = QStringLiteral("云任务 J1");
    job.SrcLocalPort = 9101;
    ASSERT_EQ(jobs.AddWorkingJob(job, true), -2);
    jobs.UpdateJobInfo(); // the pass admission asks for: the printer has no status yet
    jobs.SetWorkingJobStatus(QStringLiteral("J1"), 0); // uploaded, waiting for its result

    ASSERT_TRUE(Subscribed(QStringLiteral("print/") + sn));
    ASSERT_TRUE(WaitUntil([&] { return service.MqttNetworkStatus() == 1; })) << Log().toStdString();
    ASSERT_TRUE(broker.Publish(QStringLiteral("print/") + sn, QStringLiteral("T/J1/10001")));
    ASSERT_TRUE(
        WaitUntil([&] { return jobs.GetWorkingJobCount() == 1 && jobs.GetWorkingJobInfo(0).Status == 1; }));
    EXPECT_TRUE(
        Log().contains(QStringLiteral("Synchronize：状态更新线程正在通知打印任务管理更新任务状态。")));

    // This second dispatch pass is what moves the finished job out of the working list.
    jobs.UpdateJobInfo();
    EXPECT_EQ(jobs.GetWorkingJobCount(), 0);
    ASSERT_EQ(jobs.GetHistoryJobCount(), 1);
    EXPECT_EQ(jobs.GetHistoryJobInfo(0).Status, 1);
    EXPECT_EQ(jobs.GetHistoryJobInfo(0).result_code, 10001);
}
