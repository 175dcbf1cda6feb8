// Print streams keep arriving while nubiscoped is killed with SIGKILL at random moments and
// started again. Whatever the daemon answered as received (an orderly close after the sender
// ended its side) is there afterwards exactly once, byte for byte; a stream it did not answer is
// there at most once; both lists stay readable and no temporary file is left behind.
#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/Config.h"
#include "e2e/SendStream.h"
#include "jobs/JobPacket.h"
#include "support/NubisimProcess.h"
#include "support/TestSupport.h"

using e2etest::Answer;
using testsupport::BinPath;
using testsupport::ReadText;
using testsupport::TempFolders;
using testsupport::WaitUntil;
using testsupport::WriteText;

namespace {

constexpr int kPort = 9101;
constexpr int kRounds = 14;
constexpr int kSenders = 3;

class CrashConsistencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One printer whose statuses never allow a delivery: every job stays with its file.
        WriteText(Paths::ProgramIni(), QStringLiteral("[Setting]\nSpooler=embedded\n[CloudServer]\n"
                                                      "Address=http://127.0.0.1:%1\n")
                                           .arg(testsupport::ClosedLoopbackPort()));
        WriteText(Paths::DataIni(), QStringLiteral("[CloudPrinter]\nCloudPrinterCount=1\n[CloudPrinter01]\n"
                                                   "SN=CRASH00001\nSrcLocalPort=%1\nbig_type=3\n")
                                        .arg(kPort));
    }
    void TearDown() override {
        stop = true;
        for (auto& t : senders)
            if (t.joinable())
                t.join();
        if (daemon.state() != QProcess::NotRunning) {
            daemon.kill();
            daemon.waitForFinished(5000);
        }
    }

    QString Log() const { return ReadText(folders.DataDir() + QStringLiteral("/Nubiscope.log")); }

    // Whether something listens on 127.0.0.1:port. The log cannot tell: with hundreds of waiting
    // jobs it rolls over within the test, and the bind line may be in the file rolled away.
    static bool Listening(int port) {
        QFile tcp(QStringLiteral("/proc/net/tcp"));
        if (!tcp.open(QIODevice::ReadOnly))
            return false;
        const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
        for (const QByteArray& line : tcp.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 3 && fields[1] == local && fields[3] == "0A")
                return true;
        }
        return false;
    }

    // The killed daemon's socket is gone (waited for), so a listener on the port is the new one.
    void StartDaemon() {
        daemon.setProcessEnvironment(folders.Environment());
        daemon.setProcessChannelMode(QProcess::ForwardedChannels);
        daemon.start(BinPath(QStringLiteral("nubiscoped")), {QStringLiteral("/S")});
        ASSERT_TRUE(daemon.waitForStarted(5000));
        ASSERT_TRUE(WaitUntil([&] { return Listening(kPort); }, std::chrono::seconds(15)))
            << Log().right(20000).toStdString();
    }

    // Streams with their number in front, so each can be told apart in the job files.
    void Sender(int index) {
        std::mt19937 random(1234u + unsigned(index));
        std::uniform_int_distribution<int> size(1, 1536 * 1024);
        while (!stop) {
            const int seq = next++;
            QByteArray data(size(random), Qt::Uninitialized);
            for (char& c : data)
                c = char(random());
            const QByteArray head =
                QByteArrayLiteral("STREAM") + QByteArray::number(seq).rightJustified(8, '0');
            data.replace(0, std::min(data.size(), head.size()), head);
            const Answer answer = e2etest::SendStream(kPort, data);
            std::lock_guard lock(mutex);
            if (answer == Answer::Receipt)
                receipted[data.left(head.size())] = data;
            else if (answer == Answer::Refused)
                refused.insert(data.left(head.size()));
            if (answer == Answer::NoConnection)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    TempFolders folders;
    QProcess daemon;
    std::vector<std::thread> senders;
    std::atomic<bool> stop{false};
    std::atomic<int> next{0};
    std::mutex mutex;
    std::map<QByteArray, QByteArray> receipted; // head → whole stream
    std::set<QByteArray> refused;
};

} // namespace

