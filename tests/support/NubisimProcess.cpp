/*
 * Drives the nubisim simulator process for tests. Start launches it on a system-chosen port and
 * reads that port from its stdout. Control sends JSON to the simulator's /_sim endpoints, and the
 * helpers build on it: they script responses, add printers, files, drivers and ads, and read back
 * logged requests, sink connections and discovery probes. Each setter returns true only for an
 * HTTP 200. ConfigureClient writes the application's settings to use this simulator and its
 * credentials, and EncipherAppKey prepares the stored form of the app key.
 */
#include "NubisimProcess.h"

#include <algorithm>
#include <cstring>

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TestSupport.h"
#include "base/Config.h"
#include "cloud/AppInfo.h"
#include "cloud/CurlExchange.h"

namespace testsupport {

NubisimProcess::~NubisimProcess() {
    Stop();
}

bool NubisimProcess::Start(const QStringList& extraArgs, QString* error) {
    QStringList args{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                     QStringLiteral("--app-id"), AppID,
                     QStringLiteral("--token"),  Token};
    args += extraArgs;
    // Only the caller's arguments are kept, so Restart can repeat them.
    m_Args = extraArgs;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NUBISIM_APP_KEY"), AppKey); // not on the command line
    m_Process.setProcessEnvironment(env);
    m_Process.setProcessChannelMode(QProcess::SeparateChannels);
    m_Process.start(BinPath(QStringLiteral("nubisim")), args);
    if (!m_Process.waitForStarted(5000)) {
        if (error)
            *error = QStringLiteral("nubisim did not start: ") + m_Process.errorString();
        return false;
    }
    static const QRegularExpression re(QStringLiteral(R"(listening on (https?)://127\.0\.0\.1:(\d+))"));
    QByteArray out;
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired()) {
        // Stops early only when no data came and the process has exited. Otherwise it reads for up
        // to 5 s.
        if (!m_Process.waitForReadyRead(100) && m_Process.state() != QProcess::Running)
            break;
        out += m_Process.readAllStandardOutput();
        const QRegularExpressionMatch m = re.match(QString::fromUtf8(out));
        if (m.hasMatch()) {
            m_Scheme = m.captured(1);
            m_Port = m.captured(2).toInt();
            return true;
        }
    }
    if (error)
        *error = QStringLiteral("nubisim did not come up: ") +
                 QString::fromUtf8(out + m_Process.readAllStandardError());
    Stop();
    return false;
}

void NubisimProcess::Stop() {
    if (m_Process.state() == QProcess::NotRunning)
        return;
    m_Process.terminate();
    // Waits 5 s for a normal exit before killing.
    if (!m_Process.waitForFinished(5000)) {
        m_Process.kill();
        m_Process.waitForFinished(2000);
    }
}

bool NubisimProcess::Restart(QString* error) {
    Stop();
    // The appended --listen names the current address, so the new process should come up where
    // clients already point.
    const QStringList args = m_Args + QStringList{QStringLiteral("--listen"), HostPort()};
    const int port = m_Port;
    if (!Start(args, error))
        return false;
    m_Args = args;
    // True only when the simulator came back on the old port. A different port would leave
    // settings written by ConfigureClient pointing at nothing.
    return m_Port == port;
}

QByteArray NubisimProcess::Control(const char* method, const QString& path, const QByteArray& body,
                                   bool* ok) const {
    CurlExchange::Request req;
    req.url = (BaseUrl() + path).toUtf8();
    // Any method other than "POST" is sent as a plain request without the post flag.
    req.post = std::strcmp(method, "POST") == 0;
    req.body = body;
    req.headers = {"Content-Type: application/json"};
    req.connectTimeout = std::chrono::milliseconds(5000);
    req.idleTimeout = std::chrono::milliseconds(10000);
    const CurlExchange::Response res = CurlExchange::Perform(req);
    if (ok)
        *ok = res.code == 0 && res.httpStatus == 200;
    return res.body;
}

bool NubisimProcess::Script(const json& rules) {
    bool ok = false;
    Control("POST", QStringLiteral("/_sim/script"), QByteArray::fromStdString(rules.dump()), &ok);
    return ok;
}

bool NubisimProcess::Reset() {
    bool ok = false;
    Control("POST", QStringLiteral("/_sim/reset"), "{}", &ok);
    return ok;
}

bool NubisimProcess::SetPrinter(const json& printer) {
    bool ok = false;
    Control("POST", QStringLiteral("/_sim/printer"), QByteArray::fromStdString(printer.dump()), &ok);
    return ok;
}

