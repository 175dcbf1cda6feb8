#include "jobs/PrintDataReceiver.h"

#include <algorithm>
#include <set>
#include <thread>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/Timing.h"
#include "jobs/JobManager.h"
#include "jobs/JobPacket.h"
#include "jobs/JobsTestSupport.h"

using namespace jobstest;
using testsupport::WaitUntil;

namespace {

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // An answer that never comes fails the test instead of hanging it.
    const timeval wait{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
}

bool SendAll(int fd, const QByteArray& data) {
    qsizetype off = 0;
    while (off < data.size()) {
        const ssize_t n =
            ::send(fd, data.constData() + off, static_cast<size_t>(data.size() - off), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += n;
    }
    return true;
}

// Sends one print stream the way the spooler does: connect, send everything, close.
bool SendStream(int port, const QByteArray& data) {
    const int fd = Connect(port);
    if (fd < 0)
        return false;
    const bool ok = SendAll(fd, data);
    ::close(fd);
    return ok;
}

// Sends one stream, ends our side, and waits for the receiver's answer: an orderly close is the
// receipt (true), a reset says the job was not taken (false).
bool SendForReceipt(int port, const QByteArray& data) {
    const int fd = Connect(port);
    if (fd < 0)
        return false;
    bool receipt = false;
    if (SendAll(fd, data) && ::shutdown(fd, SHUT_WR) == 0) {
        char c;
        ssize_t n;
        while ((n = ::recv(fd, &c, 1, 0)) < 0 && errno == EINTR) {
        }
        receipt = n == 0;
    }
    ::close(fd);
    return receipt;
}

QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class ReceiverTest : public JobsFixture {
protected:
    void SetUp() override {
        JobsFixture::SetUp();
        WritePrinters({{QStringLiteral("AAAAAA0001"), 9101, {}}, {QStringLiteral("BBBBBB0002"), 9102, {}}});
        service = MakeService();
        jobs = std::make_unique<TJobManager>(*service, notifier);
        receiver = std::make_unique<TPrintDataReceiver>(*service, *jobs, notifier);
    }
    void TearDown() override {
        receiver.reset();
        jobs.reset();
        service.reset();
        JobsFixture::TearDown();
    }
    void Listen() {
        receiver->EnablePortTimer();
        ASSERT_TRUE(WaitUntil([&] { return receiver->Active(); }));
    }
    std::vector<TTJobInfo> Jobs() const {
        std::vector<TTJobInfo> all;
        for (int i = 0; i < jobs->GetWorkingJobCount(); ++i)
            all.push_back(jobs->GetWorkingJobInfo(i));
        return all;
    }
    QStringList PartFiles() const {
        return QDir(PrintFolder()).entryList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden);
    }

    std::unique_ptr<TCloudPrintService> service;
    std::unique_ptr<TJobManager> jobs;
    std::unique_ptr<TPrintDataReceiver> receiver;
};

} // namespace

