/*
 * Wraps the cloud, driver and advertisement service calls. Each builds a URL or form body, fetches
 * the reply through TRemoteCall, hands the text to the caller's optional answer pointer, and
 * copies selected JSON fields into an output record. The integer result is the transport result
 * unless a step overrides it. Those overrides are -2 for an unconfigured cloud service, -1 for a
 * parameter refused by CheckSafeParams, and -100, -196 or -197 for parse or content failures, as
 * each call decides. Only the driver and advertisement queries run without a configured cloud
 * service. CloudServiceInfo holds two signed queries that return only the formatted reply text.
 */
#include "cloud/RPC_Print.h"

#include <QDateTime>
#include <QUrl>

#include "base/AnsiCodec.h"
#include "base/Config.h"
#include "base/Lib_Json.h"
#include "base/Lib_Log.h"
#include "cloud/AppInfo.h"
#include "cloud/NetPrinter.h"
#include "cloud/RemoteCall.h"
#include "cloud/ServiceAddress.h"

namespace {

using LibJson::json;

// Read timeouts in milliseconds. The driver query's retry on the internal address waits twice as
// long as the first try.
constexpr int kReadTimeOut = 10000;
constexpr int kDriverFallbackReadTimeOut = 20000;
constexpr int kDriveInfoReadTimeOut = 6000;
constexpr int kUpgradeReadTimeOut = 60000;

QString Format(const QString& text) {
    return formatJson(QStringLiteral("  "), text);
}

// The API path comes from the CloudServer/ApiPath setting, or apiPathDefault when unset. The
// trailing slash lets callers append the function name directly.
QString CloudBase(const QString& apiPathDefault) {
    return CloudServiceAddressParts().Url(
               Config_Get(QStringLiteral("CloudServer"), QStringLiteral("ApiPath"), apiPathDefault, false)) +
           QLatin1Char('/');
}

// answer is optional; a null pointer means the caller does not want the reply text.
void Hand(QString* answer, const QString& text) {
    if (answer)
        *answer = text;
}

// No call goes to a cloud service whose address or credentials are not set.
bool Unconfigured(QString* answer) {
    // When unconfigured, the answer is cleared, so a caller never sees text left from an earlier
    // call.
    if (CloudServiceConfigured())
        return false;
    Hand(answer, {});
    return true;
}

// A date-time as the service writes it; `fallback` when unreadable.
TDateTime ParseServiceDateTime(const QString& text, TDateTime fallback) {
    // A 'T' between date and time becomes a space so ParsePrintTime can read the text.
    QString t = text.trimmed();
    t.replace(QLatin1Char('T'), QLatin1Char(' '));
    return TNetPrinter::ParsePrintTime(t, fallback);
}

} // namespace

// A name ending in ')' is cut before the first '(' found from index 2 on. For example, 'AB-1 (x)'
// becomes 'AB-1 ' with the space kept. A name ending in ')' with no such '(' becomes empty.
QString TRPC_Print::CutDriverName(const QString& name) {
    if (!name.endsWith(QLatin1Char(')')))
        return name;
    const qsizetype open = name.indexOf(QLatin1Char('('), 2); // from the third character on
    return open < 0 ? QString() : name.left(open);
}

