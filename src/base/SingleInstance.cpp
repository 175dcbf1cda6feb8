#include "base/SingleInstance.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/Lib_Log.h"
#include "base/Timing.h"

namespace {

constexpr int kReadTimeoutMs = 2000;

QString SystemError(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

QString FallbackRuntimeDir() {
    return QStringLiteral("/tmp/nubiscope-%1").arg(::getuid());
}

// XDG_RUNTIME_DIR when it names an existing folder; else the fallback folder (not checked).
QString ChosenRuntimeDir() {
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && QDir(QString::fromLocal8Bit(xdg)).exists())
        return QString::fromLocal8Bit(xdg);
    return FallbackRuntimeDir();
}

} // namespace

long long SingleInstance::PeerUid(qintptr descriptor) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return -1;
    return cred.uid;
}

SingleInstance::SingleInstance() = default;

SingleInstance::~SingleInstance() {
    if (m_ListenFd >= 0) {
        delete m_Notifier;
        ::close(m_ListenFd);
        ::unlink(QFile::encodeName(SocketPath()).constData());
    }
    if (m_LockFd >= 0)
        ::close(m_LockFd);
}

QString SingleInstance::RuntimeDirProblem() {
    const QString dir = ChosenRuntimeDir();
    const QByteArray path = QFile::encodeName(dir);
    // The fallback sits in a folder everyone can write to: someone else may have made it first.
    if (dir == FallbackRuntimeDir() && ::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return QStringLiteral("cannot create %1: %2").arg(dir, SystemError(errno));
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        return QStringLiteral("cannot use %1: %2").arg(dir, SystemError(errno));
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("%1 is not a folder").arg(dir);
    if (st.st_uid != ::getuid())
        return QStringLiteral("%1 belongs to another user (uid %2)").arg(dir).arg(st.st_uid);
    if ((st.st_mode & 077) != 0)
        return QStringLiteral("%1 is open to other users (mode %2); it must be 0700")
            .arg(dir)
            .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return {};
}

QString SingleInstance::RuntimeDir() {
    return ChosenRuntimeDir();
}

QString SingleInstance::SocketPath() {
    return RuntimeDir() + QLatin1Char('/') + QLatin1String(kName);
}

bool SingleInstance::Acquire() {
    m_Error = RuntimeDirProblem();
    if (!m_Error.isEmpty())
        return false;
    const QString lockFile = SocketPath() + QStringLiteral(".lock");
    const QByteArray lockPath = QFile::encodeName(lockFile);
    m_LockFd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_LockFd < 0) {
        m_Error = QStringLiteral("cannot open the instance lock %1: %2").arg(lockFile, SystemError(errno));
        return false;
    }
    int rc;
    while ((rc = ::flock(m_LockFd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        const int err = errno;
        ::close(m_LockFd);
        m_LockFd = -1;
        if (err != EWOULDBLOCK)
            m_Error = QStringLiteral("cannot lock %1: %2").arg(lockFile, SystemError(err));
        return false;
    }
    return true;
}

bool SingleInstance::Listen() {
    const QByteArray path = QFile::encodeName(SocketPath());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (static_cast<size_t>(path.size()) >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
    // We hold the lock, so a socket file left behind is from an instance that died.
    ::unlink(path.constData());
    m_ListenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_ListenFd < 0)
        return false;
    // The folder is ours and closed to others; the socket is too, from its first moment.
    const mode_t oldMask = ::umask(0177);
    const bool bound = ::bind(m_ListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(oldMask);
    if (!bound || ::listen(m_ListenFd, 64) != 0) {
        ::close(m_ListenFd);
        m_ListenFd = -1;
        return false;
    }
    m_Notifier = new QSocketNotifier(m_ListenFd, QSocketNotifier::Read, this);
    connect(m_Notifier, &QSocketNotifier::activated, this, &SingleInstance::AcceptPending);
    return true;
}

void SingleInstance::SetHandler(const QString& prefix, std::function<QString(const QString&)> handler) {
    m_Handlers[prefix] = std::move(handler);
}

void SingleInstance::AcceptPending() {
    for (;;) {
        const int fd = ::accept4(m_ListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int err = errno;
            if (err == EINTR || err == ECONNABORTED)
                continue;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // The listener stays; accepting pauses until descriptors may be free again.
                if (!m_ToldOutOfDescriptors)
                    TLog::Error(QStringLiteral("单实例通讯接口暂时无法接受连接：%1").arg(SystemError(err)));
                m_ToldOutOfDescriptors = true;
                m_Notifier->setEnabled(false);
                QTimer::singleShot(Timing::TimerMs(std::chrono::milliseconds(kAcceptBackOffMs)), this,
                                   [this] { m_Notifier->setEnabled(true); });
            }
            return;
        }
        m_ToldOutOfDescriptors = false;
        if (m_Connections >= kMaxConnections && !EvictIdlest()) {
            ::close(fd);
            continue;
        }
        auto* socket = new QLocalSocket(this);
        if (!socket->setSocketDescriptor(fd)) {
            ::close(fd);
            delete socket;
            continue;
        }
        Serve(socket);
    }
}

namespace {
constexpr const char* kActivity = "nubiscopeActivity";
qint64 Now() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}
} // namespace

bool SingleInstance::EvictIdlest() {
    // Idle clients must not lock others out: the one silent longest makes room. A connection
    // whose request is being answered is never taken.
    QLocalSocket* idlest = nullptr;
    for (QLocalSocket* s : findChildren<QLocalSocket*>(Qt::FindDirectChildrenOnly))
        if (!s->property("nubiscopeAnswered").toBool() && s->state() == QLocalSocket::ConnectedState &&
            (!idlest || s->property(kActivity).toLongLong() < idlest->property(kActivity).toLongLong()))
            idlest = s;
    if (!idlest)
        return false;
    idlest->abort();
    delete idlest; // not from one of its own signals: AcceptPending runs on the listener's
    return true;
}

void SingleInstance::Serve(QLocalSocket* socket) {
    socket->setProperty(kActivity, Now());
    // The socket file is private to the user, but its mode can be loosened by hand and root
    // can always connect: the kernel's word on who is calling decides.
    const long long uid = PeerUid(socket->socketDescriptor());
    const bool sameUser = uid == static_cast<long long>(::getuid());
    if (!sameUser)
        TLog::Warn(QStringLiteral("拒绝了来自其他用户（uid=%1）的本地请求。").arg(uid));
    ++m_Connections;
    connect(socket, &QObject::destroyed, this, [this] { --m_Connections; });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // Qt stops reading from the socket once this much waits unread, so a line without an end
    // cannot grow without bound.
    socket->setReadBufferSize(kMaxLine + 1);
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(m_IdleTimeoutMs >= 0 ? m_IdleTimeoutMs
                                           : Timing::TimerMs(std::chrono::milliseconds(kIdleTimeoutMs)));
    connect(idle, &QTimer::timeout, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    idle->start();
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, idle, sameUser] {
        socket->setProperty(kActivity, Now());
        if (!socket->property("nubiscopeAnswered").toBool())
            idle->start();
        Answer(socket, sameUser);
    });
    if (socket->bytesAvailable() > 0)
        Answer(socket, sameUser);
}

