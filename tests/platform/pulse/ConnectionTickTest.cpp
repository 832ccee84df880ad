// SPDX-License-Identifier: Apache-2.0
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/pulse/PulseConnection.hpp"

namespace vintrel::pulse {
namespace {

using namespace std::chrono_literals;

// What a tick saw each time it ran.
struct Runs {
    // Guards the times and the flag, which the loop's thread writes while the test's thread waits
    // and reads.
    std::mutex mutex;
    std::condition_variable signal;
    std::vector<Clock::time_point> times;
    bool offTheLoop = false;

    void note(Connection& connection) {
        std::lock_guard lock(mutex);
        times.push_back(Clock::now());
        if (!connection.inLoopThread() || !connection.lockedHere()) offTheLoop = true;
        signal.notify_all();
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        // The condition is checked before sleeping, so runs that came earlier still count. After 5
        // s without enough runs it returns false, and the test fails instead of hanging.
        return signal.wait_for(lock, 5s, [&] { return times.size() >= count; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return times.size();
    }
};

// The loop has nothing else to wait for here (no server), so it sleeps
// without a deadline when the tick is added: only the tick can wake it.
TEST(ConnectionTick, RunsOnTheLoopNeverBeforeItsTimesUntilRemoved) {
    Connection& connection = Connection::shared();
    Runs runs;
    const auto first = Clock::now() + 30ms;
    const auto period = 15ms;
    Connection::TickId id = 0;
    {
        Connection::Lock lock(connection);
        id = connection.addTick(
            [&] {
                runs.note(connection);
                // The returned time is when the tick is due next. It is taken after the run was
                // noted, so noted times lie at least 15 ms apart.
                return Clock::now() + period;
            },
            first);
    }
    ASSERT_TRUE(runs.waitFor(4));
    {
        // Ticks run with this lock held, so none is halfway through once it is taken, and the
        // count read after the removal is final.
        Connection::Lock lock(connection);
        connection.removeTick(id);
    }
    const std::size_t ran = runs.count();
    // A tick still in place would run several more times in these 75 ms.
    std::this_thread::sleep_for(5 * period);
    std::lock_guard lock(runs.mutex);
    EXPECT_EQ(runs.times.size(), ran);
    EXPECT_FALSE(runs.offTheLoop);
    EXPECT_GE(runs.times.front(), first);
    for (std::size_t i = 1; i < runs.times.size(); ++i)
        EXPECT_GE(runs.times[i] - runs.times[i - 1], period) << "run " << i;
}

TEST(ConnectionTick, ATickMayRemoveItselfAndAnother) {
    Connection& connection = Connection::shared();
    Runs removing;
    Runs removed;
    Connection::TickId self = 0;
    Connection::TickId other = 0;
    {
        // Both ticks are added under one lock, so both ids are set before the loop can run either.
        Connection::Lock lock(connection);
        const auto now = Clock::now();
        // Both due at once; the first added runs first and takes both away.
        self = connection.addTick(
            [&] {
                connection.removeTick(self);
                connection.removeTick(other);
                removing.note(connection);
                // Asks to run again at once. As the tick has just removed itself, this must have
                // no effect.
                return Clock::now();
            },
            now);
        other = connection.addTick(
            [&] {
                removed.note(connection);
                return Clock::now();
            },
            now);
    }
    ASSERT_TRUE(removing.waitFor(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(removing.count(), 1u);
    EXPECT_EQ(removed.count(), 0u);
}

} // namespace
} // namespace vintrel::pulse