TEST_F(ReceiverTest, ConcurrentStreamsBecomeByteExactJobsOfTheirPort) {
    EXPECT_EQ(receiver->Ports().size(), 20u);
    EXPECT_EQ(receiver->Ports().front(), 9101);
    EXPECT_EQ(receiver->Ports().back(), 9120);
    EXPECT_FALSE(receiver->Active()); // nothing is received before the start-up step
    Listen();
    EXPECT_FALSE(receiver->PortTimerActive());
    EXPECT_TRUE(Log().contains(QStringLiteral("[TRACE] 准备绑定打印数据接收端口。")));
    EXPECT_TRUE(Log().contains(QStringLiteral("[ INFO] 打印数据接收端口已绑定。")));

    const std::vector<std::pair<int, QByteArray>> streams = {{9102, RandomBytes(1024 * 1024)},
                                                             {9101, RandomBytes(3 * 1024 * 1024 + 17)},
                                                             {9102, QByteArray("\x1b@tiny")}};
    std::vector<std::thread> senders;
    std::atomic<int> sent{0};
    for (const auto& [port, data] : streams)
        senders.emplace_back([&, port = port, data = data] { sent += SendStream(port, data) ? 1 : 0; });
    for (auto& t : senders)
        t.join();
    EXPECT_EQ(sent, 3);
    // Each admitted job is offered to its printer at once; these have no usable status yet.
    ASSERT_TRUE(WaitUntil([&] {
        const auto all = Jobs();
        return all.size() == 3 &&
               std::all_of(all.begin(), all.end(), [](const TTJobInfo& j) { return j.Status == -10; });
    }));

    const QRegularExpression key(QStringLiteral("^\\d{11}[0-9A-Z]{2}$"));
    std::multiset<std::pair<int, QByteArray>> expected(streams.begin(), streams.end()), got;
    for (const TTJobInfo& j : Jobs()) {
        EXPECT_TRUE(key.match(j.ID).hasMatch()) << j.ID.toStdString();
        EXPECT_EQ(j.LocalFile, PrintFolder() + QLatin1Char('/') + j.ID + QStringLiteral(".bin"));
        EXPECT_EQ(j.Title, QStringLiteral("云任务 ") + j.ID);
        EXPECT_EQ(j.PrinterSN,
                  j.SrcLocalPort == 9101 ? QStringLiteral("AAAAAA0001") : QStringLiteral("BBBBBB0002"));
        got.emplace(j.SrcLocalPort, ReadFile(j.LocalFile));
    }
    EXPECT_TRUE(got == expected);
    EXPECT_TRUE(PartFiles().isEmpty());

    // The connection's last line follows the hand-off.
    ASSERT_TRUE(WaitUntil([&] { return Log().count(QStringLiteral("接收打印数据完成")) == 3; }));
    const QString log = Log();
    EXPECT_TRUE(log.contains(QStringLiteral("[ INFO] 端口(9102)正在接收数据")));
    EXPECT_TRUE(log.contains(QStringLiteral("[ INFO] 从 127.0.0.1:9102 收到打印数据，Size=1048576")));
    EXPECT_TRUE(log.contains(QStringLiteral("[ INFO] 端口(9101)接收打印数据完成")));
    EXPECT_TRUE(log.contains(QStringLiteral("[ INFO] ") + QString(71, QLatin1Char('*'))));
    ASSERT_TRUE(WaitUntil([&] { return notifier.balloons.size() >= 3; }));
    EXPECT_EQ(notifier.balloons[0].first, QStringLiteral("Veradyne云打印"));
    EXPECT_TRUE(notifier.balloons[0].second.startsWith(QStringLiteral("从 127.0.0.1:910")));
}

// The receipt comes only once the job file and the saved list hold the job: the list read the
// moment the sender sees the close already names the job, with the exact bytes in its file.
TEST_F(ReceiverTest, TheSenderIsAnsweredOnlyOnceTheJobIsSaved) {
    Listen();
    for (int i = 0; i < 5; ++i) {
        const QByteArray data = RandomBytes(512 * 1024);
        ASSERT_TRUE(SendForReceipt(9101, data));
        const auto rows = JobPacket::Read(jobs->JobListXML()).rows;
        ASSERT_EQ(rows.size(), size_t(i + 1));
        EXPECT_EQ(ReadFile(rows.back().value(QStringLiteral("LocalFile"))), data);
    }
}

// A stream that did not become a saved job is answered with a reset, so the spooler keeps it
// and reports the failure instead of taking the close as delivery.
TEST_F(ReceiverTest, AJobThatCannotBeSavedIsNotAnswered) {
    Listen();
    const QString list = jobs->JobListXML();
    QFile::remove(list);
    ASSERT_TRUE(QDir().mkpath(list)); // the list cannot be written
    EXPECT_FALSE(SendForReceipt(9101, "unsaved"));
    EXPECT_EQ(jobs->GetWorkingJobCount(), 0);
    EXPECT_TRUE(QDir(PrintFolder()).entryList({QStringLiteral("*.bin")}, QDir::Files).isEmpty());
    EXPECT_TRUE(PartFiles().isEmpty());
    QDir(list).removeRecursively();
    EXPECT_TRUE(SendForReceipt(9101, "saved"));
    EXPECT_EQ(jobs->GetWorkingJobCount(), 1);
}

