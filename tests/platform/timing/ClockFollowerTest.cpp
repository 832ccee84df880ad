// SPDX-License-Identifier: Apache-2.0
#include "platform/timing/ClockFollower.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vintrel {
namespace {

constexpr double rate = 16000;
constexpr std::int64_t bufferFrames = 1600; // 0.1 s, as the microphone delivers

// A source whose clock runs `ppm` parts per million fast against the host
// clock (negative: slow), stamped with a repeatable jitter of up to
// `jitterMs` either way, drawn afresh for every stamp or, with `holdSeconds`,
// held that long (PulseAudio's stamps stand still for a second or two and
// then step by milliseconds); every `outlierEvery`th stamp comes `outlierMs`
// late; from `lossAt` seconds on, `lossMs` of its data are missing (the
// stamps go on from where the lost data would have ended).
struct Source {
    double ppm = 0;
    double jitterMs = 0;
    int outlierEvery = 0;
    double outlierMs = 0;
    double lossAt = -1;
    double lossMs = 0;
    double holdSeconds = 0;
};

// What the file looked like along the way, measured once the follower has
// had `settle` seconds of a steady source.
struct Outcome {
    double worstMs = 0;       // largest distance of a frame from where it belongs
    double largestJumpMs = 0; // most the error moved within one second, from the start
    int steps = 0;
    std::int64_t stepFrames = 0;
    double ratio = 0;
};

Outcome follow(const Source& source, double seconds, double settle) {
    ClockFollower follower;
    std::uint32_t noise = 12345;
    auto jitter = [&] {
        noise = noise * 1664525u + 1013904223u;
        return (static_cast<double>(noise >> 8) / (1u << 24) * 2 - 1) * source.jitterMs;
    };
    const double speed = 1 + source.ppm * 1e-6; // stream frames per host frame
    const auto buffers = static_cast<std::int64_t>(seconds * 10);
    Outcome run;
    double lost = 0; // host frames the lost data spanned
    std::int64_t end = 0;
    std::vector<double> errors; // of every buffer's first frame, ms
    double held = 0;
    double heldUntil = 0;
    for (std::int64_t k = 0; k < buffers; ++k) {
        const double streamFrame = static_cast<double>(k * bufferFrames);
        double truth = streamFrame / speed + lost; // where the buffer belongs
        if (source.lossAt >= 0 && lost == 0 && truth >= source.lossAt * rate) {
            lost = source.lossMs * rate / 1000;
            truth += lost;
        }
        double error = 0;
        if (source.holdSeconds <= 0) {
            error = jitter();
        } else if (truth >= heldUntil) {
            held = error = jitter();
            heldUntil = truth + source.holdSeconds * rate;
        } else {
            error = held;
        }
        double stamped = truth + error * rate / 1000;
        if (source.outlierEvery > 0 && k % source.outlierEvery == source.outlierEvery - 1) {
            stamped += source.outlierMs * rate / 1000;
        }
        if (k == 0) end = std::llround(stamped);
        const ClockFollower::Correction c = follower.follow(stamped, end, bufferFrames);
        std::int64_t written = bufferFrames;
        double firstError = 0; // of the first frame written
        if (c.step != 0) {
            ++run.steps;
            run.stepFrames += c.step;
        }
        if (c.step < 0) {
            end -= c.step;
            firstError = static_cast<double>(end) - truth;
        } else {
            written -= c.step;
            firstError = static_cast<double>(end) - (truth + static_cast<double>(c.step) / speed);
        }
        // The slips are spread over the buffer: its last frame carries them all.
        const double lastError = firstError - static_cast<double>(c.slip);
        errors.push_back(firstError / rate * 1000);
        const double time = truth / rate;
        const bool steady = time >= settle && (source.lossAt < 0 || time < source.lossAt ||
                                               time >= source.lossAt + 1);
        if (steady) {
            run.worstMs = std::max({run.worstMs, std::abs(firstError) / rate * 1000,
                                    std::abs(lastError) / rate * 1000});
        }
        end += written - c.slip;
    }
    for (std::size_t k = 10; k < errors.size(); ++k) {
        run.largestJumpMs = std::max(run.largestJumpMs, std::abs(errors[k] - errors[k - 10]));
    }
    run.ratio = follower.ratio();
    return run;
}

// Once the rate is known every frame lies within 1 ms of where it belongs,
// nothing is made up at once (the corrections are single frames), and from
// the start no two moments a second apart move against each other by more
// than 1 ms.
TEST(ClockFollower, KeepsAStreamOnTheHostClock) {
    struct Case {
        const char* name;
        Source source;
    };
    const Case cases[] = {
        {"an exact clock", {}},
        {"300 ppm fast", {300}},
        {"300 ppm slow", {-300}},
        {"900 ppm slow, as a loaded PipeWire server was measured", {-900, 3}},
        {"1800 ppm fast, near the most that is corrected", {1800}},
        {"300 ppm fast, stamps jittering by 3 ms", {300, 3}},
        {"300 ppm slow, every 20th stamp 40 ms late", {-300, 1, 20, 40}},
        {"300 ppm fast, every 10th stamp 12 ms early", {300, 1, 10, -12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = follow(c.source, 1200, 120);
        EXPECT_LE(run.worstMs, 1.0);
        // Until the first line has settled the stream runs at its own rate.
        EXPECT_LE(run.largestJumpMs, std::max(1.0, std::abs(c.source.ppm) / 1000 + 0.1));
        EXPECT_EQ(run.steps, 0);
        EXPECT_NEAR(run.ratio, 1 / (1 + c.source.ppm * 1e-6), 20e-6);
    }
}

// Stamps that stand still for a second or two and then step by milliseconds
// (PulseAudio's were seen to, by 2 to 4 ms) swing the slope of a line
// that rests on a few seconds of them, most of all the line that starts once
// the stream has settled: the stream must not move with it.
TEST(ClockFollower, DoesNotFollowTheSwingOfSteppingStamps) {
    const double ppms[] = {-300, 0, 300};
    const double holds[] = {1, 2};
    for (const double ppm : ppms) {
        for (const double hold : holds) {
            SCOPED_TRACE(testing::Message() << ppm << " ppm, held " << hold << " s");
            const Outcome run = follow({.ppm = ppm, .jitterMs = 3, .holdSeconds = hold}, 120, 120);
            EXPECT_LE(run.largestJumpMs, 1.0);
        }
    }
}

// Data the source lost is a jump in its stamps that does not go away: made up
// at once, by the silence it spanned, and only once.
TEST(ClockFollower, MakesUpLostDataAtOnce) {
    Source source;
    source.ppm = 300;
    source.jitterMs = 1;
    source.lossAt = 300;
    source.lossMs = 50;
    const Outcome run = follow(source, 600, 120);
    EXPECT_EQ(run.steps, 1);
    EXPECT_NEAR(static_cast<double>(run.stepFrames), -800, 32);
    EXPECT_LE(run.worstMs, 1.0);
}

// A burst of late stamps shorter than a step is neither taken for one nor
// followed: the line hardly moves.
TEST(ClockFollower, RidesOutABurstOfLateStamps) {
    ClockFollower follower;
    std::int64_t end = 0;
    std::vector<double> errors; // of every buffer's first frame, ms
    std::int64_t slipped = 0;
    for (std::int64_t k = 0; k < 3000; ++k) {
        const double truth = static_cast<double>(k * bufferFrames);
        const bool late = k >= 2000 && k < 2004; // 0.4 s, 60 ms late
        const auto c = follower.follow(truth + (late ? 960 : 0), end, bufferFrames);
        EXPECT_EQ(c.step, 0) << k;
        slipped += std::abs(c.slip);
        end += bufferFrames - c.slip;
    }
    EXPECT_LE(slipped, 4);
    EXPECT_LE(std::abs(static_cast<double>(end) - 3000.0 * bufferFrames), 2);
}

TEST(ClockFollower, SlipsAtTheQuietestPoints) {
    // Loud alternation everywhere except two still stretches, one in each half.
    std::vector<std::int16_t> samples(40);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i % 2 ? 8000 : -8000;
    for (std::size_t i = 6; i < 9; ++i) samples[i] = 100;
    for (std::size_t i = 30; i < 33; ++i) samples[i] = -50;
    const auto without = [&](std::vector<std::size_t> gone) {
        std::vector<std::int16_t> out;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (std::find(gone.begin(), gone.end(), i) == gone.end()) out.push_back(samples[i]);
        }
        return out;
    };
    const auto doubled = [&](std::vector<std::size_t> twice) {
        std::vector<std::int16_t> out;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            out.push_back(samples[i]);
            if (std::find(twice.begin(), twice.end(), i) != twice.end()) out.push_back(samples[i]);
        }
        return out;
    };
    struct Case {
        std::int64_t slip;
        std::vector<std::int16_t> expected;
        // Where in the output the signal stands one further on or back.
        std::vector<std::int64_t> seams;
    };
    const Case cases[] = {
        {0, samples, {}},
        {1, without({7}), {7}},
        {-1, doubled({7}), {8}},
        {2, without({7, 31}), {7, 30}},
        {-2, doubled({7, 31}), {8, 33}},
        {100, {}, std::vector<std::int64_t>(40, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slip);
        std::vector<std::int16_t> out{1, 2, 3}; // whatever was there goes
        slipSamples<std::int16_t>(samples, c.slip, out);
        EXPECT_EQ(out, c.expected);
        std::vector<std::int64_t> seams{5};
        slipSamples<std::int16_t>(samples, c.slip, out, &seams);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(seams, c.seams);
    }
}

} // namespace
} // namespace vintrel
