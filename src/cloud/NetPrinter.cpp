/*
 * Builds and sends TNetPrinter's calls to the cloud print service. Each call first passes
 * CallRefused, then builds a parameter string signed through TAppInfo. Print content goes out as a
 * percent-encoded base64 bill_content field, or as a file upload. The field is sent through the
 * stepped TRemoteCall upload, which falls back once to a plain libcurl POST. The file upload tries
 * the stepped and CURL paths in an order set by PriorityUploadControl. Every remote call clears
 * retjson first and, once past the refusal check, leaves the formatted reply in it.
 * QueryPrintTaskStatus reads the status query's envelope into a TTJobQueryResult, keeping the
 * newest entry for the asked device.
 */
#include "cloud/NetPrinter.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <curl/curl.h>

#include "base/AnsiCodec.h"
#include "base/Config.h"
#include "base/Lib_Json.h"
#include "base/Lib_Log.h"
#include "base/NubiError.h"
#include "base/Timing.h"
#include "cloud/CurlExchange.h"
#include "cloud/RemoteCall.h"
#include "cloud/ServiceAddress.h"

namespace {

using LibJson::json;
using std::chrono::milliseconds;

// Prefix for every POST and stepped call; DoRemoteCall_Get builds its URL from the configured API
// path instead.
const QString kFixedPath = QStringLiteral("/mcp/v2/sys/");
const QString kStars = QStringLiteral("*********************************");
// Passed unscaled to both stepped TRemoteCall uploads.
constexpr unsigned kWinHttpTimeOut = 10000;
// Read time-out handed to the TRemoteCall JSON GET and POST helpers.
constexpr int kQueryReadTimeOut = 60000;
// Pause before a fallback attempt; the two time-outs below are scaled in UploadByHttpComponent.
constexpr milliseconds kFallbackPause{100};
constexpr milliseconds kFallbackConnectTimeout{10000};
constexpr milliseconds kFallbackReadTimeout{10000};
// The service keeps trying to print for this long only when asked for 30 s or more.
constexpr int kMinJobTimeOut = 30;

// JobTimeOut 45 gives "&time_out=45"; 29 or less gives an empty string, so the parameter is left
// out.
QString TimeOutParam() {
    const int t = SettingInt(Keys::JobTimeOut);
    return t >= kMinJobTimeOut ? QStringLiteral("&time_out=") + QString::number(t) : QString();
}

// The trailing slash lets DoRemoteCall_Get append the call name directly.
QString ConfiguredBase() {
    return CloudServiceAddressParts().Url(Setting(Keys::CloudServerApiPath)) + QLatin1Char('/');
}

QString Format(const QString& reply) {
    return formatJson(QStringLiteral("  "), reply);
}

} // namespace

// The stepped upload speaks to host:port only: an address that carries a path fails its first
// step, and the fallback, which keeps the path, carries the request.
quint16 SteppedUploadPort(const TServiceAddress& server) {
    // Throwing here happens before any step, with WorkingStep still 0, so callers' catch blocks
    // take the fallback path.
    if (!server.path.isEmpty())
        throw NubiError(QStringLiteral("the address %1 carries a path").arg(server.Base()));
    return server.Port(); // a bad port fails like step 1 as well
}

// Values are checked in order; the first unsafe one logs the call name and returns false, and the
// rest are not looked at.
bool CheckSafeParams(const QString& call, std::initializer_list<QString> values) {
    for (const QString& v : values) {
        if (!TAppInfo::IsSafeParam(v)) {
            // The value itself may be a credential: name only the call.
            TLog::Error(
                QStringLiteral("请求参数含有不允许的字符（只允许字母、数字、“-”和“_”），%1请求未发送。")
                    .arg(call));
            return false;
        }
    }
    return true;
}

namespace {

// 0 when a call for a printer may go out; -2 while the service is not configured, -1 when a
// value that travels unencoded holds characters that could change the request.
int CallRefused(const QString& call, const QString& DeviceID, const QString& OrderID) {
    // The configuration check comes first, so an unconfigured service gives -2 even when a value
    // is unsafe.
    if (!CloudServiceConfigured())
        return -2;
    const TAppInfo& app = TAppInfo::Instance();
    // AppID and Token are checked as well, since they join the query string unencoded.
    return CheckSafeParams(call, {DeviceID, OrderID, app.AppID(), app.Token()}) ? 0 : -1;
}

} // namespace

