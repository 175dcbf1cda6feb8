/*
 * Performs file downloads and multipart uploads through CurlExchange::Perform, building a Request
 * with scaled timeouts and callbacks. A download streams each received piece into the digests and
 * into a WholeFile::Writer. Only after the transfer ends does it decide whether to cancel or
 * commit the file, checking a write failure, then a curl error, then a digest mismatch. The upload
 * builds its MIME form inside the setup callback and frees it after Perform returns.
 */
#include "cloud/Nubinet.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <curl/curl.h>

#include "base/Timing.h"
#include "base/WholeFile.h"
#include "cloud/CurlExchange.h"

namespace Nubinet {
namespace {

using std::chrono::milliseconds;
// Base timeouts in milliseconds, passed through Timing::Scaled before use.
constexpr milliseconds kConnectTimeout{20000};
constexpr milliseconds kReadTimeout{60000};

} // namespace

int HttpDownloadFile_2(const QString& targetFile, const QString& url, const PFnOnProgress& onProgress,
                       unsigned tid) {
    return HttpDownloadFileChecked(targetFile, url, {}, onProgress, tid);
}

int HttpDownloadFileChecked(const QString& targetFile, const QString& url, const TFileChecksum& checksum,
                            const PFnOnProgress& onProgress, unsigned tid) {
    // Written beside the target and renamed over it only once complete and checked: a cut
    // transfer or a wrong package never leaves a file under the target's name.
    WholeFile::Writer out(targetFile);
    if (!out.Open())
        return -1;
    // Set by the sink when a write fails. It is checked before curl's result, so the caller gets
    // -1 rather than the transfer's error code.
    bool writeFailed = false;
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    QCryptographicHash md5(QCryptographicHash::Md5);
    // An empty expected digest turns that check off. With both empty, a download is accepted on
    // transfer success alone.
    const bool checkSha256 = !checksum.sha256.isEmpty();
    const bool checkMd5 = !checksum.md5.isEmpty();

    CurlExchange::Request req;
    req.url = url.toUtf8();
    req.connectTimeout = Timing::Scaled(kConnectTimeout);
    req.idleTimeout = Timing::Scaled(kReadTimeout);
    // Each piece is hashed before it is written, so the digests cover every byte received,
    // including a piece whose write then fails.
    req.sink = [&](const char* data, size_t size) {
        const QByteArrayView piece(data, static_cast<qsizetype>(size));
        if (checkSha256)
            sha256.addData(piece);
        if (checkMd5)
            md5.addData(piece);
        if (!out.Write(data, static_cast<qint64>(size))) {
            writeFailed = true;
            return false;
        }
        return true;
    };
    // Without a callback no progress function is set. With one, only the download counts and tid
    // reach the caller; the upload counts are dropped.
    if (onProgress)
        req.progress = [&](qint64 down, qint64 total, qint64, qint64) {
            onProgress(static_cast<quint64>(down), static_cast<quint64>(total), tid);
        };
    // An error page must not end up as the file.
    req.setup = [](CURL* curl) { curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L); };

    const CurlExchange::Response res = CurlExchange::Perform(req);
    if (writeFailed) {
        out.Cancel();
        return -1;
    }
    if (res.code != CURLE_OK) {
        out.Cancel();
        // With FAILONERROR, an HTTP status of 400 or more shows up as CURLE_HTTP_RETURNED_ERROR.
        // The status itself is returned, for example 404; any other failure returns the curl code.
        if (res.code == CURLE_HTTP_RETURNED_ERROR && res.httpStatus >= 400)
            return static_cast<int>(res.httpStatus);
        return res.code;
    }
    // A digest that is not even hex compares unequal: the file is refused, never waved through.
    const auto matches = [](QCryptographicHash& hash, const QString& expected) {
        // The expected text is trimmed and compared without regard to case, so an upper-case
        // digest with a trailing newline still matches.
        return QString::fromLatin1(hash.result().toHex()).compare(expected.trimmed(), Qt::CaseInsensitive) ==
               0;
    };
    if ((checkSha256 && !matches(sha256, checksum.sha256)) || (checkMd5 && !matches(md5, checksum.md5))) {
        out.Cancel();
        return kChecksumMismatch;
    }
    // A non-zero Commit result maps to -1, like any other write failure.
    return out.Commit() == 0 ? 0 : -1;
}

int HttpDownloadFile(const QString& targetFile, const QString& url) {
    // No progress callback, tid 0 and an empty checksum.
    return HttpDownloadFile_2(targetFile, url, nullptr, 0);
}

int HttpUploadFile(const QString& url, const QString& filePath, const QString& uploadName, int& statusCode,
                   QByteArray& reply, int& replySize) {
    statusCode = 0;
    const QByteArray path = QFile::encodeName(filePath);
    // The announced name is sent as UTF-8, while the local path uses the file system encoding.
    const QByteArray name = (uploadName.isEmpty() ? QFileInfo(filePath).fileName() : uploadName).toUtf8();
    curl_mime* mime = nullptr;

    CurlExchange::Request req;
    req.url = url.toUtf8();
    req.post = true;
    req.headers = {"User-Agent: Nubinet"};
    req.connectTimeout = Timing::Scaled(kConnectTimeout);
    req.idleTimeout = Timing::Scaled(kReadTimeout);
    req.setup = [&](CURL* curl) {
        // mime is declared outside the lambda so it can be freed after Perform. If setup never
        // runs it stays null, which curl_mime_free accepts.
        mime = curl_mime_init(curl);
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, "file");
        curl_mime_filedata(part, path.constData());
        curl_mime_filename(part, name.constData());
        curl_mime_type(part, "application/octet-stream");
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    };
    const CurlExchange::Response res = CurlExchange::Perform(req);
    curl_mime_free(mime);

    statusCode = static_cast<int>(res.httpStatus);
    // replySize comes in as the buffer capacity, and the body keeps at most capacity - 1 bytes.
    // For example, 524288 in keeps up to 524287 bytes; 0 or less is treated as 1 and keeps
    // nothing.
    const int capacity = replySize > 0 ? replySize : 1;
    reply = res.body.left(capacity - 1);
    replySize = static_cast<int>(reply.size());
    // The HTTP status does not affect the result: a completed exchange with a 500 reply still
    // returns CURLE_OK.
    return res.code;
}

} // namespace Nubinet
