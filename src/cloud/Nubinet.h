#pragma once

#include <functional>

#include <QByteArray>
#include <QString>

#include "domain/ServiceRecords.h"

// The HTTP transfer library of the maker (download a file, upload a file as a multipart
// form), over libcurl with the same contracts.
namespace Nubinet {

// Bytes done and total (0 while unknown), and the id the caller handed in. Runs on the calling thread.
using PFnOnProgress = std::function<void(quint64 cur, quint64 total, unsigned tid)>;

// Reply buffer size of the upload; longer replies are cut.
inline constexpr int kUploadReplyBuffer = 524288;

// Downloads `url` into `targetFile` (through a temporary file beside it, renamed at the end).
// 0 when the file was stored completely; otherwise the libcurl error code, or the HTTP status
// when the server answered with one of 400 and above, or -1 when the file cannot be written.
int HttpDownloadFile_2(const QString& targetFile, const QString& url, const PFnOnProgress& onProgress,
                       unsigned tid);
int HttpDownloadFile(const QString& targetFile, const QString& url);

// A download whose file is only kept when its digest matches the one the service announced.
// Same results as HttpDownloadFile_2, plus kChecksumMismatch; with `checksum` empty it is
// HttpDownloadFile_2. A stop flag of the calling thread (Flags::ScopedStopFlag) ends the
// transfer with CURLE_ABORTED_BY_CALLBACK (42); the file is not kept then either.
inline constexpr int kChecksumMismatch =
    static_cast<int>(0x80091007); // the system's "hash value is not correct"
int HttpDownloadFileChecked(const QString& targetFile, const QString& url, const TFileChecksum& checksum,
                            const PFnOnProgress& onProgress, unsigned tid);

// Uploads `filePath` as the form field "file" of a multipart POST to `url`, announcing
// `uploadName` (empty: the file's own name). `statusCode` gets the HTTP status (0 when none
// arrived), `reply` the reply body cut to `replySize` - 1 bytes; `replySize` is set to the
// length kept. Returns 0 when the exchange completed, otherwise the libcurl error code.
int HttpUploadFile(const QString& url, const QString& filePath, const QString& uploadName, int& statusCode,
                   QByteArray& reply, int& replySize);

} // namespace Nubinet
