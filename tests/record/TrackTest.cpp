// SPDX-License-Identifier: Apache-2.0
#include "record/Track.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "Buffers.hpp"
#include "TempFolder.hpp"
#include "common/Error.hpp"
#include "common/EventStream.hpp"
#include "common/HostClock.hpp"
#include "platform/timing/StreamMixer.hpp"

namespace vintrel {
namespace {

using testing::littleEndian32;
using testing::outputRateBuffer;
using testing::readBytes;
using testing::TempFolder;
using testing::wavSamples;

constexpr std::uint64_t zero = 1'000'000'000'000;
// Host ticks of one output frame at the timebase 1/1.
constexpr std::int64_t ticksPerFrame = 62'500;

constexpr std::int64_t at(std::int64_t frame) { return frame * ticksPerFrame; }

// Sample k of the buffer of step s: distinct per step and never 0, so the
// file shows which samples of which buffer landed where.
std::int16_t sampleOf(std::size_t step, std::int64_t k) {
    return static_cast<std::int16_t>((step + 1) * 1000 + k % 997);
}

class TimebaseScope {
public:
    explicit TimebaseScope(Timebase base) { setTimebase(base); }
    ~TimebaseScope() { setTimebase({1, 1}); }
};

// One captured buffer: its host time relative to zero, how many samples its
// conversion yields (its frames at 16 kHz), whether it can be converted at
// all, and where the file must end afterwards.
struct Step {
    std::int64_t ticks;
    std::int64_t samples;
    std::int64_t framesAfter;
    bool convertible = true;
};

// A stretch of the finished file: silence, or samples [from, from + count)
// of one step's buffer.
struct Segment {
    static constexpr std::size_t silence = SIZE_MAX;
    std::size_t step;
    std::int64_t from;
    std::int64_t count;
};

struct PlacementCase {
    const char* name;
    Timebase timebase;
    std::vector<Step> steps;
    std::vector<Segment> file;
};

std::shared_ptr<PcmBuffer> bufferFor(std::size_t index, const Step& step) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(step.samples));
    for (std::int64_t k = 0; k < step.samples; ++k) samples[k] = sampleOf(index, k);
    auto buffer = outputRateBuffer(samples);
    if (!step.convertible) {
        // No converter can be made for a rate of 0.
        AudioFormat broken = buffer->format();
        broken.sampleRate = 0;
        auto unusable = PcmBuffer::make(broken, buffer->frameCapacity());
        std::memcpy(unusable->data(), buffer->data(), buffer->planeBytes());
        unusable->setFrameLength(buffer->frameLength());
        return unusable;
    }
    return buffer;
}

Segment silence(std::int64_t count) { return {Segment::silence, 0, count}; }

