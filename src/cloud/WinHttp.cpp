/*
 * Carries out a stepped form or multipart POST on top of a single CurlExchange call. Run checks
 * the host and path, performs the exchange, then walks WorkingStep through 1..8, reporting the
 * first failed step through Fail. Fail logs the step message and throws NubiError. CodeFromCurl
 * turns curl results into numeric codes, and SysErrorMessage turns those codes into text.
 * MultipartBody and ContentTypeForFile build the bodies used for file posts.
 */
#include "cloud/WinHttp.h"

#include <cstring>

#include <QFileInfo>
#include <QRandomGenerator>

#include <curl/curl.h>

#include "base/AnsiCodec.h"
#include "base/Lib_Log.h"
#include "base/NubiError.h"
#include "base/Timing.h"
#include "cloud/CurlExchange.h"

namespace WinHttp {
namespace {

struct CodeText {
    unsigned code;
    const char* text;
};

// Searched linearly by SysErrorMessage. A code inside 12000..12184 that is not listed gets
// "Unspecified error.".
constexpr CodeText kTexts[] = {
    {12001, "Out of handles."},
    {12002, "Time out."},
    {12004, "Internal error."},
    {12005, "Invalid URL."},
    {12006, "Unrecognized Scheme."},
    {12007, "Name not resolved."},
    {12009, "Invalid option."},
    {12011, "Option not settable."},
    {12012, "Shutdown."},
    {12015, "Login failure."},
    {12017, "Operation cancelled."},
    {12018, "Incorrect handle type."},
    {12019, "Incorrect handle state."},
    {12029, "Can not connect."},
    {12030, "Connection error."},
    {12032, "Resend request."},
    {12037, "Secure Cert Date Invalid."},
    {12038, "Secure Cert CN Invalid."},
    {12044, "Client auth cert needed."},
    {12045, "Secure Invalid CA."},
    {12057, "Secure Cert Rev Failed."},
    {12100, "Can not call before open."},
    {12101, "Can not call before send."},
    {12102, "Can not call after send."},
    {12103, "Can not call after open."},
    {12150, "Header not found."},
    {12152, "Invalid Server Response."},
    {12154, "Invalid query request."},
    {12155, "Header already exists."},
    {12156, "Redirect failed."},
    {12157, "Secure Channel Error."},
    {12166, "Bad auto proxy script."},
    {12167, "Unable to download Script."},
    {12169, "Secure Invalid Cert."},
    {12170, "Secure Cert Revoked."},
    {12172, "Not initialized."},
    {12175, "Secure Failure."},
    {12178, "Auto proxy service error."},
    {12179, "Secure Cert Wrong Usage."},
    {12180, "Auto Detection Failed."},
    {12181, "Header Count Exceeded."},
    {12182, "Header Size Overflow."},
    {12183, "Chunked Encoding Header Size Overflow."},
    {12184, "Response Drain Overflow."},
};

// Step messages; %s is the error text.
const char* const kStepMessages[] = {
    "",
    "POST发送数据失败 1，不能初始化Session: %s",
    "POST发送数据失败 2，不能创建Connect: %s",
    "POST发送数据失败 3，不能创建Request: %s",
    "POST发送数据失败 4，不能发送Request: %s",
    "POST发送数据失败 5，不能接收服务器Response(: %s",
    "POST发送数据失败 6，不能查询服务器数据大小: %s",
    "POST发送数据失败 7，申请内存失败: %s",
    "POST发送数据失败 8，不能读取服务器返回的数据: %s",
};

// `step` indexes kStepMessages, so it must be 1..8, since entry 0 is empty. The log level follows
// ex.warnLevel, and the throw means callers of Run see every failure only as NubiError.
[[noreturn]] void Fail(int step, unsigned code, const Exchange& ex) {
    const QString message = QString::asprintf(kStepMessages[step], qUtf8Printable(SysErrorMessage(code)));
    if (ex.warnLevel)
        TLog::Warn(message);
    else
        TLog::Error(message);
    throw NubiError(message);
}

// The request path as the service sends it: converted to the ANSI code page, with unsafe
// characters and "%" escaped.
QByteArray EscapePath(const QString& path) {
    QByteArray raw = AnsiCodec::FromUnicode(path);
    // A missing leading "/" is added, so "" becomes "/" and "upload" becomes "/upload".
    if (!raw.startsWith('/'))
        raw.prepend('/');
    QByteArray out;
    for (char ch : raw) {
        const auto c = static_cast<unsigned char>(ch);
        // Bytes up to 0x20, from 0x7F up, and the listed characters become uppercase %XX; for
        // example space gives "%20", '#' gives "%23" and 0xE9 gives "%E9". The range test comes
        // first, so NUL never reaches strchr, which would match the string's terminator.
        if (c <= 0x20 || c >= 0x7F || std::strchr("%\"<>\\^`{|}#", c))
            out += '%' + QByteArray::number(c, 16).rightJustified(2, '0').toUpper();
        else
            out += ch;
    }
    return out;
}

bool ValidUrl(const QByteArray& url) {
    // The curl URL parser is used only as a check, and its handle is freed before returning.
    CURLU* u = curl_url();
    const bool ok = curl_url_set(u, CURLUPART_URL, url.constData(), 0) == CURLUE_OK;
    curl_url_cleanup(u);
    return ok;
}

// Name of the file part: quotes and line breaks cannot stand inside the quoted value.
QByteArray QuotedFileName(const QString& name) {
    QByteArray out;
    // The name is encoded as UTF-8 and only the three listed characters are replaced, for example
    // a"b becomes a%22b.
    for (char ch : name.toUtf8()) {
        if (ch == '"')
            out += "%22";
        else if (ch == '\r')
            out += "%0D";
        else if (ch == '\n')
            out += "%0A";
        else
            out += ch;
    }
    return out;
}

} // namespace

QString SysErrorMessage(unsigned code) {
    // Codes outside the table's range are taken as C runtime error numbers and described by
    // strerror.
    if (code < 12000 || code > 12184)
        return QString::fromLocal8Bit(std::strerror(static_cast<int>(code)));
    for (const CodeText& t : kTexts)
        if (t.code == code)
            return QString::fromLatin1(t.text);
    return QStringLiteral("Unspecified error.");
}

// Curl results with no case here become kInternalError.
unsigned CodeFromCurl(int curlCode) {
    switch (curlCode) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return kNameNotResolved;
    case CURLE_COULDNT_CONNECT:
        return kCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
        return kTimeout;
    case CURLE_URL_MALFORMAT:
        return kInvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return kUnrecognizedScheme;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
        return kInvalidServerResponse;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
        return kConnectionError;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
        return kSecureFailure;
    case CURLE_TOO_MANY_REDIRECTS:
        return kRedirectFailed;
    case CURLE_OUT_OF_MEMORY:
        return kOutOfHandles;
    default:
        return kInternalError;
    }
}