int TRPC_Print::Get_PrinterDriverInfo(const QString& SN, TServer_DriverInfo& info, QString* answer) {
    // The SN is converted with the ANSI codec and percent-encoded, then appended as the last path
    // segment.
    const QString encoded = QString::fromLatin1(AnsiCodec::FromUnicode(SN).toPercentEncoding());
    const QString apiPath = Setting(Keys::DriverServerApiPath);
    QString text;
    int result = TRemoteCall::GetJsonFromHttp_Get(
        ParseServiceAddress(Setting(Keys::DriverServerAddress)).Url(apiPath + QLatin1Char('/') + encoded),
        text, kReadTimeOut);
    const QString internal = Setting(Keys::DriverServerInternalAddress).trimmed();
    // Only a -2 from the first address triggers the retry, which uses the internal address and the
    // DriverServer/ApiPath setting. An empty internal address turns the retry off.
    if (result == -2 && !internal.isEmpty()) {
        TLog::Error(QStringLiteral("URL访问出错，正在尝试改用内网地址（") + internal +
                    QStringLiteral("）。"));
        const QString internalApiPath =
            Config_Get(QStringLiteral("DriverServer"), QStringLiteral("ApiPath"), {}, false);
        result = TRemoteCall::GetJsonFromHttp_Get(
            ParseServiceAddress(internal).Url(internalApiPath + QLatin1Char('/') + encoded), text,
            kDriverFallbackReadTimeOut);
    }
    // The answer holds the reply from whichever address was tried last.
    Hand(answer, text);

    // The reply is parsed only if it mentions a "code" key in any letter case. Otherwise info.code
    // becomes -1, with a message that tells an empty reply from a malformed one.
    if (text.toUpper().contains(QStringLiteral("\"CODE\""))) {
        try {
            const json doc = LibJson::Parse(text);
            info.code = LibJson::IntOf(doc, "code", -1);
            info.msg = LibJson::StrOf(doc, "msg");
            // With a non-zero code only code and msg are filled; the other fields keep their
            // previous values.
            if (info.code != 0) {
                TLog::Error(
                    QString::asprintf("获取驱动信息失败：%d=%s", info.code, qUtf8Printable(info.msg)));
            } else {
                info.ver = LibJson::StrOf(doc, "ver");
                info.url = LibJson::StrOf(doc, "url");
                info.driver_name = CutDriverName(LibJson::StrOf(doc, "tn"));
                // Hyphens are removed from the publish date, so a hyphenated date becomes one run
                // of digits.
                info.publish_date = LibJson::StrOf(doc, "pb").remove(QLatin1Char('-'));
                info.checksum.sha256 = LibJson::StrOf(doc, "sha256");
                info.checksum.md5 = LibJson::StrOf(doc, "md5");
            }
        } catch (const std::exception& e) {
            TLog::Error(QStringLiteral("-100 Get_PrinterDriverInfo 解析json字符串出现异常：") +
                        QString::fromUtf8(e.what()) + QStringLiteral("\r\n") + text);
            // A parse error returns -100 whatever the transport result; fields already copied stay
            // in info.
            return -100;
        }
    } else {
        info.code = -1;
        info.msg = text.isEmpty() ? QStringLiteral("服务器没有返回当前编号的驱动信息！")
                                  : QStringLiteral("服务器返回的json字符串不符合规则！");
        TLog::Warn(info.msg + QStringLiteral("\r\n") + text);
    }
    // In every other case the transport result is returned, even when info.code is non-zero.
    return result;
}

int TRPC_Print::QueryPrinterInfo(const QString& SN, TServer_CloudPrinterInfo& info, QString* answer) {
    if (Unconfigured(answer))
        return -2;
    const TAppInfo& app = TAppInfo::Instance();
    // The SN, app ID and token travel unencoded in the query string, so each is checked first.
    if (!CheckSafeParams(QStringLiteral("QueryPrinterInfo"), {SN, app.AppID(), app.Token()})) {
        Hand(answer, {});
        return -1;
    }
    QString text;
    const int result = TRemoteCall::GetJsonFromHttp_Get(
        CloudBase(QStringLiteral("mcp/v2/sys")) + QStringLiteral("QueryPrinterInfo?") +
            app.RequestParamString(rptDeviceID, SN, QString()),
        text, kReadTimeOut);
    Hand(answer, text);
    if (text.isEmpty())
        return result; // nothing to read; the transport result says why
    try {
        const json doc = LibJson::Parse(text);
        // With a non-zero return_code nothing is copied and the transport result is returned. A
        // missing return_data makes every field take its default.
        if (LibJson::IntOf(doc, "return_code", -1) == 0) {
            const json data = LibJson::Has(doc, "return_data") ? doc.at("return_data") : json::object();
            info.device_id = LibJson::StrOf(data, "device_id");
            info.devicetype_id = LibJson::IntOf(data, "devicetype_id", 0);
            info.devicetype_name = LibJson::StrOf(data, "devicetype_name");
            info.var_version = LibJson::StrOf(data, "var_version");
            info.firmware_version = LibJson::StrOf(data, "firmware_version");
            info.last_varversion = LibJson::StrOf(data, "last_varversion");
            info.last_firmwareversion = LibJson::StrOf(data, "last_firmwareversion");
            info.softtype = LibJson::IntOf(data, "softtype", 0);
            info.dpi = LibJson::IntOf(data, "dpi", 0);
            info.big_type = LibJson::IntOf(data, "big_type", 0);
        }
    } catch (const std::exception& e) {
        TLog::Error(QStringLiteral("-100 QueryPrinterInfo 解析json字符串出现异常：") +
                    QString::fromUtf8(e.what()) + QStringLiteral("\r\n") + text);
        return -100;
    }
    return result;
}

