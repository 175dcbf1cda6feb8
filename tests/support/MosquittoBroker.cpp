/*
 * Runs throwaway mosquitto brokers and mosquitto_sub or mosquitto_pub clients for tests, all on
 * 127.0.0.1. Start builds a config in memory, and adds a password file when a user is given.
 * Launch writes that config with a listener line and waits until the port accepts connections.
 * Restart reuses the same config and port. The broker's file log is the shared channel for checks:
 * tests count lines in it, and MqttSubscriber waits for its own subscribe line there before
 * returning.
 */
#include "MosquittoBroker.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <pwd.h>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr int kStartTimeoutMs = 5000;
constexpr const char* kProgram = "/usr/sbin/mosquitto";

// Started as root, mosquitto runs as user "mosquitto": its folder and files must be its own.
void HandToBrokerUser(const QString& path, bool folder) {
    if (::getuid() != 0)
        return;
    if (const passwd* pw = ::getpwnam("mosquitto")) [[maybe_unused]]
        int rc = ::chown(QFile::encodeName(path).constData(), pw->pw_uid, pw->pw_gid);
    QFile::setPermissions(path, folder ? (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
                                       : (QFile::ReadOwner | QFile::WriteOwner));
}

// True only when every byte was written to the truncated file.
bool WriteFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(data) == data.size();
}

// A 200 ms connect attempt, so callers can poll the port cheaply.
bool PortAnswers(int port) {
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    return s.waitForConnected(200);
}

// Without a user name the clients connect anonymously, which matches "allow_anonymous true" in
// Start.
QStringList Credentials(const QString& user, const QString& password) {
    if (user.isEmpty())
        return {};
    return {QStringLiteral("-u"), user, QStringLiteral("-P"), password};
}

} // namespace

