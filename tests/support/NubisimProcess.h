#pragma once

#include <vector>

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

namespace testsupport {

// The cloud service simulator `nubisim` on 127.0.0.1 with a free port, driven through its
// control API; stopped with the object.
class NubisimProcess {
public:
    using json = nlohmann::json;

    // Credentials the simulator accepts; ConfigureCredentials writes the matching settings.
    QString AppID = QStringLiteral("10086");
    QString Token = QStringLiteral("simtoken01");
    QString AppKey = QStringLiteral("SimAppKey2024");    // in clear
    QString KeyText = QStringLiteral("sim.key text 01"); // as stored: blanks and full stops are dropped

    NubisimProcess() = default;
    ~NubisimProcess();
    NubisimProcess(const NubisimProcess&) = delete;
    NubisimProcess& operator=(const NubisimProcess&) = delete;

    // False (with the reason in `error`) when it does not come up.
    bool Start(const QStringList& extraArgs = {}, QString* error = nullptr);
    void Stop();
    int Port() const { return m_Port; }
    QString HostPort() const { return QStringLiteral("127.0.0.1:%1").arg(m_Port); }
    QString BaseUrl() const { return QStringLiteral("%1://127.0.0.1:%2").arg(m_Scheme).arg(m_Port); }

    // Control API.
    bool Script(const json& rules);
    bool Reset();
    bool SetPrinter(const json& printer);
    json Requests() const;
    // Requests whose path ends with `suffix`.
    std::vector<json> RequestsTo(const QString& suffix) const;
    static QByteArray Body(const json& request); // the body bytes exactly as received
    static QByteArray FileContent(const json& request, const std::string& field);

    // Writes [Credentials] and the service addresses into the program-folder settings
    // (Nubiscope.ini of NUBISCOPE_PROGRAM_DIR) so that the client talks to this simulator.
    void ConfigureClient() const;
    // AES-128-ECB of `plain` under `keyText` (blanks and full stops removed), as 32 hex digits.
    static QString EncipherAppKey(const QString& plain, const QString& keyText);

private:
    QByteArray Control(const char* method, const QString& path, const QByteArray& body, bool* ok) const;

    QProcess m_Process;
    int m_Port = 0;
    QString m_Scheme = QStringLiteral("http");
};

// A loopback port on which nothing listens (bound, then released).
int ClosedLoopbackPort();

} // namespace testsupport
