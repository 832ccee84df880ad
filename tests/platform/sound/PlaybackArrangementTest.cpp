// SPDX-License-Identifier: Apache-2.0
// Which captures hear what is played, and their hand-overs: scripted
// captures that bring each program's sound (an output captured whole
// brings the sum of its programs') into a real mix, stepped 10 ms at a time
// as the server's loop would. A hand-over must leave the mix at the level
// of the programs playing, neither missing them nor hearing them twice.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "platform/sound/PlaybackArrangement.hpp"

namespace vintrel {
namespace {

using namespace std::chrono_literals;
using Clock = PlaybackArrangement::Clock;

constexpr std::uint32_t speakers = 1;
constexpr std::uint32_t headset = 2;
constexpr std::uint32_t whole = PlaybackArrangement::wholeOutputKey;
constexpr double rate = 48000;
constexpr std::uint32_t cycleFrames = 4800;
constexpr float programLevel = 0.25f;

struct Opened {
    std::uint32_t key;
    std::uint32_t output;
    bool waiting;
    bool operator==(const Opened&) const = default;
};

class Captures final : public PlaybackArrangement::Captures {
public:
    explicit Captures(StreamMixer& mixer) : mixer_(mixer) {}

    std::optional<StreamMixer::InputId> open(std::uint32_t key, std::uint32_t output,
                                             bool waiting) override {
        opened.push_back({key, output, waiting});
        if (refused.count(key)) return std::nullopt;
        const StreamMixer::InputId input = mixer_.addInput(waiting);
        inputs[key] = {input, output};
        return input;
    }
    void close(std::uint32_t key) override { end(key); }
    std::uint64_t readUpTo(std::uint32_t key) const override {
        const auto found = readTo.find(key);
        return found == readTo.end() ? 0 : found->second;
    }
    // The capture goes, as when the server ends it.
    void end(std::uint32_t key) {
        const auto found = inputs.find(key);
        if (found == inputs.end()) return;
        mixer_.endInput(found->second.first);
        inputs.erase(found);
        arrangement->forget(key);
    }

    PlaybackArrangement* arrangement = nullptr;
    std::vector<Opened> opened;
    std::map<std::uint32_t, std::pair<StreamMixer::InputId, std::uint32_t>> inputs;
    std::set<std::uint32_t> refused; // captures that cannot open
    std::set<std::uint32_t> silent;  // captures that bring nothing (a paused stream)
    std::map<std::uint32_t, std::uint64_t> readTo;

private:
    StreamMixer& mixer_;
};

class Arrangement : public ::testing::Test {
protected:
    void SetUp() override { make(true); }

    void make(bool wholeOutputs) {
        arrangement.reset();
        captures.reset();
        mixer = std::make_unique<StreamMixer>(rate, cycleFrames, 0, cycleFrames);
        captures = std::make_unique<Captures>(*mixer);
        arrangement.emplace(*captures, *mixer, wholeOutputs, start);
        captures->arrangement = &*arrangement;
        now = start;
        playing.clear();
        mixed.clear();
        cycles = 0;
    }

    // The streams playing at the start, all known at once.
    void startWith(const std::vector<std::pair<std::uint32_t, PlayingStream>>& streams) {
        for (const auto& [stream, where] : streams) {
            arrangement->outputLooked(where.output, !notPlain.count(where.output));
            arrangement->streamPlays(stream, where);
            playing[stream] = where;
        }
        arrangement->rearrange(now, false);
    }
    // A stream starts, once the recording runs.
    void plays(std::uint32_t stream, std::uint32_t output, bool program = true) {
        startWith({{stream, {program, output}}});
    }
    void gone(std::uint32_t stream) {
        playing.erase(stream);
        arrangement->streamGone(stream, now, false);
    }

    std::uint64_t host(Clock::time_point time) const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(time - start).count());
    }

    // What a capture brings: its program, or an output's programs.
    float levelOf(std::uint32_t key, std::uint32_t output) const {
        if (key != whole) return playing.count(key) ? programLevel : 0.0f;
        float sum = 0;
        for (const auto& [stream, where] : playing)
            if (where.program && where.output == output) sum += programLevel;
        return sum;
    }

    // Steps the loop 10 ms at a time: every capture brings what was played
    // meanwhile, the mix reads out what is 200 ms old, and the arrangement
    // ticks.
    void run(Clock::duration length) {
        const Clock::time_point until = now + length;
        while (now < until) {
            const Clock::time_point next = now + 10ms;
            for (const auto& [key, input] : captures->inputs) {
                if (captures->silent.count(key)) continue;
                std::vector<float> samples(480, levelOf(key, input.second)); // 10 ms
                mixer->push(input.first, host(now), samples);
                arrangement->firstHeard(key, host(now), next);
                captures->readTo[key] = host(next);
            }
            now = next;
            while (mixer->cycleTime(cycles + 1) + 200'000'000 <= host(now)) {
                std::vector<float> out(cycleFrames);
                mixer->mixNext(out);
                mixed.insert(mixed.end(), out.begin(), out.end());
                ++cycles;
            }
            arrangement->tick(now, false);
        }
    }

