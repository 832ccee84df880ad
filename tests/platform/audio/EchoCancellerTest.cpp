// SPDX-License-Identifier: Apache-2.0
#include "platform/audio/EchoCanceller.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace vintrel {
namespace {

constexpr int rate = 16000;
constexpr std::size_t length = 4 * rate;

std::vector<float> noise(double level, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, static_cast<float>(level));
    std::vector<float> samples(length);
    for (float& sample : samples) sample = normal(random);
    return samples;
}

double power(const std::vector<float>& samples) {
    double sum = 0;
    for (std::size_t n = length - rate; n < length; ++n) sum += double(samples[n]) * samples[n];
    return sum / rate + 1e-20;
}

double db(double ratio) { return 10.0 * std::log10(ratio); }

struct Case {
    const char* name;
    bool nearEnd, farEnd;
    // Over the last second: the output against the microphone, and the
    // echo told against the echo heard, at least and at most (dB).
    double outLow, outHigh, toldLow, toldHigh;
};

// The filter engine tells what it took out as echo: the microphone's near
// end alone must not show up in it (the filter's own treatment of the
// lowest frequencies included), and an echo it has learnt must.
TEST(EchoCanceller, FilterTellsTheEchoItTookOut) {
    for (const Case& c : {Case{"near end alone: nothing told", true, false, -0.5, 0.1, -400, -120},
                          Case{"echo alone", false, true, -300, -20, -1, 1},
                          Case{"both", true, true, -1, 0.5, -1.5, 1.5}}) {
        SCOPED_TRACE(c.name);
        const std::vector<float> played = c.farEnd ? noise(0.1, 1) : std::vector<float>(length);
        const std::vector<float> near = c.nearEnd ? noise(0.1, 2) : std::vector<float>(length);
        // A room: 3 ms late, half as loud, and a fainter reflection.
        std::vector<float> echo(length), heard(length);
        for (std::size_t n = 80; n < length; ++n)
            echo[n] = 0.5f * played[n - 48] - 0.2f * played[n - 80];
        for (std::size_t n = 0; n < length; ++n) heard[n] = near[n] + echo[n];
        EchoCanceller canceller(rate);
        ASSERT_TRUE(canceller.tellsEcho());
        const std::size_t frame = canceller.frameSamples();
        std::vector<float> out(length), told(length);
        for (std::size_t at = 0; at + frame <= length; at += frame) {
            canceller.process(
                std::span(heard).subspan(at, frame), std::span(played).subspan(at, frame),
                std::span(out).subspan(at, frame), std::span(told).subspan(at, frame));
        }
        const double outGain = db(power(out) / power(heard));
        EXPECT_GE(outGain, c.outLow);
        EXPECT_LE(outGain, c.outHigh);
        const double toldGain = db(power(told) / (c.farEnd ? power(echo) : 1.0));
        EXPECT_GE(toldGain, c.toldLow);
        EXPECT_LE(toldGain, c.toldHigh);
    }
}

} // namespace
} // namespace vintrel
