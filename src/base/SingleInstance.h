#pragma once

#include <functional>
#include <map>

#include <QObject>
#include <QString>

class QLocalSocket;
class QSocketNotifier;

// One instance per user: a lock file held for the life of the process plus a local socket
// (mode 0600, in the user's runtime folder) through which a later start asks the running
// instance to show itself, and through which copied-data texts and the command-line client's
// requests reach it. Only connections from the same user are answered.
//
// The socket serves at most kMaxConnections at once (a new one takes the place of the one that
// has been silent longest; when every one is being answered, the new one is closed), a request line
// of at most kMaxLine bytes (a longer one is read to its end unkept and answered with
// kTooLongAnswer), and closes a connection that sends nothing for kIdleTimeout. Running out of
// descriptors pauses accepting; the listening socket stays open.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kName = "{2BE6D96E-2028-0001-B33E-8740412CDE96}";
    static constexpr const char* kShowRequest = "SHOW";
    static constexpr qint64 kMaxLine = 64 * 1024;
    static constexpr int kMaxConnections = 32;
    static constexpr int kIdleTimeoutMs = 10000; // scaled
    static constexpr int kAcceptBackOffMs = 200; // scaled
    // The answer to a connection from another user: a control-protocol error, so that the
    // command-line client can tell it apart from a missing program.
    static constexpr const char* kRefusedAnswer =
        R"({"nubiscope":1,"ok":false,"error":"refused: the request comes from another user"})";
    // The answer to a request line longer than kMaxLine, in the same form.
    static constexpr const char* kTooLongAnswer = R"({"nubiscope":1,"ok":false,"error":"request too large"})";

    SingleInstance();
    ~SingleInstance() override;

    // True when this process is the first instance (it now holds the lock). False either when
    // a live instance of this user holds it (Error() empty) or on any other failure (Error()
    // says which; the program must not go on as if another instance ran).
    bool Acquire();
    QString Error() const { return m_Error; }
    // Starts answering requests; call after Acquire() succeeded.
    bool Listen();
    // Sends one text to the running instance and returns its answer (empty when none).
    static QString Send(const QString& text, int timeoutMs = 3000);

    // Texts that start with `prefix` go to `handler`; its return value is the answer.
    void SetHandler(const QString& prefix, std::function<QString(const QString&)> handler);

    // XDG_RUNTIME_DIR, else /tmp/nubiscope-<uid> (created 0700).
    static QString RuntimeDir();
    static QString SocketPath();
    // Empty when the runtime folder is fit for the lock and the socket: ours, a real folder, no
    // access for anyone else; else why not.
    static QString RuntimeDirProblem();
    // The user at the other end of a connected local socket, as the kernel knows it (for a
    // client: whoever made the server listen); -1 when it cannot be told.
    static long long PeerUid(qintptr descriptor);

    // Connections being served now.
    int Connections() const { return m_Connections; }
    // Idle time after which a connection is closed (default kIdleTimeoutMs, scaled).
    void SetIdleTimeout(int ms) { m_IdleTimeoutMs = ms; }

private:
    void AcceptPending();
    bool EvictIdlest();
    void Serve(QLocalSocket* socket);
    void Answer(QLocalSocket* socket, bool sameUser);
    static void Reply(QLocalSocket* socket, const QByteArray& answer);

    int m_LockFd = -1;
    int m_ListenFd = -1;
    QString m_Error;
    QSocketNotifier* m_Notifier = nullptr;
    int m_Connections = 0;
    int m_IdleTimeoutMs = -1;
    bool m_ToldOutOfDescriptors = false;
    std::map<QString, std::function<QString(const QString&)>> m_Handlers;
};
