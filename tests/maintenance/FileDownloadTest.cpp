/*
 * Runs both download workers against a local simulated file service and checks what they report to
 * their owner: progress figures, exactly one completion or failure, the thread those calls arrive
 * on, and what is left in the target folder. Each test builds an Events recorder, hands its
 * callbacks to a worker, starts it and polls with WaitUntil until the recorder has seen an end.
 * The fixture starts the simulator and creates the Downloads folder before every test.
 * FolderContent lists that folder including hidden files, so a leftover temporary file shows up in
 * its checks.
 */
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include "maintenance/Lib_FileDownload_T.h"
#include "support/NubisimProcess.h"
#include "support/TestSupport.h"

namespace {

using testsupport::WaitUntil;
using json = nlohmann::json;

// What a worker told its owner, and on which thread.
struct Events {
    // Every (current, total) pair, in the order the calls arrived.
    std::vector<std::pair<quint64, quint64>> progress;
    int completes = 0;
    std::vector<int> fails;
    // Set once any callback runs on a thread other than the application's main thread; the tests
    // expect it to stay false.
    bool offMainThread = false;
    // Set when a progress figure arrives after a completion or failure was already recorded.
    bool progressAfterEnd = false;
    // The sender passed to each callback; the tests check that every one equals the worker under
    // test.
    std::vector<TFileDownLoadThread*> senders;

    // True after the first completion or failure; this is what WaitUntil polls.
    bool Ended() const { return completes + static_cast<int>(fails.size()) > 0; }
    void Note(TFileDownLoadThread* sender) {
        if (QThread::currentThread() != qApp->thread())
            offMainThread = true;
        senders.push_back(sender);
    }
    // The returned lambdas capture this, so the Events object must outlive the worker that calls
    // them. The trailing unsigned argument is ignored here.
    TDownLoadCompleteEvent Complete() {
        return [this](TFileDownLoadThread* sender, unsigned) {
            Note(sender);
            ++completes;
        };
    }
    TDownLoadFailEvent Fail() {
        return [this](TFileDownLoadThread* sender, int reason, unsigned) {
            Note(sender);
            fails.push_back(reason);
        };
    }
    void Progress(quint64 cur, quint64 total) {
        if (QThread::currentThread() != qApp->thread())
            offMainThread = true;
        if (Ended())
            progressAfterEnd = true;
        progress.emplace_back(cur, total);
    }
    // For TFileDownLoad_T, whose progress event carries the sender; the sender is recorded here
    // because Progress does not record it.
    TDownLoadProcessEvent ProcessEvent() {
        return [this](TFileDownLoadThread* sender, quint64 cur, quint64 total, unsigned) {
            senders.push_back(sender);
            Progress(cur, total);
        };
    }
    // For TFileDownLoad2_T, whose progress callback has no sender, so only the figures are
    // recorded.
    PFnOnProgress ProgressFunction() {
        return [this](quint64 cur, quint64 total, unsigned) { Progress(cur, total); };
    }
};

class FileDownloadTest : public ::testing::Test {
protected:
    testsupport::TempFolders folders;
    testsupport::NubisimProcess sim;
    QString dir;

    // A simulator that fails to start aborts the test with its error text.
    void SetUp() override {
        QString error;
        ASSERT_TRUE(sim.Start({}, &error)) << error.toStdString();
        dir = folders.DataDir() + QStringLiteral("/Downloads");
        ASSERT_TRUE(QDir().mkpath(dir));
    }

    // Builds the download address from the path field the simulator returned for the file; a
    // missing field yields just the base address.
    QString Url(const json& file) const {
        return sim.BaseUrl() + QString::fromStdString(file.value("path", ""));
    }
    QStringList FolderContent() const { return QDir(dir).entryList(QDir::Files | QDir::Hidden); }
    // Hex SHA-256 of the file, or an empty array if it cannot be opened, so a missing file never
    // matches an expected digest.
    static QByteArray Sha256(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly)
                   ? QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex()
                   : QByteArray();
    }
};

