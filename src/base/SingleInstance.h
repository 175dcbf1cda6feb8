#pragma once

#include <functional>
#include <map>

#include <QObject>
#include <QString>

class QLocalServer;

// One instance per user: a lock file held for the life of the process plus a local socket
// (mode 0600, in the user's runtime folder) through which a later start asks the running
// instance to show itself, and through which copied-data texts and the command-line client's
// requests reach it. Only connections from the same user are answered.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kName = "{2BE6D96E-2028-0001-B33E-8740412CDE96}";
    static constexpr const char* kShowRequest = "SHOW";
    // The answer to a connection from another user: a control-protocol error, so that the
    // command-line client can tell it apart from a missing program.
    static constexpr const char* kRefusedAnswer =
        R"({"nubiscope":1,"ok":false,"error":"refused: the request comes from another user"})";

    SingleInstance();
    ~SingleInstance() override;

    // True when this process is the first instance (it now holds the lock).
    bool Acquire();
    // Starts answering requests; call after Acquire() succeeded.
    bool Listen();
    // Sends one text to the running instance and returns its answer (empty when none).
    static QString Send(const QString& text, int timeoutMs = 3000);

    // Texts that start with `prefix` go to `handler`; its return value is the answer.
    void SetHandler(const QString& prefix, std::function<QString(const QString&)> handler);

    static QString RuntimeDir();
    static QString SocketPath();

private:
    void Answer();

    int m_LockFd = -1;
    QLocalServer* m_Server = nullptr;
    std::map<QString, std::function<QString(const QString&)>> m_Handlers;
};