QString Run(const Exchange& ex, unsigned& WorkingStep) {
    // The smallest pause of the reading loop: the server's data is given time to arrive.
    constexpr std::chrono::milliseconds kReadPause{500};
    constexpr int kMaxReadPasses = 3;
    // One scaled value serves as both the connect and the idle time-out.
    const std::chrono::milliseconds timeout = Timing::Scaled(std::chrono::milliseconds(ex.timeoutMs));

    // No session object exists here, so step 1 cannot fail and is only recorded.
    WorkingStep = 0;
    // Step 1: the session with its time-outs.
    WorkingStep = 1;

    // Step 2: the server. Name resolution and the connection itself happen during the send;
    // their failures are reported here, as the service does.
    const QByteArray host = AnsiCodec::FromUnicode(ex.domain);
    const QByteArray base =
        QByteArray(ex.https ? "https://" : "http://") + host + ':' + QByteArray::number(ex.port);
    // The base is checked with a trailing "/" before the path is added. An empty host, port 0 or
    // an unparsable host therefore fails at step 2 with kInvalidUrl.
    if (host.isEmpty() || ex.port == 0 || !ValidUrl(base + '/'))
        Fail(2, kInvalidUrl, ex);

    // Step 3: the request for the path.
    const QByteArray url = base + EscapePath(ex.path);
    // Only the escaped path can make this URL invalid. That failure is reported as step 3 with
    // WorkingStep left at 2.
    if (!ValidUrl(url)) {
        WorkingStep = 2;
        Fail(3, kInvalidUrl, ex);
    }

    CurlExchange::Request req;
    req.url = url;
    req.post = true;
    req.body = ex.body;
    req.headers = {"Content-Type: " + ex.contentType, "User-Agent: " + ex.agent};
    req.connectTimeout = timeout;
    req.idleTimeout = timeout;
    const CurlExchange::Response res = CurlExchange::Perform(req);

    // Resolution and connection failures surface only after the exchange. They are reported as
    // step 2, for example CURLE_COULDNT_RESOLVE_HOST gives kNameNotResolved.
    if (!res.connected) {
        WorkingStep = 1;
        Fail(2, CodeFromCurl(res.code), ex);
    }
    // Fewer bytes uploaded than the body holds fails step 4. When curl reported no error, the code
    // is taken as CURLE_SEND_ERROR, giving kConnectionError.
    WorkingStep = 3;
    // Step 4: request and body out.
    if (res.uploaded < ex.body.size())
        Fail(4, CodeFromCurl(res.code ? res.code : CURLE_SEND_ERROR), ex);
    // Status 0 means no response head arrived. Without a curl error it is reported as
    // CURLE_GOT_NOTHING, giving kInvalidServerResponse.
    WorkingStep = 4;
    // Step 5: the response head.
    if (res.httpStatus == 0)
        Fail(5, CodeFromCurl(res.code ? res.code : CURLE_GOT_NOTHING), ex);
    WorkingStep = 5;

    // Reading loop: the reply is the first non-empty block; two empty passes and the third
    // ends the exchange without a reply.
    QString result;
    bool delivered = false;
    // There is one exchange, so only pass 1 gets res.body and later passes get an empty block. A
    // non-empty body ends the loop after pass 1 and one pause. An empty body runs three passes and
    // three pauses and ends with the no-data message.
    for (int passes = 1;; ++passes) {
        // res does not change between passes, so only pass 1 can fail here.
        if (res.code != CURLE_OK)
            Fail(6, CodeFromCurl(res.code), ex); // the body broke off
        const QByteArray block = delivered ? QByteArray() : res.body;
        delivered = true;
        WorkingStep = 6;
        WorkingStep = 7;
        // The block is cut at its first NUL byte before decoding.
        const qsizetype zero = block.indexOf('\0');
        result += QString::fromUtf8(zero < 0 ? block : block.left(zero));
        WorkingStep = 8;
        // This is reached only after earlier blocks were empty, because a non-empty block breaks
        // the loop on its own pass.
        if (passes >= kMaxReadPasses)
            result = QStringLiteral("服务器没有返回数据 9。");
        Timing::Sleep(kReadPause);
        if (!block.isEmpty() || passes >= kMaxReadPasses)
            break;
    }
    return result;
}