    // The mix from `from` on is the programs' sum throughout: nothing
    // missed, nothing heard twice, at every frame of a hand-over.
    void expectSteadyMix(std::chrono::milliseconds from, float level) const {
        const auto first = static_cast<std::size_t>(from.count() * 48);
        ASSERT_GT(mixed.size(), first);
        std::size_t off = 0;
        std::size_t firstOff = 0;
        for (std::size_t frame = first; frame < mixed.size(); ++frame) {
            if (std::fabs(mixed[frame] - level) > 1e-4f) {
                if (off++ == 0) firstOff = frame;
            }
        }
        EXPECT_EQ(off, 0u) << "first at frame " << firstOff << ": " << mixed[firstOff]
                           << " instead of " << level;
    }

    std::set<std::uint32_t> openKeys() const {
        std::set<std::uint32_t> keys;
        for (const auto& [key, input] : captures->inputs) keys.insert(key);
        return keys;
    }

    const Clock::time_point start = Clock::time_point() + 1000s;
    Clock::time_point now = start;
    std::unique_ptr<StreamMixer> mixer;
    std::unique_ptr<Captures> captures;
    std::optional<PlaybackArrangement> arrangement;
    std::map<std::uint32_t, PlayingStream> playing;
    std::set<std::uint32_t> notPlain;
    std::vector<float> mixed;
    std::uint64_t cycles = 0;
};

struct StartCase {
    const char* what;
    bool wholeOutputs;
    std::vector<std::pair<std::uint32_t, PlayingStream>> streams;
    std::set<std::uint32_t> notPlain;
    std::vector<Opened> opened;
};

TEST_F(Arrangement, TheFirstCapturesOpenAsTheyShouldBeWithNothingToHandOver) {
    const StartCase cases[] = {
        {"two programs: their output whole",
         true,
         {{10, {true, speakers}}, {11, {true, speakers}}},
         {},
         {{whole, speakers, false}}},
        {"a third program elsewhere is heard on its own",
         true,
         {{10, {true, speakers}}, {11, {true, speakers}}, {12, {true, headset}}},
         {},
         {{whole, speakers, false}, {12, headset, false}}},
        {"the output with the most programs",
         true,
         {{10, {true, speakers}},
          {11, {true, speakers}},
          {12, {true, headset}},
          {13, {true, headset}},
          {14, {true, headset}}},
         {},
         {{whole, headset, false}, {10, speakers, false}, {11, speakers, false}}},
        {"a relay into the output: each program, the relay not at all",
         true,
         {{10, {true, speakers}}, {11, {true, speakers}}, {12, {false, speakers}}},
         {},
         {{10, speakers, false}, {11, speakers, false}}},
        {"a monitor that carries the output's volume",
         true,
         {{10, {true, speakers}}, {11, {true, speakers}}},
         {speakers},
         {{10, speakers, false}, {11, speakers, false}}},
        {"outputs never captured whole",
         false,
         {{10, {true, speakers}}, {11, {true, speakers}}},
         {},
         {{10, speakers, false}, {11, speakers, false}}},
    };
    for (const StartCase& test : cases) {
        SCOPED_TRACE(test.what);
        make(test.wholeOutputs);
        notPlain = test.notPlain;
        startWith(test.streams);
        EXPECT_EQ(captures->opened, test.opened);
        EXPECT_FALSE(arrangement->handingOver());
    }
}

TEST_F(Arrangement, StreamsStillLookedAtHoldTheFirstCapturesBackForAMomentOnly) {
    arrangement->outputLooked(speakers, true);
    arrangement->streamPlays(10, {true, speakers});
    arrangement->streamPlays(11, {true, speakers});
    arrangement->rearrange(start + 100ms, true);
    EXPECT_TRUE(captures->opened.empty());
    arrangement->rearrange(start + PlaybackArrangement::firstPlacing + 10ms, true);
    EXPECT_EQ(captures->opened, (std::vector<Opened>{{whole, speakers, false}}));
    // Once placed, a program starting on the output captured whole is
    // heard through it, and one elsewhere on its own.
    arrangement->outputLooked(headset, true);
    arrangement->streamPlays(12, {true, speakers});
    arrangement->streamPlays(13, {true, headset});
    EXPECT_EQ(captures->opened.back(), (Opened{13, headset, false}));
    EXPECT_EQ(captures->opened.size(), 2u);
}

