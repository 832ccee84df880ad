// SPDX-License-Identifier: Apache-2.0
// Capture times from arrivals, as PipeWire's timing needs them: a callback
// that runs late must not move the times, an earlier arrival corrects them,
// and a sound card whose clock runs slower than this machine's is followed.
#include <gtest/gtest.h>

#include "platform/timing/ArrivalClock.hpp"

namespace vintrel {
namespace {

// 1 kHz, so a frame is a millisecond.
constexpr double rate = 1000;
constexpr std::uint64_t ms = 1'000'000;

struct Arrival {
    std::uint64_t position; // stream frame at the read index
    std::uint64_t readable; // frames readable from there
    std::uint64_t now;      // host time of the callback, in ms
    double expected;        // host time of `position`, in ms
};

void expectTimes(const std::vector<Arrival>& arrivals) {
    ArrivalClock clock(rate);
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        const Arrival& arrival = arrivals[i];
        const double time = static_cast<double>(clock.timeOf(arrival.position, arrival.readable,
                                                             arrival.now * ms)) /
                            ms;
        EXPECT_NEAR(time, arrival.expected, 0.001) << "arrival " << i;
    }
}

TEST(ArrivalClock, ALateCallbackDoesNotMoveTheTimes) {
    expectTimes({
        {0, 20, 1000, 980},
        {20, 20, 1020, 1000},
        {40, 20, 1055, 1020.035}, // 15 ms late: only the creep over 35 ms shows
        {60, 40, 1080, 1040},     // two chunks at once, the second on time
    });
}

TEST(ArrivalClock, AnEarlierArrivalCorrectsTheTimes) {
    expectTimes({
        {0, 20, 1010, 990}, // the first callback was 10 ms late
        {20, 20, 1020, 1000},
        {40, 20, 1040, 1020},
    });
}

TEST(ArrivalClock, ASlowerSoundCardClockIsFollowed) {
    // 1000 frames take 1000.5 ms here: the stamps must grow with the
    // machine's clock, not stay on the card's frame count.
    ArrivalClock clock(rate);
    double error = 0;
    for (std::uint64_t second = 0; second <= 60; ++second) {
        const std::uint64_t position = second * 1000;
        const std::uint64_t now = (1000 + second * 1000) * ms + second * ms / 2;
        const double time = static_cast<double>(clock.timeOf(position, 20, now)) / ms;
        error = static_cast<double>(now) / ms - 20 - time;
    }
    EXPECT_LT(std::abs(error), 1.0);
}

// The server's counts after each piece: late answers must not be taken for
// lost frames, nor lost graph cycles for late answers.
TEST(ArrivalClock, CountsTellLostCyclesFromLateAnswers) {
    using Kind = ArrivalClock::Count::Kind;
    struct Step {
        std::uint64_t counted; // frames the server had counted
        std::uint64_t now;     // host time of its answer, in ms
        Kind kind;
        std::uint64_t lost = 0;
        double period = -1; // ms, when the graph's period changed
    };
    struct Case {
        const char* what;
        double period; // ms, or 0: unknown
        std::vector<Step> steps;
        bool settling = false; // a stream's first counts
    };
    const std::vector<Case> cases = {
        {"on time", 0, {{1000, 1000, Kind::onTime}, {1100, 1100, Kind::onTime}}},
        {"one late answer",
         0,
         {{1000, 1000, Kind::onTime}, {1100, 1115, Kind::doubtful}, {1200, 1200, Kind::onTime}}},
        {"a lost 43 ms stretch, then counted with it put back",
         0,
         {{1000, 1000, Kind::onTime},
          {1057, 1100, Kind::doubtful},
          {1157, 1210, Kind::doubtful},
          {1257, 1300, Kind::lost, 43},
          {1400, 1400, Kind::onTime}}},
        {"late answers shorter than the period",
         40,
         {{1000, 1000, Kind::onTime}, {1100, 1130, Kind::onTime}, {1200, 1237, Kind::onTime}}},
        {"a whole period lost, one of its counts late as well",
         40,
         {{1000, 1000, Kind::onTime},
          {1160, 1201, Kind::doubtful},
          {1260, 1320, Kind::doubtful},
          {1360, 1401, Kind::lost, 40}}},
        {"two periods lost",
         40,
         {{1000, 1000, Kind::onTime},
          {1120, 1201, Kind::doubtful},
          {1220, 1301, Kind::doubtful},
          {1320, 1401, Kind::lost, 80}}},
        {"late answers that no whole periods explain",
         40,
         {{1000, 1000, Kind::onTime},
          {1100, 1160, Kind::doubtful},
          {1200, 1260, Kind::doubtful},
          {1300, 1360, Kind::onTime}}},
        {"the period shortened, the server counting 64 ms later from then on",
         40,
         {{1000, 1000, Kind::onTime},
          {1100, 1100, Kind::onTime},
          {1136, 1200, Kind::doubtful},
          {1236, 1300, Kind::doubtful, 0, 10},
          {1336, 1400, Kind::onTime, 0, 10},
          {1436, 1500, Kind::onTime, 0, 10},
          {1536, 1600, Kind::onTime, 0, 10},
          {1636, 1700, Kind::onTime, 0, 10},
          {1736, 1800, Kind::onTime, 0, 10},
          // Cycles lost well after the change are still found.
          {1816, 1900, Kind::doubtful, 0, 10},
          {1916, 2000, Kind::doubtful, 0, 10},
          {2016, 2100, Kind::lost, 20, 10}}},
        {"a stall as the period shortens, taken as measured all the same",
         40,
         {{1000, 1000, Kind::onTime},
          {1100, 1100, Kind::onTime},
          {1100, 1600, Kind::doubtful, 0, 10},
          {1200, 1700, Kind::doubtful, 0, 10},
          {1300, 1800, Kind::lost, 499, 10},
          {1899, 1900, Kind::onTime, 0, 10}}},
        {"a stall, taken as measured (less the creep meanwhile)",
         40,
         {{1000, 1000, Kind::onTime},
          {1000, 1900, Kind::doubtful},
          {1100, 2000, Kind::doubtful},
          {1200, 2100, Kind::lost, 899}}},
        // While the server settles, single answers up to tens of
        // milliseconds late, a few milliseconds three in a row, are no loss;
        // a stall or lost cycles are, as long as they lasted, whole periods
        // or not.
        {"settling answers late",
         0,
         {{1000, 1000, Kind::onTime},
          {1100, 1130, Kind::doubtful},
          {1200, 1235, Kind::doubtful},
          {1300, 1302, Kind::onTime},
          {1400, 1406, Kind::onTime},
          {1500, 1509, Kind::onTime},
          {1600, 1607, Kind::onTime},
          {1700, 1700, Kind::onTime}},
         true},
        {"a stall while settling",
         40,
         {{1000, 1000, Kind::onTime},
          {1000, 1300, Kind::doubtful},
          {1100, 1400, Kind::doubtful},
          {1200, 1500, Kind::lost, 300},
          {1600, 1600, Kind::onTime}},
         true},
        {"a cycle lost while settling, the first count late",
         40,
         {{1000, 1004, Kind::onTime},
          {1100, 1104, Kind::onTime},
          {1160, 1200, Kind::doubtful},
          {1260, 1300, Kind::doubtful},
          {1360, 1400, Kind::lost, 36},
          {1496, 1500, Kind::onTime}},
         true},
    };
    for (const Case& c : cases) {
        ArrivalClock clock(rate);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            const double period = step.period >= 0 ? step.period : c.period;
            const ArrivalClock::Count count =
                c.settling
                    ? clock.settle(step.counted, step.now * ms)
                    : clock.count(step.counted, step.now * ms, period * static_cast<double>(ms));
            EXPECT_EQ(count.kind, step.kind) << c.what << ", count " << i;
            EXPECT_EQ(count.lostFrames, step.lost) << c.what << ", count " << i;
        }
    }
}

} // namespace
} // namespace vintrel