TEST_F(ReceiverTest, StreamForAPortWithoutPrinterIsKeptButNotQueued) {
    Listen();
    EXPECT_FALSE(SendForReceipt(9105, "orphan"));
    ASSERT_TRUE(WaitUntil([&] { return Log().contains(QStringLiteral("找不到对应的云打印机")); }));
    EXPECT_TRUE(Log().contains(
        QStringLiteral("[ERROR] *** 任务加入队列失败：从来源端口号9105找不到对应的云打印机！ ***")));
    EXPECT_EQ(jobs->GetWorkingJobCount(), 0);
    const QStringList files = QDir(PrintFolder()).entryList({QStringLiteral("*.bin")}, QDir::Files);
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(ReadFile(PrintFolder() + QLatin1Char('/') + files[0]), QByteArray("orphan"));
}

TEST_F(ReceiverTest, ManyStreamsAtOnceGetDistinctKeys) {
    Listen();
    constexpr int kStreams = 48;
    std::vector<std::thread> senders;
    for (int i = 0; i < kStreams; ++i)
        senders.emplace_back([i] { SendStream(9101, QByteArray::number(i)); });
    for (auto& t : senders)
        t.join();
    ASSERT_TRUE(WaitUntil([&] { return jobs->GetWorkingJobCount() == kStreams; }));
    std::set<QString> ids;
    std::set<QByteArray> contents;
    for (const TTJobInfo& j : Jobs()) {
        ids.insert(j.ID);
        contents.insert(ReadFile(j.LocalFile));
    }
    EXPECT_EQ(ids.size(), size_t(kStreams));
    EXPECT_EQ(contents.size(), size_t(kStreams)); // no file was overwritten
}

TEST_F(ReceiverTest, ThirtyEmptyConnectionsCloseAndRebindTheListener) {
    Listen();
    for (int i = 0; i < 29; ++i)
        ASSERT_TRUE(SendStream(9101, {}));
    ASSERT_TRUE(WaitUntil([&] { return Log().count(QStringLiteral("接收打印数据完成")) == 29; }));
    EXPECT_FALSE(Log().contains(QStringLiteral("持续接收数据错误")));
    EXPECT_FALSE(QDir(PrintFolder()).exists() && !QDir(PrintFolder()).isEmpty(QDir::Files | QDir::Hidden));

    ASSERT_TRUE(SendStream(9101, {}));
    ASSERT_TRUE(
        WaitUntil([&] { return Log().count(QStringLiteral("[ INFO] 打印数据接收端口已绑定。")) == 2; }));
    const QString log = Log();
    const auto closing =
        log.indexOf(QStringLiteral("[ INFO] 持续接收数据错误，正在关闭打印数据接收端口！！！"));
    const auto reopening = log.indexOf(QStringLiteral("[ INFO] 正在重新打开打印数据接收端口！！！"));
    EXPECT_GE(closing, 0);
    EXPECT_GT(reopening, closing);
    EXPECT_EQ(log.count(QStringLiteral("Size=0")), 30);
    EXPECT_TRUE(receiver->Active());

    // Reopened, the listener counts from 0 again: one process cannot keep the ports closed
    // with one empty connection per reopening.
    for (int i = 0; i < 29; ++i)
        ASSERT_TRUE(SendStream(9101, {}));
    ASSERT_TRUE(WaitUntil([&] { return Log().count(QStringLiteral("接收打印数据完成")) == 59; }));
    EXPECT_EQ(Log().count(QStringLiteral("持续接收数据错误")), 1);

    // Data resets the count; the listener keeps working.
    ASSERT_TRUE(SendStream(9102, "after"));
    ASSERT_TRUE(WaitUntil([&] { return jobs->GetWorkingJobCount() == 1; }));
}

