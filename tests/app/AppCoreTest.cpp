/*
 * Exercises three helpers used by the core: FoldCommandLine, which upper-cases arguments and
 * merges plain words into the switch before them; RunOnMainThread, which blocks a worker until the
 * main thread runs its call and passes back exceptions, or gives up once MainThread::Close() is
 * called; and Timing, whose waits are scaled and end early when the running flag drops. The thread
 * tests call MainThread::Reopen() first, so they do not depend on what ran before.
 */
#include "app/AppCore.h"

#include <atomic>
#include <thread>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "base/Flags.h"
#include "base/MainThread.h"
#include "base/Timing.h"

// Traced from the cases: a switch is a word starting with / or containing -, later plain words are
// appended to it with a space, and /S only counts when nothing was folded into it.
TEST(CommandLine, Folding) {
    struct Case {
        const char* name;
        QStringList args;
        QStringList expected;
        bool hidden;
    } cases[] = {
        {"words join the switch before them", {"-x", "y", "/s"}, {"-X Y", "/S"}, true},
        {"a word after /S spoils it", {"/S", "x"}, {"/S X"}, false},
        {"dash anywhere makes a switch", {"a-b", "c"}, {"A-B C"}, false},
        {"word before any switch stands alone", {"x", "/S"}, {"X", "/S"}, true},
        {"no arguments", {}, {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppCore::FoldCommandLine(c.args), c.expected) << c.name;
        EXPECT_EQ(AppCore::FoldCommandLine(c.args).contains(QStringLiteral("/S")), c.hidden) << c.name;
    }
}

TEST(MainThreadHelper, RunsOnMainThreadAndRethrows) {
    MainThread::Reopen();
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> rethrown{false};
    std::thread worker([&] {
        returned = RunOnMainThread([&] { ranOnMain = MainThread::IsMainThread(); });
        try {
            RunOnMainThread([] { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
            rethrown = true;
        }
    });
    // The worker waits on the main thread, so this thread pumps events in 10 ms slices until the
    // second call has rethrown.
    while (!rethrown)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(ranOnMain);
}

TEST(MainThreadHelper, GivesUpAfterCloseInsteadOfBlocking) {
    MainThread::Reopen();
    std::atomic<int> result{-1};
    bool ran = false;
    std::thread worker([&] { result = RunOnMainThread([&] { ran = true; }) ? 1 : 0; });
    // The main thread never pumps: only Close() can release the worker.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Close() must make the pending call return false instead of running it.
    MainThread::Close();
    worker.join();
    EXPECT_EQ(result, 0);
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran) << "an abandoned call must never run later";
    MainThread::Reopen();
}

TEST(TimingFacility, ScaledWaitsEndEarlyAtShutdown) {
    Timing::SetScale(0.5);
    // At scale 0.5, 1000 ms becomes 500, and 1 ms stays 1 rather than dropping to 0.
    EXPECT_EQ(Timing::Scaled(std::chrono::milliseconds(1000)).count(), 500);
    EXPECT_EQ(Timing::Scaled(std::chrono::milliseconds(1)).count(), 1);
    Flags::SetProgramRunning(true);
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Flags::SetProgramRunning(false);
    });
    const auto start = std::chrono::steady_clock::now();
    // Wait returns false because the running flag is cleared after about 30 ms, long before the
    // scaled minute.
    EXPECT_FALSE(Timing::Wait(std::chrono::seconds(60)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    stopper.join();
    Timing::SetScale(0.01);
}