TEST_F(CrashConsistencyTest, ReceiptedStreamsSurviveKillsExactlyOnce) {
    std::mt19937 random(42);
    std::uniform_int_distribution<int> runFor(150, 1500);
    StartDaemon();
    for (int i = 0; i < kSenders; ++i)
        senders.emplace_back([this, i] { Sender(i); });
    for (int round = 0; round < kRounds; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(runFor(random)));
        ::kill(pid_t(daemon.processId()), SIGKILL);
        ASSERT_TRUE(daemon.waitForFinished(5000));
        StartDaemon();
    }
    stop = true;
    for (auto& t : senders)
        t.join();
    senders.clear();
    ::kill(pid_t(daemon.processId()), SIGTERM);
    ASSERT_TRUE(daemon.waitForFinished(15000));
    ASSERT_GT(receipted.size(), 20u) << "too few streams got through to tell anything";

    // Both lists read; nothing was kept aside as damaged.
    const QString jobDir = folders.DataDir() + QStringLiteral("/Job");
    std::vector<QHash<QString, QString>> rows;
    for (const char* name : {"JobList.xml", "JobHistory.xml"}) {
        const QString path = jobDir + QLatin1Char('/') + QLatin1String(name);
        if (!QFile::exists(path))
            continue;
        try {
            const auto table = JobPacket::Read(path);
            rows.insert(rows.end(), table.rows.begin(), table.rows.end());
        } catch (const std::exception& e) {
            FAIL() << name << " cannot be read: " << e.what();
        }
    }
    EXPECT_TRUE(QDir(jobDir).entryList({QStringLiteral("*.broken")}, QDir::Files).isEmpty());

    std::map<QByteArray, int> seen;
    QStringList named;
    for (const auto& row : rows) {
        const QString file = row.value(QStringLiteral("LocalFile"));
        named << QFileInfo(file).fileName();
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
        const QByteArray data = f.readAll();
        const QByteArray head = data.left(14);
        ++seen[head];
        const auto it = receipted.find(head);
        if (it != receipted.end()) {
            EXPECT_EQ(data, it->second) << head.toStdString() << " differs";
        }
    }
    int lost = 0;
    for (const auto& [head, data] : receipted) {
        if (seen[head] != 1) {
            ++lost;
            ADD_FAILURE() << head.toStdString() << " receipted but stored " << seen[head] << " times";
        }
    }
    EXPECT_EQ(lost, 0) << "of " << receipted.size() << " receipted streams";
    for (const auto& [head, n] : seen)
        EXPECT_LE(n, 1) << head.toStdString() << " stored more than once";

    // No temporary file anywhere, and no job file without its record.
    const QString printDir = jobDir + QStringLiteral("/PrintFile");
    const QStringList left = QDir(printDir).entryList(QDir::Files | QDir::Hidden);
    for (const QString& name : left)
        EXPECT_TRUE(named.contains(name)) << "left behind: " << name.toStdString();
    for (const QString& name : QDir(jobDir).entryList(QDir::Files | QDir::Hidden))
        EXPECT_TRUE(name == QLatin1String("JobList.xml") || name == QLatin1String("JobHistory.xml"))
            << "left behind: " << name.toStdString();
    std::printf("%zu streams receipted, %zu refused, %zu rows\n", receipted.size(), refused.size(),
                rows.size());
}

