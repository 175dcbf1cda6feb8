/*
 * Carries the requests of the cloud print service over HTTP. Plain GET and form POST go through
 * CurlExchange and hand back the body and the HTTP status. Stepped posts and multipart file posts
 * are built as WinHttp::Exchange values and run by WinHttp::Run. Uploads through the transfer
 * library go to Nubinet. Every call builds its own request and shares only the connect time-out
 * constant, which is scaled by Timing::Scaled like the caller's read time-out.
 */
#include "cloud/RemoteCall.h"

#include <QFile>
#include <QFileInfo>

#include <curl/curl.h>

#include "base/AnsiCodec.h"
#include "base/Lib_Json.h"
#include "base/Lib_Log.h"
#include "base/NubiError.h"
#include "base/Timing.h"
#include "cloud/CurlExchange.h"
#include "cloud/Nubinet.h"
#include "cloud/WinHttp.h"

namespace {

using std::chrono::milliseconds;
// Design value of 20 s for every connect; each request scales it again.
constexpr milliseconds kConnectTimeout{20000};

// What the HTTP component treats as an error: no exchange, or an error status.
bool ExchangeFailed(const CurlExchange::Response& res, QString& message) {
    // A transport failure is any result other than CURLE_OK, and the library's own error text
    // becomes the log message.
    if (res.code != CURLE_OK) {
        message = res.error;
        return true;
    }
    // Error statuses count as failures, so their body never reaches the caller. For example, 404
    // logs "HTTP/1.1 404" and the call returns -2, while 302 is returned as 302 with its body.
    if (res.httpStatus >= 400) {
        message = QStringLiteral("HTTP/1.1 %1").arg(res.httpStatus);
        return true;
    }
    return false;
}

} // namespace

int TRemoteCall::GetJsonFromHttp_Get(const QString& url, QString& strRet, int iReadTimeOut) {
    strRet.clear();
    // Stays -1 only when an exception is thrown before a status is known; strRet is then left
    // empty because it was cleared above.
    int result = -1;
    try {
        CurlExchange::Request req;
        req.url = url.toUtf8();
        req.connectTimeout = Timing::Scaled(kConnectTimeout);
        // The caller's read time-out limits how long the transfer may sit idle, not the whole
        // exchange.
        req.idleTimeout = Timing::Scaled(milliseconds(iReadTimeOut));
        TLog::Trace(QStringLiteral("Http_Get start."));
        const CurlExchange::Response res = CurlExchange::Perform(req);
        QString message;
        if (ExchangeFailed(res, message)) {
            // The URL passes through LibJson::MaskSecrets before it is logged.
            TLog::Error(QString::asprintf("GetJsonFromHttp_Get 获取数据异常1: %s\r\n%s",
                                          qUtf8Printable(message),
                                          qUtf8Printable(LibJson::MaskSecrets(url))));
            return -2;
        }
        // The reply is decoded as UTF-8, and every status below 400 returns its body, with a
        // warning for anything but 200.
        strRet = QString::fromUtf8(res.body);
        result = static_cast<int>(res.httpStatus);
        if (result != 200)
            TLog::Warn(QStringLiteral("通讯可能不太正常，HTTP ResponseCode = ") + QString::number(result));
    } catch (const std::exception& e) {
        TLog::Error(QStringLiteral("GetJsonFromHttp_Get 通讯过程中出现异常2：") +
                    QString::fromUtf8(e.what()));
    }
    return result;
}

int TRemoteCall::GetJsonFromHttp_Post(const QString& apiPath, const QString& strSend, QString& strRet,
                                      int iReadTimeOut) {
    strRet.clear();
    int result = -1;
    try {
        CurlExchange::Request req;
        req.url = apiPath.toUtf8();
        req.post = true;
        // The request body is converted to the ANSI code page, while the reply is still decoded as
        // UTF-8.
        req.body = AnsiCodec::FromUnicode(strSend);
        req.headers = {"Content-Type: application/x-www-form-urlencoded"};
        req.connectTimeout = Timing::Scaled(kConnectTimeout);
        req.idleTimeout = Timing::Scaled(milliseconds(iReadTimeOut));
        const CurlExchange::Response res = CurlExchange::Perform(req);
        QString message;
        // Failures here are logged as warnings with the plain path, where the GET logs an error
        // with a masked URL.
        if (ExchangeFailed(res, message)) {
            TLog::Warn(QStringLiteral("GetJsonFromHttp_Post 过程中发生异常1：") + message +
                       QStringLiteral("\r\n") + apiPath);
            return -2;
        }
        strRet = QString::fromUtf8(res.body);
        result = static_cast<int>(res.httpStatus);
        if (result != 200)
            TLog::Warn(QStringLiteral("通讯可能不太正常，HTTP ResponseCode = ") + QString::number(result));
    } catch (const std::exception& e) {
        TLog::Error(QStringLiteral("GetJsonFromHttp_Post 通讯过程中出现异常2：") +
                    QString::fromUtf8(e.what()));
    }
    return result;
}

