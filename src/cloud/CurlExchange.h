#pragma once

#include <chrono>
#include <functional>

#include <QByteArray>
#include <QList>
#include <QString>

typedef void CURL;

// One HTTP exchange over libcurl, shared by the transports of this folder. It adds what
// libcurl lacks for them: a read time-out that counts inactivity (like a socket receive
// time-out, not a total), progress figures for the stepped POST, and one set of safe defaults
// (http and https only, TLS 1.2 or newer with certificate and host checks, no proxy from the
// environment, no signals).
namespace CurlExchange {

struct Request {
    QByteArray url;
    bool post = false;
    QByteArray body;                                 // POST body (ignored when `setup` installs a MIME body)
    QList<QByteArray> headers;                       // "Name: value"
    std::chrono::milliseconds connectTimeout{20000}; // already scaled
    std::chrono::milliseconds idleTimeout{60000};    // already scaled; 0 = none
    bool followRedirects = true;
    // Extra options (MIME bodies, ...). Runs after the defaults.
    std::function<void(CURL*)> setup;
    // Receives the body; return false to abort. Without it the body is collected in Response.
    std::function<bool(const char* data, size_t size)> sink;
    // Byte counts while the exchange runs (down, up).
    std::function<void(qint64 downloaded, qint64 downloadTotal, qint64 uploaded, qint64 uploadTotal)>
        progress;
};

struct Response {
    int code = 0;           // CURLcode; 28 also when our read time-out fired
    QString error;          // libcurl's message for `code`
    long httpStatus = 0;    // 0 when no status line arrived
    QByteArray body;        // unless a sink took it
    bool connected = false; // a connection was made (the request could be sent)
    qint64 uploaded = 0;    // request body bytes handed to the kernel
};

Response Perform(const Request& request);

// CA file for https checks besides the system store ([CloudServer] CAFile); empty = system only.
void ApplyTlsSettings(CURL* curl);

} // namespace CurlExchange
