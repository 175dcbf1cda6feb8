#pragma once

#include <QByteArray>
#include <QString>

// The stepped POST exchanges (form text and multipart file) with the progress report of the
// Windows HTTP service they replace: `WorkingStep` holds the last completed step 0..8, so a
// caller knows whether the request may already have reached the server (from 4 on).
//
// Steps: 1 session, 2 connect (name resolution and connection failures end here), 3 request,
// 4 send request and body, 5 receive the response head, 6 query available data,
// 7 allocate, 8 read. A failed step logs its message and throws NubiError with it.
namespace WinHttp {

// Error codes of the Windows HTTP service that our libcurl failures map onto.
enum : unsigned {
    kOutOfHandles = 12001,
    kTimeout = 12002,
    kInternalError = 12004,
    kInvalidUrl = 12005,
    kUnrecognizedScheme = 12006,
    kNameNotResolved = 12007,
    kCannotConnect = 12029,
    kConnectionError = 12030,
    kRedirectFailed = 12156,
    kInvalidServerResponse = 12152,
    kSecureFailure = 12175,
};

// English text of an error code: the service's own table for 12000..12184, the operating
// system's message for any other code.
QString SysErrorMessage(unsigned code);

// The service's error code for a libcurl result.
unsigned CodeFromCurl(int curlCode);

struct Exchange {
    bool https = false;
    QString domain;
    quint16 port = 80;
    QString path;           // request path with optional query; a missing leading "/" is added
    QByteArray contentType; // value of the Content-Type header
    QByteArray body;
    QByteArray agent;
    unsigned timeoutMs = 10000; // design value for each stage; scaled here
    bool warnLevel = false;     // failures logged at Warn instead of Error
};

// Runs the exchange and returns the reply text (see the reading loop in the .cpp).
QString Run(const Exchange& exchange, unsigned& WorkingStep);

// multipart/form-data body with one file part (RFC 7578); returns the body and sets `boundary`.
QByteArray MultipartBody(const QString& fieldName, const QString& fileName, const QByteArray& content,
                         QByteArray& boundary);
// Content type of a file part, from the file name's extension.
QByteArray ContentTypeForFile(const QString& fileName);

} // namespace WinHttp