int TRPC_Print::GetMQTTConfigList(const QString& deviceId, TMqttServer_ConfigInfo& info, QString* answer) {
    if (Unconfigured(answer))
        return -2;
    if (!CheckSafeParams(QStringLiteral("GetMQTTConfigList"), {deviceId})) {
        Hand(answer, {});
        return -1;
    }
    QString text;
    const int result = TRemoteCall::GetJsonFromHttp_Post(
        CloudBase(QString()) + QStringLiteral("GetMQTTConfigList"),
        TAppInfo::Instance().ServiceSignString() + QStringLiteral("&printer_code=") + deviceId, text,
        kReadTimeOut);
    // The answer gets the formatted text, and the return_code check below runs on it too.
    text = Format(text);
    Hand(answer, text);
    // The answer carries broker passwords: never into the log as they are.
    if (!text.contains(QStringLiteral("\"return_code\""))) {
        TLog::Error(QStringLiteral("GetMQTTConfigList: 服务器返回的字符串不包含 return_code 字段\r\n") +
                    LibJson::MaskSecrets(text));
        return result;
    }
    // When return_code is present but the transport result is not 200, the body is not parsed.
    if (result != 200)
        return result;
    try {
        const json doc = LibJson::Parse(text);
        // A missing or non-array return_data leaves info unchanged.
        const json data = LibJson::Has(doc, "return_data") ? doc.at("return_data") : json::array();
        const QString publicBroker = Setting(Keys::CloudServerPublicBroker).trimmed();
        if (data.is_array()) {
            for (const json& element : data) {
                try {
                    if (!element.is_object())
                        continue; // cannot be read as a broker
                    const int type = LibJson::IntOf(element, "server_type", 0);
                    // Only server types 0, 1 and 2 are used. Type 2 fills the second set of broker
                    // fields and types 0 and 1 the first set, so a later element of the same group
                    // overwrites an earlier one.
                    if (type != 0 && type != 1 && type != 2)
                        continue;
                    QString address = LibJson::StrOf(element, "serverIp");
                    // An address of the service's internal network is of no use outside it.
                    if (address.startsWith(QStringLiteral("192.168.0")))
                        address = publicBroker;
                    const int port = LibJson::IntOf(element, "port", 0);
                    const QString user = LibJson::StrOf(element, "userName");
                    const QString password = LibJson::StrOf(element, "password");
                    if (type == 2) {
                        info.address2 = address;
                        info.port2 = port;
                        info.user_name2 = user;
                        info.password2 = password;
                    } else {
                        info.address = address;
                        info.port = port;
                        info.user_name = user;
                        info.password = password;
                    }
                } catch (const std::exception&) {
                    // an element that cannot be read is skipped
                }
            }
        }
    } catch (const std::exception& e) {
        TLog::Error(QStringLiteral("-197 GetMQTTConfigList: 解析json字符串时出现异常：") +
                    QString::fromUtf8(e.what()) + QStringLiteral("\r\n") + LibJson::MaskSecrets(text));
        return -197;
    }
    return result;
}

