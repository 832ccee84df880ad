// SPDX-License-Identifier: Apache-2.0
#include "platform/dispatch/MainQueue.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vintrel {
namespace {

using namespace std::chrono_literals;

// Runs a queue on a thread of its own, as the main thread would, and stops
// it at the end of the test.
class RunningQueue {
public:
    RunningQueue() : thread_([this] { queue.run(); }) {}
    ~RunningQueue() { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        queue.quit();
        thread_.join();
    }
    // Waits until everything submitted so far has run.
    void flush() {
        std::atomic<bool> done{false};
        queue.async([&] { done = true; });
        while (!done) std::this_thread::sleep_for(1ms);
    }
    MainQueue queue;

private:
    std::thread thread_;
};

TEST(MainQueue, RunsWorkInSubmissionOrderOnItsOwnThread) {
    RunningQueue running;
    std::vector<int> order;
    std::atomic<bool> onQueue{true};
    for (int i = 0; i < 100; ++i) {
        running.queue.async([&, i] {
            if (!running.queue.isCurrent()) onQueue = false;
            order.push_back(i);
        });
    }
    running.flush();
    running.stop();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(running.queue.isCurrent());
}

TEST(MainQueue, WorkFromManyThreadsAndFromItselfAllRuns) {
    RunningQueue running;
    std::atomic<int> count{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                running.queue.async([&] {
                    ++count;
                    // Work may submit more work to its own queue.
                    running.queue.async([&] { ++count; });
                });
            }
        });
    }
    for (auto& poster : posters) poster.join();
    running.flush();
    running.flush();
    EXPECT_EQ(count, 2000);
}

TEST(MainQueue, TimerRepeatsUntilCancelledAndNeverRunsEarly) {
    RunningQueue running;
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> runs{0};
    std::chrono::steady_clock::duration firstRun{};
    std::shared_ptr<TimerSource> timer;
    std::atomic<bool> cancelled{false};
    running.queue.async([&] {
        timer = running.queue.repeat(20ms, [&] {
            if (++runs == 1) firstRun = std::chrono::steady_clock::now() - start;
            if (runs == 5) {
                timer->cancel();
                cancelled = true;
            }
        });
    });
    while (!cancelled) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    running.flush();
    EXPECT_EQ(runs, 5);
    EXPECT_GE(firstRun, 20ms);
}

TEST(MainQueue, CancelStopsARunThatIsAlreadyDue) {
    RunningQueue running;
    std::atomic<int> secondRuns{0};
    std::atomic<int> firstRuns{0};
    std::shared_ptr<TimerSource> second;
    running.queue.async([&] {
        // Both fall due together; the older one runs first and cancels the other.
        running.queue.repeat(30ms, [&] {
            if (firstRuns++ == 0) second->cancel();
        });
        second = running.queue.repeat(30ms, [&] { ++secondRuns; });
    });
    while (firstRuns < 3) std::this_thread::sleep_for(1ms);
    running.flush();
    EXPECT_EQ(secondRuns, 0);
}

TEST(MainQueue, RunsMissedWhileBusyAreMergedIntoOne) {
    RunningQueue running;
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> times;
    const auto count = [&] {
        std::lock_guard lock(mutex);
        return times.size();
    };
    std::shared_ptr<TimerSource> timer;
    running.queue.async([&] {
        timer = running.queue.repeat(10ms, [&] {
            std::lock_guard lock(mutex);
            times.push_back(std::chrono::steady_clock::now());
        });
        // Six runs fall due while the queue is busy.
        std::this_thread::sleep_for(65ms);
    });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (count() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    running.queue.async([&] { timer->cancel(); });
    running.flush();

    // A queue that replayed the missed runs would run them back to back.
    // Timers are never early, so however slow the machine, a merged run is
    // followed by at most the next run on the timer's own beat.
    std::lock_guard lock(mutex);
    ASSERT_GE(times.size(), 3u);
    const auto closeToFirst = std::count_if(times.begin(), times.end(),
                                            [&](auto time) { return time - times.front() < 3ms; });
    EXPECT_LE(closeToFirst, 2);
}

TEST(MainQueue, SignalIsHandledOnTheQueueNotInTheHandler) {
    RunningQueue running;
    std::atomic<int> handled{0};
    std::atomic<bool> onQueue{false};
    const auto source = running.queue.watchSignal(SIGHUP, [&] {
        onQueue = running.queue.isCurrent();
        ++handled;
    });
    // Sent to the process: any thread may take it; the queue must see it.
    kill(getpid(), SIGHUP);
    while (handled == 0) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(onQueue);

    source->cancel();
    kill(getpid(), SIGHUP);
    std::this_thread::sleep_for(50ms);
    running.flush();
    // Still alive, and the cancelled watch did nothing.
    EXPECT_EQ(handled, 1);
}

TEST(MainQueue, EveryWatchOfASignalRunsOncePerDelivery) {
    RunningQueue running;
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    running.queue.watchSignal(SIGUSR1, [&] { ++first; });
    running.queue.watchSignal(SIGUSR1, [&] { ++second; });
    kill(getpid(), SIGUSR1);
    while (first == 0 || second == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(30ms);
    running.flush();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST(MainQueue, SharedQueueBelongsToTheMainThread) {
    // gtest runs tests on the process's main thread.
    EXPECT_TRUE(MainQueue::shared().isCurrent());
    bool elsewhere = true;
    std::thread([&] { elsewhere = MainQueue::shared().isCurrent(); }).join();
    EXPECT_FALSE(elsewhere);
}

} // namespace
} // namespace vintrel