// A sender that goes silent is closed after the idle limit, and nothing it sent is stored; one
// that keeps sending, however slowly, is not.
TEST_F(ReceiverTest, SilentConnectionsAreClosedUnstored) {
    Listen();
    const int silent = Connect(9101);
    const int halfway = Connect(9101);
    ASSERT_GE(silent, 0);
    ASSERT_GE(halfway, 0);
    ASSERT_TRUE(SendAll(halfway, "half a job"));
    const int slow = Connect(9102);
    ASSERT_GE(slow, 0);
    // A byte at a fifth of the idle limit (60 s scaled) keeps the slow sender alive past it.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(SendAll(slow, "s"));
        WaitUntil([] { return false; }, Timing::Scaled(std::chrono::milliseconds(12000)));
    }
    for (int fd : {silent, halfway}) {
        char c;
        EXPECT_EQ(::recv(fd, &c, 1, 0), -1);
        EXPECT_EQ(errno, ECONNRESET);
        ::close(fd);
    }
    ::shutdown(slow, SHUT_WR);
    ASSERT_TRUE(WaitUntil([&] { return jobs->GetWorkingJobCount() == 1; })) << Log().toStdString();
    EXPECT_EQ(ReadFile(Jobs()[0].LocalFile), QByteArray(10, 's'));
    ::close(slow);
    EXPECT_EQ(Log().count(QStringLiteral("长时间没有收到数据，已关闭，数据未保存。")), 2);
    EXPECT_EQ(QDir(PrintFolder()).entryList({QStringLiteral("*.bin")}, QDir::Files).size(), 1);
    EXPECT_TRUE(PartFiles().isEmpty());
}

TEST_F(ReceiverTest, BindFailureIsRetriedUntilThePortIsFree) {
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 9104));
    receiver->EnablePortTimer();
    ASSERT_TRUE(WaitUntil(
        [&] { return Log().count(QStringLiteral("[ WARN]  打印数据接收绑定失败，等待重试！")) >= 2; }));
    EXPECT_FALSE(receiver->Active());
    EXPECT_TRUE(receiver->PortTimerActive());
    EXPECT_FALSE(Log().contains(QStringLiteral("打印数据接收端口已绑定。")));

    // The taken port holds up no other: 9101 serves while 9104 is retried.
    const std::vector<int> listening = receiver->ListeningPorts();
    EXPECT_EQ(listening.size(), receiver->Ports().size() - 1);
    EXPECT_EQ(std::count(listening.begin(), listening.end(), 9104), 0);
    ASSERT_TRUE(SendStream(9101, "while 9104 is taken"));
    ASSERT_TRUE(WaitUntil([&] { return jobs->GetWorkingJobCount() == 1; }));
    EXPECT_EQ(ReadFile(jobs->GetWorkingJobInfo(0).LocalFile), QByteArray("while 9104 is taken"));

    squatter.close();
    ASSERT_TRUE(WaitUntil([&] { return receiver->Active(); }));
    EXPECT_FALSE(receiver->PortTimerActive());
    ASSERT_TRUE(SendStream(9104, "x")); // every binding is up
    ASSERT_TRUE(SendStream(9101, "y")); // and the earlier ones still serve
    ASSERT_TRUE(WaitUntil([&] { return jobs->GetWorkingJobCount() == 2; }));
}

TEST_F(ReceiverTest, RestartCommandReopensTheListener) {
    Listen();
    int afterBind = 0;
    receiver->AfterBind = [&] { ++afterBind; };
    receiver->Restart();
    EXPECT_TRUE(receiver->Active());
    EXPECT_EQ(afterBind, 1);
    const QString log = Log();
    EXPECT_GT(log.indexOf(QStringLiteral("[ INFO] 正在重新打开打印数据接收端口！！！")),
              log.indexOf(QStringLiteral("[ INFO] 正在关闭打印数据接收端口！！！")));
    ASSERT_TRUE(SendStream(9101, "after restart"));
    ASSERT_TRUE(WaitUntil([&] { return jobs->GetWorkingJobCount() == 1; }));
}