// Port 0 asks the system for a free port. The server closes when the function returns, so another
// process can take the port before the broker binds it. Returns 0 when listening fails.
int FreeLoopbackPort() {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

MosquittoBroker::~MosquittoBroker() {
    Stop();
}

bool MosquittoBroker::Start(const QString& userName, const QString& password) {
    // Returns false without writing anything when the mosquitto binary is missing or the temporary
    // folder could not be created.
    if (!QFile::exists(QLatin1String(kProgram)) || !m_Dir.isValid())
        return false;
    m_User = userName;
    m_Password = password;
    const QString dir = m_Dir.path();
    // Subscribe and unsubscribe logging is required by MqttSubscriber, and connection messages are
    // required by tests that look for " disconnected." in Log.
    m_Config = "allow_anonymous " + QByteArray(userName.isEmpty() ? "true" : "false") + "\n" +
               "persistence false\n"
               "log_dest file " +
               QFile::encodeName(dir + QStringLiteral("/broker.log")) + "\n" +
               "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
               "log_type subscribe\nlog_type unsubscribe\nconnection_messages true\n";
    if (!userName.isEmpty()) {
        const QString passwordFile = dir + QStringLiteral("/passwd");
        QProcess make;
        // -c creates the file and -b takes the password from the command line. If this fails,
        // Start returns false before any launch.
        make.start(QStringLiteral("mosquitto_passwd"),
                   {QStringLiteral("-c"), QStringLiteral("-b"), passwordFile, userName, password});
        if (!make.waitForFinished(5000) || make.exitCode() != 0)
            return false;
        HandToBrokerUser(passwordFile, false);
        m_Config += "password_file " + QFile::encodeName(passwordFile) + "\n";
    }
    HandToBrokerUser(dir, true);
    // Each attempt gets a fresh port, because the one FreeLoopbackPort found may have been taken
    // since.
    for (int attempt = 0; attempt < 3; ++attempt)
        if (Launch(FreeLoopbackPort()))
            return true;
    return false;
}

bool MosquittoBroker::Restart() {
    Stop();
    // Reuses m_Config and m_Port, so clients that stored the old port can reconnect.
    return Launch(m_Port);
}

bool MosquittoBroker::Launch(int port) {
    m_Port = port;
    const QString configFile = m_Dir.path() + QStringLiteral("/mosquitto.conf");
    // The listener line is added on each launch, so m_Config itself never holds a port.
    if (!WriteFile(configFile, m_Config + "listener " + QByteArray::number(m_Port) + " 127.0.0.1\n"))
        return false;
    HandToBrokerUser(configFile, false);
    m_Process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_Process.start(QLatin1String(kProgram), {QStringLiteral("-c"), configFile});
    if (!m_Process.waitForStarted(kStartTimeoutMs))
        return false;
    QDeadlineTimer deadline(kStartTimeoutMs);
    // A started process may not be listening yet. The loop polls every 20 ms for up to 5 s and
    // stops early if the broker exits.
    while (m_Process.state() == QProcess::Running && !deadline.hasExpired() && !PortAnswers(m_Port))
        QThread::msleep(20);
    // Checks again after the loop, because it may have ended on the deadline. On failure the
    // process is stopped, so Start's next attempt begins clean.
    if (m_Process.state() == QProcess::Running && PortAnswers(m_Port))
        return true;
    Stop();
    return false;
}

void MosquittoBroker::Stop() {
    if (m_Process.state() == QProcess::NotRunning)
        return;
    // Asks for a normal exit first and kills only after 3 s, so the broker can log its shutdown.
    m_Process.terminate();
    if (!m_Process.waitForFinished(3000)) {
        m_Process.kill();
        m_Process.waitForFinished(3000);
    }
}

QString MosquittoBroker::Log() const {
    QFile f(m_Dir.path() + QStringLiteral("/broker.log"));
    // An empty string when the broker has not written its log yet.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

int MosquittoBroker::CountInLog(const QString& text) const {
    int n = 0;
    for (const QString& line : Log().split(QLatin1Char('\n')))
        if (line.contains(text))
            ++n;
    return n;
}

bool MosquittoBroker::Publish(const QString& topic, const QString& payload) const {
    QProcess pub;
    pub.start(QStringLiteral("mosquitto_pub"),
              QStringList{QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                          QString::number(m_Port), QStringLiteral("-q"), QStringLiteral("1"),
                          QStringLiteral("-t"), topic, QStringLiteral("-m"), payload} +
                  Credentials(m_User, m_Password));
    // A 5 s limit. QoS 1 means mosquitto_pub exits 0 only after the broker acknowledged the
    // message.
    return pub.waitForFinished(5000) && pub.exitStatus() == QProcess::NormalExit && pub.exitCode() == 0;
}

MqttSubscriber::MqttSubscriber(const MosquittoBroker& broker, const QString& topic, const QString& userName,
                               const QString& password) {
    m_Process.start(QStringLiteral("mosquitto_sub"),
                    QStringList{QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                QString::number(broker.Port()), QStringLiteral("-q"), QStringLiteral("1"),
                                QStringLiteral("-v"), QStringLiteral("-t"), topic} +
                        Credentials(userName, password));
    // Counts the matching lines already in the log, so the wait below looks for one new subscribe
    // line. The leading space avoids matches where the topic is part of a longer word.
    const int before = broker.CountInLog(QLatin1Char(' ') + topic);
    m_Process.waitForStarted(5000);
    // Messages published before the broker has the subscription would be lost to the test.
    QDeadlineTimer deadline(kStartTimeoutMs);
    // Gives up after 5 s without reporting it. A later WaitForLine then shows whether the
    // subscription took effect.
    while (!deadline.hasExpired() && broker.CountInLog(QLatin1Char(' ') + topic) <= before)
        QThread::msleep(10);
}

MqttSubscriber::~MqttSubscriber() {
    m_Process.terminate();
    // The final wait also collects the process when it was killed.
    if (!m_Process.waitForFinished(3000))
        m_Process.kill();
    m_Process.waitForFinished(3000);
}

// Keeps an unfinished line in m_Partial until its newline arrives. For example, "t a\nt" adds "t
// a" and keeps "t". m_Lines is never cleared, so every earlier line is returned too.
QStringList MqttSubscriber::Lines() {
    m_Process.waitForReadyRead(10);
    m_Partial += m_Process.readAllStandardOutput();
    qsizetype nl;
    while ((nl = m_Partial.indexOf('\n')) >= 0) {
        m_Lines << QString::fromUtf8(m_Partial.left(nl));
        m_Partial.remove(0, nl + 1);
    }
    return m_Lines;
}

bool MqttSubscriber::WaitForLine(const QString& line, std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout.count());
    // Processes events between reads, so signals in the test thread keep being handled while it
    // waits.
    while (!deadline.hasExpired()) {
        if (Lines().contains(line))
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // One last read after the deadline, for a line that arrived during the final interval.
    return Lines().contains(line);
}

} // namespace testsupport
