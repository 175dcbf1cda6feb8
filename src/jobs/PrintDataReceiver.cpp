#include "jobs/PrintDataReceiver.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRandomGenerator>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/Config.h"
#include "base/Lib_Log.h"
#include "base/MainThread.h"
#include "base/NubiError.h"
#include "base/Timing.h"
#include "domain/PrinterRegistry.h"
#include "jobs/JobManager.h"
#include "jobs/Notifier.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kFirstBindDelay = 5000ms; // after the start-up step
constexpr auto kBindRetry = 3000ms;
constexpr auto kEmptyConnectionPause = 100ms;
constexpr int kEmptyConnectionLimit = 30;
// Large enough to keep up with the disk, small enough that memory does not depend on the stream.
constexpr size_t kReadChunk = 256 * 1024;
// Any local user can connect: at most this many streams are served at once, the rest wait in
// the listen backlog until one ends.
constexpr size_t kMaxConnections = 64;
// A sender that brings no byte for this long is gone (or never meant to print): it is closed
// and nothing it sent is stored.
constexpr auto kIdleTimeout = 60s;
// How long accepting pauses when the process or the system is out of descriptors, and how
// often a full set of connections is looked at again.
constexpr auto kAcceptBackOff = 200ms;
// More attempts than this in one millisecond means the tails of this millisecond are used up.
constexpr int kKeyAttemptsPerStamp = 64;

const char kLoopback[] = "127.0.0.1";

QString Text(const char* utf8) {
    return QString::fromUtf8(utf8);
}
QString ErrnoText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

QString PrintFileFolder() {
    return Paths::DataPath(QStringLiteral("Job/PrintFile"));
}

// Renames without replacing an existing file; 0 or the errno.
int RenameNoReplace(const QString& from, const QString& to) {
    const QByteArray a = QFile::encodeName(from), b = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without RENAME_NOREPLACE: link() also refuses an existing name.
    if (::link(a.constData(), b.constData()) != 0)
        return errno;
    ::unlink(a.constData());
    return 0;
}

// Makes a rename in `path` survive a power cut.
void SyncFolder(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

void SetResetOnClose(int fd, bool reset) {
    const linger l{reset ? 1 : 0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

bool WriteAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

QChar TailChar(int v) {
    return v < 10 ? QChar(u'0' + v) : QChar(u'A' + (v - 10));
}

} // namespace

struct TPrintDataReceiver::Connection {
    int fd = -1;
    int port = 0;
    unsigned generation = 0; // of the listener that accepted it
    bool receiving = true;   // under m_csConnections: still reading the stream
    bool cut = false;        // under m_csConnections: cut off by the program's end
    bool evicted = false;    // under m_csConnections: closed to make room for a new sender
    std::atomic<Timing::Clock::rep> lastByte{Timing::Clock::now().time_since_epoch().count()};
    std::thread thread;
    std::atomic<bool> done{false};
};

TPrintDataReceiver::TPrintDataReceiver(IPrinterRegistry& service, TJobManager& jobs, INotifier& notifier)
    : m_Service(service), m_Jobs(jobs), m_Notifier(notifier) {
    for (int j = 0; j < m_Service.MaxCloudPrinter(); ++j)
        m_Ports.push_back(IPrinterRegistry::kFirstPort + j);
    m_PortTimer.setInterval(Timing::TimerMs(kFirstBindDelay));
    QObject::connect(&m_PortTimer, &QTimer::timeout, this, [this] { OnPortTimer(); });
    m_WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    // Streams cut off by a crash never became jobs.
    QDir folder(PrintFileFolder());
    for (const QString& name : folder.entryList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden))
        folder.remove(name);
}

TPrintDataReceiver::~TPrintDataReceiver() {
    m_PortTimer.stop();
    m_Stopping = true;
    Deactivate();
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard lock(m_csConnections);
        // A stream already read is being stored: it finishes, so its sender gets a true answer.
        // Only the reading side is shut: a FIN now would look like a receipt to the sender.
        for (auto& c : m_Connections)
            if (c->fd >= 0 && c->receiving) {
                ::shutdown(c->fd, SHUT_RD);
                c->cut = true;
            }
        connections.swap(m_Connections);
    }
    for (auto& c : connections)
        if (c->thread.joinable())
            c->thread.join();
    if (m_WakeFd >= 0)
        ::close(m_WakeFd);
}

std::vector<int> TPrintDataReceiver::Ports() const {
    return m_Ports;
}

bool TPrintDataReceiver::Active() const {
    std::lock_guard lock(m_csListener);
    return m_Active && m_BoundPorts.size() == m_Ports.size();
}

std::vector<int> TPrintDataReceiver::ListeningPorts() const {
    std::lock_guard lock(m_csListener);
    return m_BoundPorts;
}