// Base64 first, then percent-encoding with lowercase hex. Letters and digits stay, while '+', '/'
// and '=' become %2b, %2f and %3d. So bytes 0xfb 0xff, base64 "+/8=", become "%2b%2f8%3d".
QString TNetPrinter::EncodeBillContent(const QByteArray& data) {
    const QByteArray b64 = data.toBase64();
    QString out;
    // Room for half again the base64 length, since each '+', '/' or '=' triples in size.
    out.reserve(b64.size() * 3 / 2);
    static const char kHex[] = "0123456789abcdef";
    for (char ch : b64) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            std::strchr("!$'()*-._@", c)) {
            out += QLatin1Char(ch);
        } else if (c == ' ') {
            out += QLatin1Char('+');
        } else {
            out += QLatin1Char('%');
            out += QLatin1Char(kHex[c >> 4]);
            out += QLatin1Char(kHex[c & 15]);
        }
    }
    return out;
}

TDateTime TNetPrinter::ParsePrintTime(const QString& text, TDateTime fallback) {
    static const QRegularExpression re(QStringLiteral(
        R"(^\s*(\d{4})-(\d{1,2})-(\d{1,2})(?:[ T]+(\d{1,2}):(\d{1,2})(?::(\d{1,2})(?:\.(\d{1,3}))?)?)?\s*$)"));
    QString t = text;
    // Slashes become dashes, so slash-separated dates match the same pattern.
    t.replace(QLatin1Char('/'), QLatin1Char('-'));
    const QRegularExpressionMatch m = re.match(t);
    if (!m.hasMatch())
        return fallback;
    auto n = [&m](int i) { return m.captured(i).isEmpty() ? 0 : m.captured(i).toInt(); };
    QString msText = m.captured(7);
    // Fractions are right-padded to milliseconds: ".5" gives 500 and ".05" gives 50.
    const int ms = msText.isEmpty() ? 0 : msText.leftJustified(3, QLatin1Char('0')).toInt();
    // Out-of-range parts such as month 13 or hour 24 return the fallback instead of an encoded
    // value.
    if (!QDate(n(1), n(2), n(3)).isValid() || !QTime(n(4), n(5), n(6), ms).isValid())
        return fallback;
    return DateTime::Encode(n(1), n(2), n(3), n(4), n(5), n(6), ms);
}

// bill_content comes last; time_out appears only when asked for and when JobTimeOut is at least
// 30.
QString TNetPrinter::PrintEscParams(const QString& DeviceID, const QString& OrderID,
                                    const QByteArray& aStream, bool withTimeOut) const {
    return TAppInfo::Instance().SignedParamString() + QStringLiteral("&device_ids=") + DeviceID +
           QStringLiteral("&cus_orderid=") + OrderID + (withTimeOut ? TimeOutParam() : QString()) +
           QStringLiteral("&bill_content=") + EncodeBillContent(aStream);
}