namespace {

// Streams delivered over the LAN to a simulated printer while nubiscoped is stopped (SIGTERM) at
// random moments: after every stop both lists together hold each answered job once, in the
// history once it reached the printer, and its file is there exactly while its status says so.
class StopDuringDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        QString error;
        QStringList args{QStringLiteral("--mqtt"),
                         QStringLiteral("127.0.0.1:%1").arg(testsupport::ClosedLoopbackPort())};
        args += testsupport::NubisimProcess::PrinterArgs(kSN, PrinterIP());
        ASSERT_TRUE(sim.Start(args, &error)) << error.toStdString();
        // Not printable through the service: every job takes the LAN.
        ASSERT_TRUE(sim.SetPrinter({{"sn", kSN.toStdString()}, {"status_code", 4}}));
        WriteText(Paths::ProgramIni(), QStringLiteral("[Setting]\nSpooler=embedded\n"));
        sim.ConfigureClient();
        WriteText(Paths::DataIni(),
                  QStringLiteral("[CloudPrinter]\nCloudPrinterCount=1\n[CloudPrinter01]\n"
                                 "SN=%1\nSrcLocalPort=%2\nbig_type=3\nJobTransmitAllocation=0\n")
                      .arg(kSN)
                      .arg(kPort));
    }
    void TearDown() override {
        stop = true;
        if (sender.joinable())
            sender.join();
        if (daemon.state() != QProcess::NotRunning) {
            daemon.kill();
            daemon.waitForFinished(5000);
        }
    }

    static QString PrinterIP() { return testsupport::NubisimProcess::PrinterAddress(2); }
    QString Log() const { return ReadText(folders.DataDir() + QStringLiteral("/Nubiscope.log")); }

    void StartDaemon() {
        const int before = Log().count(QStringLiteral("打印数据接收端口已绑定。"));
        QProcessEnvironment env = folders.Environment();
        env.insert(QStringLiteral("NUBISCOPE_LAN_BIND"), testsupport::NubisimProcess::PrinterAddress(1));
        env.insert(QStringLiteral("NUBISCOPE_LAN_TARGETS"), PrinterIP());
        daemon.setProcessEnvironment(env);
        daemon.setProcessChannelMode(QProcess::ForwardedChannels);
        daemon.start(BinPath(QStringLiteral("nubiscoped")), {QStringLiteral("/S")});
        ASSERT_TRUE(daemon.waitForStarted(5000));
        ASSERT_TRUE(
            WaitUntil([&] { return Log().count(QStringLiteral("打印数据接收端口已绑定。")) > before; },
                      std::chrono::seconds(15)))
            << Log().toStdString();
    }

    void Sender() {
        std::mt19937 random(99);
        // Small streams: the check fetches every byte the printer took.
        std::uniform_int_distribution<int> size(1, 4096);
        while (!stop) {
            const int seq = next++;
            QByteArray data(size(random), 'p');
            const QByteArray head =
                QByteArrayLiteral("STREAM") + QByteArray::number(seq).rightJustified(8, '0');
            data.replace(0, std::min(data.size(), head.size()), head);
            const Answer answer = e2etest::SendStream(kPort, data);
            if (answer == Answer::Receipt) {
                std::lock_guard lock(mutex);
                receipted.insert(head);
            }
            // A steady trickle rather than a flood: the stops are what this test is about.
            std::this_thread::sleep_for(std::chrono::milliseconds(answer == Answer::NoConnection ? 10 : 3));
        }
    }

    // With the daemon stopped: the lists against the job files and what reached the printer.
    void Check(int round) {
        SCOPED_TRACE(testing::Message() << "after stop " << round);
        const QString jobDir = folders.DataDir() + QStringLiteral("/Job");
        std::set<QByteArray> inFiles;
        int delivered = 0;
        for (const char* name : {"JobList.xml", "JobHistory.xml"}) {
            const QString path = jobDir + QLatin1Char('/') + QLatin1String(name);
            if (!QFile::exists(path))
                continue;
            JobPacket::Table table;
            try {
                table = JobPacket::Read(path);
            } catch (const std::exception& e) {
                FAIL() << name << " cannot be read: " << e.what();
            }
            for (const auto& row : table.rows) {
                const int status = row.value(QStringLiteral("Status")).toInt();
                QFile f(row.value(QStringLiteral("LocalFile")));
                if (status == 1) {
                    ++delivered;
                    EXPECT_FALSE(f.exists())
                        << "a printed job keeps its file: " << f.fileName().toStdString();
                    continue;
                }
                ASSERT_TRUE(f.open(QIODevice::ReadOnly))
                    << "status " << status << ", file gone: " << f.fileName().toStdString();
                EXPECT_TRUE(inFiles.insert(f.read(14)).second) << "a stream recorded twice";
            }
        }
        std::set<QByteArray> printed;
        const auto received = sim.Received(kSN, 19100);
        ASSERT_TRUE(delivered == 0 || !received.empty()) << "the printer's record cannot be read";
        // A send broken off by the stop between connecting and its first byte leaves an empty
        // connection at the printer: nothing was printed, and the job is still waiting.
        for (const auto& c : received)
            if (c.complete && !c.data.isEmpty())
                printed.insert(c.data.left(14));
        // Each stream that reached the printer and left the working list has its one record
        // in the history; a vanished record would make the counts differ.
        int printedOnly = 0;
        for (const QByteArray& head : printed)
            printedOnly += inFiles.count(head) == 0;
        EXPECT_EQ(delivered, printedOnly);
        std::lock_guard lock(mutex);
        for (const QByteArray& head : receipted)
            EXPECT_TRUE(inFiles.count(head) || printed.count(head)) << head.toStdString() << " lost";
    }

    TempFolders folders;
    testsupport::NubisimProcess sim;
    QProcess daemon;
    std::thread sender;
    std::atomic<bool> stop{false};
    std::atomic<int> next{0};
    std::mutex mutex;
    std::set<QByteArray> receipted;
    const QString kSN = QStringLiteral("STOPD00001");
};

} // namespace

TEST_F(StopDuringDeliveryTest, AStopLosesNoRecord) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> runFor(100, 1200);
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    sender = std::thread([this] { Sender(); });
    for (int round = 1; round <= 6; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(runFor(random)));
        ::kill(pid_t(daemon.processId()), SIGTERM);
        ASSERT_TRUE(daemon.waitForFinished(15000));
        ASSERT_NO_FATAL_FAILURE(Check(round));
        ASSERT_NO_FATAL_FAILURE(StartDaemon());
    }
    stop = true;
    sender.join();
    ::kill(pid_t(daemon.processId()), SIGTERM);
    ASSERT_TRUE(daemon.waitForFinished(15000));
    Check(7);
    std::lock_guard lock(mutex);
    EXPECT_GT(receipted.size(), 20u) << "too few streams got through to tell anything";
    std::printf("%zu streams receipted, %zu printed\n", receipted.size(), sim.Received(kSN, 19100).size());
}