TEST_F(ReceiverTest, ReadErrorKeepsWhatArrived) {
    Listen();
    const int fd = Connect(9101);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, QByteArray(1000, 'p')));
    ASSERT_TRUE(WaitUntil([&] {
        const QStringList parts = PartFiles();
        return parts.size() == 1 && QFileInfo(PrintFolder() + QLatin1Char('/') + parts[0]).size() == 1000;
    }));
    linger hard{1, 0}; // close with a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    ASSERT_TRUE(WaitUntil([&] { return jobs->GetWorkingJobCount() == 1; }));
    EXPECT_EQ(ReadFile(jobs->GetWorkingJobInfo(0).LocalFile), QByteArray(1000, 'p'));
    EXPECT_TRUE(Log().contains(QStringLiteral("[ WARN] 从 127.0.0.1:9101 收到打印数据异常：")));
}

TEST_F(ReceiverTest, EndingTheProgramDiscardsStreamsCutOff) {
    Listen();
    const int fd = Connect(9102);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, QByteArray(5000, 'h')));
    ASSERT_TRUE(WaitUntil([&] { return PartFiles().size() == 1; }));
    receiver.reset(); // must not wait for the peer
    EXPECT_TRUE(PartFiles().isEmpty());
    EXPECT_EQ(jobs->GetWorkingJobCount(), 0);
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), -1); // a reset, not a receipt
    EXPECT_EQ(errno, ECONNRESET);
    ::close(fd);
    EXPECT_EQ(Connect(9102), -1);
}

// Any local user can connect: a flood never gets more than the bound of connection threads, and
// a real job still gets through at once: the connection silent longest makes room for it and
// is closed unstored.
TEST_F(ReceiverTest, ConnectionFloodCannotLockTheRealJobOut) {
    Listen();
    std::vector<int> flood;
    for (int i = 0; i < 64; ++i) {
        const int fd = Connect(9101);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, "f"));
        flood.push_back(fd);
    }
    ASSERT_TRUE(WaitUntil([&] { return receiver->ConnectionCount() == 64; }));
    // The first of the flood is silent longest: a byte from every other one says otherwise.
    for (size_t k = 1; k < flood.size(); ++k)
        ASSERT_TRUE(SendAll(flood[k], "f"));
    EXPECT_TRUE(SendForReceipt(9102, "the real job")) << Log().toStdString();
    EXPECT_LE(receiver->ConnectionCount(), 64u);
    ASSERT_EQ(jobs->GetWorkingJobCount(), 1);
    EXPECT_EQ(ReadFile(Jobs()[0].LocalFile), QByteArray("the real job"));
    char c;
    EXPECT_EQ(::recv(flood[0], &c, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(Log().count(QStringLiteral("的连接已空闲最久，为新的连接让出位置，数据未保存。")), 1);
    for (int fd : flood)
        ::close(fd);
}

// Out of descriptors, the accept loop backs off (one log line) and takes the waiting stream once
// descriptors are free again.
TEST_F(ReceiverTest, OutOfDescriptorsBacksOffAndRecovers) {
    Listen();
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        filler.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9101);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(SendAll(client, "while out of descriptors"));
    WaitUntil([] { return false; }, std::chrono::milliseconds(500));
    for (int fd : filler)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ::close(client); // only now: its descriptor would have been the one the receiver took
    ASSERT_TRUE(WaitUntil([&] { return jobs->GetWorkingJobCount() == 1; })) << Log().toStdString();
    EXPECT_EQ(ReadFile(Jobs()[0].LocalFile), QByteArray("while out of descriptors"));
    EXPECT_EQ(Log().count(QStringLiteral("打印数据端口暂时无法接受连接")), 1);
    EXPECT_TRUE(receiver->Active());
}