void TPrintDataReceiver::EnablePortTimer() {
    m_PortTimer.start();
}

void TPrintDataReceiver::OnPortTimer() {
    m_PortTimer.setInterval(Timing::TimerMs(kBindRetry));
    if (Active())
        return;
    TLog::Trace(Text("准备绑定打印数据接收端口。"));
    try {
        Activate();
    } catch (const std::exception& e) {
        TLog::Warn(Text(" 打印数据接收绑定失败，等待重试！"));
        TLog::Debug(QString::fromUtf8(e.what()));
        return;
    }
    OnAfterBind();
}

void TPrintDataReceiver::OnAfterBind() {
    m_PortTimer.stop();
    m_ZeroDataCount = 0;
    if (AfterBind)
        AfterBind();
    TLog::Info(Text("打印数据接收端口已绑定。"));
}

void TPrintDataReceiver::Restart() {
    TLog::Info(Text("正在关闭打印数据接收端口！！！"));
    Deactivate();
    TLog::Info(Text("正在重新打开打印数据接收端口！！！"));
    try {
        Activate();
        OnAfterBind();
    } catch (const std::exception& e) {
        TLog::Warn(Text(" 打印数据接收绑定失败，等待重试！"));
        TLog::Debug(QString::fromUtf8(e.what()));
    }
    m_PortTimer.start();
}

// Binds every port not yet listening, each on its own: a port another program holds is named
// in the error (the port timer tries it again) while the others serve already.
void TPrintDataReceiver::Activate() {
    std::lock_guard lock(m_csListener);
    std::vector<int> fds, ports;
    QStringList failed;
    for (int port : m_Ports) {
        if (std::find(m_BoundPorts.begin(), m_BoundPorts.end(), port) != m_BoundPorts.end())
            continue;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            failed
                << QStringLiteral("%1:%2 %3").arg(QLatin1String(kLoopback)).arg(port).arg(ErrnoText(errno));
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, kLoopback, &addr.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd, SOMAXCONN) != 0) {
            failed
                << QStringLiteral("%1:%2 %3").arg(QLatin1String(kLoopback)).arg(port).arg(ErrnoText(errno));
            ::close(fd);
            continue;
        }
        fds.push_back(fd);
        ports.push_back(port);
    }
    if (!fds.empty()) {
        StopAcceptLoop();
        m_ListenFds.insert(m_ListenFds.end(), fds.begin(), fds.end());
        m_BoundPorts.insert(m_BoundPorts.end(), ports.begin(), ports.end());
        m_Active = true;
        m_AcceptThread = std::thread([this] { AcceptLoop(); });
    }
    if (!failed.isEmpty())
        throw NubiError(failed.join(QStringLiteral("; ")));
}

void TPrintDataReceiver::StopAcceptLoop() {
    if (m_AcceptThread.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(m_WakeFd, &one, sizeof one);
        m_AcceptThread.join();
    }
    uint64_t drain = 0;
    while (::read(m_WakeFd, &drain, sizeof drain) > 0) {
    }
}

void TPrintDataReceiver::Deactivate() {
    std::lock_guard lock(m_csListener);
    if (!m_Active)
        return;
    ++m_Generation;
    StopAcceptLoop();
    for (int fd : m_ListenFds)
        ::close(fd);
    m_ListenFds.clear();
    m_BoundPorts.clear();
    m_Active = false;
}

size_t TPrintDataReceiver::ConnectionCount() {
    std::lock_guard lock(m_csConnections);
    return m_Connections.size();
}

