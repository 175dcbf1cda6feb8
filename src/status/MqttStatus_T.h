#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include <QString>
#include <QStringList>

#include "domain/ServiceInterfaces.h"

class IPrinterRegistry;
#include "base/DateTime.h"
#include "base/Timing.h"
#include "base/WorkerThread.h"
#include "domain/JobInfo.h"

// Broker settings in use.
struct TTMqttServerInfo {
    QString Host;
    int Port = 0;
    QString ClientName;
    QString UserName;
    QString Password;
};

struct TMqttMessage {
    QString Topic;
    QString Context; // the payload
};

// A pushed message taken apart: topic "print/<SN>", payload "P/<codes>", "T/<job>/<code>" or
// "C/<flag>/<command>" (the kind letter in either case).
struct TMqttPayload {
    enum Kind { Unknown, PrinterStatus, JobStatus, Command };
    Kind kind = Unknown;
    QString sn;
    QString first;  // the code list, the job ID or the command flag
    QString second; // the job result code or the command
};

// Where the push channel's reports go. Each runs on the main thread while the channel waits.
struct TMqttReports {
    // code: the sound single code derived from the pushed code list (see DerivedStatusCode)
    std::function<void(const QString& sn, int code, const QString& statusText)> printerStatus;
    std::function<void(const TTMqttJobInfo& job)> jobStatus;
    std::function<void(const QString& sn)> uploadLog;
    std::function<void(const QString& cmd, const QString& sn)> otherCommand;
    std::function<void(int state)> networkStatus;
    std::function<void(const QString& topic, const QString& payload)> messageSeen; // may be empty
    std::function<int()> workingJobCount;

    // The registry and the job manager of the program (TJobManager::Instance).
    static TMqttReports ForService(IPrinterRegistry& service);
};

// The MQTT push channel: fetches the broker settings from the service, connects through the
// MQTT client library, subscribes "print/" + SN per followed printer, announces the followed
// printers on "printer/status", and turns pushed messages into printer status, job result and
// command reports. Reconnects every cycle (60 minutes, prolonged while jobs work) and after a
// connection that is not made within 60 s.
class TMqttStatus_T : public IPushChannel {
public:
    // Broker settings of the service for an SN: the call's result (200 when answered), `info`
    // filled only then.
    using FetchServer = std::function<int(const QString& sn, TTMqttServerInfo& info)>;
    struct Links {
        FetchServer fetchServer;
        std::function<QString()> machineIdentity; // the machine's MAC text; empty when not available
        // Whether the service can be asked at all; while it cannot, the channel waits quietly.
        // Empty: always.
        std::function<bool()> serviceConfigured;
    };
    // The cloud client's GetMQTTConfigList and the machine identity.
    static Links DefaultLinks();

    static constexpr int kCycleMinute = 60;
    static constexpr const char* kDefaultSN = "22459002SF";

    // PrinterSN: ";"-separated SNs; the first one is used to ask for the broker settings.
    // The thread starts at once.
    TMqttStatus_T(const QString& PrinterSN, TMqttReports reports, Links links = DefaultLinks());
    ~TMqttStatus_T() override;

    void AddDevice(const QString& SN) override;
    void RemoveDevice(const QString& SN) override;

    QString ClientName() const { return m_ClientName; }
    static int ConnectionState();

    // Callbacks of the MQTT client library (process-wide). OnSubscribeMessage also takes the
    // copied-data messages, as if they had come from the broker.
    static void OnSubscribeMessage(const char* topic, const char* payload);
    // The same, telling whether the message was taken (false: the queue is full).
    static bool QueueMessage(const char* topic, const char* payload);
    static void OnConnectStatus(int state);
    static void OnLog(int level, const char* text);

    // One code for a pushed code list such as "1,63": the first code that is not a paper kind
    // (63..66, 73..76); a list of paper kinds only gives its first; a non-number counts as 999;
    // an empty list gives -1.
    static int DerivedStatusCode(const QString& codes);
    static TMqttPayload ReadMessage(const TMqttMessage& msg);
    // 99999 is stored as 10040.
    static int StoredJobResultCode(int code);
    static QString JobResultText(int code);

private:
    void Execute();
    void Cycle();
    bool FetchServerSettings();
    void Connect();
    void Disconnect();
    bool Announce();
    void HandleMessage(const TMqttMessage& msg);
    void ReportPrinterStatus(const QString& sn, const QString& codes);
    void ReportJobStatus(const QString& sn, const QString& jobId, const QString& codeText);
    void ReportCommand(const QString& sn, const QString& flag, const QString& command);
    void ReportNetworkStatus(int state);
    void ReportMessageSeen(const QString& topic, const QString& payload);
    int WorkingJobCount();
    double SecondsSinceStart() const;

    TMqttReports m_Reports;
    Links m_Links;
    QString m_ClientName;
    QStringList m_PrinterSN;
    TTMqttServerInfo m_MqttServerInfo;

    mutable std::mutex m_Mutex; // the fields below
    std::vector<QString> m_Device;
    bool m_bSubScribeAll = false;
    Timing::Clock::time_point m_dtStart{}; // start of the connection cycle
    std::deque<QString> m_SubscribeTopics;
    std::deque<QString> m_UnsubscribeTopics;
    Timing::Clock::time_point m_LastAnnounce;

    TWorkerThread m_Thread;
};