QString TRemoteCall::PostParameters_WinHttp(const QString& domain, quint16 wPORT, const QString& path,
                                            const QString& dat, unsigned& WorkingStep, unsigned TimeOut,
                                            bool https) {
    WinHttp::Exchange ex;
    ex.https = https;
    ex.domain = domain;
    ex.port = wPORT;
    ex.path = path;
    ex.contentType = "application/x-www-form-urlencoded";
    ex.body = AnsiCodec::FromUnicode(dat);
    ex.agent = "Nubiscope post print data";
    ex.timeoutMs = TimeOut;
    // With warnLevel false, a failed step of this post is logged as an error; the file post below
    // logs as a warning.
    ex.warnLevel = false;
    return WinHttp::Run(ex, WorkingStep);
}

QString TRemoteCall::PostFile_WinHttp(const QString& domain, quint16 wPORT, const QString& path,
                                      const QString& filename, const QString& FieldName,
                                      unsigned& WorkingStep, unsigned TimeOut, bool https) {
    // Reset first, so a file that cannot be read throws with the step still at 0 and no connection
    // tried.
    WorkingStep = 0;
    QFile file(filename);
    if (!file.open(QIODevice::ReadOnly))
        throw NubiError(QStringLiteral("无法读取文件：%1（%2）").arg(filename, file.errorString()));
    // The whole file is held in memory and then copied into the multipart body.
    const QByteArray content = file.readAll();
    file.close();

    QByteArray boundary;
    WinHttp::Exchange ex;
    // MultipartBody picks the boundary and writes it back, so the Content-Type on the next line
    // must be built after this call.
    ex.body = WinHttp::MultipartBody(FieldName, QFileInfo(filename).fileName(), content, boundary);
    ex.contentType = "multipart/form-data; boundary=" + boundary;
    ex.https = https;
    ex.domain = domain;
    ex.port = wPORT;
    ex.path = path;
    ex.agent = "Nubiscope post print file";
    ex.timeoutMs = TimeOut;
    ex.warnLevel = true;
    TLog::Warn(QStringLiteral("文件正在使用WinHttp方式上传。"));
    return WinHttp::Run(ex, WorkingStep);
}

int TRemoteCall::UploadFile_CURL(const QString& url, const QString& filename, const QString& uploadname,
                                 int& StatusCode, QString& strRet) {
    if (!QFileInfo::exists(filename))
        throw NubiError(QStringLiteral("待上传的文件不存在：") + filename);
    // An empty upload name falls back to the file's own name, for example "report.zip" for
    // "C:/out/report.zip".
    const QString name = uploadname.isEmpty() ? QFileInfo(filename).fileName() : uploadname;
    QByteArray reply;
    // The reply buffer size starts at Nubinet::kUploadReplyBuffer and is passed to the upload by
    // reference.
    int size = Nubinet::kUploadReplyBuffer;
    const int rc = Nubinet::HttpUploadFile(url, filename, name, StatusCode, reply, size);
    // The reply is cut at its first NUL byte, so zero padding after the text is not decoded.
    const qsizetype zero = reply.indexOf('\0');
    strRet = QString::fromUtf8(zero < 0 ? reply : reply.left(zero));
    return rc;
}

QString TRemoteCall::WinHttpSysErrorMessage(unsigned code) {
    return WinHttp::SysErrorMessage(code);
}

QString TRemoteCall::formatJson(const QString& unit, const QString& text) {
    return ::formatJson(unit, text);
}
