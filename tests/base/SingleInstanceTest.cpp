#include "base/SingleInstance.h"

#include <cstring>
#include <functional>
#include <utility>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/Lib_Log.h"
#include "support/TestSupport.h"

using testsupport::WaitUntil;

namespace {

// Points XDG_RUNTIME_DIR at a folder of the test's own for the life of the object.
class RuntimeFolder {
public:
    RuntimeFolder() : m_Old(qgetenv("XDG_RUNTIME_DIR")) {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(Path()));
    }
    ~RuntimeFolder() { qputenv("XDG_RUNTIME_DIR", m_Old); }
    QString Path() const { return m_Dir.path() + QStringLiteral("/run"); }
    QTemporaryDir m_Dir;

private:
    QByteArray m_Old;
};

// A raw client of the socket, so the test controls every byte and descriptor.
int Connect(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = QFile::encodeName(path);
    std::memcpy(addr.sun_path, p.constData(), static_cast<size_t>(p.size()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads what the server sends until it closes (or `timeout` passes); `closed` tells which.
QByteArray ReadUntilClosed(int fd, bool* closed,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    QByteArray got;
    *closed = false;
    WaitUntil(
        [&] {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n > 0) {
                    got.append(buf, n);
                    continue;
                }
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                    *closed = true;
                return *closed;
            }
        },
        timeout);
    return got;
}

bool SendAll(int fd, const QByteArray& data) {
    qsizetype off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.constData() + off, size_t(data.size() - off), MSG_NOSIGNAL);
        if (n > 0)
            off += n;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            WaitUntil([] { return false; }, std::chrono::milliseconds(5)); // let the server read
        else
            return false;
    }
    return true;
}

QByteArray Ask(const QString& path, const QByteArray& line) {
    const int fd = Connect(path);
    if (fd < 0)
        return "<no connection>";
    SendAll(fd, line);
    bool closed = false;
    const QByteArray answer = ReadUntilClosed(fd, &closed);
    ::close(fd);
    return answer;
}

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDir().mkdir(runtime.Path()));
        ASSERT_EQ(::chmod(QFile::encodeName(runtime.Path()).constData(), 0700), 0);
    }
    void Serve(SingleInstance& instance) {
        ASSERT_TRUE(instance.Acquire()) << instance.Error().toStdString();
        ASSERT_TRUE(instance.Listen());
        instance.SetHandler(QStringLiteral("PING"), [](const QString&) { return QStringLiteral("PONG"); });
    }
    testsupport::TempFolders folders;
    RuntimeFolder runtime;
};

} // namespace

TEST_F(SingleInstanceTest, OnlyALiveInstanceMeansAlreadyRunning) {
    {
        SingleInstance first;
        ASSERT_TRUE(first.Acquire()) << first.Error().toStdString();
        SingleInstance second;
        EXPECT_FALSE(second.Acquire());
        EXPECT_TRUE(second.Error().isEmpty()) << second.Error().toStdString();
    }

    // Any other reason is an error of its own.
    const QString dir = runtime.Path();
    const QString lock =
        dir + QLatin1Char('/') + QLatin1String(SingleInstance::kName) + QStringLiteral(".lock");
    const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
    struct Case {
        const char* name;
        std::function<void()> spoil;
    } cases[] = {
        {"lock file is a link", [&] { QFile::link(QStringLiteral("/tmp/elsewhere"), lock); }},
        {"lock file is a folder", [&] { QDir().mkdir(lock); }},
        {"folder open to others", [&] { ::chmod(QFile::encodeName(dir).constData(), 0755); }},
        {"folder is a link",
         [&] {
             QDir().rename(dir, dir + QStringLiteral(".real"));
             QFile::link(dir + QStringLiteral(".real"), dir);
         }},
        {"folder of another user",
         [&] {
             if (nobody)
                 ASSERT_EQ(::chown(QFile::encodeName(dir).constData(), nobody->pw_uid, nobody->pw_gid), 0);
             else
                 ::chmod(QFile::encodeName(dir).constData(), 0750); // without root: at least refused
         }},
    };
    for (const Case& c : cases) {
        QFile::remove(dir); // a link left by the case before
        QDir(dir).removeRecursively();
        QDir(dir + QStringLiteral(".real")).removeRecursively();
        ASSERT_TRUE(QDir().mkdir(dir));
        ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0700), 0);
        c.spoil();
        SingleInstance instance;
        EXPECT_FALSE(instance.Acquire()) << c.name;
        EXPECT_FALSE(instance.Error().isEmpty()) << c.name;
    }
}

// The daemon stops with an error instead of reporting another instance.
TEST_F(SingleInstanceTest, DaemonExitsWithAnErrorWhenTheLockCannotBeTaken) {
    QProcessEnvironment env = folders.Environment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.Path());
    ASSERT_TRUE(QDir().mkdir(runtime.Path() + QLatin1Char('/') + QLatin1String(SingleInstance::kName) +
                             QStringLiteral(".lock")));
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(testsupport::BinPath(QStringLiteral("nubiscoped")), {});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(QString::fromLocal8Bit(p.readAllStandardError()).contains(QStringLiteral("lock")));
}

