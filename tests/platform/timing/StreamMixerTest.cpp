// SPDX-License-Identifier: Apache-2.0
// The capture device's mix on synthetic fragments: where a fragment lands,
// how a stream's fragments join, what happens to late ones, and that cycles
// keep coming with silence when nothing plays. Also with one thread pushing
// while another mixes, as the server's and the device's threads do, and a
// stream whose clock runs at its own rate kept on the timeline.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numeric>
#include <random>
#include <thread>

#include "platform/timing/StreamMixer.hpp"

namespace vintrel {
namespace {

// 1 kHz, so a frame is a millisecond: 1'000'000 ticks.
constexpr double rate = 1000;
constexpr std::uint64_t origin = 5'000'000'000;
constexpr std::uint64_t frame = 1'000'000;

std::vector<float> ramp(std::size_t count, float first) {
    std::vector<float> samples(count);
    std::iota(samples.begin(), samples.end(), first);
    return samples;
}

// The next `cycles` cycles, concatenated.
std::vector<float> mix(StreamMixer& mixer, int cycles) {
    std::vector<float> all;
    std::vector<float> cycle(mixer.cycleFrames());
    for (int i = 0; i < cycles; ++i) {
        mixer.mixNext(cycle);
        all.insert(all.end(), cycle.begin(), cycle.end());
    }
    return all;
}

TEST(StreamMixer, CyclesAreStampedWithTheirFirstFrameAndSilentWhenNothingPlays) {
    StreamMixer mixer(rate, 10, origin, 2);
    std::vector<float> cycle(10, 7.0f);
    for (std::uint64_t k = 0; k < 3; ++k) {
        EXPECT_EQ(mixer.mixNext(cycle), origin + k * 10 * frame);
        EXPECT_EQ(cycle, std::vector<float>(10, 0.0f));
    }
}

TEST(StreamMixer, AFragmentLandsAtItsCaptureTime) {
    StreamMixer mixer(rate, 10, origin, 2);
    const auto input = mixer.addInput();
    mixer.push(input, origin + 13 * frame, ramp(4, 1));
    std::vector<float> expected(30, 0.0f);
    for (int i = 0; i < 4; ++i) expected[13 + i] = static_cast<float>(i + 1);
    EXPECT_EQ(mix(mixer, 3), expected);
}

TEST(StreamMixer, StreamsPlayingTogetherAreSummedInPlace) {
    StreamMixer mixer(rate, 10, origin, 2);
    const auto first = mixer.addInput();
    const auto second = mixer.addInput();
    mixer.push(first, origin + 5 * frame, std::vector<float>(10, 1.0f));
    mixer.push(second, origin + 10 * frame, std::vector<float>(10, 0.5f));
    const auto out = mix(mixer, 2);
    for (int i = 0; i < 20; ++i) {
        const float expected = (i >= 5 && i < 15 ? 1.0f : 0.0f) + (i >= 10 ? 0.5f : 0.0f);
        EXPECT_EQ(out[i], expected) << "frame " << i;
    }
}

struct JoinCase {
    const char* what;
    std::int64_t offset;  // of the second fragment's stamp from the first's end
    std::int64_t landsAt; // where its first surviving sample goes
    float firstValue;     // and which sample that is
};

TEST(StreamMixer, AStreamsFragmentsJoinWithinTheToleranceAndAreReplacedBeyondIt) {
    const JoinCase cases[] = {
        {"on time", 0, 14, 2},
        {"a little late", 2, 14, 2},
        {"a little early", -2, 14, 2},
        {"far late leaves a gap", 5, 19, 2},
        {"far early loses its overlap", -5, 14, 7},
    };
    for (const JoinCase& join : cases) {
        SCOPED_TRACE(join.what);
        StreamMixer mixer(rate, 10, origin, 2);
        const auto input = mixer.addInput();
        mixer.push(input, origin + 10 * frame, std::vector<float>(4, 1.0f));
        mixer.push(input, origin + static_cast<std::uint64_t>(14 + join.offset) * frame,
                   ramp(8, 2));
        const auto out = mix(mixer, 4);
        // Never two samples of one stream on one frame.
        for (int i = 10; i < 14; ++i) EXPECT_EQ(out[i], 1.0f) << "frame " << i;
        for (std::int64_t i = 14; i < join.landsAt; ++i) EXPECT_EQ(out[i], 0.0f);
        EXPECT_EQ(out[join.landsAt], join.firstValue);
        EXPECT_EQ(out[join.landsAt + 1], join.firstValue + 1);
    }
}

TEST(StreamMixer, SamplesOfCyclesAlreadyReadOutAreDropped) {
    StreamMixer mixer(rate, 10, origin, 2);
    const auto input = mixer.addInput();
    mix(mixer, 2); // frames 0..19 are out
    mixer.push(input, origin + 15 * frame, ramp(10, 1));
    const auto out = mix(mixer, 1);
    // Frames 15..19 came too late; 20..24 carry samples 6..10.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], static_cast<float>(6 + i));
    for (int i = 5; i < 10; ++i) EXPECT_EQ(out[i], 0.0f);
}

TEST(StreamMixer, AnEndedStreamIsMixedToItsEndAndThenLeaves) {
    StreamMixer mixer(rate, 10, origin, 2);
    const auto input = mixer.addInput();
    mixer.push(input, origin, std::vector<float>(25, 1.0f));
    mixer.endInput(input);
    mixer.push(input, origin + 25 * frame, std::vector<float>(5, 9.0f)); // ignored
    EXPECT_EQ(mixer.inputCount(), 1u);
    const auto out = mix(mixer, 4);
    EXPECT_EQ(std::count(out.begin(), out.end(), 1.0f), 25);
    EXPECT_EQ(std::count(out.begin(), out.end(), 9.0f), 0);
    EXPECT_EQ(mixer.inputCount(), 0u);
}

struct HandOverCase {
    const char* what;
    std::int64_t leavingFrom, leavingFrames, stopAt, stopRamp; // of the one heard, value 1
    std::int64_t comingFrom, comingFrames, startAt, startRamp; // of the one waiting, value 2
    std::vector<float> expected;                               // the first 30 frames
};

TEST(StreamMixer, ACaptureTakingOverRampsInAsTheOneItReplacesRampsOut) {
    // Nothing of the waiting capture before its start, nothing of the
    // other after its stop and ramp, which then leaves. Meeting, 1 by one
    // and 2 by the other: 1 before, 2 after, and the two gains adding up to
    // one along the ramp between, each taken in the middle of its frame.
    std::vector<float> meeting(30, 2.0f);
    for (int i = 0; i < 12; ++i) meeting[i] = 1.0f;
    for (int i = 12; i < 16; ++i) meeting[i] = 1.0f + (static_cast<float>(i - 12) + 0.5f) / 4;
    std::vector<float> apart(30, 0.0f);
    const std::vector<float> down{1, 1, 0.875f, 0.625f, 0.375f, 0.125f};
    std::copy(down.begin(), down.end(), apart.begin());
    apart[25] = 0.5f; // 2 × 1/4 and 2 × 3/4 up a ramp of two
    apart[26] = 1.5f;
    for (int i = 27; i < 30; ++i) apart[i] = 2.0f;
    const HandOverCase cases[] = {
        {"meeting", 0, 40, 12, 4, 5, 35, 12, 4, meeting},
        {"apart", 0, 20, 2, 4, 20, 20, 25, 2, apart},
    };
    for (const auto& c : cases) {
        StreamMixer mixer(rate, 10, origin, 2);
        const auto leaving = mixer.addInput();
        const auto coming = mixer.addInput(true);
        mixer.push(leaving, origin + c.leavingFrom * frame,
                   std::vector<float>(static_cast<std::size_t>(c.leavingFrames), 1.0f));
        mixer.push(coming, origin + c.comingFrom * frame,
                   std::vector<float>(static_cast<std::size_t>(c.comingFrames), 2.0f));
        mixer.stopAt(leaving, c.stopAt, c.stopRamp);
        mixer.startAt(coming, c.startAt, c.startRamp);
        const auto out = mix(mixer, 4);
        for (int i = 0; i < 30; ++i)
            EXPECT_FLOAT_EQ(out[i], c.expected[i]) << c.what << " frame " << i;
        EXPECT_EQ(mixer.inputCount(), 1u) << c.what;
    }
}

TEST(StreamMixer, OneThreadPushingWhileAnotherMixesLosesNothingOnTime) {
    // 48 kHz, 480-frame cycles, fragments of 160 frames stamped exactly.
    constexpr double fastRate = 48000;
    StreamMixer mixer(fastRate, 480, origin, 480);
    const auto input = mixer.addInput();
    constexpr int fragments = 600; // 2 s
    std::atomic<int> pushed{0};
    std::thread server([&] {
        const std::vector<float> ones(160, 1.0f);
        for (int i = 0; i < fragments; ++i) {
            const auto stamp = origin + static_cast<std::uint64_t>(i * 160 * 1e9 / fastRate);
            mixer.push(input, stamp, ones);
            pushed.store(i + 1, std::memory_order_release);
        }
    });
    // The reader stays behind the writer, as the device's delay keeps it.
    double sum = 0;
    std::vector<float> cycle(480);
    for (int k = 0; k < fragments / 3; ++k) {
        while (pushed.load(std::memory_order_acquire) < (k + 1) * 3) std::this_thread::yield();
        mixer.mixNext(cycle);
        sum += std::accumulate(cycle.begin(), cycle.end(), 0.0);
    }
    server.join();
    EXPECT_EQ(sum, fragments * 160.0);
}

struct RateCase {
    const char* what;
    double offRate; // the stream's frames per host frame, less 1
};

TEST(StreamMixer, AStreamWhoseClockRunsOffIsKeptOnTheTimelineWithoutJumps) {
    // Five minutes at 48 kHz in 4096-frame fragments whose stamps jitter by
    // up to 2 ms, as PulseAudio hands them over. Each sample carries its
    // stream frame number (plus one, so that silence shows), which says
    // where on the timeline it belongs. Joined back to back, a stream 300
    // ppm off drifts until it leaves the join tolerance and then snaps back.
    constexpr double fastRate = 48000;
    constexpr std::uint32_t cycleFrames = 4800;
    constexpr std::int64_t fragment = 4096;
    constexpr std::int64_t total = 5 * 60 * 48000; // exact as float
    constexpr std::int64_t startFrame = 48000;
    constexpr std::int64_t settled = 60 * 48000;
    const RateCase cases[] = {
        {"300 ppm fast", 300e-6},
        {"300 ppm slow", -300e-6},
        {"on the host clock", 0},
    };
    for (const RateCase& clock : cases) {
        SCOPED_TRACE(clock.what);
        StreamMixer mixer(fastRate, cycleFrames, origin, 4800);
        const auto input = mixer.addInput();
        // Where stream frame `s` belongs on the timeline.
        auto belongs = [&](double s) {
            return static_cast<double>(startFrame) + s / (1 + clock.offRate);
        };
        std::mt19937 random(15);
        std::uniform_real_distribution<double> jitter(-0.002, 0.002);
        std::vector<float> out;
        std::vector<float> cycle(cycleFrames);
        std::vector<float> samples(fragment);
        for (std::int64_t s = 0; s < total; s += fragment) {
            std::iota(samples.begin(), samples.end(), static_cast<float>(s + 1));
            const double seconds = belongs(static_cast<double>(s)) / fastRate + jitter(random);
            mixer.push(input, origin + static_cast<std::uint64_t>(std::llround(seconds * 1e9)),
                       samples);
            // The mix runs 100 ms behind.
            while (mixer.mixedFrames() + cycleFrames + 4800 <=
                   static_cast<std::int64_t>(belongs(static_cast<double>(s)))) {
                mixer.mixNext(cycle);
                out.insert(out.end(), cycle.begin(), cycle.end());
            }
        }
        double worst = 0, worstSettled = 0;
        std::int64_t previous = -1, jumps = 0, firstJump = -1, gaps = 0;
        for (std::size_t t = static_cast<std::size_t>(startFrame) + 4800; t < out.size(); ++t) {
            if (out[t] == 0.0f) {
                ++gaps;
                continue;
            }
            const auto s = static_cast<std::int64_t>(out[t]) - 1;
            const double off =
                std::abs(static_cast<double>(t) - belongs(static_cast<double>(s))) / fastRate;
            worst = std::max(worst, off);
            if (static_cast<std::int64_t>(t) >= settled) worstSettled = std::max(worstSettled, off);
            // Single samples left out or repeated (a fragment's last and the
            // next one's first may both go), never a stretch.
            if (previous >= 0 && (s - previous < 0 || s - previous > 3) && jumps++ == 0) {
                firstJump = static_cast<std::int64_t>(t);
            }
            previous = s;
        }
        ASSERT_GT(out.size(), static_cast<std::size_t>(total * 9 / 10));
        EXPECT_EQ(gaps, 0);
        EXPECT_EQ(jumps, 0) << "the first at frame " << firstJump;
        // The first seconds of a stream are not followed, so it may be a
        // few milliseconds off at first; after a minute, within 1 ms.
        EXPECT_LT(worst, 0.006);
        EXPECT_LT(worstSettled, 0.001);
    }
}

} // namespace
} // namespace vintrel