TEST(Track, PlacesBuffersOnTheTimeline) {
    const Timebase nanoseconds{1, 1};
    const PlacementCase cases[] = {
        {"half a frame after zero rounds up",
         nanoseconds,
         {{31'250, 10, 11}},
         {silence(1), {0, 0, 10}}},
        {"just under half a frame rounds down", nanoseconds, {{31'249, 10, 10}}, {{0, 0, 10}}},
        {"half a frame before zero rounds away from zero",
         nanoseconds,
         {{-31'250, 10, 9}},
         {{0, 1, 9}}},
        {"timebase 125/3", {125, 3}, {{12'000'000, 10, 8010}}, {silence(8000), {0, 0, 10}}},
        {"first buffer lands exactly; gaps up to 1600 are tolerated, 1601 is filled whole",
         nanoseconds,
         {{at(8000), 1600, 9600},
          {at(9600), 1600, 11200},
          {at(12800), 1600, 12800},
          {at(14401), 1600, 16001}},
         {silence(8000), {0, 0, 1600}, {1, 0, 1600}, {2, 0, 1600}, silence(1601), {3, 0, 1600}}},
        {"an overlap of 1600 is tolerated",
         nanoseconds,
         {{at(0), 20000, 20000}, {at(18400), 1600, 21600}},
         {{0, 0, 20000}, {1, 0, 1600}}},
        {"an overlap of 1601 drops the whole buffer",
         nanoseconds,
         {{at(0), 20000, 20000}, {at(18399), 1600, 20000}},
         {{0, 0, 20000}}},
        {"an overlap of 2000 drops the first 2000 samples",
         nanoseconds,
         {{at(0), 20000, 20000}, {at(18000), 3200, 21200}},
         {{0, 0, 20000}, {1, 2000, 1200}}},
        {"unplaced before zero: the samples before zero are dropped",
         nanoseconds,
         {{at(-800), 1600, 800}},
         {{0, 800, 800}}},
        {"unplaced and wholly before zero: dropped, and the track stays unplaced",
         nanoseconds,
         {{at(-2000), 1600, 0}, {at(100), 10, 110}},
         {silence(100), {1, 0, 10}}},
        {"an empty conversion leaves its silence but not a placed track",
         nanoseconds,
         {{at(500), 0, 500}, {at(600), 10, 610}},
         {silence(600), {1, 0, 10}}},
        {"unplaced behind the end: written at the end",
         nanoseconds,
         {{at(500), 0, 500}, {at(300), 10, 510}},
         {silence(500), {1, 0, 10}}},
        {"a buffer that cannot be converted changes nothing",
         nanoseconds,
         {{at(300), 10, 0, false}, {at(50), 10, 60}},
         {silence(50), {1, 0, 10}}},
    };
    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(c.name);
        TimebaseScope timebase(c.timebase);
        TempFolder folder;
        const std::string path = folder.file("track.wav");
        Track track(path, zero, "microphone");
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            const auto buffer = bufferFor(i, step);
            track.queue().sync([&] { track.append(*buffer, zero + step.ticks); });
            EXPECT_EQ(track.frames(), step.framesAfter) << "after step " << i;
        }
        const double level = track.queue().sync([&] { return track.takeLevel(); });
        track.finish(0);

        std::vector<std::int16_t> expected;
        // Only the samples that were written make the level, never silence
        // or dropped samples.
        double sumSquares = 0;
        std::int64_t counted = 0;
        for (const Segment& segment : c.file) {
            const bool quiet = segment.step == Segment::silence;
            for (std::int64_t k = 0; k < segment.count; ++k) {
                const std::int16_t sample = quiet ? 0 : sampleOf(segment.step, segment.from + k);
                expected.push_back(sample);
                if (!quiet) sumSquares += std::pow(sample / 32768.0, 2);
            }
            if (!quiet) counted += segment.count;
        }
        EXPECT_EQ(wavSamples(readBytes(path)), expected);
        EXPECT_NEAR(level, counted > 0 ? std::sqrt(sumSquares / counted) : 0.0, 1e-12);
    }
}

// The resampler holds back converted audio in varying amounts (most at
// 8 kHz, next most above 48 kHz); what it hands out later still lands where
// it was captured, also when the source was lost and comes back seconds
// later (a server restart): what it still held of the sound before the loss
// belongs right after that sound, never with the first buffer after the
// gap. The stream starts 0.25 s after zero.
TEST(Track, ConvertedAudioLandsWhereItWasCaptured) {
    struct Case {
        const char* what;
        double click;         // seconds into the stream
        std::uint32_t before; // pieces before a gap of 4 s (0: none)
        double frame;         // where the click belongs
    };
    const Case cases[] = {
        {"a continuous stream", 1.0, 0, 20000},
        {"a click in the last milliseconds before a gap", 0.995, 10, 19920},
    };
    for (const Case& c : cases) {
        for (const double rate : {8000.0, 22050.0, 44100.0, 48000.0, 96000.0}) {
            SCOPED_TRACE(::testing::Message() << c.what << " at " << rate);
            TempFolder folder;
            const std::string path = folder.file("click.wav");
            Track track(path, zero, "microphone");
            const AudioFormat format{SampleType::float32, rate, 2, true};
            const auto piece = static_cast<std::uint32_t>(rate / 10);
            const auto click = static_cast<std::uint32_t>(std::lround(rate * c.click));
            for (std::uint32_t i = 0; i < 20; ++i) {
                const std::uint32_t first = i * piece;
                const bool after = c.before > 0 && i >= c.before;
                const auto buffer =
                    testing::makeBuffer(format, piece, [&](std::uint32_t k, std::uint32_t) {
                        return !after && first + k == click ? 0.9 : 0.0;
                    });
                const double seconds = 0.25 + (after ? 4.0 : 0.0) + first / rate;
                const std::uint64_t hostTime = zero + static_cast<std::uint64_t>(seconds * 1e9);
                track.queue().sync([&] { track.append(*buffer, hostTime); });
            }
            track.finish(0);
            const auto samples = wavSamples(readBytes(path));
            const auto loudest = std::max_element(samples.begin(), samples.end(), [](int a, int b) {
                return std::abs(a) < std::abs(b);
            });
            EXPECT_NEAR(static_cast<double>(loudest - samples.begin()), c.frame, 1.0);
        }
    }
}

// A microphone whose clock runs off the host clock delivers more (or fewer)
// frames a second than the timeline has; its file follows the host clock
// all the same, without ever jumping. Its stamps jitter by up to 2 ms. A
// click every 16 000 stream frames must land where it was captured, within
// 1 ms from the first minute on (written one after the other, the
// clicks would drift up to the 0.1 s tolerance and jump back).
TEST(Track, FollowsASourceWhoseClockIsOff) {
    for (const double ppm : {300.0, -900.0}) {
        SCOPED_TRACE(ppm);
        TempFolder folder;
        const std::string path = folder.file("drift.wav");
        Track track(path, zero, "microphone");
        const double speed = 1 + ppm * 1e-6; // stream frames per timeline frame
        constexpr std::uint32_t piece = 1600;
        constexpr std::int64_t clickEvery = 16000;
        const std::int64_t pieces = 6000;
        std::uint32_t noise = 99;
        std::vector<double> clicks; // where each belongs on the timeline
        for (std::int64_t i = 0; i < pieces; ++i) {
            const std::int64_t first = i * piece;
            std::vector<std::int16_t> samples(piece, 0);
            for (std::int64_t k = 0; k < piece; ++k) {
                if ((first + k) % clickEvery == clickEvery / 2) {
                    samples[static_cast<std::size_t>(k)] = 30000;
                    clicks.push_back(static_cast<double>(first + k) / speed);
                }
            }
            noise = noise * 1664525u + 1013904223u;
            const double jitter = (static_cast<double>(noise >> 8) / (1u << 24) * 2 - 1) * 0.002;
            const auto hostTime = static_cast<std::uint64_t>(
                static_cast<double>(zero) +
                (static_cast<double>(first) / speed / 16000 + 0.5 + jitter) * 1e9);
            const auto buffer = outputRateBuffer(samples);
            track.queue().sync([&] { track.append(*buffer, hostTime); });
        }
        track.finish(0);
        const auto written = wavSamples(readBytes(path));
        std::vector<std::int64_t> found;
        for (std::size_t i = 0; i < written.size(); ++i) {
            if (written[i] > 15000) found.push_back(static_cast<std::int64_t>(i));
        }
        ASSERT_EQ(found.size(), clicks.size());
        // The first buffer lands where its (jittered) stamp says, and for
        // the first ten seconds, while a server's timing settles, the stream
        // runs at its own rate.
        double early = 0;
        double later = 0;
        for (std::size_t i = 0; i < found.size(); ++i) {
            const double off = std::abs(static_cast<double>(found[i]) - (clicks[i] + 8000));
            (i < 60 ? early : later) = std::max(i < 60 ? early : later, off);
        }
        EXPECT_LE(early, 48.0 + std::abs(ppm) * 1e-6 * 10 * 16000);
        EXPECT_LE(later, 16.0);
    }
}

// A microphone lost and back after seconds (a sound server restarted) is a
// new stream, and so is every stream of the computer's sound, whose mix
// starts again: their first seconds must run alike, as at the recording's
// start, or the two files slide apart by their clock's error (a
// millisecond every three seconds at 300 ppm) until the new streams'
// rates are known. Both hear the same clicks, from one clock.
TEST(Track, ASourceBackAfterALossRunsAsTheComputersNewStreamsDo) {
    for (const double ppm : {300.0, -300.0}) {
        SCOPED_TRACE(ppm);
        TempFolder folder;
        const std::string path = folder.file("back.wav");
        Track track(path, zero, "microphone");
        StreamMixer mix(16000, 1600, zero, 1600);
        StreamMixer::InputId input = 0;
        const double speed = 1 + ppm * 1e-6; // stream frames per timeline frame
        constexpr std::uint32_t piece = 1600;
        constexpr std::int64_t clickEvery = 16000;
        constexpr std::int64_t lostAt = 600 * piece; // a minute in
        constexpr double lostSeconds = 4;
        std::vector<double> clicks; // timeline frames of the clicks after the loss
        for (std::int64_t i = 0; i < 720; ++i) {
            const std::int64_t first = i * piece;
            const bool back = first >= lostAt;
            std::vector<std::int16_t> samples(piece, 0);
            for (std::int64_t k = 0; k < piece; ++k) {
                if ((first + k) % clickEvery == clickEvery / 2) {
                    samples[static_cast<std::size_t>(k)] = 30000;
                    if (back)
                        clicks.push_back(static_cast<double>(first + k) / speed +
                                         lostSeconds * 16000 + 8000);
                }
            }
            const double seconds =
                static_cast<double>(first) / speed / 16000 + 0.5 + (back ? lostSeconds : 0);
            const auto hostTime =
                static_cast<std::uint64_t>(static_cast<double>(zero) + seconds * 1e9);
            const auto buffer = outputRateBuffer(samples);
            track.queue().sync([&] { track.append(*buffer, hostTime); });
            if (back) {
                if (!input) input = mix.addInput();
                std::vector<float> heard(samples.begin(), samples.end());
                mix.push(input, hostTime, heard);
            }
        }
        track.finish(0);
        const auto written = wavSamples(readBytes(path));
        std::vector<float> mixed;
        std::vector<float> cycle(1600);
        while (static_cast<std::int64_t>(mixed.size()) <
               static_cast<std::int64_t>(written.size())) {
            mix.mixNext(cycle);
            mixed.insert(mixed.end(), cycle.begin(), cycle.end());
        }
        // The first ten seconds after the loss, before the new streams'
        // rates are known.
        for (std::size_t c = 0; c < 10; ++c) {
            const auto near = static_cast<std::int64_t>(clicks[c]);
            const auto loudest = [&](const auto& samples) {
                std::int64_t best = near - 400;
                for (std::int64_t f = near - 400; f < near + 400; ++f) {
                    if (std::abs(static_cast<double>(samples[static_cast<std::size_t>(f)])) >
                        std::abs(static_cast<double>(samples[static_cast<std::size_t>(best)])))
                        best = f;
                }
                return best;
            };
            SCOPED_TRACE(c);
            // 0.25 ms
            EXPECT_LE(std::llabs(loudest(written) - loudest(mixed)), 4);
        }
    }
}

TEST(Track, LevelIsTheRootMeanSquareSinceTheLastReading) {
    TempFolder folder;
    Track track(folder.file("level.wav"), zero, "microphone");
    const auto take = [&] { return track.queue().sync([&] { return track.takeLevel(); }); };
    const auto append = [&](const std::vector<std::int16_t>& samples, std::int64_t frame) {
        const auto buffer = outputRateBuffer(samples);
        track.queue().sync([&] { track.append(*buffer, zero + at(frame)); });
    };

    EXPECT_EQ(take(), 0.0);
    // The silence before the first buffer is not part of the level.
    append({16384, -16384}, 8000);
    EXPECT_DOUBLE_EQ(take(), 0.5);
    EXPECT_DOUBLE_EQ(take(), 0.5);
    append({8192, 8192, -8192, 8192}, 8002);
    EXPECT_DOUBLE_EQ(take(), 0.25);
    track.finish(0);
}

TEST(Track, UpdateHeaderAndFinishRunOnTheQueueInOrder) {
    TempFolder folder;
    const std::string path = folder.file("finish.wav");
    Track track(path, zero, "computer");
    EXPECT_EQ(track.queue().label(), "vintrel.computer");

    const auto buffer = outputRateBuffer(std::vector<std::int16_t>(47000, 100));
    track.queue().async([&] { track.append(*buffer, zero); });
    track.updateHeader();
    // frames() waits for the append and the header refresh submitted before it.
    EXPECT_EQ(track.frames(), 47000);
    EXPECT_EQ(littleEndian32(readBytes(path), 40), 94000u);

    track.finish(48000);
    auto bytes = readBytes(path);
    EXPECT_EQ(littleEndian32(bytes, 40), 96000u);
    EXPECT_EQ(bytes.size(), 44u + 96000u);
    EXPECT_EQ(wavSamples(bytes)[46999], 100);
    EXPECT_EQ(wavSamples(bytes)[47000], 0);

    // A closed track still converts and measures, but writes nothing more.
    track.queue().sync([&] { track.takeLevel(); });
    const auto late = outputRateBuffer({16384, -16384});
    track.queue().sync([&] { track.append(*late, zero + at(48000)); });
    EXPECT_DOUBLE_EQ(track.queue().sync([&] { return track.takeLevel(); }), 0.5);
    track.finish(60000);
    EXPECT_EQ(track.frames(), 48000);
    EXPECT_EQ(readBytes(path), bytes);
}

TEST(Track, FinishBelowTheEndOnlyCloses) {
    TempFolder folder;
    const std::string path = folder.file("short.wav");
    Track track(path, zero, "microphone");
    const auto buffer = outputRateBuffer(std::vector<std::int16_t>(1000, 7));
    track.queue().sync([&] { track.append(*buffer, zero); });
    track.finish(500);
    EXPECT_EQ(track.frames(), 1000);
    EXPECT_EQ(readBytes(path).size(), 44u + 2000u);
    EXPECT_EQ(littleEndian32(readBytes(path), 40), 2000u);
}

TEST(Track, OpenErrorIsTheWritersError) {
    TempFolder folder;
    const std::string path = folder.file("missing/microphone.wav");
    try {
        Track track(path, zero, "microphone");
        ADD_FAILURE() << "created";
    } catch (const Error& error) {
        EXPECT_EQ(error.description(), "cannot write " + path + ": " + std::strerror(ENOENT));
    }
}

// The first failed write is reported once, and the track goes on taking
// buffers.
TEST(Track, ReportsTheFirstWriteErrorOnce) {
    ::testing::internal::CaptureStdout();
    {
        Track track("/dev/full", zero, "microphone");
        const auto buffer = outputRateBuffer(std::vector<std::int16_t>(8000, 1000));
        for (int i = 0; i < 4; ++i) {
            track.queue().sync([&] { track.append(*buffer, zero + at(8000 * i)); });
            track.updateHeader();
        }
        track.finish(40000);
        EXPECT_EQ(track.frames(), 40000);
    }
    waitForEvents();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string line =
        eventLine({{"event", JSONValue::string("error")},
                   {"message", JSONValue::string("writing /dev/full failed: " +
                                                 std::string(std::strerror(ENOSPC)))}});
    EXPECT_EQ(out, line);
}

} // namespace
} // namespace vintrel
