// SPDX-License-Identifier: Apache-2.0
// The period of the cycles a capture stream runs in, read off the stream's
// own write indexes, which only ever grow by whole cycles.
#include <gtest/gtest.h>

#include "platform/timing/GraphPeriod.hpp"

namespace vintrel {
namespace {

TEST(GraphPeriod, IsTheDivisorNearlyAllStepsShare) {
    struct Case {
        const char* what;
        std::vector<std::uint64_t> steps;
        std::uint64_t period;
    };
    const std::vector<Case> cases = {
        {"nothing yet", {}, 0},
        {"one odd multiple", {6144}, 2048},
        {"one even multiple, capped by the piece", {65536}, 4096},
        {"steps alike", {6144, 6144}, 2048},
        {"a run of even multiples and one odd", {8192, 16384, 12288, 59392}, 2048},
        {"a shorter period shows", {8192, 16384, 12288, 13312}, 1024},
        {"a period that is no power of two", {4800, 9600, 960}, 960},
        {"steps alike that are no power of two", {4800, 4800, 4800}, 64},
        {"another rate: the steps vary", {6144, 6145}, 1},
        {"one stray step among many",
         {6144, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 1992},
         2048},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(graphPeriod(c.steps, 4800), c.period) << c.what;
    }
}

// A stream's write indexes as the server answers them, a piece of about
// 4800 frames apart, and the period after each.
TEST(GraphPeriod, FollowsTheCyclesOfItsOwnStream) {
    struct Case {
        const char* what;
        std::vector<std::uint64_t> indexes;
        std::vector<std::uint64_t> periods; // after each index
    };
    // The indexes of a server that hands over a piece of 4800 frames once
    // it holds one, counting whole cycles: `count` answers in cycles of
    // `period`, for each stretch.
    const auto run = [](const std::vector<std::pair<std::uint64_t, int>>& stretches) {
        std::vector<std::uint64_t> indexes;
        std::uint64_t index = 0, handed = 0;
        for (const auto& [period, count] : stretches) {
            for (int i = 0; i < count; ++i) {
                while (index < handed + 4800) index += period;
                handed += 4800;
                indexes.push_back(index);
            }
        }
        return indexes;
    };
    const std::vector<Case> cases = {
        {"a steady graph", run({{2048, 6}}), {2048, 2048, 2048, 2048, 2048, 2048}},
        // One step of 5120 frames could be five cycles of 1024 as well.
        {"a browser's short period", run({{512, 5}}), {1024, 512, 512, 512, 512}},
        // A browser joins a graph at 2048: its period is 512 from then on,
        // and the indexes are no longer multiples of 2048.
        {"a period that shortens shows within two steps",
         run({{2048, 6}, {512, 3}}),
         {2048, 2048, 2048, 2048, 2048, 2048, 1024, 512, 512}},
        {"a 44.1 kHz graph seen at 48 kHz: the steps share little",
         {1115, 6688, 11146, 15603},
         {1, 1, 1, 1}},
        {"a stream that begins again counts afresh",
         {6144, 10240, 14336, 1024, 6144, 11264},
         {2048, 2048, 2048, 1024, 1024, 1024}},
        {"a graph of 1024 frames", run({{1024, 6}}), {1024, 1024, 1024, 1024, 1024, 1024}},
        // The server held a new monitor's first two pieces a cycle longer:
        // its first steps are even multiples of the period, as on a graph
        // twice as long, until a later step shows.
        {"a new stream's first pieces held a cycle",
         {8192, 12288, 16384, 20480, 24576, 30720},
         {2048, 2048, 2048, 2048, 2048, 2048}},
        // A graph longer than PipeWire lets one be by default shows once a
        // whole window of steps shares it.
        {"a graph of 4096 frames", run({{4096, GraphPeriod::kept}}),
         [] {
             std::vector<std::uint64_t> periods(GraphPeriod::kept, 2048);
             periods.back() = 4096;
             return periods;
         }()},
    };
    for (const Case& c : cases) {
        GraphPeriod period(48000, 4800);
        ASSERT_EQ(c.indexes.size(), c.periods.size()) << c.what;
        for (std::size_t i = 0; i < c.indexes.size(); ++i) {
            period.note(c.indexes[i]);
            EXPECT_EQ(period.frames(), c.periods[i]) << c.what << ", index " << i;
        }
    }
    // Steps all alike leave the period in doubt, however many there are.
    {
        GraphPeriod doubtful(48000, 4800);
        EXPECT_FALSE(doubtful.known());
        for (const std::uint64_t index : {4096, 8192, 12288}) doubtful.note(index);
        EXPECT_FALSE(doubtful.known());
        doubtful.note(18432);
        EXPECT_TRUE(doubtful.known());
        EXPECT_EQ(doubtful.frames(), 2048u);
    }
    // A few steps can all be even multiples by chance: steps of 8192 and
    // 4096 frames say 4096 on a 2048-frame graph until a later step shows.
    {
        GraphPeriod few(48000, 4800);
        for (const std::uint64_t index : {8192, 12288, 16384}) few.note(index);
        EXPECT_FALSE(few.known());
        few.note(22528);
        EXPECT_TRUE(few.known());
        EXPECT_EQ(few.frames(), 2048u);
    }
    // Four of them are trusted only for a period that PipeWire's graphs
    // run at by default.
    {
        GraphPeriod held(48000, 4800);
        for (const std::uint64_t index : {8192, 12288, 16384, 20480}) held.note(index);
        EXPECT_TRUE(held.known());
        EXPECT_EQ(held.frames(), 2048u);
    }
    // A stream counted seldom has long steps, each an even multiple of the
    // period about one time in two: a full window of them can read twice
    // the period for a step or two by chance, which must not move the
    // stream by a period and back.
    {
        GraphPeriod seldom(48000, 4800);
        std::vector<std::uint64_t> steps = {6144};
        steps.insert(steps.end(), 7, 8192);
        steps.push_back(6144);
        steps.insert(steps.end(), 7, 8192);
        for (const std::uint64_t step : {8192, 8192, 6144, 8192}) steps.push_back(step);
        std::uint64_t index = 0;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            seldom.note(index += steps[i]);
            EXPECT_EQ(seldom.frames(), 2048u) << "a seldom-counted stream, step " << i;
        }
    }
    // A period that grows back shows once nine in ten steps in the window
    // are its multiples, a few steps in a row.
    GraphPeriod period(48000, 4800);
    for (const std::uint64_t index :
         run({{512, 5}, {2048, GraphPeriod::kept + GraphPeriod::lengtheningSteps}})) {
        period.note(index);
    }
    EXPECT_EQ(period.frames(), 2048u);
    EXPECT_NEAR(period.nanoseconds(), 2048e9 / 48000, 1);
}

} // namespace
} // namespace vintrel
