#pragma once

#include <chrono>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace testsupport {

// A private mosquitto broker on 127.0.0.1 with a free port and its own configuration in a
// temporary folder; stopped with the object. With a user name the broker refuses anonymous
// clients and knows only that user.
class MosquittoBroker {
public:
    MosquittoBroker() = default;
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // False when mosquitto is not installed or does not come up.
    bool Start(const QString& userName = {}, const QString& password = {});
    void Stop();
    // Starts the stopped broker again on the same port.
    bool Restart();
    bool Running() const { return m_Process.state() == QProcess::Running; }
    int Port() const { return m_Port; }
    // The broker's own log (connections, subscriptions).
    QString Log() const;
    // Number of lines of the broker log that contain `text`.
    int CountInLog(const QString& text) const;

    // Publishes one message with mosquitto_pub; true when it was delivered to the broker.
    bool Publish(const QString& topic, const QString& payload) const;

private:
    bool Launch(int port);

    QTemporaryDir m_Dir;
    QByteArray m_Config;
    QProcess m_Process;
    int m_Port = 0;
    QString m_User, m_Password;
};

// mosquitto_sub on one topic of a broker, collecting "topic payload" lines.
class MqttSubscriber {
public:
    MqttSubscriber(const MosquittoBroker& broker, const QString& topic, const QString& userName = {},
                   const QString& password = {});
    ~MqttSubscriber();
    QStringList Lines();
    // Waits until a line equal to `line` arrived.
    bool WaitForLine(const QString& line, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    QProcess m_Process;
    QStringList m_Lines;
    QByteArray m_Partial;
};

// A free TCP port on 127.0.0.1 (nothing listens on it when this returns).
int FreeLoopbackPort();

} // namespace testsupport