// A slow transfer completes: the figures arrive on the main thread, grow, end at the size, and
// come before the completion; the file is whole and alone in its folder.
TEST_F(FileDownloadTest, SlowTransferCompletesWithProgressOnMainThread) {
    const json file = sim.AddFile(QStringLiteral("pkg/vp58.zip"), {}, 64 * 1024);
    ASSERT_EQ(file.value("size", 0), 64 * 1024);
    ASSERT_TRUE(
        sim.Script({{"path", "/files/pkg/vp58.zip"}, {"chunk_bytes", 4096}, {"chunk_interval_ms", 10}}));
    const QString target = dir + QStringLiteral("/vp58.zip");

    // Both worker types must meet the same expectations. The target is removed first, so the
    // second pass starts from an empty folder.
    for (const bool upgradeWorker : {true, false}) {
        SCOPED_TRACE(upgradeWorker ? "TFileDownLoad_T" : "TFileDownLoad2_T");
        QFile::remove(target);
        Events ev;
        std::unique_ptr<TFileDownLoadThread> worker;
        if (upgradeWorker) {
            worker = std::make_unique<TFileDownLoad_T>(Url(file), target, ev.ProcessEvent(), ev.Complete(),
                                                       ev.Fail(), true, 0);
            // The checksum pair is {sha256, md5}; this pass checks only the md5.
            worker->SetChecksum({{}, QString::fromStdString(file.value("md5", ""))});
        } else {
            worker = std::make_unique<TFileDownLoad2_T>(Url(file), target, ev.ProgressFunction(),
                                                        ev.Complete(), ev.Fail(), true, 0);
            // Digests compare without regard to case.
            worker->SetChecksum({QString::fromStdString(file.value("sha256", "")).toUpper(), {}});
        }
        worker->Start();
        ASSERT_TRUE(WaitUntil([&] { return ev.Ended(); }));

        EXPECT_EQ(ev.completes, 1);
        EXPECT_TRUE(ev.fails.empty());
        EXPECT_FALSE(ev.offMainThread);
        EXPECT_FALSE(ev.progressAfterEnd);
        ASSERT_GE(ev.progress.size(), 2u); // pieces 10 ms apart are seen one by one
        for (size_t i = 1; i < ev.progress.size(); ++i)
            EXPECT_GE(ev.progress[i].first, ev.progress[i - 1].first);
        // The last figure is the full size, as both current and total.
        EXPECT_EQ(ev.progress.back(), std::make_pair(quint64{65536}, quint64{65536}));
        for (TFileDownLoadThread* sender : ev.senders)
            EXPECT_EQ(sender, worker.get());
        EXPECT_EQ(Sha256(target), QByteArray::fromStdString(file.value("sha256", "")));
        // Only the target name remains, so no temporary file outlived the transfer.
        EXPECT_EQ(FolderContent(), QStringList{QStringLiteral("vp58.zip")});
    }
}

// The constructor rewrites the raw address. The blank becomes %20 and the non-ASCII characters
// become percent-encoded UTF-8 bytes, as the check on FSourceURL shows, and the download must
// still reach the file.
TEST_F(FileDownloadTest, AddressWithBlanksAndNonAsciiIsEncoded) {
    const json file = sim.AddFile(QStringLiteral("驱动 包/打印 驱动.zip"), "PK-content");
    const QString raw = sim.BaseUrl() + QStringLiteral("/files/驱动 包/打印 驱动.zip");
    Events ev;
    TFileDownLoad2_T worker(raw, dir + QStringLiteral("/a.zip"), ev.ProgressFunction(), ev.Complete(),
                            ev.Fail(), true, 0);
    EXPECT_FALSE(worker.FSourceURL.contains(QLatin1Char(' ')));
    EXPECT_TRUE(worker.FSourceURL.contains(QStringLiteral("/%E9%A9%B1%E5%8A%A8%20%E5%8C%85/")))
        << worker.FSourceURL.toStdString();
    worker.Start();
    ASSERT_TRUE(WaitUntil([&] { return ev.Ended(); }));
    EXPECT_EQ(ev.completes, 1);
    EXPECT_EQ(testsupport::ReadText(dir + QStringLiteral("/a.zip")), QStringLiteral("PK-content"));
}