nlohmann::json NubisimProcess::AddFile(const QString& name, const QByteArray& content, qint64 size) {
    json request = {{"name", name.toStdString()}};
    // With empty content only a size is sent. Otherwise the bytes go as base64.
    if (content.isEmpty())
        request["size"] = size;
    else
        request["content_b64"] = content.toBase64().toStdString();
    bool ok = false;
    const QByteArray body =
        Control("POST", QStringLiteral("/_sim/file"), QByteArray::fromStdString(request.dump()), &ok);
    // An empty object on failure. A malformed reply body makes json::parse throw.
    return ok ? json::parse(body.toStdString()) : json::object();
}

bool NubisimProcess::SetDriver(const json& driver) {
    bool ok = false;
    Control("POST", QStringLiteral("/_sim/driver"), QByteArray::fromStdString(driver.dump()), &ok);
    return ok;
}

bool NubisimProcess::SetAds(const json& ads, int stateCode) {
    bool ok = false;
    const json body = {{"ads", ads}, {"state_code", stateCode}};
    Control("POST", QStringLiteral("/_sim/ads"), QByteArray::fromStdString(body.dump()), &ok);
    return ok;
}

nlohmann::json NubisimProcess::Requests() const {
    bool ok = false;
    const QByteArray body = Control("GET", QStringLiteral("/_sim/requests"), {}, &ok);
    // An empty array when the request fails, so callers can loop over the result without checking.
    if (!ok)
        return json::array();
    return json::parse(body.toStdString());
}

std::vector<nlohmann::json> NubisimProcess::RequestsTo(const QString& suffix) const {
    std::vector<json> out;
    // Matches on the end of each logged path. Entries without a path compare as empty strings.
    for (const json& r : Requests())
        if (QString::fromStdString(r.value("path", std::string())).endsWith(suffix))
            out.push_back(r);
    return out;
}

QByteArray NubisimProcess::Body(const json& request) {
    return QByteArray::fromBase64(QByteArray::fromStdString(request.value("body_b64", std::string())));
}

QByteArray NubisimProcess::FileContent(const json& request, const std::string& field) {
    // Returns empty bytes when no file has that field name.
    for (const json& f : request.value("files", json::array()))
        if (f.value("name", std::string()) == field)
            return QByteArray::fromBase64(QByteArray::fromStdString(f.value("content_b64", std::string())));
    return {};
}

QStringList NubisimProcess::PrinterArgs(const QString& sn, const QString& address, int pstatus,
                                        const QString& model) {
    // Gives one argument in the form "sn,model,address,pstatus".
    return {QStringLiteral("--printer"), QStringLiteral("%1,%2,%3,%4").arg(sn, model, address).arg(pstatus)};
}

QString NubisimProcess::PrinterAddress(int host) {
    // The third octet is the pid modulo 250 plus 1, in the range 1 to 250. For example, pid 1003
    // gives 127.78.4.<host>, so concurrent test processes usually differ.
    return QStringLiteral("127.78.%1.%2").arg(::getpid() % 250 + 1).arg(host);
}

bool NubisimProcess::AddPrinter(const QString& sn, const QString& address, int pstatus,
                                const QString& model) {
    const json printer = {{"sn", sn.toStdString()},
                          {"address", address.toStdString()},
                          {"pstatus", pstatus},
                          {"model", model.toStdString()}};
    bool ok = false;
    Control("POST", QStringLiteral("/_sim/printer/add"), QByteArray::fromStdString(printer.dump()), &ok);
    return ok;
}

bool NubisimProcess::SetLan(const json& settings) {
    bool ok = false;
    Control("POST", QStringLiteral("/_sim/printer/lan"), QByteArray::fromStdString(settings.dump()), &ok);
    return ok;
}

bool NubisimProcess::SetSink(const json& behaviour) {
    bool ok = false;
    Control("POST", QStringLiteral("/_sim/printer/sink"), QByteArray::fromStdString(behaviour.dump()), &ok);
    return ok;
}

