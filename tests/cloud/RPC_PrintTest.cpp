/*
 * Tests the TRPC_Print calls against the simulated cloud service held in `sim`. A test usually
 * makes one call against the simulator's default answer first. It then queues one-shot answers
 * with `sim.Script` to reach the parsing and error branches, and checks four things: the returned
 * code, the filled struct, the request the simulator recorded and the log text. Any answer that
 * arrives gives 200, a failed transport gives -2, and an unreadable body gives a negative parse
 * code; a refusal from the service lands in the struct instead. `SaveSetting` changes addresses
 * between calls, so the order of steps inside a test matters.
 */
#include "cloud/RPC_Print.h"

#include <QRegularExpression>

#include "CloudSim.h"
#include "base/Config.h"
#include "base/ProfileIni.h"

namespace {

using nlohmann::json;
using testsupport::NubisimProcess;

// Serial number sent by the calls below; the driver lookup puts it into the request path, while
// the other calls send it as a parameter such as printer_code.
const QString kSN = QStringLiteral("AB12345678");

// Supplies the simulator `sim`, the captured `Log()` and `SaveSetting` to the tests that use
// TEST_F.
class RPC_PrintTest : public CloudSimTest {};

// An unanchored pattern would also match part of the text; the callers anchor with ^ and $, so the
// whole body must match, including the order of its parameters.
bool Matches(const QString& pattern, const QString& text) {
    return QRegularExpression(pattern).match(text).hasMatch();
}

TEST_F(RPC_PrintTest, DriverForAPrinter) {
    TServer_DriverInfo info;
    QString answer;
    // The optional third argument receives the answer text exactly as parsed.
    EXPECT_EQ(TRPC_Print::Get_PrinterDriverInfo(kSN, info, &answer), 200);
    EXPECT_EQ(info.code, 0);
    EXPECT_EQ(info.driver_name, QStringLiteral("SimPrinter Driver ")); // the text before the parenthesis
    EXPECT_EQ(info.publish_date, QStringLiteral("20200528"));
    EXPECT_EQ(info.ver, QStringLiteral("1.0.0.1"));
    EXPECT_TRUE(answer.startsWith(QStringLiteral("{\"code\""))); // not pretty-printed
    EXPECT_EQ(sim.RequestsTo(QStringLiteral("/api/v1/driver/AB12345678")).size(), 1u);
    // The default answer carries no package, so the url and both digests stay empty.
    EXPECT_TRUE(info.url.isEmpty());
    EXPECT_TRUE(info.checksum.IsEmpty());

    // A package address given as a path gets the service's address; its digests come along.
    ASSERT_TRUE(sim.SetDriver({{"sn", "AB12345678"},
                               {"url", "/files/pkg/vp58.zip"},
                               {"sha256", "ab01"},
                               {"md5", "cd02"}}));
    TServer_DriverInfo withPackage;
    EXPECT_EQ(TRPC_Print::Get_PrinterDriverInfo(kSN, withPackage), 200);
    // A relative package path is joined to the service's base address; the digests are copied
    // through unchanged.
    EXPECT_EQ(withPackage.url, sim.BaseUrl() + QStringLiteral("/files/pkg/vp58.zip"));
    EXPECT_EQ(withPackage.checksum.sha256, QStringLiteral("ab01"));
    EXPECT_EQ(withPackage.checksum.md5, QStringLiteral("cd02"));

    // `rule` is the scripted answer, `result` the function's return, and `code` and `msg` what the
    // struct must hold afterwards.
    struct Row {
        const char* name;
        json rule;
        int result, code;
        QString msg;
    } rows[] = {
        {"empty answer", {{"no_body", true}}, 200, -1, QStringLiteral("服务器没有返回当前编号的驱动信息！")},
        {"no code",
         {{"body", "{\"msg\":\"x\"}"}},
         200,
         -1,
         QStringLiteral("服务器返回的json字符串不符合规则！")},
        {"refused", {{"body", "{\"code\":3,\"msg\":\"无此型号\"}"}}, 200, 3, QStringLiteral("无此型号")},
        {"broken", {{"body", "{\"code\":"}}, -100, -1, QString()},
    };
    // Each row's rule gets `times` 1, so it answers one request only and the next row starts from
    // a fresh scripted answer.
    for (const Row& r : rows) {
        json rule = r.rule;
        rule["path"] = "/api/v1/driver/AB12345678";
        rule["times"] = 1;
        ASSERT_TRUE(sim.Script(rule));
        TServer_DriverInfo d;
        // Traced through the rows: an empty body still returns 200 and sets code -1 with a
        // no-driver message; a body without `code` gives -1 with a format message; code 3 is
        // copied with the service's message; a body cut off mid-JSON returns -100 and leaves msg
        // empty.
        EXPECT_EQ(TRPC_Print::Get_PrinterDriverInfo(kSN, d), r.result) << r.name;
        EXPECT_EQ(d.code, r.code) << r.name;
        EXPECT_EQ(d.msg, r.msg) << r.name;
    }
    // A refusal is logged as code=message, and the parse failure carries its -100 and the function
    // name.
    EXPECT_TRUE(Log().contains(QStringLiteral("获取驱动信息失败：3=无此型号")));
    EXPECT_TRUE(Log().contains(QStringLiteral("-100 Get_PrinterDriverInfo 解析json字符串出现异常：")));
}

TEST_F(RPC_PrintTest, DriverServiceFallsBackToTheInternalAddress) {
    // A closed loopback port makes the public address fail at the transport.
    SaveSetting(Keys::DriverServerAddress,
                QStringLiteral("http://127.0.0.1:%1").arg(testsupport::ClosedLoopbackPort()));
    TServer_DriverInfo info;
    EXPECT_EQ(TRPC_Print::Get_PrinterDriverInfo(kSN, info), -2); // no internal address: no second try
    // The internal address is given with the driver path already in it; the serial is appended to
    // it like to the usual address.
    SaveSetting(Keys::DriverServerInternalAddress, sim.BaseUrl() + QStringLiteral("/api/v1/driver"));
    EXPECT_EQ(TRPC_Print::Get_PrinterDriverInfo(kSN, info), 200);
    EXPECT_EQ(info.code, 0);
    // The log names the address the call switches to.
    EXPECT_TRUE(Log().contains(QStringLiteral("URL访问出错，正在尝试改用内网地址（") + sim.BaseUrl()));
}

// Examples of the cut: in "Veradyne X (2)" the "(" sits at index 11, so "Veradyne X " keeps its
// trailing space.
TEST(DriverName, TrailingParenthesisRemoved) {
    EXPECT_EQ(TRPC_Print::CutDriverName(QStringLiteral("Veradyne X (2)")), QStringLiteral("Veradyne X "));
    // A name that is nothing but a parenthesised part leaves an empty string.
    EXPECT_EQ(TRPC_Print::CutDriverName(QStringLiteral("(A)")), QString());
    EXPECT_EQ(TRPC_Print::CutDriverName(QStringLiteral("A(B)(C)")),
              QStringLiteral("A(B)")); // the first "(" from the third character
    // Without a parenthesis the name comes back unchanged.
    EXPECT_EQ(TRPC_Print::CutDriverName(QStringLiteral("Plain")), QStringLiteral("Plain"));
}

TEST_F(RPC_PrintTest, PrinterModelData) {
    ASSERT_TRUE(sim.SetPrinter({{"sn", "AB12345678"}, {"devicetype_id", 4}, {"dpi", 360}}));
    // Without an ApiPath the call uses the service's usual path.
    ProfileIni::DeleteKey(Paths::ProgramIni(), QStringLiteral("CloudServer"), QStringLiteral("ApiPath"));
    TServer_CloudPrinterInfo info;
    // Device id echoes the serial; the firmware version comes from the simulator's default printer
    // record.
    EXPECT_EQ(TRPC_Print::QueryPrinterInfo(kSN, info), 200);
    EXPECT_EQ(info.device_id, kSN);
    EXPECT_EQ(info.devicetype_id, 4);
    EXPECT_EQ(info.dpi, 360);
    EXPECT_EQ(info.firmware_version, QStringLiteral("1.0.0"));
    EXPECT_EQ(sim.RequestsTo(QStringLiteral("/mcp/v2/sys/QueryPrinterInfo")).size(), 1u);

    // The rule names only the endpoint, not its full path.
    ASSERT_TRUE(sim.Script({{"path", "QueryPrinterInfo"}, {"body", "not json"}, {"times", 1}}));
    // Text that is not JSON gives -100 even though the HTTP exchange itself succeeded.
    EXPECT_EQ(TRPC_Print::QueryPrinterInfo(kSN, info), -100);
    EXPECT_TRUE(Log().contains(QStringLiteral("-100 QueryPrinterInfo 解析json字符串出现异常：")));
}

TEST_F(RPC_PrintTest, MqttBrokers) {
    TMqttServer_ConfigInfo info;
    EXPECT_EQ(TRPC_Print::GetMQTTConfigList(kSN, info), 200);
    EXPECT_EQ(info.address, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(info.port, 1883);
    EXPECT_EQ(info.user_name, QStringLiteral("sim"));
    EXPECT_EQ(info.password, QStringLiteral("sim"));
    const auto sent = sim.RequestsTo(QStringLiteral("/mcp/v2/sys/GetMQTTConfigList"));
    ASSERT_EQ(sent.size(), 1u);
    // The form body holds time_stamp, a 32-character uppercase hex sign and printer_code, in that
    // order.
    EXPECT_TRUE(Matches(QStringLiteral("^time_stamp=\\d+&sign=[0-9A-F]{32}&printer_code=AB12345678$"),
                        QString::fromLatin1(NubisimProcess::Body(sent[0]))));

    // Internal addresses give way to the public broker; types 0/1 and 2 fill their own fields,
    // later elements overwrite earlier ones, other types and broken elements are skipped.
    SaveSetting(Keys::CloudServerPublicBroker, QStringLiteral("broker.public.test"));
    const json answer = {{"return_code", 0},
                         {"return_data",
                          {{{"server_type", 0}, {"serverIp", "10.0.0.1"}, {"port", 1}},
                           {{"server_type", 1},
                            {"serverIp", "192.168.0.7"},
                            {"port", "1884"},
                            {"userName", "u"},
                            {"password", "secret-pw"}},
                           {{"server_type", 2}, {"serverIp", "b2.test"}, {"port", 8883}},
                           {{"server_type", 9}, {"serverIp", "ignored"}},
                           "not an object"}}};
    ASSERT_TRUE(sim.Script({{"path", "GetMQTTConfigList"}, {"body", answer.dump()}, {"times", 1}}));
    // Cleared so that values from the first call cannot satisfy the checks.
    info = TMqttServer_ConfigInfo();
    QString text;
    EXPECT_EQ(TRPC_Print::GetMQTTConfigList(kSN, info, &text), 200);
    EXPECT_EQ(info.address, QStringLiteral("broker.public.test"));
    EXPECT_EQ(info.port, 1884);
    EXPECT_EQ(info.user_name, QStringLiteral("u"));
    EXPECT_EQ(info.password, QStringLiteral("secret-pw"));
    EXPECT_EQ(info.address2, QStringLiteral("b2.test"));
    EXPECT_EQ(info.port2, 8883);
    // Unlike the driver call, this answer text comes back indented with CRLF line ends.
    EXPECT_TRUE(text.contains(QStringLiteral("\r\n"))); // pretty-printed

    // Unreadable answers: logged without the passwords.
    ASSERT_TRUE(sim.Script(
        json::array({{{"path", "GetMQTTConfigList"}, {"body", "{\"password\":\"secret-pw\"}"}, {"times", 1}},
                     {{"path", "GetMQTTConfigList"},
                      {"body", "{\"return_code\":0,\"password\":\"secret-pw\",}"},
                      {"times", 1}}})));
    // A body that parses but lacks return_code still returns 200 and is only logged; the trailing
    // comma in the second body makes parsing fail with -197.
    EXPECT_EQ(TRPC_Print::GetMQTTConfigList(kSN, info), 200);
    EXPECT_EQ(TRPC_Print::GetMQTTConfigList(kSN, info), -197);
    EXPECT_TRUE(
        Log().contains(QStringLiteral("GetMQTTConfigList: 服务器返回的字符串不包含 return_code 字段")));
    EXPECT_TRUE(Log().contains(QStringLiteral("-197 GetMQTTConfigList: 解析json字符串时出现异常：")));
    // Neither log line may repeat the password contained in the bodies.
    EXPECT_FALSE(Log().contains(QStringLiteral("secret-pw")));
}

TEST_F(RPC_PrintTest, PrinterCheck) {
    ASSERT_TRUE(
        sim.SetPrinter({{"sn", "AB12345678"}, {"devicetype_id", 9}, {"devicetype_name", "SimPrinter Z"}}));
    TTServerResult ret;
    // With the right check code the status fields carry the device type id and name from the
    // printer record.
    EXPECT_EQ(TRPC_Print::CheckPrinterByPCCloud(kSN, QStringLiteral("8514"), ret), 200);
    EXPECT_EQ(ret.ReturnCode, 0);
    EXPECT_EQ(ret.StatusCode, 9);
    EXPECT_EQ(ret.StatusMessage, QStringLiteral("SimPrinter Z"));
    EXPECT_EQ(TRPC_Print::CheckPrinterByPCCloud(kSN, QStringLiteral("0000"), ret), 200);
    // A wrong code gives the service's refusal code, with StatusCode -1 and no message.
    EXPECT_EQ(ret.ReturnCode, 10203);
    EXPECT_EQ(ret.StatusCode, -1);
    EXPECT_TRUE(ret.StatusMessage.isEmpty());
    const auto sent = sim.RequestsTo(QStringLiteral("/CheckPrinterByPCCloud"));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(
        Matches(QStringLiteral("^time_stamp=\\d+&sign=[0-9A-F]{32}&printer_code=AB12345678&check_code=8514$"),
                QString::fromLatin1(NubisimProcess::Body(sent[0]))));
    // A typed check code that could add parameters is not sent.
    EXPECT_EQ(TRPC_Print::CheckPrinterByPCCloud(kSN, QStringLiteral("1&x=2"), ret), -1);
    // The count is still 2, so the rejected code returned -1 before any request was made.
    EXPECT_EQ(sim.RequestsTo(QStringLiteral("/CheckPrinterByPCCloud")).size(), 2u);
}

TEST_F(RPC_PrintTest, NewestVersion) {
    TSoftWareVersion v;
    // The version text is percent-encoded in the query (space to %20, "&" to %26), so it cannot
    // split into further parameters; the default answer gives "0.0.0".
    EXPECT_EQ(TRPC_Print::GetUpgradeInfo(QStringLiteral("1.2 &x"), v, 0), 200);
    EXPECT_EQ(v.Version, QStringLiteral("0.0.0"));
    EXPECT_EQ(v.is_force, 0);
    const auto sent = sim.RequestsTo(QStringLiteral("/mcp/v2/sys/GetUpgradeInfo"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(Matches(QStringLiteral("^time_stamp=\\d+&sign=[0-9A-F]{32}&version=1.2%20%26x&ver_type=0$"),
                        Str(sent[0], "query")))
        << Str(sent[0], "query").toStdString();

    ASSERT_TRUE(sim.Script(
        json::array({{{"path", "GetUpgradeInfo"}, {"body", "{}"}, {"times", 1}},
                     {{"path", "GetUpgradeInfo"}, {"body", "{\"RETURN_CODE\":"}, {"times", 1}},
                     {{"path", "GetUpgradeInfo"},
                      {"body", R"({"return_code":0,"return_data":{"Version":"2.2","is_force":"x"}})"},
                      {"times", 1}}})));
    // "{}" has no return_code and the second body is cut off mid-JSON; both give -197.
    EXPECT_EQ(TRPC_Print::GetUpgradeInfo(QStringLiteral("0"), v, 0), -197);
    EXPECT_EQ(TRPC_Print::GetUpgradeInfo(QStringLiteral("0"), v, 0), -197);
    // A non-numeric is_force is read as -1 while Version is still taken.
    EXPECT_EQ(TRPC_Print::GetUpgradeInfo(QStringLiteral("0"), v, 0), 200);
    EXPECT_EQ(v.Version, QStringLiteral("2.2"));
    EXPECT_EQ(v.is_force, -1);
    EXPECT_TRUE(
        Log().contains(QStringLiteral("-197 GetUpgradeInfo 服务器返回的字符串不合法，没有“return_code”")));
    EXPECT_TRUE(Log().contains(QStringLiteral("-197 GetUpgradeInfo 解析json字符串出现异常：")));
}

TEST_F(RPC_PrintTest, Advertisements) {
    TADInfoList list;
    // The default answer has no advertisements, so the list stays empty.
    EXPECT_EQ(TRPC_Print::GetADInfo_Online(-1, list), 200);
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(TRPC_Print::GetADInfo_Online(2, list), 200);
    const auto sent = sim.RequestsTo(QStringLiteral("/api/Shop/GetList"));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Str(sent[0], "query"), QStringLiteral("loginId=1&pageIndex=1&pageSize=20"));
    // Platform -1 leaves platformtype out of the query, while 2 appends it after the fixed paging
    // parameters.
    EXPECT_EQ(Str(sent[1], "query"), QStringLiteral("loginId=1&pageIndex=1&pageSize=20&platformtype=2"));

    // The numeric id 1 becomes the text "1", and a modifyDate that cannot be parsed becomes
    // 2000-01-01.
    const json ads = {{"stateCode", 200},
                      {"value",
                       {{"data",
                         {{{"id", 1},
                           {"remark", "r"},
                           {"image", "i.png"},
                           {"url", "u"},
                           {"modifyDate", "2023-05-06 07:08:09"}},
                          {{"id", "2"}, {"modifyDate", "whenever"}}}}}}};
    ASSERT_TRUE(sim.Script(
        json::array({{{"path", "/api/Shop/GetList"}, {"body", ads.dump()}, {"times", 1}},
                     {{"path", "/api/Shop/GetList"}, {"body", R"({"stateCode":500})"}, {"times", 1}}})));
    EXPECT_EQ(TRPC_Print::GetADInfo_Online(-1, list), 200);
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].ID, QStringLiteral("1"));
    EXPECT_EQ(list[0].Image, QStringLiteral("i.png"));
    EXPECT_EQ(list[0].ModifyTime, DateTime::Encode(2023, 5, 6, 7, 8, 9));
    EXPECT_EQ(list[1].ModifyTime, DateTime::Encode(2000, 1, 1));
    // A stateCode other than 200 gives -196 and empties the list left from the previous call.
    EXPECT_EQ(TRPC_Print::GetADInfo_Online(-1, list), -196);
    EXPECT_TRUE(list.isEmpty());
    EXPECT_TRUE(
        Log().contains(QStringLiteral("-196 GetADInfo_Online: 获取广告信息失败，服务器返回的代码：500")));

    // Without an advertisement server the request has no host and fails at the transport.
    SaveSetting(Keys::ADServer, QString());
    const size_t before = sim.Requests().size();
    // The request count stays the same, showing nothing was sent.
    EXPECT_EQ(TRPC_Print::GetADInfo_Online(-1, list), -2);
    EXPECT_EQ(sim.Requests().size(), before);
}

TEST_F(RPC_PrintTest, ServiceObjectCalls) {
    // The ver_type parameter comes from this setting rather than from an argument.
    SaveSetting(Keys::VerType, QStringLiteral("3"));
    QString retjson;
    EXPECT_EQ(CloudServiceInfo::GetPcDriveInfo(retjson), 200);
    // The answer text comes back indented, with a space after each colon.
    EXPECT_TRUE(retjson.contains(QStringLiteral("\"return_code\": 0")));
    EXPECT_EQ(CloudServiceInfo::GetUpgradeInfo(QStringLiteral("2.1.0"), retjson), 200);
    const auto drive = sim.RequestsTo(QStringLiteral("/mcp/v2/sys/GetPcDriveInfo"));
    const auto upgrade = sim.RequestsTo(QStringLiteral("/mcp/v2/sys/GetUpgradeInfo"));
    ASSERT_EQ(drive.size(), 1u);
    ASSERT_EQ(upgrade.size(), 1u);
    // These calls put sign before time_stamp, the reverse of the TRPC_Print calls above.
    EXPECT_TRUE(
        Matches(QStringLiteral("^sign=[0-9A-F]{32}&time_stamp=\\d+&ver_type=3$"), Str(drive[0], "query")));
    EXPECT_TRUE(Matches(QStringLiteral("^sign=[0-9A-F]{32}&time_stamp=\\d+&version=2.1.0&ver_type=3$"),
                        Str(upgrade[0], "query")));
    EXPECT_TRUE(Log().contains(QStringLiteral("正在在线查询驱动列表。")));

    SaveSetting(Keys::CloudServerAddress, QString());
    EXPECT_EQ(CloudServiceInfo::GetPcDriveInfo(retjson), -2);
    // Only the two earlier requests were recorded; the empty address failed before sending.
    EXPECT_EQ(sim.Requests().size(), 2u);
}

} // namespace
