/*
 * Exercises the static TNetPrinterStatus queries and the free status-code functions against the
 * CloudSim fixture's simulated service. Each test either seeds printer data with sim.SetPrinter or
 * scripts a reply with sim.Script, makes one static call, and then checks the TTServerResult
 * fields and the requests the simulator recorded. TTServerResult carries three things: the
 * transport outcome in CommResult, the service's own code and message in ReturnCode and
 * ReturnMessage, and the printer-facing values in StatusCode and StatusMessage. The last test
 * needs no simulator; it checks how comma-separated error codes become texts and which codes still
 * allow printing.
 */
#include "cloud/NetPrinterStatus.h"

#include "CloudSim.h"
#include "app/CloudPrintService.h"
#include "base/Config.h"
#include "domain/PrinterStatusCode.h"

namespace {

using nlohmann::json;

// Must equal the "sn" the tests seed, so the query reaches the seeded printer instead of an
// unknown one.
const QString kSN = QStringLiteral("AB12345678");

class NetPrinterStatusTest : public CloudSimTest {};

TEST_F(NetPrinterStatusTest, PrinterStatusFromTheService) {
    ASSERT_TRUE(sim.SetPrinter({{"sn", "AB12345678"}, {"status_code", 2}, {"status_msg", "缺纸"}}));
    TTServerResult ret;
    EXPECT_TRUE(TNetPrinterStatus::QueryPrinterStatus(kSN, ret));
    EXPECT_EQ(ret.CommResult, 200);
    EXPECT_EQ(ret.ReturnCode, 0);
    EXPECT_EQ(ret.StatusCode, 2);
    EXPECT_EQ(ret.StatusMessage, QStringLiteral("缺纸"));
    // Data holds only the status object in compact form, not the whole reply the service sent.
    EXPECT_EQ(ret.Data, QStringLiteral(R"({"status_code":2,"status_msg":"缺纸"})"));
    const auto sent = sim.RequestsTo(QStringLiteral("/mcp/v2/sys/QueryPrinterStatus"));
    ASSERT_EQ(sent.size(), 1u);
    // The parameters go in the query string in a fixed order: app_id, then access_token, then
    // device_id; the first two come from the fixture's client settings.
    EXPECT_EQ(Str(sent[0], "query"),
              QStringLiteral("app_id=10086&access_token=simtoken01&device_id=AB12345678"));

    // A service error: false, the status stays "no network".
    ASSERT_TRUE(sim.Script({{"path", "QueryPrinterStatus"},
                            {"body", R"({"return_code":6,"return_msg":"不属于此应用id"})"},
                            {"times", 1}}));
    // Resets ret so the checks below cannot pass on values left over from the successful call.
    ret = TTServerResult();
    EXPECT_FALSE(TNetPrinterStatus::QueryPrinterStatus(kSN, ret));
    EXPECT_EQ(ret.ReturnCode, 6);
    EXPECT_EQ(ret.ReturnMessage, QStringLiteral("不属于此应用id"));
    // The service's own message goes to ReturnMessage, while StatusCode and StatusMessage fall
    // back to -1 and the fixed no-network text whenever the call fails.
    EXPECT_EQ(ret.StatusCode, -1);
    EXPECT_EQ(ret.StatusMessage, QStringLiteral("当前网络不通"));
}

// Each row scripts one bad reply; both rows must return false and leave StatusCode at -1, and they
// differ only in the ReturnMessage text.
TEST_F(NetPrinterStatusTest, UnreadableStatusReplies) {
    struct Row {
        const char* name;
        json rule;
        QString message;
    } rows[] = {
        {"no answer",
         {{"path", "QueryPrinterStatus"}, {"no_body", true}, {"times", 1}},
         QStringLiteral("通讯错误：服务器没有返回数据！")},
        {"no envelope",
         {{"path", "QueryPrinterStatus"}, {"body", "busy"}, {"times", 1}},
         QStringLiteral("通讯错误：返回数据格式不正确！")},
    };
    for (const Row& r : rows) {
        ASSERT_TRUE(sim.Script(r.rule));
        TTServerResult ret;
        EXPECT_FALSE(TNetPrinterStatus::QueryPrinterStatus(kSN, ret)) << r.name;
        EXPECT_EQ(ret.ReturnMessage, r.message) << r.name;
        EXPECT_EQ(ret.StatusCode, -1) << r.name;
    }
    // The service is gone altogether.
    sim.Stop();
    TTServerResult ret;
    EXPECT_FALSE(TNetPrinterStatus::QueryPrinterStatus(kSN, ret));
    // With the service stopped, CommResult is -2, yet the message is the same as the "no answer"
    // row; only CommResult tells a dead service from an empty reply.
    EXPECT_EQ(ret.CommResult, -2);
    EXPECT_EQ(ret.ReturnMessage, QStringLiteral("通讯错误：服务器没有返回数据！"));
    // ... but the simulation number still answers "normal".
    EXPECT_TRUE(TNetPrinterStatus::QueryPrinterStatus(QStringLiteral("XX19000001"), ret));
    EXPECT_EQ(ret.CommResult, 200);
    EXPECT_EQ(ret.StatusCode, 1);
    EXPECT_EQ(ret.StatusMessage, QStringLiteral("正常"));
}

TEST_F(NetPrinterStatusTest, DeviceModel) {
    ASSERT_TRUE(sim.SetPrinter({{"sn", "AB12345678"},
                                {"devicetype_id", 12},
                                {"devicetype_name", "SimPrinter K"},
                                {"softtype", 3},
                                {"dpi", 300},
                                {"big_type", 7}}));
    TTServerResult ret;
    TTServerPrinterInfo model;
    EXPECT_TRUE(TNetPrinterStatus::QueryDeviceModel(kSN, ret, model));
    // On success QueryDeviceModel copies the type id and name into StatusCode and StatusMessage as
    // well as into the model.
    EXPECT_EQ(ret.StatusCode, 12);
    EXPECT_EQ(ret.StatusMessage, QStringLiteral("SimPrinter K"));
    EXPECT_EQ(model.DeviceTypeId, 12);
    EXPECT_EQ(model.DeviceTypeName, QStringLiteral("SimPrinter K"));
    EXPECT_EQ(model.SoftType, 3);
    EXPECT_EQ(model.DPI, 300);
    EXPECT_EQ(model.big_type, 7);

    // Missing members default to 0; a refusal leaves the model alone.
    ASSERT_TRUE(sim.Script(
        {{"path", "QueryPrinterInfo"}, {"body", R"({"return_code":0,"return_data":{}})"}, {"times", 1}}));
    // An empty return_data still counts as success and sets every checked member to 0.
    EXPECT_TRUE(TNetPrinterStatus::QueryDeviceModel(kSN, ret, model));
    EXPECT_EQ(model.DeviceTypeId, 0);
    EXPECT_EQ(model.big_type, 0);
    ASSERT_TRUE(sim.Script({{"path", "QueryPrinterInfo"}, {"body", R"({"return_code":7})"}, {"times", 1}}));
    // Sets a sentinel so the next check can prove that a refused call does not write to the model.
    model.DeviceTypeId = 5;
    EXPECT_FALSE(TNetPrinterStatus::QueryDeviceModel(kSN, ret, model));
    EXPECT_EQ(model.DeviceTypeId, 5);
    EXPECT_EQ(ret.ReturnCode, 7);
    // A refusal gets the same no-network StatusMessage as a failed status query.
    EXPECT_EQ(ret.StatusMessage, QStringLiteral("当前网络不通"));
}

TEST_F(NetPrinterStatusTest, BindAndUnbind) {
    TTServerResult ret;
    EXPECT_TRUE(TNetPrinterStatus::BindPrinter(kSN, ret));
    EXPECT_EQ(ret.ReturnCode, 0);
    const auto sent = sim.RequestsTo(QStringLiteral("/mcp/v2/sys/BindPrinter"));
    ASSERT_EQ(sent.size(), 1u);
    // Unlike the status query, binding sends its parameters in the POST body; the serial in
    // device_codes carries a suffix after '#'.
    EXPECT_EQ(testsupport::NubisimProcess::Body(sent[0]),
              QByteArray("app_id=10086&access_token=simtoken01&device_codes=AB12345678#8514"));
    // Already bound (10205) and not bound (10204) count as success.
    EXPECT_TRUE(TNetPrinterStatus::BindPrinter(kSN, ret));
    EXPECT_EQ(ret.ReturnCode, 10205);
    EXPECT_TRUE(TNetPrinterStatus::UnBindPrinter(kSN, ret));
    EXPECT_EQ(ret.ReturnCode, 0);
    EXPECT_TRUE(TNetPrinterStatus::UnBindPrinter(kSN, ret));
    EXPECT_EQ(ret.ReturnCode, 10204);
    // These codes count as success even though they are not 0, and CommResult still reports the
    // HTTP 200.
    EXPECT_EQ(ret.CommResult, 200);
    // Any other code fails; so does a missing answer.
    ASSERT_TRUE(sim.Script({{"path", "BindPrinter"},
                            {"body", R"({"return_code":10203,"return_msg":"校验码错误"})"},
                            {"times", 1}}));
    EXPECT_FALSE(TNetPrinterStatus::BindPrinter(kSN, ret));
    EXPECT_EQ(ret.ReturnMessage, QStringLiteral("校验码错误"));
    // "close" makes the simulator drop the connection, which yields CommResult -2.
    ASSERT_TRUE(sim.Script({{"path", "UnBindPrinter"}, {"close", true}, {"times", 1}}));
    EXPECT_FALSE(TNetPrinterStatus::UnBindPrinter(kSN, ret));
    EXPECT_EQ(ret.CommResult, -2);
    EXPECT_EQ(ret.ReturnMessage, QStringLiteral("通讯错误：服务器没有返回数据！"));
}

// The list is split on commas and empty items are skipped, so "2,,9,137,500,74" yields four texts
// joined by ';'. Code 63 and code 74 add no text, an unknown number is named with its value, and
// text that is not a number counts as 999.
TEST(PrinterStatusCodes, TextsAndPrintingCodes) {
    EXPECT_EQ(Get_PrinterErrorInfo(QStringLiteral("2,63")), QStringLiteral("缺纸"));
    EXPECT_EQ(Get_PrinterErrorInfo(QStringLiteral("63")), QString());
    EXPECT_EQ(Get_PrinterErrorInfo(QStringLiteral("abc")), QStringLiteral("未知的错误代码（999）"));
    EXPECT_EQ(Get_PrinterErrorInfo(QStringLiteral("2,,9,137,500,74")),
              QStringLiteral("缺纸;卡纸;设备升级中;未知的错误代码（500）"));
    EXPECT_EQ(Get_PrinterErrorInfo(QString()), QString());
    // Codes without their own text map to fallbacks: 44 gets the generic exception text and -1
    // gets the unknown text.
    EXPECT_EQ(PrinterStatusText(44), QStringLiteral("未知异常"));
    EXPECT_EQ(PrinterStatusText(14), QStringLiteral("新机导墨,请按\"确认\"键"));
    EXPECT_EQ(PrinterStatusText(-1), QStringLiteral("未知"));
    EXPECT_EQ(PrinterStatusText(302), QStringLiteral("打印机其他故障"));

    // The loop covers every code from -1 to 310, so adding a code to the printing set, or removing
    // one, makes this test fail.
    const std::set<int> printing{1, 16, 37, 52, 63, 64, 65, 66, 72, 73, 74, 75, 76, 77, 78};
    for (int code = -1; code <= 310; ++code)
        EXPECT_EQ(PrinterStatus_EnabledPrint(code), printing.count(code) == 1) << code;
}

} // namespace