void SingleInstance::Reply(QLocalSocket* socket, const QByteArray& answer) {
    // One answer per connection, whatever else the client still sends.
    socket->setProperty("nubiscopeAnswered", true);
    socket->write(answer + '\n');
    socket->flush();
    socket->disconnectFromServer();
}

void SingleInstance::Answer(QLocalSocket* socket, bool sameUser) {
    static constexpr const char* kDiscarding = "nubiscopeDiscarding";
    if (socket->property("nubiscopeAnswered").toBool()) {
        socket->readAll();
        return;
    }
    // An overlong line is read to its end and thrown away before the answer: a client still
    // writing when the socket closes would never see why. The idle time-out bounds the wait.
    if (socket->property(kDiscarding).toBool()) {
        if (socket->readAll().contains('\n'))
            Reply(socket, sameUser ? QByteArray(kTooLongAnswer) : QByteArray(kRefusedAnswer));
        return;
    }
    if (!socket->canReadLine() && socket->bytesAvailable() <= kMaxLine)
        return;
    const QByteArray raw = socket->readLine(kMaxLine + 2);
    if (!raw.endsWith('\n')) { // the line is longer than the cap
        TLog::Warn(QStringLiteral("单实例通讯接口收到过长的请求，已拒绝。"));
        socket->setProperty(kDiscarding, true);
        Answer(socket, sameUser);
        return;
    }
    // The refusal comes after the request line, as any answer does, for the same reason.
    if (!sameUser) {
        Reply(socket, kRefusedAnswer);
        return;
    }
    const QString text = QString::fromUtf8(raw).chopped(1);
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
    // A handler may run the event loop while it waits for a helper program (binding a printer
    // starts the configuration program): meanwhile the connection must not time out, a second
    // line must not start a second request, and a client that gives up must not be written to.
    socket->setProperty("nubiscopeAnswered", true);
    if (auto* idle = socket->findChild<QTimer*>())
        idle->stop();
    const QPointer<QLocalSocket> alive(socket);
    if (best)
        answer = (*best)(text);
    if (alive && alive->state() == QLocalSocket::ConnectedState)
        Reply(alive, answer.toUtf8());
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