TEST_F(SingleInstanceTest, SocketIsClosedToOthersAndCapsItsRequests) {
    SingleInstance instance;
    Serve(instance);
    const QString path = SingleInstance::SocketPath();
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Ask(path, "PING\n"), QByteArray("PONG\n"));

    // A line beyond the cap is read to its end unkept, then refused with an answer; the client
    // writing it is never cut off mid-write. Just at the cap it is still served.
    const QByteArray tooLong = QByteArray(SingleInstance::kTooLongAnswer) + '\n';
    EXPECT_EQ(Ask(path, "PING" + QByteArray(SingleInstance::kMaxLine - 4, ' ') + '\n'), "PONG\n");
    EXPECT_EQ(Ask(path, "PING" + QByteArray(SingleInstance::kMaxLine - 3, ' ') + '\n'), tooLong);
    EXPECT_EQ(Ask(path, "PING" + QByteArray(10 * 1024 * 1024, 'x') + "\nPING\n"), tooLong);

    // An idle connection is closed after the time-out, also one inside an overlong line.
    instance.SetIdleTimeout(50);
    for (const QByteArray& sent : {QByteArray(), QByteArray(SingleInstance::kMaxLine + 100, 'x')}) {
        const int fd = Connect(path);
        ASSERT_GE(fd, 0);
        SendAll(fd, sent);
        bool closed = false;
        EXPECT_TRUE(ReadUntilClosed(fd, &closed).isEmpty()) << sent.size();
        EXPECT_TRUE(closed) << sent.size();
        ::close(fd);
    }
    // Idle clients at the bound cannot lock others out: a new request takes the place of the
    // connection silent longest, which is closed; the others keep theirs.
    instance.SetIdleTimeout(60000);
    std::vector<int> held;
    for (int i = 0; i < SingleInstance::kMaxConnections; ++i) {
        held.push_back(Connect(path));
        ASSERT_TRUE(WaitUntil([&] { return instance.Connections() == i + 1; }));
    }
    EXPECT_EQ(Ask(path, "PING\n"), QByteArray("PONG\n"));
    bool closed = false;
    ReadUntilClosed(held[0], &closed, std::chrono::milliseconds(2000));
    EXPECT_TRUE(closed);
    closed = false;
    ReadUntilClosed(held[1], &closed, std::chrono::milliseconds(100));
    EXPECT_FALSE(closed);
    EXPECT_TRUE(WaitUntil([&] { return instance.Connections() == SingleInstance::kMaxConnections - 1; }));
    for (int fd : held)
        ::close(fd);
    ASSERT_TRUE(WaitUntil([&] { return instance.Connections() == 0; }));
    EXPECT_EQ(Ask(path, "PING\n"), QByteArray("PONG\n"));
}

// A handler that runs the event loop for longer than the idle time-out (it waits for a helper
// program) still gets its answer out; a client that left meanwhile is simply not answered.
TEST_F(SingleInstanceTest, ASlowHandlerKeepsItsConnection) {
    SingleInstance instance;
    Serve(instance);
    instance.SetIdleTimeout(50);
    int calls = 0;
    int leaving = -1; // a client that goes away while its request runs
    instance.SetHandler(QStringLiteral("SLOW"), [&](const QString&) {
        ++calls;
        if (leaving >= 0)
            ::close(std::exchange(leaving, -1));
        WaitUntil([] { return false; }, std::chrono::milliseconds(300));
        return QStringLiteral("DONE");
    });
    const QString path = SingleInstance::SocketPath();
    EXPECT_EQ(Ask(path, "SLOW\nSLOW\n"), QByteArray("DONE\n"));
    EXPECT_EQ(calls, 1) << "one request per connection";

    leaving = Connect(path);
    ASSERT_GE(leaving, 0);
    SendAll(leaving, "SLOW\n");
    ASSERT_TRUE(WaitUntil([&] { return calls == 2 && instance.Connections() == 0; }));
    EXPECT_EQ(Ask(path, "PING\n"), QByteArray("PONG\n"));
}

// Running out of descriptors pauses accepting; the listening socket survives and serves again.
TEST_F(SingleInstanceTest, OutOfDescriptorsNeverClosesTheListener) {
    SingleInstance instance;
    Serve(instance);
    const QString path = SingleInstance::SocketPath();
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const int client = Connect(path); // made while descriptors are left
    ASSERT_GE(client, 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    SendAll(client, "PING\n");
    WaitUntil([] { return false; }, std::chrono::milliseconds(300)); // the server meets EMFILE
    for (int fd : filler)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_TRUE(QFile::exists(path));
    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(client, &closed), QByteArray("PONG\n"));
    ::close(client);
    EXPECT_EQ(Ask(path, "PING\n"), QByteArray("PONG\n"));
}
