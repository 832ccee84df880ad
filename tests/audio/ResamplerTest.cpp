// SPDX-License-Identifier: Apache-2.0
#include "audio/Resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "Buffers.hpp"
#include "common/Error.hpp"

namespace vintrel {
namespace {

using testing::makeBuffer;
using testing::sine;

// Feeds a Resampler synthetic tones and constants in many rates, sample types and layouts, and
// checks the length, capacity and values of the 16 kHz mono 16-bit samples that come out. Signals
// come from makeBuffer and sine, and most tests collect the output of one or more convert() calls
// in a plain vector through convertInto. The resampler carries filter state from one buffer to the
// next, so the order of the calls matters and the last one must pass endOfStream as true before a
// total length can be compared. Cases therefore start with a fresh Resampler unless carried state
// is what they test.
constexpr AudioFormat stereo48k{SampleType::float32, 48000.0, 2, true};

// Converts `buffer` and appends what comes out to `out`; false when
// nothing came back.
bool convertInto(Resampler& resampler, const PcmBuffer& buffer, bool endOfStream,
                 std::vector<std::int16_t>& out) {
    const auto converted = resampler.convert(buffer, endOfStream);
    // False means no buffer at all; a buffer with zero frames still counts as success and appends
    // nothing.
    if (!converted) return false;
    // An EXPECT, since the ASSERT macros return without a value and cannot stand in a function
    // that returns bool.
    EXPECT_EQ(converted->format(), outputFormat());
    const auto samples = converted->int16Samples();
    out.insert(out.end(), samples.begin(), samples.end());
    return true;
}

TEST(Resampler, OutputCapacityFollowsTheInputLength) {
    struct Case {
        AudioFormat format;
        std::uint32_t frames;
        std::uint32_t capacity;
    };
    // The capacity is the input's length at 16 kHz plus 1024 frames: 4800 frames at 48 kHz make
    // 1600, so 2624; 1000 at 44.1 kHz make 362.8, taken as 363, so 1387. Empty input leaves just
    // the 1024.
    const Case cases[] = {
        {stereo48k, 4800, 2624},
        {{SampleType::int16, 44100.0, 2, true}, 1000, 1387},
        {stereo48k, 0, 1024},
        {{SampleType::int16, 16000.0, 1, true}, 0, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format.sampleRate);
        Resampler resampler;
        const auto input = makeBuffer(c.format, c.frames, sine(440, c.format.sampleRate, 0.5));
        const auto output = resampler.convert(*input, false);
        ASSERT_NE(output, nullptr);
        EXPECT_EQ(output->frameCapacity(), c.capacity);
        EXPECT_LE(output->frameLength(), c.capacity);
    }
}

// What a filter holds back comes out of the next buffer of the same format
// and is dropped when the format changes.
TEST(Resampler, KeepsItsFilterWhileTheFormatStaysAndReplacesItOnAChange) {
    struct Case {
        const char* name;
        AudioFormat second;
        bool sameFilter;
    };
    const Case cases[] = {
        {"equal format", stereo48k, true},
        {"other rate", {SampleType::float32, 44100.0, 2, true}, false},
        {"other layout", {SampleType::float32, 48000.0, 2, false}, false},
        {"other sample type", {SampleType::int16, 48000.0, 2, true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Resampler resampler;
        EXPECT_EQ(resampler.inputFormat(), std::nullopt);
        const auto first = makeBuffer(stereo48k, 4800, sine(1000, 48000, 0.5));
        std::vector<std::int16_t> firstOut, secondOut;
        ASSERT_TRUE(convertInto(resampler, *first, false, firstOut));
        EXPECT_EQ(resampler.inputFormat(), stereo48k);
        // 4800 frames at 48 kHz last 0.1 s, which is 1600 samples at 16 kHz. Since the stream has
        // not ended, the shortfall is what the filter still keeps.
        const std::size_t heldBack = 1600 - firstOut.size();
        EXPECT_GT(heldBack, 0u);

        const double rate = c.second.sampleRate;
        // Again 0.1 s at whichever rate the case has (4410 frames at 44.1 kHz), so the second
        // buffer alone is worth 1600 samples in all the cases.
        const auto frames = static_cast<std::uint32_t>(rate / 10);
        // The offset of 4800 frames continues the tone where the first buffer stopped when the
        // rate is the same.
        const auto second = makeBuffer(c.second, frames, sine(1000, rate, 0.5, 4800));
        ASSERT_TRUE(convertInto(resampler, *second, true, secondOut));
        EXPECT_EQ(resampler.inputFormat(), c.second);
        // Ending the stream empties the filter. If it was kept, the first buffer's remainder comes
        // out too; if it was replaced, that remainder is gone and only the second buffer's 1600
        // samples appear.
        const std::size_t expected = c.sameFilter ? 1600 + heldBack : 1600;
        EXPECT_NEAR(static_cast<double>(secondOut.size()), static_cast<double>(expected), 2.0);
    }
}

TEST(Resampler, EmptyInputGivesAnEmptyBuffer) {
    Resampler resampler;
    // Room for 16 frames, but none filled in: makeBuffer sets the frame length, this does not. The
    // capacity expected below is thus the bare 1024, following the frames held and not the room
    // for them.
    const auto input = PcmBuffer::make(stereo48k, 16);
    const auto output = resampler.convert(*input, false);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->frameCapacity(), 1024u);
    EXPECT_EQ(output->frameLength(), 0u);
}

// A long tone cut into many buffers of uneven sizes comes out as it does
// in one piece: no gap, repeat or click where the buffers meet.
TEST(Resampler, ConsecutiveBuffersJoinSeamlessly) {
    const AudioFormat formats[] = {
        stereo48k,
        {SampleType::int16, 44100.0, 1, true},
        {SampleType::float64, 96000.0, 2, false},
        {SampleType::float32, 8000.0, 1, true},
    };
    // One round of these sizes is 7692 frames, used again from the start until the signal runs
    // out. At 8 kHz the 24000 frames take three rounds and 924 frames more: 1, 37, 480 and a last
    // piece cut from 1023 to 406.
    const std::uint32_t sizes[] = {1, 37, 480, 1023, 4096, 7, 2048};
    for (const AudioFormat& format : formats) {
        SCOPED_TRACE(format.sampleRate);
        const double rate = format.sampleRate;
        const auto total = static_cast<std::uint32_t>(rate * 3);
        const auto signal = sine(997, rate, 0.7);

        std::vector<std::int16_t> whole, pieces;
        Resampler oneShot;
        ASSERT_TRUE(convertInto(oneShot, *makeBuffer(format, total, signal), true, whole));

        Resampler piecewise;
        std::uint32_t at = 0;
        for (std::size_t n = 0; at < total; ++n) {
            const std::uint32_t size = std::min(sizes[n % std::size(sizes)], total - at);
            // Offset by the frames already sent, so that the pieces hold the same samples as the
            // one long buffer.
            const auto piece = makeBuffer(format, size, sine(997, rate, 0.7, at));
            // Advanced before the call, so that at == total holds for the last piece and the
            // stream ends exactly once.
            at += size;
            ASSERT_TRUE(convertInto(piecewise, *piece, at == total, pieces));
        }

        // Must stop the test on a mismatch, because the loop below indexes both vectors by the
        // length of one.
        ASSERT_EQ(pieces.size(), whole.size());
        int largestDifference = 0;
        for (std::size_t i = 0; i < whole.size(); ++i)
            largestDifference = std::max(largestDifference, std::abs(whole[i] - pieces[i]));
        EXPECT_LE(largestDifference, 1);
    }
}

// Whether the stream ends with its last buffer or with an empty one, and
// however much the filter holds at the time (it holds most at 8 kHz and
// above 48 kHz, and the most of all when it upsamples from a very low rate).
TEST(Resampler, EndOfStreamDeliversTheWholeLength) {
    struct Case {
        double rate;
        bool endsWithEmptyBuffer;
    };
    const Case cases[] = {
        {8000, true},   {11025, true},  {16000, true}, {22050, true},  {32000, true},
        {44100, true},  {48000, true},  {96000, true}, {192000, true}, {8000, false},
        {48000, false}, {96000, false}, {7, false},    {7.3, false},   {1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.rate << (c.endsWithEmptyBuffer ? " then empty" : ""));
        const AudioFormat format{SampleType::float32, c.rate, 1, true};
        // About 1.3 s of input; the 17 extra frames keep the lowest rates from having next to
        // nothing to convert. At 7 Hz this gives 9 + 17 = 26 frames, at 1 Hz 18.
        const auto frames = static_cast<std::uint32_t>(c.rate * 1.3) + 17;
        const auto input = makeBuffer(format, frames, sine(440, c.rate, 0.5));
        std::vector<std::int16_t> out;
        Resampler resampler;
        ASSERT_TRUE(convertInto(resampler, *input, !c.endsWithEmptyBuffer, out));
        if (c.endsWithEmptyBuffer) {
            ASSERT_TRUE(convertInto(resampler, *PcmBuffer::make(format, 0), true, out));
        }
        // The expected length takes the rate rounded to whole hertz: 26 frames at 7.3 Hz count as
        // 7 Hz and make about 59429 samples, where 7.3 itself would give about 56986.
        EXPECT_NEAR(static_cast<double>(out.size()), frames * 16000.0 / std::round(c.rate), 2.0);
    }
}

// Constant channels make the average easy to see: at 16 kHz nothing is
// filtered, and at 48 kHz the filter passes a constant unchanged once it
// has settled.
TEST(Resampler, MixesAllChannelsToTheirAverage) {
    struct Case {
        AudioFormat format;
        std::vector<double> channels;
        std::int16_t expected;
        int tolerance;
    };
    // Expected values are the channels' mean times 32768: 0.5 and -0.25 average 0.125, giving
    // 4096; the six channels average 0.2, giving 6553.6, rounded to 6554. The two rates that go
    // through the filter are allowed 2 steps of error, 16 kHz none.
    const Case cases[] = {
        {{SampleType::int16, 16000.0, 3, true},
         {1000 / 32768.0, 2000 / 32768.0, 6000 / 32768.0},
         3000,
         0},
        {{SampleType::int16, 16000.0, 2, false}, {0.5, -0.25}, 4096, 0},
        {{SampleType::uint8, 16000.0, 2, true}, {16 / 128.0, 32 / 128.0}, 6144, 0},
        {{SampleType::int32, 16000.0, 4, false}, {0.5, 0.25, 0.125, 0.125}, 8192, 0},
        {{SampleType::float32, 16000.0, 6, false}, {0.6, 0.6, 0.3, 0.0, -0.3, 0.0}, 6554, 0},
        {{SampleType::float64, 16000.0, 2, true}, {-0.5, -0.25}, -12288, 0},
        {{SampleType::float32, 48000.0, 2, true}, {0.5, 0.1}, 9830, 2},
        {{SampleType::float32, 44100.0, 5, false}, {0.5, 0.1, 0.2, 0.3, 0.4}, 9830, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.format.channelCount << " channels at " << c.format.sampleRate);
        const auto frames = static_cast<std::uint32_t>(c.format.sampleRate / 2);
        const auto input = makeBuffer(c.format, frames, [&](std::uint32_t, std::uint32_t channel) {
            return c.channels[channel];
        });
        Resampler resampler;
        std::vector<std::int16_t> out;
        ASSERT_TRUE(convertInto(resampler, *input, false, out));
        // Half a second of input is worth 8000 samples. Without this check, an output that is
        // empty or far too short could pass the loop below unnoticed.
        ASSERT_GT(out.size(), 4000u);
        // Past the filter's start-up, up to the frames it still holds back.
        for (std::size_t i = out.size() / 4; i < out.size(); ++i)
            ASSERT_NEAR(out[i], c.expected, c.tolerance) << "at " << i;
    }
}

TEST(Resampler, RefusesFormatsItCannotConvertAndRecovers) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Five are refused for their rate; the last has an ordinary rate and is refused for its 5000
    // channels.
    const AudioFormat unusable[] = {
        {SampleType::float32, 0.0, 1, true},  {SampleType::float32, -48000.0, 2, true},
        {SampleType::float32, nan, 1, true},  {SampleType::float32, inf, 1, true},
        {SampleType::float32, 1e12, 1, true}, {SampleType::float32, 48000.0, 5000, true},
    };
    for (const AudioFormat& format : unusable) {
        SCOPED_TRACE(::testing::Message() << format.sampleRate << " Hz, " << format.channelCount);
        Resampler resampler;
        // The tone is computed at 48 kHz and not at the format's own rate, which may be zero or
        // not a number and would spoil the division in sine.
        const auto input = makeBuffer(format, 64, sine(440, 48000, 0.5));
        ASSERT_NE(input, nullptr);
        EXPECT_THROW(resampler.convert(*input, false), Error);
        // A refused format is not remembered: the resampler still reports no input format, as
        // before its first buffer.
        EXPECT_EQ(resampler.inputFormat(), std::nullopt);

        const auto usable = makeBuffer(stereo48k, 4800, sine(440, 48000, 0.5));
        std::vector<std::int16_t> out;
        // The same resampler is used again, to show that the exception left it able to convert a
        // whole stream: 4800 frames in, 1600 out.
        EXPECT_TRUE(convertInto(resampler, *usable, true, out));
        EXPECT_NEAR(static_cast<double>(out.size()), 1600.0, 2.0);
    }
}

} // namespace
} // namespace vintrel
