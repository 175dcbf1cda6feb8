// The job status monitor's schedule, its removal rules and its lock, with the query and the
// report replaced by recorders. The design's 300 s become 0.6 s here.
#include <chrono>
#include <future>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "base/Flags.h"
#include "base/Lib_Log.h"
#include "base/Timing.h"
#include "jobs/StatusUpdate_T.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kScale = 0.002;
constexpr auto kFirst = 600ms; // 300 s
constexpr auto kLater = 620ms; // 310 s
// Date-times of the watch list are kept to the millisecond.
constexpr auto kClockGrain = 3ms;

const QString kSN = QStringLiteral("MON0000001");

// What the monitor asked and reported, per job.
struct Recorder {
    std::mutex lock;
    std::map<QString, std::vector<Clock::time_point>> queries;
    std::map<QString, std::vector<TTJobInfo>> reports;
    // How a query for a job comes out: found, and the status it finds; throws when `fails`.
    struct Outcome {
        bool found = false;
        int status = 0;
        bool fails = false;
    };
    std::map<QString, Outcome> outcomes;

    bool Query(const QString&, TTJobInfo& job) {
        Outcome o;
        {
            std::lock_guard g(lock);
            queries[job.ID].push_back(Clock::now());
            o = outcomes[job.ID];
        }
        if (o.fails)
            throw std::runtime_error("query failed");
        job.Status = o.status;
        return o.found;
    }
    void Report(const TTJobInfo& job) {
        std::lock_guard g(lock);
        reports[job.ID].push_back(job);
    }
    size_t QueryCount(const QString& id) {
        std::lock_guard g(lock);
        return queries[id].size();
    }
    std::vector<Clock::time_point> QueryTimes(const QString& id) {
        std::lock_guard g(lock);
        return queries[id];
    }
    size_t ReportCount(const QString& id) {
        std::lock_guard g(lock);
        return reports[id].size();
    }
};

class StatusUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        Flags::SetProgramRunning(true);
        m_OldScale = Timing::Scale();
        Timing::SetScale(kScale);
        Logging::Configure(folders.DataDir());
        monitor = std::make_unique<TStatusUpdate_T>(
            [this](const QString& sn, TTJobInfo& job) { return recorder.Query(sn, job); },
            [this](const TTJobInfo& job) { recorder.Report(job); });
    }
    void TearDown() override {
        monitor.reset();
        Logging::Shutdown();
        Timing::SetScale(m_OldScale);
    }
    const TPrintTJobInfo* Entry(const std::vector<TPrintTJobInfo>& list, const QString& id) {
        for (const auto& e : list)
            if (e.JobInfo.ID == id)
                return &e;
        return nullptr;
    }
    bool Watched(const QString& id) {
        const auto list = monitor->Snapshot();
        return Entry(list, id) != nullptr;
    }
    QString Log() const { return testsupport::ReadText(Logging::LogFilePath(folders.DataDir())); }

    testsupport::TempFolders folders;
    Recorder recorder;
    std::unique_ptr<TStatusUpdate_T> monitor;
    double m_OldScale = 1;
};

} // namespace

// A job that never gets a result is asked about 300 s, 600 s and 910 s after its start, then
// dropped.
TEST_F(StatusUpdateTest, QueriesThreeTimesOnTheScheduleThenDrops) {
    const auto start = Clock::now();
    monitor->AddJobMonitor(kSN, QStringLiteral("J1"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !Watched(QStringLiteral("J1")); }, 5s));
    const auto t = recorder.QueryTimes(QStringLiteral("J1"));
    ASSERT_EQ(t.size(), 3u);
    EXPECT_GE(t[0] - start, kFirst - kClockGrain);
    EXPECT_GE(t[1] - t[0], kFirst - kClockGrain);
    EXPECT_GE(t[2] - t[1], kLater - kClockGrain);
    // Late by no more than a few checks (1 s each) on a busy machine.
    EXPECT_LT(t[0] - start, kFirst + 300ms);
    EXPECT_LT(t[1] - t[0], kFirst + 300ms);
    EXPECT_LT(t[2] - t[1], kLater + 300ms);
    EXPECT_TRUE(Log().contains(QStringLiteral("任务（J1）查询次数已达3次，将从监视队列中删除")));
    EXPECT_TRUE(
        Log().contains(QStringLiteral("定时查询（打印机NO：%1，任务ID：J1）已加入监视队列。").arg(kSN)));
    std::this_thread::sleep_for(kLater + 100ms);
    EXPECT_EQ(recorder.QueryCount(QStringLiteral("J1")), 3u);
}