int TRPC_Print::CheckPrinterByPCCloud(const QString& deviceId, const QString& checkCode, TTServerResult& ret,
                                      QString* answer) {
    if (Unconfigured(answer))
        return -2;
    if (!CheckSafeParams(QStringLiteral("CheckPrinterByPCCloud"), {deviceId, checkCode})) {
        Hand(answer, {});
        return -1;
    }
    QString text;
    const int result = TRemoteCall::GetJsonFromHttp_Post(
        CloudBase(QString()) + QStringLiteral("CheckPrinterByPCCloud"),
        TAppInfo::Instance().ServiceSignString() + QStringLiteral("&printer_code=") + deviceId +
            QStringLiteral("&check_code=") + checkCode,
        text, kReadTimeOut);
    text = Format(text);
    Hand(answer, text);
    if (!text.contains(QStringLiteral("\"return_code\""))) {
        TLog::Error(QStringLiteral("CheckPrinterByPCCloud: 服务器返回的字符串不包含 return_code 字段\r\n") +
                    text);
        return result;
    }
    if (result != 200)
        return result;
    try {
        const LibJson::TEnvelope env = LibJson::ReadEnvelope(text);
        ret.ReturnCode = env.ReturnCode;
        ret.ReturnMessage = env.ReturnMessage;
        ret.Data = env.Data;
        // The test looks at the raw return_data text, so CommonType appearing anywhere in it
        // selects this branch. EquipmentType then defaults to 0; without CommonType, StatusCode
        // becomes -1.
        if (ret.Data.contains(QStringLiteral("CommonType"))) {
            ret.StatusCode = LibJson::IntOf(env.data, "EquipmentType", 0);
            ret.StatusMessage = LibJson::StrOf(env.data, "CommonType");
        } else {
            ret.StatusCode = -1;
            ret.StatusMessage.clear();
        }
    } catch (const std::exception& e) {
        TLog::Error(QStringLiteral("-100 CheckPrinterByPCCloud: 解析json字符串时出现异常：") +
                    QString::fromUtf8(e.what()) + QStringLiteral("\r\n") + text);
        return -100;
    }
    return result;
}

// The readTimeOut argument is ignored; kReadTimeOut is always used.
int TRPC_Print::GetUpgradeInfo(const QString& version, TSoftWareVersion& info, int softwareType,
                               QString* answer, int /*readTimeOut*/) {
    if (Unconfigured(answer))
        return -2;
    // The version may come from an input field: encoded, so it cannot add parameters.
    const QString url = CloudBase(QString()) + QStringLiteral("GetUpgradeInfo?") +
                        TAppInfo::Instance().ServiceSignString() + QStringLiteral("&version=") +
                        QString::fromLatin1(QUrl::toPercentEncoding(version)) + QStringLiteral("&ver_type=") +
                        QString::number(softwareType);
    QString text;
    const int result = TRemoteCall::GetJsonFromHttp_Get(url, text, kReadTimeOut);
    text = Format(text);
    Hand(answer, text);
    // Unlike the other calls, a reply without return_code (matched in any case) returns -197
    // rather than the transport result. There is no 200 check, so a reply that has return_code is
    // parsed whatever the transport result.
    if (!text.contains(QStringLiteral("\"return_code\""), Qt::CaseInsensitive)) {
        TLog::Error(QStringLiteral("-197 GetUpgradeInfo 服务器返回的字符串不合法，没有“return_code”\r\n") +
                    text);
        return -197;
    }
    try {
        const LibJson::TEnvelope env = LibJson::ReadEnvelope(text);
        if (env.ReturnCode == 0) {
            info.DownUrl = LibJson::StrOf(env.data, "DownUrl");
            info.Version = LibJson::StrOf(env.data, "Version");
            info.Memo = LibJson::StrOf(env.data, "Memo");
            info.PublishDate = LibJson::StrOf(env.data, "PublishDate");
            // is_force defaults to -1 when absent. With a non-zero return code info is left
            // untouched.
            info.is_force = LibJson::IntOf(env.data, "is_force", -1);
        }
    } catch (const std::exception& e) {
        TLog::Error(QStringLiteral("-197 GetUpgradeInfo 解析json字符串出现异常：") +
                    QString::fromUtf8(e.what()) + QStringLiteral("\r\n") + text);
        return -197;
    }
    return result;
}