std::vector<NubisimProcess::SinkConnection> NubisimProcess::Received(const QString& sn, int port,
                                                                     bool withData) const {
    bool ok = false;
    // The serial is percent-encoded so that any character survives the query string.
    const QString query = QStringLiteral("/_sim/printer/received?sn=%1&port=%2&data=%3")
                              .arg(QString::fromLatin1(QUrl::toPercentEncoding(sn)))
                              .arg(port)
                              .arg(withData ? 1 : 0);
    const QByteArray body = Control("GET", query, {}, &ok);
    std::vector<SinkConnection> out;
    if (!ok)
        return out;
    for (const json& j : json::parse(body.toStdString())) {
        SinkConnection c;
        c.seq = j.value("seq", 0);
        c.port = j.value("port", 0);
        c.size = j.value("size", qint64(0));
        c.open = j.value("open", false);
        c.complete = j.value("complete", false);
        c.closedBySim = j.value("closed_by_sim", false);
        // Missing fields fall back to defaults, and a missing time reads as -1.
        c.ms = j.value("ms", -1.0);
        c.md5 = QByteArray::fromStdString(j.value("md5", std::string()));
        c.data = QByteArray::fromBase64(QByteArray::fromStdString(j.value("data_b64", std::string())));
        out.push_back(std::move(c));
    }
    return out;
}

// Polls until at least `count` connections exist and none is still open. On timeout it returns the
// last list, so callers must check its size.
std::vector<NubisimProcess::SinkConnection>
NubisimProcess::WaitReceived(const QString& sn, int port, size_t count,
                             std::chrono::milliseconds timeout) const {
    std::vector<SinkConnection> got;
    WaitUntil(
        [&] {
            got = Received(sn, port);
            return got.size() >= count &&
                   std::none_of(got.begin(), got.end(), [](const SinkConnection& c) { return c.open; });
        },
        timeout);
    return got;
}

std::vector<QByteArray> NubisimProcess::DiscoveryRequests(const QString& sn) const {
    bool ok = false;
    const QByteArray body = Control("GET",
                                    QStringLiteral("/_sim/printer/discovery?sn=") +
                                        QString::fromLatin1(QUrl::toPercentEncoding(sn)),
                                    {}, &ok);
    std::vector<QByteArray> out;
    if (!ok)
        return out;
    // Expects an object whose "requests" array holds base64 strings. Any other element type makes
    // get<std::string> throw.
    for (const json& r : json::parse(body.toStdString()).value("requests", json::array()))
        out.push_back(QByteArray::fromBase64(QByteArray::fromStdString(r.get<std::string>())));
    return out;
}

QString NubisimProcess::EncipherAppKey(const QString& plain, const QString& keyText) {
    // Spaces and dots are removed from the key text before it is used as the key.
    QString k = keyText;
    k.remove(QLatin1Char(' '));
    k.remove(QLatin1Char('.'));
    // The key and the single data block are both 16 bytes, zero-filled. Longer inputs are cut to
    // 16 bytes and shorter ones padded with zeros.
    unsigned char key[16] = {0}, block[16] = {0}, out[32] = {0};
    const QByteArray kb = k.toUtf8(), pb = plain.toUtf8();
    std::memcpy(key, kb.constData(), std::min<size_t>(16, static_cast<size_t>(kb.size())));
    std::memcpy(block, pb.constData(), std::min<size_t>(16, static_cast<size_t>(pb.size())));
    int len = 0, tail = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
    // Padding is off, because the one 16-byte block needs none, and the output stays 16 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out, &len, block, 16);
    EVP_EncryptFinal_ex(ctx, out + len, &tail);
    EVP_CIPHER_CTX_free(ctx);
    // The 16 cipher bytes become 32 uppercase hex characters.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(out), len + tail).toHex().toUpper());
}

// Points the cloud, driver and ad addresses at this simulator and stores its credentials. TAppInfo
// is reloaded only after every value is saved.
void NubisimProcess::ConfigureClient() const {
    SaveSetting(Keys::CredentialAppID, AppID);
    SaveSetting(Keys::CredentialToken, Token);
    SaveSetting(Keys::CredentialAppKey, EncipherAppKey(AppKey, KeyText));
    SaveSetting(Keys::CredentialKeyText, KeyText);
    SaveSetting(Keys::CloudServerAddress, BaseUrl());
    SaveSetting(Keys::CloudServerApiPath, QStringLiteral("mcp/v2/sys"));
    SaveSetting(Keys::DriverServerAddress, BaseUrl());
    SaveSetting(Keys::ADServer, BaseUrl());
    TAppInfo::Instance().Load();
}

// Binding to port 0 lets the system pick a free port. Closing the socket right after leaves
// nothing listening there, so connections to the returned port are refused.
int ClosedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

} // namespace testsupport