// What one query finds decides whether the job stays watched and whether it is reported.
TEST_F(StatusUpdateTest, QueryOutcomes) {
    struct Row {
        const char* id;
        Recorder::Outcome outcome;
        bool reported;
        bool stays;
        int count; // QueryCount after the first query
    } rows[] = {
        {"final", {true, 1, false}, true, false, 1},
        {"query failed", {true, -2, false}, true, false, 1},
        {"still waiting", {true, 0, false}, true, true, 1},
        {"no answer", {false, 0, false}, false, true, 1},
        // An exception keeps the time and count: the entry is tried again at the next check.
        {"throws", {false, 0, true}, false, true, 0},
    };
    for (const Row& r : rows) {
        recorder.outcomes[QString::fromLatin1(r.id)] = r.outcome;
        monitor->AddJobMonitor(kSN, QString::fromLatin1(r.id));
    }
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            for (const Row& r : rows)
                if (recorder.QueryCount(QString::fromLatin1(r.id)) == 0)
                    return false;
            return true;
        },
        5s));
    std::this_thread::sleep_for(50ms); // a few checks
    const auto list = monitor->Snapshot();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        const QString id = QString::fromLatin1(r.id);
        EXPECT_EQ(recorder.ReportCount(id), r.reported ? 1u : 0u);
        const TPrintTJobInfo* e = Entry(list, id);
        ASSERT_EQ(e != nullptr, r.stays);
        if (e) {
            EXPECT_EQ(e->QueryCount, r.count);
        }
        if (!r.outcome.fails) {
            EXPECT_EQ(recorder.QueryCount(id), 1u);
        }
    }
    EXPECT_GE(recorder.QueryCount(QStringLiteral("throws")), 3u);
}

// Dispatching a watched job again starts its schedule over; a job that ended is not asked about.
TEST_F(StatusUpdateTest, AddingAgainRestartsAndRemovingStops) {
    monitor->AddJobMonitor(kSN, QStringLiteral("again"));
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return recorder.QueryCount(QStringLiteral("again")) == 1; }, 5s));
    const auto readded = Clock::now();
    monitor->AddJobMonitor(kSN, QStringLiteral("again"));
    monitor->AddJobMonitor(kSN, QStringLiteral("ended"));
    monitor->RemoveJobMonitor(kSN, QStringLiteral("ended"));
    auto list = monitor->Snapshot();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].QueryCount, 0);
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return recorder.QueryCount(QStringLiteral("again")) == 2; }, 5s));
    EXPECT_GE(recorder.QueryTimes(QStringLiteral("again"))[1] - readded, kFirst - kClockGrain);
    EXPECT_EQ(recorder.QueryCount(QStringLiteral("ended")), 0u);
    EXPECT_TRUE(Log().contains(
        QStringLiteral("定时查询（打印机NO：%1，任务ID：ended）已从监视队列中删除。").arg(kSN)));
}

// The query is made without the list's lock: jobs come and go while a slow query runs.
TEST_F(StatusUpdateTest, ListStaysUsableWhileAQueryRuns) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    monitor = std::make_unique<TStatusUpdate_T>(
        [&](const QString&, TTJobInfo& job) {
            if (job.ID == QLatin1String("slow")) {
                entered.set_value();
                released.wait();
            }
            return false;
        },
        [](const TTJobInfo&) {});
    monitor->AddJobMonitor(kSN, QStringLiteral("slow"));
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

    auto changes = std::async(std::launch::async, [&] {
        monitor->AddJobMonitor(kSN, QStringLiteral("other"));
        monitor->RemoveJobMonitor(kSN, QStringLiteral("other"));
        return monitor->Snapshot().size();
    });
    const bool done = changes.wait_for(2s) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(done);
    EXPECT_EQ(changes.get(), 1u);
    // The query's result is stored back on the job it belongs to.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return monitor->Snapshot().at(0).QueryCount == 1; }, 2s));
}