int TRPC_Print::GetADInfo_Online(int platformType, TADInfoList& list, QString* answer) {
    // The list is cleared first, so it only ever holds entries from this reply.
    list.clear();
    QString url = ParseServiceAddress(Setting(Keys::ADServer))
                      .Url(QStringLiteral("api/Shop/GetList?loginId=1&pageIndex=1&pageSize=20"));
    // A platformType of -1 leaves out the platform filter.
    if (platformType != -1)
        url += QString::asprintf("&platformtype=%d", platformType);
    QString text;
    int result = TRemoteCall::GetJsonFromHttp_Get(url, text, kReadTimeOut);
    text = Format(text);
    Hand(answer, text);
    if (!text.contains(QStringLiteral("\"stateCode\""))) {
        TLog::Error(QStringLiteral("GetADInfo_Online: 服务器返回的字符串不包含 stateCode 字段\r\n") + text);
        return result;
    }
    if (result != 200)
        return result;
    try {
        const json doc = LibJson::Parse(text);
        const int stateCode = LibJson::IntOf(doc, "stateCode", -1);
        const json value = LibJson::Has(doc, "value") ? doc.at("value") : json();
        // Any stateCode other than 200 turns the result into -196 and logs the full reply.
        if (stateCode == 200) {
            // Modify times that cannot be read get this fixed fallback value.
            const TDateTime unreadable = DateTime::Encode(2000, 1, 1);
            // Errors inside the element loop only produce a warning. Entries read so far stay in
            // the list, and the transport result is kept.
            try {
                const json data = LibJson::Has(value, "data") ? value.at("data") : json::array();
                for (const json& element : data) {
                    TADInfo ad;
                    ad.ID = LibJson::StrOf(element, "id");
                    ad.Remark = LibJson::StrOf(element, "remark");
                    ad.Image = LibJson::StrOf(element, "image");
                    ad.Url = LibJson::StrOf(element, "url");
                    ad.ModifyTime = ParseServiceDateTime(LibJson::StrOf(element, "modifyDate"), unreadable);
                    list.append(ad);
                }
            } catch (const std::exception& e) {
                TLog::Warn(QStringLiteral("GetADInfo_Online: 解析打印参数json字符串时出现异常：") +
                           QString::fromUtf8(e.what()) + QStringLiteral("\r\n") + LibJson::TextOf(value));
            }
        } else {
            result = -196;
            TLog::Error(QString::asprintf("%d GetADInfo_Online: 获取广告信息失败，服务器返回的代码：%d\r\n",
                                          result, stateCode) +
                        text);
        }
    } catch (const std::exception& e) {
        TLog::Error(QStringLiteral("-197 GetADInfo_Online: 解析json字符串时出现异常：") +
                    QString::fromUtf8(e.what()) + QStringLiteral("\r\n") + text);
        return -197;
    }
    return result;
}

namespace CloudServiceInfo {
namespace {

// retjson is cleared first, so an unconfigured service returns -2 with it empty. The parameters
// follow the path's '?' directly and ver_type is appended after them. The debug output gets the
// raw text, while retjson gets the formatted one.
int Query(const QString& path, const QString& params, int readTimeOut, QString& retjson) {
    retjson.clear();
    if (!CloudServiceConfigured())
        return -2;
    const QString url = CloudServiceAddressParts().Url(path) + params + QStringLiteral("&ver_type=") +
                        QString::number(SettingInt(Keys::VerType));
    QString text;
    const int result = TRemoteCall::GetJsonFromHttp_Get(url, text, readTimeOut);
    retjson = Format(text);
    DebugOutputString(text, 3);
    return result;
}

// Both values come from one TimeStampAndSign call, so the sign matches the time stamp sent with
// it.
QString SignFirst() {
    QString ts, sign;
    TAppInfo::Instance().TimeStampAndSign(ts, sign);
    return QStringLiteral("sign=") + sign + QStringLiteral("&time_stamp=") + ts;
}

} // namespace

// This configuration check comes before the log line, so nothing is logged when unconfigured;
// Query checks again.
int GetPcDriveInfo(QString& retjson) {
    if (!CloudServiceConfigured())
        return -2;
    TLog::Info(QStringLiteral("正在在线查询驱动列表。"));
    return Query(QStringLiteral("/mcp/v2/sys/GetPcDriveInfo?"), SignFirst(), kDriveInfoReadTimeOut, retjson);
}

int GetUpgradeInfo(const QString& Version, QString& retjson) {
    // The version is percent-encoded so it cannot add parameters of its own.
    return Query(QStringLiteral("/mcp/v2/sys/GetUpgradeInfo?"),
                 SignFirst() + QStringLiteral("&version=") +
                     QString::fromLatin1(QUrl::toPercentEncoding(Version)),
                 kUpgradeReadTimeOut, retjson);
}

} // namespace CloudServiceInfo