int TNetPrinter::DoRemoteCall_PrintEsc(const QString& DeviceID, QString& retjson, const QByteArray& aStream,
                                       const QString& OrderID) {
    retjson.clear();
    // A refusal returns -2 or -1 with retjson left empty and nothing sent.
    if (const int refused = CallRefused(QStringLiteral("PrintPcESC"), DeviceID, OrderID))
        return refused;
    const QString params = PrintEscParams(DeviceID, OrderID, aStream, true);
    TLog::Warn(QString::asprintf("准备使用WinHttp方式上传打印内容（流），SN=%s，OrderID=%s",
                                 qUtf8Printable(DeviceID), qUtf8Printable(OrderID)));

    int outcome = -1;
    QString reply;
    // Read after an exception to decide whether the fallback may run; the logged step is this
    // value plus one.
    unsigned WorkingStep = 0;
    const TServiceAddress server = CloudServiceAddressParts();
    try {
        const quint16 port = SteppedUploadPort(server);
        reply = TRemoteCall::PostParameters_WinHttp(server.Host(), port,
                                                    kFixedPath + QStringLiteral("PrintPcESC"), params,
                                                    WorkingStep, kWinHttpTimeOut, server.https);
        // Any return without an exception counts as 200, whatever the reply holds.
        outcome = 200;
    } catch (const std::exception& e) {
        TLog::Warn(QString::asprintf("使用WinHttp方式上传出现异常，正在执行的步骤=%d，异常信息：%s",
                                     WorkingStep + 1, e.what()));
        TLog::Warn(kStars);
        if (WorkingStep < 4) {
            // Nothing reached the server: the same request once more through the plain POST.
            Timing::Sleep(kFallbackPause);
            outcome =
                UploadByHttpComponent(server.Url(kFixedPath + QStringLiteral("PrintPcESC")), params, reply);
        } else {
            // From step 4 on the request may already have reached the server, so it is not sent
            // again; the reply is cleared and -1 returned.
            TLog::Warn(QStringLiteral("虽然没有得到服务器回应，但是WinHttp方式已执行打印数据上传完成。"));
            reply.clear();
            outcome = -1;
        }
    }
    // Formatted whatever the outcome, so a fallback reply or an empty reply ends up in retjson the
    // same way.
    retjson = Format(reply);
    TLog::Warn(QString::asprintf("互联网远程打印，服务器返回的结果=%s", qUtf8Printable(retjson)));
    return outcome;
}

int TNetPrinter::UploadByHttpComponent(const QString& url, const QString& body, QString& reply) {
    TLog::Warn(kStars);
    TLog::Warn(QStringLiteral("使用INDY方式上传打印任务。"));
    // The body is converted by AnsiCodec before sending; m_DataSize is that byte count, which
    // later decides whether the upload finished.
    const QByteArray data = AnsiCodec::FromUnicode(body);
    m_DataSize = data.size();
    m_WriteCount = 0;
    m_ReadCount = 0;
    reply.clear();
    int result = -1;
    try {
        CurlExchange::Request req;
        req.url = url.toUtf8();
        req.post = true;
        req.body = data;
        req.headers = {"Content-Type: application/x-www-form-urlencoded"};
        req.connectTimeout = Timing::Scaled(kFallbackConnectTimeout);
        req.idleTimeout = Timing::Scaled(kFallbackReadTimeout);
        // Logs beginwork once, on the first progress callback.
        bool begun = false;
        req.progress = [&](qint64 down, qint64, qint64 up, qint64) {
            if (!begun) {
                begun = true;
                DebugOutputString(
                    QString::asprintf("beginwork Max = %lld", static_cast<long long>(m_DataSize)), 4);
            }
            // Logs only when a count changed, since progress can report the same figures many
            // times.
            if (up != m_WriteCount) {
                m_WriteCount = up;
                const QString line = QString::asprintf("HTTP onwork Mode=%d WorkCount=%lld", 1, up);
                DebugOutputString(line, 2);
                TLog::Warn(line);
            }
            if (down != m_ReadCount) {
                m_ReadCount = down;
                const QString line = QString::asprintf("HTTP onwork Mode=%d WorkCount=%lld", 0, down);
                DebugOutputString(line, 2);
                TLog::Warn(line);
            }
        };
        const CurlExchange::Response res = CurlExchange::Perform(req);
        DebugOutputString(QStringLiteral("endwork"), 4);
        // The final count from the exchange replaces the last progress figure.
        m_WriteCount = res.uploaded;

        // A libcurl error or an HTTP status of 400 or more discards the body, leaving the reply
        // empty.
        if (res.code != CURLE_OK || res.httpStatus >= 400) {
            const QString message =
                res.code != CURLE_OK ? res.error : QStringLiteral("HTTP/1.1 %1").arg(res.httpStatus);
            const QString line =
                QStringLiteral("*** 打印任务传输过程中发生异常：") + message + QStringLiteral(" ***");
            TLog::Error(line);
            DebugOutputString(line, 1);
        } else {
            reply = QString::fromUtf8(res.body);
            m_ReadCount = res.body.size();
        }
        // The HTTP status when a status line arrived, so a 500 gives 500; with no status line the
        // result is -1.
        result = res.httpStatus > 0 ? static_cast<int>(res.httpStatus) : -1;
        if (result == 200) {
            const QString line = QString::asprintf(
                "打印任务传输成功完成，写入：%lld / %lld，读取=%lld", static_cast<long long>(m_WriteCount),
                static_cast<long long>(m_DataSize), static_cast<long long>(m_ReadCount));
            DebugOutputString(line, 5);
            TLog::Trace(line);
        } else {
            const QString line = QString::asprintf(
                "*** 打印任务传输不太正常（HTTP ResponseCode = %d），写入：%lld / %lld，读取=%lld ***",
                result, static_cast<long long>(m_WriteCount), static_cast<long long>(m_DataSize),
                static_cast<long long>(m_ReadCount));
            TLog::Error(line);
            DebugOutputString(line, 1);
            // Every body byte uploaded counts as delivered. With 2048 of 2048 bytes sent and a
            // status of 502, or none, the result becomes 200 with a code-0 envelope "已发送2048 /
            // 2048字符。".
            if (m_WriteCount == m_DataSize) {
                const QString done = QStringLiteral("*** 通讯结果虽不正常，但打印数据已传输完成。 ***");
                TLog::Error(done);
                DebugOutputString(done, 1);
                result = 200;
                reply = LibJson::MakeEnvelope(0, QString(),
                                              QString::asprintf("已发送%lld / %lld字符。",
                                                                static_cast<long long>(m_WriteCount),
                                                                static_cast<long long>(m_DataSize))
                                                  .toStdString());
            }
        }
    } catch (const std::exception& e) {
        TLog::Error(QStringLiteral("*** HTTP通讯过程中出现异常：") + QString::fromUtf8(e.what()) +
                    QStringLiteral(" ***"));
        result = -1;
    }
    return result;
}

