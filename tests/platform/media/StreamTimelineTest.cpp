// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/media/StreamTimeline.hpp"

namespace vintrel {
namespace {

// One second in frames at the default rate. The cases at 48000 give their positions as plain
// numbers and must not use it or fromMilliseconds.
constexpr std::int64_t second = 44100;

// One decoded block as the timeline is told of it. An empty start means that the block came
// without a timestamp.
struct Step {
    std::optional<std::int64_t> start; // in frames
    std::int64_t frames;
    bool afterDamage = false;
};

// Milliseconds as a container with a 1/1000 time base stores them, read
// back as frames the way the reader rescales them (to the nearest frame).
std::int64_t fromMilliseconds(std::int64_t milliseconds) {
    // Adding 500 before the division rounds to the nearest frame: 6 ms are 264.6 frames, and
    // (264600 + 500) / 1000 gives 265. This holds for times from zero up, as used here.
    return (milliseconds * second + 500) / 1000;
}

// Decoded blocks of `frames` each, back to back from `start`.
std::vector<Step> steady(std::int64_t start, std::int64_t frames, int count) {
    std::vector<Step> steps;
    // The run ends at start + count * frames, so steady(0, 1024, 4) ends at 4096. A following part
    // that starts there continues it without a gap.
    for (int i = 0; i < count; ++i) steps.push_back({start + i * frames, frames});
    return steps;
}

// Joins runs and single blocks into one sequence. Nothing is shifted, so each part must already
// carry its position in the whole stream.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Timestamp sequences as decoders hand them over from real files (the
// codec's priming already dropped), and the silence each should bring.
TEST(StreamTimeline, SilenceOnlyForRealGaps) {
    // The cases mark out which differences count as gaps. In the Vorbis one a block ends at 1216 +
    // 1024 = 2240 and the next is stamped 2688; these 448 frames late are wobble and bring no
    // silence. With two blocks missing, the stamp jumps from 4096 to 6144, and the 2048 frames are
    // filled.
    const struct {
        const char* name;
        int rate = second;
        // The step of the container's timestamps in frames, which bounds how exact they can be. A
        // millisecond is 48 frames at 48000, and 44.1 at 44100, written as 45 here.
        std::int64_t tick = 1;
        // May lie before zero. With a start of -312 and damage before a first block at 3528, the
        // silence expected is 3528 and not 3840: the part before zero is not made up for.
        std::optional<std::int64_t> streamStart = 0;
        std::vector<Step> steps;
        // (step, frames of silence before it); every other step gets none.
        std::vector<std::pair<std::size_t, std::int64_t>> silence = {};
    } cases[] = {
        {.name = "AAC in MPEG-4: the edit list's priming dropped by the decoder",
         .steps = steady(0, 1024, 8)},
        {.name = "AAC with 2112 frames of priming: the first kept block is cut short",
         .steps = std::vector<Step>{{0, 960}} + steady(960, 1024, 6)},
        {.name = "Opus in Ogg: pre-skip shortens the first block",
         .rate = 48000,
         .steps = std::vector<Step>{{0, 648}} + steady(648, 960, 6)},
        {.name = "Opus in Matroska: pre-skip before zero, millisecond timestamps",
         .rate = 48000,
         .tick = 48,
         .streamStart = -144,
         .steps = {{192, 648}, {864, 960}, {1824, 960}, {2784, 960}, {3744, 960}}},
        {.name = "MP3: the encoder's delay moves the stream's start to 1105",
         .streamStart = 1105,
         .steps = std::vector<Step>{{1105, 47}} + steady(1152, 1152, 6)},
        {.name = "Vorbis in Ogg: one block misplaced by the difference of its neighbours",
         .steps = steady(0, 128, 5) + std::vector<Step>{{640, 576}, {1216, 1024}, {2688, 576}} +
                  steady(2816, 128, 4) + std::vector<Step>{{3328, 576}, {3904, 1024}, {5376, 576}} +
                  steady(5504, 128, 3)},
        {.name = "AAC converted from such a Vorbis stream carries the same wobble",
         .steps = steady(0, 1024, 9) + std::vector<Step>{{9664, 1024}} + steady(10240, 1024, 4)},
        {.name = "Vorbis in WebM: the wobble on top of rounding to milliseconds",
         .tick = 45,
         .steps = {{fromMilliseconds(3), 128},
                   {fromMilliseconds(6), 128},
                   {fromMilliseconds(9), 128},
                   {fromMilliseconds(12), 128},
                   {fromMilliseconds(15), 128},
                   {fromMilliseconds(18), 576},
                   {fromMilliseconds(31), 1024},
                   {fromMilliseconds(64), 576},
                   {fromMilliseconds(67), 128},
                   {fromMilliseconds(70), 128}}},
        {.name = "variable block lengths rounded to milliseconds",
         .tick = 45,
         .steps = {{0, 128},
                   {fromMilliseconds(3), 576},
                   {fromMilliseconds(16), 1024},
                   {fromMilliseconds(39), 1024},
                   {fromMilliseconds(62), 576},
                   {fromMilliseconds(75), 128},
                   {fromMilliseconds(78), 128}}},
        {.name = "a second missing from an undamaged stream",
         .steps = steady(0, 1024, 4) + steady(4096 + second, 1024, 4),
         .silence = {{4, second}}},
        {.name = "two blocks missing from an undamaged stream",
         .steps = steady(0, 1024, 4) + steady(6144, 1024, 4),
         .silence = {{4, 2048}}},
        {.name = "one block lost to damage",
         .steps =
             steady(0, 1024, 4) + std::vector<Step>{{5120, 1024, true}} + steady(6144, 1024, 3),
         .silence = {{4, 1024}}},
        {.name = "damage before the first block: the stream's start tells what was lost",
         .steps = std::vector<Step>{{4096, 1024, true}} + steady(5120, 1024, 3),
         .silence = {{0, 4096}}},
        {.name = "damage before the first block of a stream whose pre-skip lies before zero",
         .rate = 48000,
         .streamStart = -312,
         .steps = std::vector<Step>{{3528, 960, true}} + steady(4488, 960, 3),
         .silence = {{0, 3528}}},
        {.name = "a jump of over a minute with no damage is a discontinuity, closed up",
         .steps = steady(0, 1024, 4) + steady(100 * second, 1024, 4)},
        {.name = "a jump back starts the timeline anew",
         .steps = steady(10 * second, 1024, 4) + steady(0, 1024, 4)},
        {.name = "blocks without timestamps follow one another",
         .steps =
             std::vector<Step>{
                 {0, 1024}, {std::nullopt, 1024}, {std::nullopt, 1024}, {3072, 1024}}},
        {.name = "silence for gaps never outgrows the audio by more than a minute",
         .steps = steady(0, 4410, 1) + steady(50 * second, 4410, 1) +
                  steady(100 * second, 4410, 1) + steady(100 * second + 4410, 4410, 1),
         .silence = {{1, 50 * second - 4410}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The timeline remembers the blocks placed so far, so each case needs its own and must
        // hand over its blocks in order. In the last case the first gap of 50 * 44100 - 4410 =
        // 2200590 frames is filled. The next, equally long, would bring the silence to almost 100
        // s against a fraction of a second of audio, so it gets none.
        StreamTimeline timeline;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            StreamTimeline::Block block;
            block.start = step.start;
            block.frames = step.frames;
            block.rate = c.rate;
            block.tick = c.tick;
            block.afterDamage = step.afterDamage;
            block.streamStart = c.streamStart;
            // Steps that the case does not list must bring no silence, so an unwanted insertion
            // fails as surely as a missing one.
            std::int64_t expected = 0;
            // The first number is an index into the steps, counted from 0. It must be below their
            // count, or the entry is never compared.
            for (const auto& [at, frames] : c.silence) {
                if (at == i) expected = frames;
            }
            // A mismatch does not stop the case. Later steps build on earlier placements, so the
            // first step reported is the one to look at.
            EXPECT_EQ(timeline.place(block), expected) << "step " << i;
        }
    }
}

} // namespace
} // namespace vintrel
