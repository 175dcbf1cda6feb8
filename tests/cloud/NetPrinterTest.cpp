/*
 * Tests TNetPrinter's upload and job-query calls against the simulated cloud service. Print data
 * goes out as a signed form, and job files go through either the stepped upload or the library
 * upload, in the order set by PriorityUploadControl. The tests cover the fallback from one path to
 * the other, depending on which step failed, and the parsing of job status replies including
 * unreadable ones. They also check that values which could inject parameters are refused. Tests
 * change settings with SaveSetting before each call and then inspect the recorded requests and the
 * log; the last test checks ParseServiceAddress on its own.
 */
#include "cloud/NetPrinter.h"

#include <QFile>
#include <QRegularExpression>

#include "CloudSim.h"
#include "app/CloudPrintService.h"
#include "base/Config.h"
#include "cloud/ServiceAddress.h"

namespace {

using nlohmann::json;
using testsupport::NubisimProcess;

const QString kSN = QStringLiteral("AB12345678");

// One TNetPrinter is shared within a test so that m_WriteCount and m_DataSize can be read after a
// call.
class NetPrinterTest : public CloudSimTest {
protected:
    TNetPrinter printer;
    // Makes the port part of the service address unreadable for the stepped POST while the
    // URL stays good for the plain POST and the library: the stepped path fails before step 1.
    // The stepped upload cannot use an address with a path; the plain POST can.
    void BreakPortText() {
        SaveSetting(Keys::CloudServerAddress, sim.BaseUrl() + QStringLiteral("/gateway"));
    }
    // Every call writes the same J1.zlib, replacing its content; f closes when it leaves scope, so
    // the data is on disk before the caller uploads it.
    QString JobFile(const QByteArray& content) {
        const QString path = folders.DataDir() + QStringLiteral("/J1.zlib");
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }
};

TEST_F(NetPrinterTest, PrintPcEscSendsSignedFormWithEncodedContent) {
    // Base64 "+/+/AA==": plus, slash and equals must arrive as %2b, %2f and %3d.
    const QByteArray job("\xfb\xff\xbf\x00", 4);
    struct Row {
        const char* timeOut;
        const char* expected;
    } rows[] = {{"29", ""}, {"30", "&time_out=30"}};
    for (const Row& r : rows) {
        SaveSetting(Keys::JobTimeOut, QString::fromLatin1(r.timeOut));
        // Reset clears the recorded requests, so each row finds exactly one PrintPcESC request.
        ASSERT_TRUE(sim.Reset());
        QString retjson;
        EXPECT_EQ(printer.DoRemoteCall_PrintEsc(kSN, retjson, job, QStringLiteral("J1")), 200);
        EXPECT_TRUE(retjson.contains(QStringLiteral("\"return_code\": 0"))) << retjson.toStdString();
        const auto sent = sim.RequestsTo(QStringLiteral("/mcp/v2/sys/PrintPcESC"));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(Header(sent[0], "User-Agent"), QStringLiteral("Nubiscope post print data"));
        // The field order is fixed. time_stamp may be any digits, and sign must be 32 uppercase
        // hex digits, which matches the MD5 named in sign_type.
        const QRegularExpression form(
            QStringLiteral("^app_id=10086&sign_type=MD5&time_stamp=\\d+&sign=[0-9A-F]{32}"
                           "&access_token=simtoken01&device_ids=AB12345678&cus_orderid=J1") +
            QString::fromLatin1(r.expected) + QStringLiteral("&bill_content=%2b%2f%2b%2fAA%3d%3d$"));
        const QString body = QString::fromLatin1(NubisimProcess::Body(sent[0]));
        EXPECT_TRUE(form.match(body).hasMatch()) << body.toStdString();
    }
    EXPECT_TRUE(
        Log().contains(QStringLiteral("准备使用WinHttp方式上传打印内容（流），SN=AB12345678，OrderID=J1")));
}

TEST_F(NetPrinterTest, ServiceRefusesAWrongKey) {
    sim.AppKey = QStringLiteral("another key");
    sim.ConfigureClient();
    QString retjson;
    // The wrong key only changes the service's answer: the outcome is still the HTTP 200, and the
    // refusal appears as return_code 40001 in retjson.
    EXPECT_EQ(printer.DoRemoteCall_PrintEsc(kSN, retjson, "data", QStringLiteral("J1")), 200);
    EXPECT_TRUE(retjson.contains(QStringLiteral("\"return_code\": 40001"))) << retjson.toStdString();
}

TEST_F(NetPrinterTest, PrintPcEscFallsBackOnlyBeforeTheRequestWentOut) {
    // Failing before step 4: the same parameters once more through the plain POST.
    BreakPortText();
    QString retjson;
    EXPECT_EQ(printer.DoRemoteCall_PrintEsc(kSN, retjson, "data", QStringLiteral("J1")), 200);
    // The address now ends in /gateway, so the request is looked up by its last path part only.
    auto sent = sim.RequestsTo(QStringLiteral("/PrintPcESC"));
    ASSERT_EQ(sent.size(), 1u);
    // A User-Agent other than the stepped upload's shows that the plain POST sent this request.
    EXPECT_NE(Header(sent[0], "User-Agent"), QStringLiteral("Nubiscope post print data"));
    EXPECT_TRUE(NubisimProcess::Body(sent[0]).endsWith("&bill_content=ZGF0YQ%3d%3d"));
    EXPECT_TRUE(Log().contains(QStringLiteral("使用WinHttp方式上传出现异常，正在执行的步骤=1，异常信息：")));
    EXPECT_TRUE(Log().contains(QStringLiteral("使用INDY方式上传打印任务。")));

    // The plain POST wrote everything but got no answer: counted as sent.
    ASSERT_TRUE(sim.Reset());
    // The connection closes only after the plain POST has written the whole body, so the call
    // reports 200 with a made-up success envelope that gives the sent count.
    ASSERT_TRUE(sim.Script({{"path", "PrintPcESC"}, {"close", true}, {"times", 1}}));
    EXPECT_EQ(printer.DoRemoteCall_PrintEsc(kSN, retjson, "data", QStringLiteral("J1")), 200);
    EXPECT_EQ(printer.m_WriteCount, printer.m_DataSize);
    EXPECT_TRUE(retjson.contains(QStringLiteral("\"return_code\": 0"))) << retjson.toStdString();
    EXPECT_TRUE(retjson.contains(QStringLiteral("已发送%1 / %1字符。").arg(printer.m_DataSize)))
        << retjson.toStdString();

    // Failing at step 5 (the request was sent): no second request, no reply, outcome -1.
    sim.ConfigureClient();
    ASSERT_TRUE(sim.Reset());
    ASSERT_TRUE(sim.Script({{"path", "PrintPcESC"}, {"close", true}, {"times", 1}}));
    // Here the stepped upload had already sent the request, so there is no fallback; the result is
    // -1 with an empty retjson and exactly one request.
    EXPECT_EQ(printer.DoRemoteCall_PrintEsc(kSN, retjson, "data", QStringLiteral("J2")), -1);
    EXPECT_TRUE(retjson.isEmpty());
    EXPECT_EQ(sim.RequestsTo(QStringLiteral("/PrintPcESC")).size(), 1u);
    EXPECT_TRUE(Log().contains(QStringLiteral("使用WinHttp方式上传出现异常，正在执行的步骤=5")));
    EXPECT_TRUE(
        Log().contains(QStringLiteral("虽然没有得到服务器回应，但是WinHttp方式已执行打印数据上传完成。")));
}

// JobTimeOut is 60 here, yet the direct call leaves time_out out of the body.
TEST_F(NetPrinterTest, DirectPrintUsesThePlainPost) {
    SaveSetting(Keys::JobTimeOut, QStringLiteral("60"));
    QString retjson;
    EXPECT_EQ(TNetPrinter::DoRemoteCall_PrintEscDirect(kSN, retjson, "test", QStringLiteral("T1")), 200);
    const auto sent = sim.RequestsTo(QStringLiteral("/PrintPcESC"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(NubisimProcess::Body(sent[0]).contains("time_out"));
    EXPECT_TRUE(retjson.contains(QStringLiteral("\"return_code\": 0")));
}

TEST_F(NetPrinterTest, PrintEscFileUploadsInTheConfiguredOrder) {
    // The bytes include \x00 and \xff so the check below shows the file arrives byte for byte.
    const QByteArray content("\x78\x9c\x00zlib\xff", 9);
    const QString file = JobFile(content);
    struct Row {
        const char* control;
        const char* agent;
    } rows[] = {{"0", "Nubiscope post print file"}, {"1", "Nubinet"}};
    for (const Row& r : rows) {
        SaveSetting(Keys::PriorityUploadControl, QString::fromLatin1(r.control));
        ASSERT_TRUE(sim.Reset());
        QString retjson;
        EXPECT_EQ(printer.DoRemoteCall_PrintFileEsc(kSN, 7, retjson, file, QStringLiteral("J1")), 200)
            << r.control;
        EXPECT_TRUE(retjson.contains(QStringLiteral("\"return_code\": 0"))) << retjson.toStdString();
        const auto sent = sim.RequestsTo(QStringLiteral("/mcp/v2/sys/PrintESCFile"));
        ASSERT_EQ(sent.size(), 1u) << r.control;
        EXPECT_EQ(Header(sent[0], "User-Agent"), QString::fromLatin1(r.agent));
        EXPECT_EQ(NubisimProcess::FileContent(sent[0], "file"), content);
        // For file uploads all parameters go in the query string, and devicetype_id comes from the
        // second argument (7).
        EXPECT_TRUE(
            QRegularExpression(QStringLiteral("^app_id=10086&sign_type=MD5&time_stamp=\\d+&sign=[0-9A-F]{32}"
                                              "&access_token=simtoken01&device_ids=AB12345678"
                                              "&devicetype_id=7&cus_orderid=J1$"))
                .match(Str(sent[0], "query"))
                .hasMatch())
            << Str(sent[0], "query").toStdString();
    }
    EXPECT_TRUE(Log().contains(QStringLiteral("准备使用CURL方式上传打印文件")));
}

TEST_F(NetPrinterTest, PrintEscFileFailures) {
    const QString file = JobFile("data");
    QString retjson;

    // The stepped upload broke off after the request went out: a made-up failure envelope
    // naming the step, outcome 200, and no second upload.
    ASSERT_TRUE(
        sim.Script({{"path", "PrintESCFile"}, {"body", "0123456789"}, {"truncate", 3}, {"times", 1}}));
    // The reply is cut off after the request went out, so the upload fails at step 6. The call
    // reports 200 with a made-up envelope that has return_code -1 and return_data "ERROR", and it
    // does not retry.
    EXPECT_EQ(printer.DoRemoteCall_PrintFileEsc(kSN, 1, retjson, file, QStringLiteral("J1")), 200);
    EXPECT_TRUE(retjson.contains(QStringLiteral("\"return_code\": -1"))) << retjson.toStdString();
    EXPECT_TRUE(retjson.contains(QStringLiteral("\"return_data\": \"ERROR\"")));
    EXPECT_TRUE(retjson.contains(QStringLiteral("WinHttp在本地上传数据中途（步骤：6）出错。")));
    EXPECT_EQ(sim.RequestsTo(QStringLiteral("/PrintESCFile")).size(), 1u);

    // The stepped upload failed before step 1: the library uploads instead.
    ASSERT_TRUE(sim.Reset());
    // The address now has a path, which the stepped upload refuses before step 1; the library
    // accepts it and sends the file instead.
    BreakPortText();
    EXPECT_EQ(printer.DoRemoteCall_PrintFileEsc(kSN, 1, retjson, file, QStringLiteral("J1")), 200);
    auto sent = sim.RequestsTo(QStringLiteral("/PrintESCFile"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Header(sent[0], "User-Agent"), QStringLiteral("Nubinet"));

    // Library first with a missing file: both paths fail, nothing is sent.
    sim.ConfigureClient();
    ASSERT_TRUE(sim.Reset());
    SaveSetting(Keys::PriorityUploadControl, QStringLiteral("1"));
    // The missing file fails in the library first and then in the stepped upload, which gives -1,
    // an empty retjson and no request at all.
    EXPECT_EQ(printer.DoRemoteCall_PrintFileEsc(kSN, 1, retjson, file + QStringLiteral(".gone"),
                                                QStringLiteral("J1")),
              -1);
    EXPECT_TRUE(retjson.isEmpty());
    EXPECT_TRUE(sim.Requests().empty());
    EXPECT_TRUE(
        Log().contains(QStringLiteral("使用CURL方式上传文件出现异常，异常信息：待上传的文件不存在：")));
    EXPECT_TRUE(Log().contains(QStringLiteral("使用WinHttp方式上传文件出现异常，异常信息：")));
}

TEST_F(NetPrinterTest, JobResultFromTheService) {
    struct Row {
        const char* name;
        json body;
        int status;
        int orderStatus;
        QString resultMsg;
    } rows[] = {
        {"newest print time wins, whatever the order",
         {{"return_code", 0},
          {"return_data",
           {{{"device_id", "ab12345678"},
             {"print_time", "2024/03/01 10:05:00"},
             {"order_status", 3},
             {"result_msg", "late"}},
            {{"device_id", "AB12345678"},
             {"print_time", "2024-03-01 10:00:00.500"},
             {"order_status", 1},
             {"result_msg", "early"}},
            {{"device_id", "OTHER"}, {"print_time", "2024-03-01 11:00:00"}, {"order_status", 9}}}}},
         3,
         3,
         QStringLiteral("late")},
        {"waiting for the print",
         {{"return_code", 0}, {"return_data", {{{"device_id", "AB12345678"}, {"order_status", 10020}}}}},
         0,
         0,
         {}},
        {"entries without device_id",
         {{"return_code", 0}, {"return_data", {{{"order_status", 1}}}}},
         -2,
         -1,
         {}},
        {"only another printer",
         {{"return_code", 0}, {"return_data", {{{"device_id", "X1"}, {"order_status", 1}}}}},
         -2,
         -1,
         {}},
        {"no entry yet", {{"return_code", 0}, {"return_data", json::array()}}, 0, -1, {}},
        {"service error",
         {{"return_code", "10007"}, {"return_msg", "订单不存在"}},
         -2,
         -1,
         QStringLiteral("订单不存在")},
    };
    for (const Row& r : rows) {
        ASSERT_TRUE(sim.Script({{"path", "QueryPrintTaskStatus"}, {"body", r.body.dump()}, {"times", 1}}));
        TTJobQueryResult job;
        job.ID = QStringLiteral("J1");
        // Sets a sentinel so each row proves the call wrote Status; every row still returns true,
        // the service error included.
        job.Status = -9;
        EXPECT_TRUE(printer.QueryPrintTaskStatus(kSN, job)) << r.name;
        EXPECT_EQ(job.Status, r.status) << r.name;
        EXPECT_EQ(job.order_status, r.orderStatus) << r.name;
        EXPECT_EQ(job.result_msg, r.resultMsg) << r.name;
    }
    const auto sent = sim.RequestsTo(QStringLiteral("/mcp/v2/sys/QueryPrintTaskStatus"));
    ASSERT_FALSE(sent.empty());
    // The query carries cus_orderid before device_id, and its value comes from job.ID.
    EXPECT_EQ(Str(sent[0], "query"),
              QStringLiteral("app_id=10086&access_token=simtoken01&cus_orderid=J1&device_id=AB12345678"));
    EXPECT_TRUE(Log().contains(QStringLiteral("查询到状态10020，需要等待打印完成。")));
}

TEST_F(NetPrinterTest, JobResultPrintTimeAndUnreadableAnswers) {
    // A job the service accepted is found with its print time.
    QString retjson;
    // A job the simulator accepted reports Status 1 and a print time it set itself, so the check
    // only requires a time after 2020.
    ASSERT_EQ(printer.DoRemoteCall_PrintEsc(kSN, retjson, "x", QStringLiteral("J9")), 200);
    TTJobQueryResult job;
    job.ID = QStringLiteral("J9");
    ASSERT_TRUE(printer.QueryPrintTaskStatus(kSN, job));
    EXPECT_EQ(job.Status, 1);
    EXPECT_GT(job.print_time, DateTime::Encode(2020, 1, 1));

    // No answer, or no envelope: false and the job untouched.
    ASSERT_TRUE(
        sim.Script(json::array({{{"path", "QueryPrintTaskStatus"}, {"no_body", true}, {"times", 1}},
                                {{"path", "QueryPrintTaskStatus"}, {"body", "<html>"}, {"times", 1}}})));
    for (int i = 0; i < 2; ++i) {
        TTJobQueryResult untouched;
        untouched.ID = QStringLiteral("J9");
        untouched.Status = -9;
        EXPECT_FALSE(printer.QueryPrintTaskStatus(kSN, untouched));
        EXPECT_EQ(untouched.Status, -9);
    }
    // "return_code" in something that is not JSON is an error for the caller.
    ASSERT_TRUE(sim.Script({{"path", "QueryPrintTaskStatus"}, {"body", "{\"return_code\":"}, {"times", 1}}));
    // A reply that mentions return_code but does not parse as JSON throws NubiError instead of
    // returning false.
    EXPECT_THROW(printer.QueryPrintTaskStatus(kSN, job), NubiError);

    // Simulation number: no request, an entry without device_id, status -2.
    ASSERT_TRUE(sim.Reset());
    TTJobQueryResult simulated;
    // This serial is answered locally without any request, with Status -2.
    EXPECT_TRUE(printer.QueryPrintTaskStatus(QStringLiteral("AB19000001"), simulated));
    EXPECT_EQ(simulated.Status, -2);
    EXPECT_TRUE(sim.Requests().empty());

    // Unreadable print time.
    EXPECT_EQ(TNetPrinter::ParsePrintTime(QStringLiteral("gestern"), 5.0), 5.0);
    EXPECT_EQ(TNetPrinter::ParsePrintTime(QStringLiteral("2024-02-30 10:00:00"), 5.0), 5.0);
    EXPECT_EQ(TNetPrinter::ParsePrintTime(QStringLiteral("2024/3/1 10:05"), 0),
              DateTime::Encode(2024, 3, 1, 10, 5));
}

TEST_F(NetPrinterTest, ValuesThatCouldAddParametersAreRefused) {
    QString retjson;
    // Each value below holds '&', a space or '#', and each call is refused with -1 before any
    // request is made.
    EXPECT_EQ(TNetPrinter::DoRemoteCall_Get(QStringLiteral("QueryPrinterStatus"),
                                            QStringLiteral("AB&device_id=CD"), retjson, rptDeviceID, {}),
              -1);
    EXPECT_EQ(printer.DoRemoteCall_PrintEsc(kSN, retjson, "x", QStringLiteral("J 1")), -1);
    EXPECT_EQ(printer.DoRemoteCall_PrintFileEsc(kSN, 1, retjson, JobFile("x"), QStringLiteral("J#1")), -1);
    SaveSetting(Keys::CredentialToken, QStringLiteral("tok&app_id=1"));
    // Reloads TAppInfo so the stored token that holds '&' is actually used by the next call.
    TAppInfo::Instance().Load();
    EXPECT_EQ(TNetPrinter::DoRemoteCall_Post(QStringLiteral("UnBindPrinter"), kSN, retjson, rptDeviceID, {}),
              -1);
    EXPECT_TRUE(sim.Requests().empty());
    // The refused token must not appear in the log either.
    EXPECT_FALSE(Log().contains(QStringLiteral("tok&app_id")));
}

TEST(ServiceAddress, SchemeHostPortAndPath) {
    struct Case {
        const char* configured;
        const char* base; // empty: not set
        const char* host;
        int port; // -1: the port text is refused
        const char* path;
    };
    // The scheme defaults to http and is lowercased, and the port defaults to the scheme's.
    // Surrounding spaces and a trailing '/' are dropped, and a bracketed IPv6 host keeps its
    // brackets. An unsupported scheme, an empty text or a missing host leaves Base empty.
    const Case cases[] = {
        {"cloud.example", "http://cloud.example", "cloud.example", 80, ""},
        {"cloud.example:8080/", "http://cloud.example:8080", "cloud.example", 8080, ""},
        {"http://cloud.example:8080", "http://cloud.example:8080", "cloud.example", 8080, ""},
        {"HTTPS://cloud.example", "https://cloud.example", "cloud.example", 443, ""},
        {" https://cloud.example:8443/gw/ ", "https://cloud.example:8443/gw", "cloud.example", 8443, "/gw"},
        {"https://[::1]:9443", "https://[::1]:9443", "[::1]", 9443, ""},
        {"cloud.example:80a", "http://cloud.example:80a", "cloud.example", -1, ""},
        {"cloud.example:70000", "http://cloud.example:70000", "cloud.example", -1, ""},
        {"ftp://cloud.example", "", "", 0, ""},
        {"", "", "", 0, ""},
        {"https://", "", "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        const TServiceAddress a = ParseServiceAddress(QString::fromUtf8(c.configured));
        EXPECT_EQ(a.Base(), QString::fromUtf8(c.base));
        // An unset address has no host, port or path to check.
        if (!a.IsSet())
            continue;
        EXPECT_EQ(a.Host(), QString::fromUtf8(c.host));
        EXPECT_EQ(a.path, QString::fromUtf8(c.path));
        // Bad port text is kept in Base and only throws when Port() is read.
        if (c.port < 0)
            EXPECT_THROW(a.Port(), NubiError);
        else
            EXPECT_EQ(a.Port(), c.port);
        // Url appends the path to Base, so a configured path such as "/gw" stays in front of it.
        EXPECT_EQ(a.Url(QStringLiteral("/mcp/v2/sys/X")), a.Base() + QStringLiteral("/mcp/v2/sys/X"));
    }
}

} // namespace
