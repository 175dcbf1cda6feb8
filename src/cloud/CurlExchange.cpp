/*
 * Performs one HTTP exchange with libcurl and returns its outcome as a Response. Perform rejects
 * addresses without an http or https scheme before any traffic. It configures an easy handle with
 * TLS checks, headers, an optional POST body and callbacks that share a State on its stack, then
 * drives the handle through a multi handle in 10 ms poll steps. Between steps it checks the
 * program stop flag and an idle time-out. Body bytes go either to the request's sink, which can
 * abort the transfer, or into response.body.
 */
#include "cloud/CurlExchange.h"

#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "base/Config.h"
#include "base/Flags.h"
#include "base/LogSecrets.h"

namespace CurlExchange {
namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init is not thread-safe, so call_once runs it exactly once across all threads.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared by the callbacks through their user pointers; it lives on Perform's stack for the whole
// transfer.
struct State {
    const Request* request = nullptr;
    Response* response = nullptr;
    bool aborted = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* st = static_cast<State*>(user);
    const size_t n = size * count;
    // With a sink the body is streamed rather than kept, so response.body stays empty.
    if (st->request->sink) {
        if (!st->request->sink(data, n)) {
            st->aborted = true;
            return 0; // makes libcurl stop with CURLE_WRITE_ERROR
        }
        return n;
    }
    st->response->body.append(data, static_cast<qsizetype>(n));
    return n;
}

// Called once the connection stands and before the request goes out.
int OnConnected(void* user, char*, char*, int, int) {
    // Setting connected turns on the idle time-out check in Perform's loop.
    static_cast<State*>(user)->response->connected = true;
    return CURL_PREREQFUNC_OK;
}

int OnProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* st = static_cast<State*>(user);
    if (st->request->progress)
        st->request->progress(dlnow, dltotal, ulnow, ultotal);
    // A service that never answers must not hold up the end of the program or of a transfer.
    return Flags::StopRequested() ? 1 : 0;
}

} // namespace

void ApplyTlsSettings(CURL* curl) {
    // Allows TLS 1.2 or newer, with the peer certificate and the host name both verified.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // An empty setting keeps libcurl's built-in CA store.
    const QByteArray caFile = Setting(Keys::CloudServerCAFile).trimmed().toLocal8Bit();
    if (!caFile.isEmpty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.constData()); // copied by libcurl
}

Response Perform(const Request& request) {
    GlobalInit();
    Response response;
    State st{&request, &response};

    // libcurl would guess a scheme (and look up a host name) for an address without one; an
    // address left empty in the settings must fail here without any traffic.
    const QByteArray lower = request.url.left(8).toLower();
    if (!lower.startsWith("http://") && !lower.startsWith("https://")) {
        response.code = CURLE_URL_MALFORMAT;
        response.error = Logging::Redact(
            QStringLiteral("URL without http:// or https://: %1").arg(QString::fromUtf8(request.url)));
        return response;
    }

    CURL* curl = curl_easy_init();
    if (!curl) {
        response.code = CURLE_OUT_OF_MEMORY;
        response.error = QString::fromUtf8(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        return response;
    }
    // libcurl writes its detailed message here; curl_easy_strerror is used only when it stays
    // empty.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const QByteArray& h : request.headers)
        headers = curl_slist_append(headers, h.constData());

    curl_easy_setopt(curl, CURLOPT_URL, request.url.constData());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals, which it would otherwise use for name-lookup time-outs;
    // this is required when several threads run transfers.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Restricts both the first request and any redirect target to HTTP and HTTPS.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_PROXY, ""); // as the Windows clients: no proxy from the environment
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // Only the connection phase has a libcurl time-out; after that the idle check below limits
    // stalls.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
    ApplyTlsSettings(curl);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, OnConnected);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &st);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &st);
    if (request.post) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl does not copy POSTFIELDS, so request.body must stay unchanged until Perform
        // returns, which the const reference ensures.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.constData());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    // Large bodies would otherwise wait a second for "100 Continue".
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The setup hook runs last, so it can override any option set above.
    if (request.setup)
        request.setup(curl);

    // A multi handle lets this loop return control between polls to check the stop flag and the
    // idle time.
    CURLM* multi = curl_multi_init();
    curl_multi_add_handle(multi, curl);

    // The read time-out counts from the last byte that moved in either direction, once connected.
    constexpr std::chrono::milliseconds kPollStep{10};
    auto lastActivity = Clock::now();
    curl_off_t lastBytes = -1;
    bool idleExpired = false;
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        // Drains every queued message; CURLMSG_DONE carries the transfer's final result.
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                done = true;
            }
        }
        // If running drops to 0 without a DONE message, result stays CURLE_OK.
        if (done || running == 0)
            break;
        if (Flags::StopRequested()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (response.connected && request.idleTimeout.count() > 0) {
            curl_off_t up = 0, down = 0, head = 0;
            curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &up);
            curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &down);
            curl_easy_getinfo(curl, CURLINFO_HEADER_SIZE, &head);
            // Header bytes count too, so a server that is still sending headers is not idle.
            const curl_off_t total = up + down + head;
            // Example: with a 30000 ms idle time-out, a total that stays unchanged through 30 s of
            // polls ends the transfer with CURLE_OPERATION_TIMEDOUT.
            if (total != lastBytes) {
                lastBytes = total;
                lastActivity = Clock::now();
            } else if (Clock::now() - lastActivity >= request.idleTimeout) {
                idleExpired = true;
                result = CURLE_OPERATION_TIMEDOUT;
                break;
            }
        }
        // Waits at most 10 ms for socket activity, which bounds how late the stop and idle checks
        // run.
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(kPollStep.count()), nullptr);
    }

    response.code = static_cast<int>(result);
    // The idle message replaces libcurl's, whose error buffer says nothing about this check.
    if (idleExpired)
        response.error =
            QStringLiteral("Operation timed out (no data within %1 ms)").arg(request.idleTimeout.count());
    else if (result != CURLE_OK)
        // libcurl's texts may carry the whole URL with its parameters.
        response.error = Logging::Redact(QString::fromUtf8(errbuf[0] ? errbuf : curl_easy_strerror(result)));
    // httpStatus stays 0 when no response line arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.httpStatus);
    curl_off_t up = 0;
    curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &up);
    response.uploaded = up;

    // The easy handle leaves the multi handle before either is cleaned up, and the header list is
    // freed last because the easy handle refers to it until its cleanup.
    curl_multi_remove_handle(multi, curl);
    curl_multi_cleanup(multi);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    return response;
}

} // namespace CurlExchange