TEST_F(Arrangement, ARelayIntoTheOutputCapturedWholeHandsOverToEachProgramAtOnce) {
    startWith({{10, {true, speakers}}, {11, {true, speakers}}});
    run(1s);
    ASSERT_EQ(arrangement->capturedWhole(), speakers);
    // The relay brings no sound of its own here; heard twice it would.
    plays(12, speakers, false);
    EXPECT_TRUE(arrangement->handingOver());
    run(100ms);
    // As soon as each program is heard, without waiting for its placing
    // to settle.
    EXPECT_FALSE(arrangement->handingOver());
    EXPECT_EQ(arrangement->capturedWhole(), std::nullopt);
    run(500ms);
    EXPECT_EQ(openKeys(), (std::set<std::uint32_t>{10, 11}));
    expectSteadyMix(300ms, 2 * programLevel);
}

TEST_F(Arrangement, AnOutputIsCapturedWholeOnceItSettledAndTheNewCaptureFoundItsPlace) {
    startWith({{12, {false, speakers}}, {10, {true, speakers}}, {11, {true, speakers}}});
    run(1s);
    ASSERT_EQ(openKeys(), (std::set<std::uint32_t>{10, 11}));
    gone(12);
    run(PlaybackArrangement::settleTime - 100ms);
    EXPECT_FALSE(arrangement->handingOver());
    run(200ms);
    ASSERT_TRUE(arrangement->handingOver());
    EXPECT_TRUE(openKeys().count(whole));
    run(PlaybackArrangement::joinSettle - 200ms);
    EXPECT_TRUE(arrangement->handingOver());
    run(300ms);
    EXPECT_FALSE(arrangement->handingOver());
    EXPECT_EQ(arrangement->capturedWhole(), speakers);
    // The programs' captures close once read past the hand-over.
    run(500ms);
    EXPECT_EQ(openKeys(), (std::set<std::uint32_t>{whole}));
    expectSteadyMix(300ms, 2 * programLevel);
}

TEST_F(Arrangement, ACaptureThatBringsNothingTakesOverSilentAfterAWhile) {
    startWith({{10, {true, speakers}}, {11, {true, speakers}}});
    run(1s);
    captures->silent = {10, 11};
    plays(12, speakers, false);
    run(PlaybackArrangement::joinTime - 200ms);
    EXPECT_TRUE(arrangement->handingOver());
    run(300ms);
    EXPECT_FALSE(arrangement->handingOver());
    EXPECT_EQ(arrangement->capturedWhole(), std::nullopt);
}

TEST_F(Arrangement, WhenTheWholeCaptureEndsEachProgramIsHeardOnItsOwn) {
    // While the output is captured whole: at once, straight into the mix.
    startWith({{10, {true, speakers}}, {11, {true, speakers}}});
    run(1s);
    ASSERT_EQ(arrangement->capturedWhole(), speakers);
    captures->end(whole);
    arrangement->wholeCaptureEnded();
    EXPECT_EQ(arrangement->capturedWhole(), std::nullopt);
    EXPECT_FALSE(arrangement->handingOver());
    EXPECT_EQ(captures->opened.back(), (Opened{11, speakers, false}));
    EXPECT_EQ(openKeys(), (std::set<std::uint32_t>{10, 11}));

    // While it was still to take over: the programs stay as they are.
    make(true);
    startWith({{12, {false, speakers}}, {10, {true, speakers}}, {11, {true, speakers}}});
    run(1s);
    gone(12);
    run(PlaybackArrangement::settleTime + 100ms);
    ASSERT_TRUE(arrangement->handingOver());
    captures->end(whole);
    arrangement->wholeCaptureEnded();
    EXPECT_FALSE(arrangement->handingOver());
    EXPECT_EQ(openKeys(), (std::set<std::uint32_t>{10, 11}));
}

TEST_F(Arrangement, AWholeCaptureThatCannotOpenLeavesEachProgramHeard) {
    captures->refused = {whole};
    startWith({{10, {true, speakers}}, {11, {true, speakers}}});
    // At the start the programs are heard on their own instead.
    EXPECT_EQ(openKeys(), (std::set<std::uint32_t>{10, 11}));
    run(PlaybackArrangement::settleTime + 500ms);
    EXPECT_EQ(arrangement->capturedWhole(), std::nullopt);
    EXPECT_FALSE(arrangement->handingOver());
    EXPECT_EQ(openKeys(), (std::set<std::uint32_t>{10, 11}));
}

} // namespace
} // namespace vintrel