void TPrintDataReceiver::AcceptLoop() {
    std::vector<pollfd> fds;
    fds.push_back({m_WakeFd, POLLIN, 0});
    for (int fd : m_ListenFds)
        fds.push_back({fd, POLLIN, 0});
    bool backOff = false;
    bool toldOutOfDescriptors = false;
    for (;;) {
        // Out of descriptors, or every slot taken while one is being freed: only the wake-up is
        // watched for a while, so the loop neither spins on a listener it cannot accept from nor
        // starts more threads.
        ReapFinished();
        const bool full = ConnectionCount() >= kMaxConnections;
        const bool wait = backOff || (full && EvictionPending());
        backOff = false;
        const int rc =
            ::poll(fds.data(), wait ? 1 : fds.size(), wait || full ? Timing::TimerMs(kAcceptBackOff) : -1);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents)
            return;
        if (wait)
            continue;
        if (full) {
            // A sender is waiting and every slot is taken: the connection that has been silent
            // longest gives up its slot, so idle connections can never lock the printers out.
            if (std::any_of(fds.begin() + 1, fds.end(), [](const pollfd& p) { return p.revents & POLLIN; }))
                EvictIdlest();
            continue;
        }
        for (size_t i = 1; i < fds.size() && !backOff && ConnectionCount() < kMaxConnections; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            fds[i].revents = 0;
            sockaddr_in local{};
            const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                const int err = errno;
                if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                    backOff = true;
                    if (!toldOutOfDescriptors)
                        TLog::Error(QStringLiteral("打印数据端口暂时无法接受连接：%1")
                                        .arg(QString::fromLocal8Bit(std::strerror(err))));
                    toldOutOfDescriptors = true;
                }
                continue;
            }
            toldOutOfDescriptors = false;
            // Until the job is stored any close, a crash's included, resets the connection: the
            // sender sees a failure and keeps its job instead of taking the close as delivery.
            SetResetOnClose(fd, true);
            socklen_t len = sizeof local;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
            auto c = std::make_unique<Connection>();
            c->fd = fd;
            c->port = ntohs(local.sin_port);
            c->generation = m_Generation;
            Connection& ref = *c;
            std::lock_guard lock(m_csConnections);
            ref.thread = std::thread([this, &ref] {
                Serve(ref);
                ref.done = true;
            });
            m_Connections.push_back(std::move(c));
        }
    }
}

bool TPrintDataReceiver::EvictionPending() {
    std::lock_guard lock(m_csConnections);
    return std::any_of(m_Connections.begin(), m_Connections.end(),
                       [](const auto& c) { return c->evicted && !c->done; });
}

void TPrintDataReceiver::EvictIdlest() {
    std::lock_guard lock(m_csConnections);
    Connection* idlest = nullptr;
    for (auto& c : m_Connections)
        if (c->receiving && !c->cut && !c->evicted && c->fd >= 0 &&
            (!idlest || c->lastByte.load() < idlest->lastByte.load()))
            idlest = c.get();
    if (!idlest)
        return; // every slot is storing a stream: those end by themselves
    idlest->evicted = true;
    // Only the reading side: a FIN would look like a receipt to the sender.
    ::shutdown(idlest->fd, SHUT_RD);
}

void TPrintDataReceiver::ReapFinished() {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(m_csConnections);
        for (auto it = m_Connections.begin(); it != m_Connections.end();) {
            if ((*it)->done) {
                finished.push_back(std::move(*it));
                it = m_Connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished)
        c->thread.join();
}

QString TPrintDataReceiver::NewPartFile(int port) {
    return PrintFileFolder() +
           QStringLiteral("/.%1-%2-%3.part").arg(port).arg(::getpid()).arg(++m_PartCounter);
}

void TPrintDataReceiver::Serve(Connection& c) {
    const int port = c.port;
    TLog::Info(QString::asprintf("端口(%d)正在接收数据", port));

    // The stream goes straight to a part file; it becomes the job file only once complete.
    QString partFile;
    int out = -1;
    qint64 size = 0;
    QString readError, writeError;
    std::unique_ptr<char[]> buffer(new char[kReadChunk]);
    bool idle = false;
    for (;;) {
        pollfd p{c.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, Timing::TimerMs(kIdleTimeout));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            idle = true;
            break;
        }
        const ssize_t n = ::recv(c.fd, buffer.get(), kReadChunk, 0);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            readError = ErrnoText(errno);
            break;
        }
        if (out < 0) {
            Paths::MakeDir(PrintFileFolder());
            partFile = NewPartFile(port);
            out = ::open(QFile::encodeName(partFile).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                         0600);
            if (out < 0) {
                writeError = ErrnoText(errno);
                break;
            }
        }
        if (!WriteAll(out, buffer.get(), static_cast<size_t>(n))) {
            writeError = ErrnoText(errno);
            break;
        }
        size += n;
        c.lastByte = Timing::Clock::now().time_since_epoch().count();
    }
    buffer.reset();
    // On disk before the sender is told: the job must survive a power cut after the answer.
    if (out >= 0 && ::fdatasync(out) != 0 && writeError.isEmpty())
        writeError = ErrnoText(errno);
    if (out >= 0 && ::close(out) != 0 && writeError.isEmpty())
        writeError = ErrnoText(errno);
    bool cut = false, evicted = false;
    {
        std::lock_guard lock(m_csConnections);
        c.receiving = false;
        cut = c.cut;
        evicted = c.evicted;
    }

    if (cut || evicted || idle) {
        // Cut off by the program's end, to make room, or silent too long: a sender still there
        // sees the reset and keeps its job.
        if (evicted)
            TLog::Warn(QString::asprintf("端口(%d)的连接已空闲最久，为新的连接让出位置，数据未保存。", port));
        else if (idle)
            TLog::Warn(QString::asprintf("端口(%d)的连接长时间没有收到数据，已关闭，数据未保存。", port));
        if (!partFile.isEmpty())
            QFile::remove(partFile);
        Finish(c, false);
        TLog::Info(QString::asprintf("端口(%d)接收打印数据完成", port));
        return;
    }
    if (!writeError.isEmpty()) {
        // Half a stream on disk would print as garbage; resetting the connection makes the
        // spooler report the job as failed instead.
        TLog::Error(Text("*** 打印数据写入文件失败（") + partFile + Text("）：") + writeError + Text(" ***"));
        if (!partFile.isEmpty())
            QFile::remove(partFile);
        Finish(c, false);
        TLog::Info(QString::asprintf("端口(%d)接收打印数据完成", port));
        return;
    }
    if (!readError.isEmpty())
        TLog::Warn(Text("从 ") + QLatin1String(kLoopback) + QLatin1Char(':') + QString::number(port) +
                   Text(" 收到打印数据异常：") + readError);

    const QString received = Text("从 ") + QLatin1String(kLoopback) + QLatin1Char(':') +
                             QString::number(port) + Text(" 收到打印数据，Size=") + QString::number(size);
    TLog::Info(QString(71, QLatin1Char('*')));
    TLog::Info(received);
    PostBalloon(Text("Veradyne云打印"), received);

    if (size > 0) {
        m_ZeroDataCount = 0;
        // A stream broken off by the sender is stored as before, but it is not answered as
        // delivered: the connection was not ended the regular way.
        Finish(c, Store(partFile, port) && readError.isEmpty());
    } else {
        Finish(c, readError.isEmpty());
        Timing::Sleep(kEmptyConnectionPause);
        // Only connections of the listener as it is now count: once it has been reopened, the
        // count starts again, so one process cannot keep every port closed.
        if (c.generation == m_Generation && ++m_ZeroDataCount == kEmptyConnectionLimit) {
            TLog::Info(Text("持续接收数据错误，正在关闭打印数据接收端口！！！"));
            Deactivate();
            TLog::Info(Text("正在重新打开打印数据接收端口！！！"));
            PostToMainThread([self = QPointer<TPrintDataReceiver>(this)] {
                if (self)
                    self->m_PortTimer.start();
            });
        }
    }
    TLog::Info(QString::asprintf("端口(%d)接收打印数据完成", port));
}