int TNetPrinter::DoRemoteCall_PrintEscDirect(const QString& DeviceID, QString& retjson,
                                             const QByteArray& aStream, const QString& OrderID) {
    retjson.clear();
    if (const int refused = CallRefused(QStringLiteral("PrintPcESC"), DeviceID, OrderID))
        return refused;
    // Built on a fresh TNetPrinter, without time_out.
    const QString params = TNetPrinter().PrintEscParams(DeviceID, OrderID, aStream, false);
    QString reply;
    // One POST with no stepped attempt and no fallback; the result is whatever
    // GetJsonFromHttp_Post returns.
    const int result = TRemoteCall::GetJsonFromHttp_Post(
        CloudServiceAddressParts().Url(kFixedPath + QStringLiteral("PrintPcESC")), params, reply,
        kQueryReadTimeOut);
    retjson = Format(reply);
    TLog::Warn(QString::asprintf("互联网远程打印，服务器返回的结果=%s", qUtf8Printable(retjson)));
    return result;
}

int TNetPrinter::DoRemoteCall_PrintFileEsc(const QString& DeviceID, int DeviceTypeId, QString& retjson,
                                           const QString& filename, const QString& OrderID) {
    retjson.clear();
    if (const int refused = CallRefused(QStringLiteral("PrintESCFile"), DeviceID, OrderID))
        return refused;
    const TAppInfo& app = TAppInfo::Instance();
    // These parameters travel in the URL query, while the file goes as the request body.
    const QString params = app.SignedParamString() + QStringLiteral("&device_ids=") + DeviceID +
                           QStringLiteral("&devicetype_id=") + QString::number(DeviceTypeId) +
                           QStringLiteral("&cus_orderid=") + OrderID + TimeOutParam();
    // PriorityUploadControl 0 tries the stepped upload first; any other value tries CURL first.
    const bool winHttpFirst = SettingInt(Keys::PriorityUploadControl) == 0;
    TLog::Warn(QString::asprintf("准备使用%s方式上传打印文件%s，SN=%s，OrderID=%s",
                                 winHttpFirst ? "WinHttp" : "CURL", qUtf8Printable(filename),
                                 qUtf8Printable(DeviceID), qUtf8Printable(OrderID)));

    const TServiceAddress server = CloudServiceAddressParts();
    const QString path = kFixedPath + QStringLiteral("PrintESCFile?") + params;
    int outcome = -1;
    QString reply;
    unsigned WorkingStep = 0;

    // Resets WorkingStep on every run; outcome becomes 200 only when a non-empty reply came back.
    auto winHttpPath = [&] {
        WorkingStep = 0;
        const quint16 port = SteppedUploadPort(server);
        reply = TRemoteCall::PostFile_WinHttp(server.Host(), port, path, filename, QStringLiteral("file"),
                                              WorkingStep, kWinHttpTimeOut, server.https);
        outcome = reply.isEmpty() ? -1 : 200;
    };
    // The outcome is the status UploadFile_CURL reports.
    auto libraryPath = [&] {
        int status = 0;
        TRemoteCall::UploadFile_CURL(server.Url(path), filename, QString(), status, reply);
        outcome = status;
    };

    if (winHttpFirst) {
        try {
            winHttpPath();
        } catch (const std::exception& e) {
            TLog::Warn(QString::asprintf("使用WinHttp方式上传文件出现异常，正在执行的步骤=%d，异常信息：%s",
                                         WorkingStep + 1, e.what()));
            TLog::Warn(kStars);
            // Below step 4, CURL is tried once; an exception there is only logged, and outcome
            // stays -1.
            if (WorkingStep < 4) {
                Timing::Sleep(kFallbackPause);
                try {
                    libraryPath();
                } catch (const std::exception& e2) {
                    TLog::Warn(QString::asprintf("使用CURL方式上传文件出现异常，异常信息：%s", e2.what()));
                    TLog::Warn(kStars);
                }
            } else {
                // From step 4 on the file counts as sent: outcome becomes 200. An empty reply is
                // replaced by an envelope with code -1 naming the step.
                TLog::Warn(QStringLiteral("虽然没有得到服务器回应，但是WinHttp方式已执行打印数据上传完成。"));
                if (reply.isEmpty())
                    reply = LibJson::MakeEnvelope(
                        -1, QString::asprintf("WinHttp在本地上传数据中途（步骤：%u）出错。", WorkingStep + 1),
                        "ERROR");
                outcome = 200;
            }
        }
    } else {
        // On a CURL exception the stepped upload runs once with no step check; if it throws too,
        // outcome stays -1.
        try {
            libraryPath();
        } catch (const std::exception& e) {
            TLog::Warn(QString::asprintf("使用CURL方式上传文件出现异常，异常信息：%s", e.what()));
            try {
                winHttpPath();
            } catch (const std::exception& e2) {
                TLog::Warn(QString::asprintf("使用WinHttp方式上传文件出现异常，异常信息：%s", e2.what()));
                TLog::Warn(kStars);
            }
        }
    }
    retjson = Format(reply);
    TLog::Warn(QString::asprintf("互联网远程打印，服务器返回的结果=%s", qUtf8Printable(retjson)));
    return outcome;
}

