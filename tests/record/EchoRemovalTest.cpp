// SPDX-License-Identifier: Apache-2.0
#include "record/EchoRemoval.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "Buffers.hpp"

namespace vintrel {
namespace {

using testing::outputRateBuffer;

constexpr std::uint64_t zero = 1'000'000'000'000;
// Host ticks of one output frame at the timebase 1/1.
constexpr std::uint64_t ticksPerFrame = 62'500;
constexpr std::int64_t second = 16000;
constexpr std::int64_t piece = 1600;

// The microphone's file as the removal hands it on: silence as zeros.
struct Collected final : TimelineOutput {
    std::vector<std::int16_t> file;
    void silence(std::int64_t frames) override { file.insert(file.end(), frames, 0); }
    void samples(std::span<const std::int16_t> samples) override {
        file.insert(file.end(), samples.begin(), samples.end());
    }
};

std::vector<std::int16_t> noise(std::int64_t frames, double amplitude, unsigned seed = 7) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, amplitude * 32768.0);
    std::vector<std::int16_t> samples(static_cast<std::size_t>(frames));
    for (auto& sample : samples)
        sample = static_cast<std::int16_t>(std::clamp(normal(random), -32768.0, 32767.0));
    return samples;
}

double power(const std::vector<std::int16_t>& samples, std::int64_t from, std::int64_t to) {
    double sum = 0;
    for (std::int64_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
    return sum / static_cast<double>(to - from) + 1e-9;
}

std::span<const std::int16_t> part(const std::vector<std::int16_t>& samples, std::int64_t at) {
    return std::span(samples).subspan(static_cast<std::size_t>(at), piece);
}

void feedReference(EchoRemoval& removal, const std::vector<std::int16_t>& played, std::int64_t at) {
    const auto piece16 = part(played, at);
    removal.reference(*outputRateBuffer(std::vector<std::int16_t>(piece16.begin(), piece16.end())),
                      zero + static_cast<std::uint64_t>(at) * ticksPerFrame);
}

// The microphone's file after the removal, the reference arriving a piece
// after the microphone, as a server hands it over.
std::vector<std::int16_t> removed(const std::vector<std::int16_t>& heard,
                                  const std::vector<std::int16_t>& played) {
    const auto length = static_cast<std::int64_t>(heard.size());
    Collected collected;
    EchoRemoval removal(zero, collected);
    for (std::int64_t at = 0; at < length; at += piece) {
        removal.samples(part(heard, at));
        if (at >= piece) feedReference(removal, played, at - piece);
    }
    feedReference(removal, played, length - piece);
    removal.endOfInput();
    return std::move(collected.file);
}

// The microphone hears the speakers later at half their level, from a
// device beside them to one across a Bluetooth link; the reference arrives
// a piece after the microphone, as a server hands it over.
TEST(EchoRemoval, RemovesTheEchoOfTheReferenceAndKeepsTheTimeline) {
    for (const std::int64_t delay : {0L, 800L, 4800L, 7200L}) {
        SCOPED_TRACE(delay);
        const std::int64_t length = 8 * second;
        // Speech-like: noise in syllables and pauses of uneven length.
        std::vector<std::int16_t> played = noise(length, 0.1);
        std::mt19937 random(11);
        std::uniform_int_distribution<std::int64_t> stretch(800, 6400);
        for (std::int64_t at = stretch(random); at < length; at += stretch(random)) {
            const std::int64_t pause = std::min(length, at + stretch(random) / 2);
            std::fill(played.begin() + at, played.begin() + pause, 0);
            at = pause;
        }
        std::vector<std::int16_t> heard(static_cast<std::size_t>(length), 0);
        for (std::int64_t i = delay; i < length; ++i) {
            heard[i] = static_cast<std::int16_t>(played[i - delay] / 2);
        }
        const std::vector<std::int16_t> file = removed(heard, played);
        ASSERT_EQ(file.size(), heard.size());
        const double attenuation =
            10 * std::log10(power(heard, 6 * second, length) / power(file, 6 * second, length));
        EXPECT_GT(attenuation, 20.0);
    }
}

// The far end alone for three seconds, then both sides at once, the near
// end louder than the echo: run once as it is and once with the near end
// turned upside down, half the difference of the two files is what became
// of the near end and half their sum what is left of the echo. The near end must stay in its place,
// sample for sample, and keep its level while the echo goes.
TEST(EchoRemoval, KeepsTheNearEndInPlaceInDoubleTalk) {
    const std::int64_t length = 8 * second;
    const std::int64_t delay = 800;
    const std::vector<std::int16_t> played = noise(length, 0.1);
    std::vector<std::int16_t> near = noise(length, 0.2, 8);
    std::fill(near.begin(), near.begin() + 3 * second, 0);
    std::vector<std::vector<std::int16_t>> files;
    for (const int sign : {1, -1}) {
        std::vector<std::int16_t> heard(static_cast<std::size_t>(length), 0);
        for (std::int64_t i = 0; i < length; ++i) {
            const int echo = i >= delay ? played[i - delay] / 4 : 0;
            heard[i] = static_cast<std::int16_t>(sign * near[i] + echo);
        }
        files.push_back(removed(heard, played));
        ASSERT_EQ(files.back().size(), heard.size());
    }
    std::vector<std::int16_t> nearAfter(length), echoAfter(length), nearMissed(length),
        echoBefore(length);
    for (std::int64_t i = 0; i < length; ++i) {
        nearAfter[i] = static_cast<std::int16_t>((files[0][i] - files[1][i]) / 2);
        echoAfter[i] = static_cast<std::int16_t>((files[0][i] + files[1][i]) / 2);
        nearMissed[i] = static_cast<std::int16_t>(nearAfter[i] - near[i]);
        echoBefore[i] = static_cast<std::int16_t>(i >= delay ? played[i - delay] / 4 : 0);
    }
    const auto db = [&](const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b) {
        return 10 * std::log10(power(a, 6 * second, length) / power(b, 6 * second, length));
    };
    EXPECT_NEAR(db(nearAfter, near), 0.0, 1.5);
    EXPECT_GT(db(near, nearMissed), 6.0);
    EXPECT_GT(db(echoBefore, echoAfter), 15.0);
}

TEST(EchoRemoval, WithoutAReferenceTheMicrophoneGoesOnAsItIs) {
    const std::vector<std::int16_t> heard = noise(2 * second, 0.1);
    struct Case {
        const char* name;
        bool interrupted;
        std::int64_t passedBeforeEnd; // at least this much is handed on before endOfInput
    };
    for (const Case& c : {Case{"never came: waits half a second at most", false, 2 * second - 8000},
                          Case{"interrupted: nothing waits", true, 2 * second}}) {
        SCOPED_TRACE(c.name);
        Collected collected;
        EchoRemoval removal(zero, collected);
        if (c.interrupted) removal.referenceInterrupted();
        for (std::int64_t at = 0; at < 2 * second; at += piece) removal.samples(part(heard, at));
        EXPECT_GE(static_cast<std::int64_t>(collected.file.size()), c.passedBeforeEnd);
        removal.endOfInput();
        ASSERT_EQ(collected.file.size(), heard.size());
        if (c.interrupted) {
            EXPECT_EQ(collected.file, heard);
        }
    }
}

TEST(EchoRemoval, ALongSilencePassesInPlace) {
    const std::vector<std::int16_t> heard = noise(second, 0.1);
    Collected collected;
    EchoRemoval removal(zero, collected);
    removal.referenceInterrupted();
    removal.samples(part(heard, 0));
    removal.silence(60 * second);
    removal.samples(part(heard, piece));
    removal.endOfInput();
    ASSERT_EQ(collected.file.size(), static_cast<std::size_t>(piece + 60 * second + piece));
    EXPECT_EQ(collected.file[piece + 60 * second], heard[piece]);
    EXPECT_EQ(collected.file[piece], 0);
}

} // namespace
} // namespace vintrel
