#include "base/SingleInstance.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Config.h"
#include "base/Lib_Log.h"

namespace {
constexpr int kReadTimeoutMs = 2000;

// The socket file is private to the user, but its mode can be loosened by hand and root can
// always connect: the kernel's word on who is calling decides. -1 when it cannot be told.
long long PeerUid(const QLocalSocket* socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return -1;
    return cred.uid;
}
} // namespace

SingleInstance::SingleInstance() = default;

SingleInstance::~SingleInstance() {
    if (m_Server)
        m_Server->close();
    if (m_LockFd >= 0)
        ::close(m_LockFd);
}

QString SingleInstance::RuntimeDir() {
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && QDir(QString::fromLocal8Bit(xdg)).exists())
        return QString::fromLocal8Bit(xdg);
    const QString dir = QStringLiteral("/tmp/nubiscope-%1").arg(::getuid());
    Paths::MakeDir(dir);
    return dir;
}

QString SingleInstance::SocketPath() {
    return RuntimeDir() + QLatin1Char('/') + QLatin1String(kName);
}

bool SingleInstance::Acquire() {
    const QByteArray lockPath = QFile::encodeName(SocketPath() + QStringLiteral(".lock"));
    m_LockFd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_LockFd < 0)
        return false;
    if (::flock(m_LockFd, LOCK_EX | LOCK_NB) != 0) {
        ::close(m_LockFd);
        m_LockFd = -1;
        return false;
    }
    return true;
}

bool SingleInstance::Listen() {
    // We hold the lock, so a socket file left behind is from an instance that died.
    QLocalServer::removeServer(SocketPath());
    m_Server = new QLocalServer(this);
    m_Server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_Server->listen(SocketPath()))
        return false;
    connect(m_Server, &QLocalServer::newConnection, this, &SingleInstance::Answer);
    return true;
}

void SingleInstance::SetHandler(const QString& prefix, std::function<QString(const QString&)> handler) {
    m_Handlers[prefix] = std::move(handler);
}

void SingleInstance::Answer() {
    while (QLocalSocket* socket = m_Server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        const long long uid = PeerUid(socket);
        const bool sameUser = uid == static_cast<long long>(::getuid());
        if (!sameUser)
            TLog::Warn(QStringLiteral("拒绝了来自其他用户（uid=%1）的本地请求。").arg(uid));
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, sameUser] {
            if (!socket->canReadLine())
                return;
            const QString text = QString::fromUtf8(socket->readLine()).chopped(1);
            // The refusal comes after the request line, as any answer does: a client that is
            // still writing when the socket closes would lose it.
            if (!sameUser) {
                socket->write(QByteArray(kRefusedAnswer) + '\n');
                socket->flush();
                socket->disconnectFromServer();
                return;
            }
            QString answer;
            // Longest matching prefix wins so that specific handlers beat general ones.
            const std::function<QString(const QString&)>* best = nullptr;
            qsizetype bestLength = -1;
            for (const auto& [prefix, handler] : m_Handlers) {
                if (text.startsWith(prefix) && prefix.size() > bestLength) {
                    best = &handler;
                    bestLength = prefix.size();
                }
            }
            if (best)
                answer = (*best)(text);
            socket->write(answer.toUtf8() + '\n');
            socket->flush();
            socket->disconnectFromServer();
        });
    }
}

QString SingleInstance::Send(const QString& text, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(SocketPath());
    if (!socket.waitForConnected(timeoutMs))
        return {};
    QString line = text;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    socket.write(line.toUtf8() + '\n');
    socket.flush();
    QByteArray reply;
    while (!reply.contains('\n') && socket.waitForReadyRead(kReadTimeoutMs))
        reply += socket.readAll();
    return QString::fromUtf8(reply).trimmed();
}