// GET to the configured base with the call name and the parameters for `rpt` in the query.
int TNetPrinter::DoRemoteCall_Get(const QString& FuncName, const QString& DeviceID, QString& retjson,
                                  TTRequestParamType rpt, const QString& OrderID) {
    retjson.clear();
    if (const int refused = CallRefused(FuncName, DeviceID, OrderID))
        return refused;
    const TAppInfo& app = TAppInfo::Instance();
    QString reply;
    const int result = TRemoteCall::GetJsonFromHttp_Get(ConfiguredBase() + FuncName + QLatin1Char('?') +
                                                            app.RequestParamString(rpt, DeviceID, OrderID),
                                                        reply, kQueryReadTimeOut);
    retjson = Format(reply);
    return result;
}

// POST to kFixedPath plus the call name, with the parameters for `rpt` as the body.
int TNetPrinter::DoRemoteCall_Post(const QString& FuncName, const QString& DeviceID, QString& retjson,
                                   TTRequestParamType rpt, const QString& OrderID) {
    retjson.clear();
    if (const int refused = CallRefused(FuncName, DeviceID, OrderID))
        return refused;
    const TAppInfo& app = TAppInfo::Instance();
    QString reply;
    const int result = TRemoteCall::GetJsonFromHttp_Post(
        CloudServiceAddressParts().Url(kFixedPath + FuncName), app.RequestParamString(rpt, DeviceID, OrderID),
        reply, kQueryReadTimeOut);
    retjson = Format(reply);
    return result;
}

