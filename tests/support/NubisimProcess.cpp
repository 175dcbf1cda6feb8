#include "NubisimProcess.h"

#include <cstring>

#include <QDeadlineTimer>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TestSupport.h"
#include "app/Config.h"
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
    if (!m_Process.waitForFinished(5000)) {
        m_Process.kill();
        m_Process.waitForFinished(2000);
    }
}

QByteArray NubisimProcess::Control(const char* method, const QString& path, const QByteArray& body,
                                   bool* ok) const {
    CurlExchange::Request req;
    req.url = (BaseUrl() + path).toUtf8();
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

nlohmann::json NubisimProcess::Requests() const {
    bool ok = false;
    const QByteArray body = Control("GET", QStringLiteral("/_sim/requests"), {}, &ok);
    if (!ok)
        return json::array();
    return json::parse(body.toStdString());
}

std::vector<nlohmann::json> NubisimProcess::RequestsTo(const QString& suffix) const {
    std::vector<json> out;
    for (const json& r : Requests())
        if (QString::fromStdString(r.value("path", std::string())).endsWith(suffix))
            out.push_back(r);
    return out;
}

QByteArray NubisimProcess::Body(const json& request) {
    return QByteArray::fromBase64(QByteArray::fromStdString(request.value("body_b64", std::string())));
}

QByteArray NubisimProcess::FileContent(const json& request, const std::string& field) {
    for (const json& f : request.value("files", json::array()))
        if (f.value("name", std::string()) == field)
            return QByteArray::fromBase64(QByteArray::fromStdString(f.value("content_b64", std::string())));
    return {};
}

QString NubisimProcess::EncipherAppKey(const QString& plain, const QString& keyText) {
    QString k = keyText;
    k.remove(QLatin1Char(' '));
    k.remove(QLatin1Char('.'));
    unsigned char key[16] = {0}, block[16] = {0}, out[32] = {0};
    const QByteArray kb = k.toUtf8(), pb = plain.toUtf8();
    std::memcpy(key, kb.constData(), std::min<size_t>(16, static_cast<size_t>(kb.size())));
    std::memcpy(block, pb.constData(), std::min<size_t>(16, static_cast<size_t>(pb.size())));
    int len = 0, tail = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out, &len, block, 16);
    EVP_EncryptFinal_ex(ctx, out + len, &tail);
    EVP_CIPHER_CTX_free(ctx);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(out), len + tail).toHex().toUpper());
}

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