// Every way a download can go wrong ends in one failure with its own reason and leaves no
// file behind: neither under the target's name nor as a forgotten temporary file.
TEST_F(FileDownloadTest, FailuresLeaveNoFile) {
    struct Case {
        const char* name;
        json rule; // scripted for the file's path; null: none
        TFileChecksum checksum;
        int reason;
    };
    const json file = sim.AddFile(QStringLiteral("pkg/big.zip"), {}, 20000);
    const QString sha = QString::fromStdString(file.value("sha256", ""));
    // Changes only the first hex digit, to 0, or to 1 if it already is 0, so the digest always
    // differs in exactly one place.
    const QString wrongSha = QString(sha).replace(0, 1, sha.startsWith(QLatin1Char('0')) ? "1" : "0");
    // The expected reason per case is the scripted HTTP status for the server error and
    // kDownLoadChecksumMismatch for every digest case. Each transport failure has its own fixed
    // code.
    const std::vector<Case> cases = {
        {"cut off after 1000 bytes", {{"truncate", 1000}}, {}, 18},
        {"server error", {{"status", 500}}, {}, 500},
        {"no answer within the read time-out", {{"delay_ms", 30000}}, {}, 28},
        {"connection closed without answer", {{"close", true}}, {}, 52},
        {"sha256 differs", nullptr, {wrongSha, {}}, kDownLoadChecksumMismatch},
        {"md5 not even hex", nullptr, {{}, QStringLiteral("not-a-digest")}, kDownLoadChecksumMismatch},
        {"right sha256, wrong md5", nullptr, {sha, QString(32, QLatin1Char('0'))}, kDownLoadChecksumMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a reset simulator with the file added again, so no earlier case's
        // script applies.
        ASSERT_TRUE(sim.Reset());
        sim.AddFile(QStringLiteral("pkg/big.zip"), {}, 20000);
        // A null rule leaves the transfer unscripted; those cases fail only on the checksum.
        if (!c.rule.is_null()) {
            json rule = c.rule;
            rule["path"] = "/files/pkg/big.zip";
            ASSERT_TRUE(sim.Script(rule));
        }
        Events ev;
        TFileDownLoad2_T worker(Url(file), dir + QStringLiteral("/big.zip"), ev.ProgressFunction(),
                                ev.Complete(), ev.Fail(), true, 0);
        worker.SetChecksum(c.checksum);
        worker.Start();
        ASSERT_TRUE(WaitUntil([&] { return ev.Ended(); }));
        EXPECT_EQ(ev.completes, 0);
        // Exactly one failure, carrying the expected reason.
        EXPECT_EQ(ev.fails, std::vector<int>{c.reason});
        EXPECT_TRUE(FolderContent().isEmpty()) << FolderContent().join(QLatin1Char(' ')).toStdString();
    }
    // A file the service does not have.
    Events ev;
    TFileDownLoad2_T worker(sim.BaseUrl() + QStringLiteral("/files/none.zip"),
                            dir + QStringLiteral("/none.zip"), ev.ProgressFunction(), ev.Complete(),
                            ev.Fail(), true, 0);
    worker.Start();
    ASSERT_TRUE(WaitUntil([&] { return ev.Ended(); }));
    // For a file the service does not have, the reason is the HTTP status 404.
    EXPECT_EQ(ev.fails, std::vector<int>{404});
    EXPECT_TRUE(FolderContent().isEmpty());
}

// Freeing a running worker ends its transfer and tells the owner, before the worker is gone;
// Terminate does the same without freeing it.
TEST_F(FileDownloadTest, AbortEndsTransferWithAbortCode) {
    const json file = sim.AddFile(QStringLiteral("pkg/setup.zip"), {}, 256 * 1024);
    // 256 KiB at 1024 bytes every 20 ms takes about five seconds, so the transfer is still running
    // when it is stopped.
    ASSERT_TRUE(
        sim.Script({{"path", "/files/pkg/setup.zip"}, {"chunk_bytes", 1024}, {"chunk_interval_ms", 20}}));
    const QString target = dir + QStringLiteral("/setup.zip");

    {
        Events ev;
        auto worker = std::make_unique<TFileDownLoad_T>(Url(file), target, ev.ProcessEvent(), ev.Complete(),
                                                        ev.Fail(), false, 0);
        EXPECT_FALSE(worker->Suspended()); // all three events given: it starts by itself
        ASSERT_TRUE(WaitUntil([&] { return !ev.progress.empty() && ev.progress.back().first > 0; }));
        // Freeing the worker must report the abort before reset returns; the checks below do not
        // wait.
        worker.reset();
        EXPECT_EQ(ev.fails, std::vector<int>{kDownLoadAborted});
        EXPECT_EQ(ev.completes, 0);
        EXPECT_TRUE(FolderContent().isEmpty());
    }
    {
        Events ev;
        TFileDownLoad2_T worker(Url(file), target, ev.ProgressFunction(), ev.Complete(), ev.Fail(), true, 0);
        worker.Start();
        ASSERT_TRUE(WaitUntil([&] { return !ev.progress.empty() && ev.progress.back().first > 0; }));
        // Terminate keeps the object alive. The end is awaited because the failure arrives later,
        // and it must still arrive on the main thread.
        worker.Terminate();
        ASSERT_TRUE(WaitUntil([&] { return ev.Ended(); }));
        EXPECT_EQ(ev.fails, std::vector<int>{kDownLoadAborted});
        EXPECT_FALSE(ev.offMainThread);
        EXPECT_TRUE(FolderContent().isEmpty());
    }
}

TEST_F(FileDownloadTest, WorkerWithoutAllEventsWaitsForStart) {
    const json file = sim.AddFile(QStringLiteral("ad/1.png"), "picture");
    Events ev;
    // No failure event: suspended although the caller asked for a running thread.
    TFileDownLoad2_T worker(Url(file), dir + QStringLiteral("/1.png"), ev.ProgressFunction(), ev.Complete(),
                            {}, false, 7);
    EXPECT_TRUE(worker.Suspended());
    // No request has reached the simulator, so a suspended worker sends nothing before Start.
    EXPECT_TRUE(sim.RequestsTo(QStringLiteral("/1.png")).empty());
    unsigned id = 0;
    // Setting the completion event after construction still takes effect. The captured tid shows
    // that the last constructor argument is passed through to it.
    worker.FOnComplete = [&](TFileDownLoadThread*, unsigned tid) {
        id = tid;
        ++ev.completes;
    };
    worker.Start();
    ASSERT_TRUE(WaitUntil([&] { return ev.Ended(); }));
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(testsupport::ReadText(dir + QStringLiteral("/1.png")), QStringLiteral("picture"));
}

// Each reason gets its own text, and HTTP statuses and other codes show their number in it.
TEST(DownLoadFailText, NamesTheReason) {
    EXPECT_EQ(Lib_DownLoadFailText(kDownLoadAborted), QStringLiteral("下载已取消"));
    EXPECT_EQ(Lib_DownLoadFailText(kDownLoadChecksumMismatch), QStringLiteral("文件校验失败，文件已丢弃"));
    EXPECT_EQ(Lib_DownLoadFailText(404), QStringLiteral("服务器返回错误：404"));
    EXPECT_EQ(Lib_DownLoadFailText(28), QStringLiteral("网络错误：28"));
}

} // namespace