QByteArray ContentTypeForFile(const QString& fileName) {
    // The suffix is matched in lower case, so "LOG" gives text/plain; no suffix or an unknown one
    // gives application/octet-stream.
    const QString ext = QFileInfo(fileName).suffix().toLower();
    if (ext == QLatin1String("txt") || ext == QLatin1String("log"))
        return "text/plain";
    if (ext == QLatin1String("json"))
        return "application/json";
    if (ext == QLatin1String("zip"))
        return "application/zip";
    if (ext == QLatin1String("7z"))
        return "application/x-7z-compressed";
    if (ext == QLatin1String("zlib"))
        return "application/zlib";
    if (ext == QLatin1String("pdf"))
        return "application/pdf";
    return "application/octet-stream";
}

QByteArray MultipartBody(const QString& fieldName, const QString& fileName, const QByteArray& content,
                         QByteArray& boundary) {
    // Two random 64-bit values in hex make up the boundary. Leading zeros are dropped, so its
    // length varies.
    boundary = "----NubiscopeBoundary" + QByteArray::number(QRandomGenerator::system()->generate64(), 16) +
               QByteArray::number(QRandomGenerator::system()->generate64(), 16);
    QByteArray body;
    // The 512 extra bytes cover the part headers and the delimiters.
    body.reserve(content.size() + 512);
    body += "--" + boundary + "\r\n";
    // The field name gets the same quoting as the file name.
    body += "Content-Disposition: form-data; name=\"" + QuotedFileName(fieldName) + "\"; filename=\"" +
            QuotedFileName(fileName) + "\"\r\n";
    body += "Content-Type: " + ContentTypeForFile(fileName) + "\r\n\r\n";
    body += content;
    // The closing delimiter ends with "--" and is preceded by the CRLF that ends the content.
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

} // namespace WinHttp