void TPrintDataReceiver::Finish(Connection& c, bool delivered) {
    // Under the lock, so the destructor never shuts down a number that has been reused.
    std::lock_guard lock(m_csConnections);
    if (delivered)
        SetResetOnClose(c.fd, false); // the orderly close is the sender's receipt
    ::close(c.fd);
    c.fd = -1;
}

bool TPrintDataReceiver::Store(const QString& partFile, int port) {
    // The key is unique: a tail is drawn again while the name is taken by a file or a job.
    QString key, id, localFile;
    auto* random = QRandomGenerator::global();
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0 && attempt % kKeyAttemptsPerStamp == 0)
            Timing::Sleep(1ms);
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("ddhhmmsszzz"));
        key = stamp + TailChar(random->bounded(36)) + TailChar(random->bounded(36));
        id = m_Service.PrefixID() + key;
        localFile = PrintFileFolder() + QLatin1Char('/') + id + QStringLiteral(".bin");
        if (m_Jobs.IsJobIDInUse(id))
            continue;
        const int err = RenameNoReplace(partFile, localFile);
        if (err == 0)
            break;
        if (err != EEXIST) {
            TLog::Error(Text("*** 打印数据写入文件失败（") + localFile + Text("）：") + ErrnoText(err) +
                        Text(" ***"));
            QFile::remove(partFile);
            return false;
        }
    }

    TTJobInfo job;
    job.ID = id;
    job.Status = -15;
    job.LocalFile = localFile;
    job.CreateTime = DateTime::Now();
    job.Title = Text("云任务 ") + key;
    job.TryCount = 0;
    job.SrcLocalPort = port;
    SyncFolder(PrintFileFolder());
    int added = 0;
    try {
        added = m_Jobs.AddWorkingJob(job, true);
    } catch (const std::exception& e) {
        TLog::Error(Text("*** 任务加入队列失败：") + QString::fromUtf8(e.what()) + Text(" ***"));
    }
    if (added == TJobManager::kJobAdded)
        return true;
    // Not queued: the sender is told so and keeps the job. The file of a port without a printer
    // stays where it is; any other would have no record.
    if (added != 0)
        QFile::remove(localFile);
    return false;
}

void TPrintDataReceiver::PostBalloon(const QString& title, const QString& text) {
    PostToMainThread([self = QPointer<TPrintDataReceiver>(this), title, text] {
        if (self)
            self->m_Notifier.BalloonHint(title, text);
    });
}