bool TNetPrinter::QueryPrintTaskStatus(const QString& DeviceID, TTJobQueryResult& job) {
    QString reply;
    // The simulation SN builds a reply locally without contacting the service.
    if (DeviceID.contains(kSimulationCloudSN)) {
        reply = Format(LibJson::MakeEnvelope(
            0, QString(), json::array({{{"order_status", 1}, {"result_code", 0}, {"result_msg", ""}}})));
    } else {
        DoRemoteCall_Get(QStringLiteral("QueryPrintTaskStatus"), DeviceID, reply, rptOrderID, job.ID);
    }
    // False means no usable reply; true means `job` was filled from it.
    if (!LibJson::EnvelopeProblem(reply).isEmpty())
        return false;

    TLog::Warn(QString::asprintf("互联网远程打印结果查询，服务器返回的信息=%s", qUtf8Printable(reply)));
    json doc;
    // A parse failure is rethrown as NubiError, so it reaches the caller as an exception, not as
    // false.
    try {
        doc = LibJson::Parse(reply);
    } catch (const std::exception& e) {
        throw NubiError(QString::fromUtf8(e.what()));
    }
    // A missing return_code reads as -1, giving Status -2 with return_msg.
    const int returnCode = LibJson::IntOf(doc, "return_code", -1);
    if (returnCode != 0) {
        job.Status = -2;
        job.result_msg = LibJson::StrOf(doc, "return_msg");
        return true;
    }
    // A missing return_data becomes a null value that is not an array, so no entry is taken and
    // Status ends -2; an empty array gives Status 0.
    const json data = LibJson::Has(doc, "return_data") ? doc.at("return_data") : json();
    if (data.is_array() && data.empty()) {
        job.Status = 0;
        return true;
    }

    // Entries count only for this printer; the newest print time wins.
    const bool hasDeviceIds = reply.contains(QStringLiteral("\"device_id\""), Qt::CaseInsensitive);
    // An unreadable print_time gets this fixed time, so it ranks by that value against other
    // entries.
    const TDateTime unreadable = DateTime::Encode(1999, 12, 31, 0, 59, 59, 23);
    bool taken = false;
    TDateTime takenTime = 0;
    int takenStatus = 0;
    if (data.is_array() && hasDeviceIds) {
        for (const json& entry : data) {
            if (LibJson::StrOf(entry, "device_id").compare(DeviceID, Qt::CaseInsensitive) != 0)
                continue;
            const TDateTime t = ParsePrintTime(LibJson::StrOf(entry, "print_time"), unreadable);
            // Strictly later only: of two entries with equal times the first one is kept.
            if (taken && !(t > takenTime))
                continue;
            taken = true;
            takenTime = t;
            job.print_time = t;
            int orderStatus = LibJson::IntOf(entry, "order_status", -2);
            // 10020 is stored as 0, so the job counts as still waiting.
            if (orderStatus == 10020) {
                TLog::Info(QStringLiteral("查询到状态10020，需要等待打印完成。"));
                orderStatus = 0;
            }
            job.order_status = orderStatus;
            takenStatus = orderStatus;
            // result_code and result_msg come from the kept entry, defaulting to -1 and empty.
            job.result_code = LibJson::IntOf(entry, "result_code", -1);
            job.result_msg = LibJson::StrOf(entry, "result_msg");
        }
    }
    if (!taken) {
        TLog::Error(QStringLiteral(
            "*** 出错了，发送任务后，根据任务ID查询不到匹配当前制造编号的任务（任务状态设置为获取状态失败） "
            "***"));
        TLog::Error(QStringLiteral("服务器返回的json字符串：\r\n") + reply);
        job.Status = -2;
    } else {
        // The kept order_status is narrowed to qint8 for Status.
        job.Status = static_cast<qint8>(takenStatus);
    }
    return true;
}
