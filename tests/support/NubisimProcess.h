#pragma once

#include <chrono>
#include <vector>

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

namespace testsupport {

// The simulator `nubisim` (cloud service on 127.0.0.1 with a free port, printers on further
// loopback addresses), driven through its control API; stopped with the object.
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
    // Starts again after Stop, on the same port with the same arguments (a service that was
    // unreachable for a while).
    bool Restart(QString* error = nullptr);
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

    // Printers (LAN side). "--printer" arguments for Start: a printer with this SN on
    // `address` (see PrinterAddress), answering discovery with `pstatus` and `model`.
    static QStringList PrinterArgs(const QString& sn, const QString& address, int pstatus = 0,
                                   const QString& model = QStringLiteral("SimPrinter"));
    // A loopback address of this test program for simulated printers: 127.78.<n>.<host>, with
    // <n> taken from the process id so that test programs running side by side do not meet.
    static QString PrinterAddress(int host);
    bool AddPrinter(const QString& sn, const QString& address, int pstatus = 0,
                    const QString& model = QStringLiteral("SimPrinter"));
    // {"sn", "pstatus", "model", "discovery"}
    bool SetLan(const json& settings);
    // {"sn", "port" (0: both), "mode": accept|refuse|close|slow, "close_after", "read_bytes",
    // "read_interval_ms"}
    bool SetSink(const json& behaviour);
    struct SinkConnection {
        int seq = 0;
        int port = 0;
        qint64 size = 0;
        bool open = false;
        bool complete = false; // the sender closed after its last byte
        bool closedBySim = false;
        double ms = -1; // accept to end
        QByteArray md5; // hex
        QByteArray data;
    };
    // What the printer's sinks took, oldest first; `port` 0 for both sinks.
    std::vector<SinkConnection> Received(const QString& sn, int port = 0, bool withData = true) const;
    // The connections once at least `count` have come and every one has ended (the sink
    // accepts and reads on its own time); what is there when `timeout` passes otherwise.
    std::vector<SinkConnection>
    WaitReceived(const QString& sn, int port, size_t count,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The discovery datagrams the printer received.
    std::vector<QByteArray> DiscoveryRequests(const QString& sn) const;

    // Writes [Credentials] and the service addresses into the program-folder settings
    // (Nubiscope.ini of NUBISCOPE_PROGRAM_DIR) so that the client talks to this simulator.
    void ConfigureClient() const;
    // AES-128-ECB of `plain` under `keyText` (blanks and full stops removed), as 32 hex digits.
    static QString EncipherAppKey(const QString& plain, const QString& keyText);

private:
    QByteArray Control(const char* method, const QString& path, const QByteArray& body, bool* ok) const;

    QProcess m_Process;
    QStringList m_Args;
    int m_Port = 0;
    QString m_Scheme = QStringLiteral("http");
};

// A loopback port on which nothing listens (bound, then released).
int ClosedLoopbackPort();

} // namespace testsupport
