// SPDX-License-Identifier: Apache-2.0
#include "audio/EchoSuppressor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace vintrel {
namespace {

constexpr double rate = 16000;
constexpr std::size_t frame = 160;
constexpr std::size_t seconds = 3;
constexpr std::size_t length = seconds * 16000;

// Many tones at random phases from `low` to `high` Hz: a voice's share of
// the spectrum, the same from one run to the next.
std::vector<float> band(double low, double high, double amplitude, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> phase(0.0, 2 * std::numbers::pi);
    std::vector<double> tones;
    for (double frequency = low; frequency <= high; frequency += 37.0) tones.push_back(frequency);
    std::vector<float> samples(length);
    std::vector<double> phases(tones.size());
    for (double& value : phases) value = phase(random);
    const double scale = amplitude * std::sqrt(2.0 / static_cast<double>(tones.size()));
    for (std::size_t n = 0; n < length; ++n) {
        double sum = 0;
        for (std::size_t t = 0; t < tones.size(); ++t) {
            sum += std::sin(2 * std::numbers::pi * tones[t] * static_cast<double>(n) / rate +
                            phases[t]);
        }
        samples[n] = static_cast<float>(scale * sum);
    }
    return samples;
}

std::vector<float> suppressed(const std::vector<float>& remainder, const std::vector<float>& echo) {
    EchoSuppressor suppressor(frame);
    std::vector<float> out(length);
    for (std::size_t at = 0; at + frame <= length; at += frame) {
        suppressor.process(std::span(remainder).subspan(at, frame),
                           std::span(echo).subspan(at, frame), std::span(out).subspan(at, frame));
    }
    return out;
}

// Power from the second second on, `samples` taken `late` samples later.
double power(const std::vector<float>& samples, std::size_t late = 0) {
    double sum = 0;
    for (std::size_t n = length / seconds; n + frame < length; ++n) {
        sum += double(samples[n + late]) * samples[n + late];
    }
    return sum / static_cast<double>(length) + 1e-20;
}

double db(double ratio) { return 10.0 * std::log10(ratio); }

struct Case {
    std::string name;
    // The echo the filter found, where, and the share of it it left.
    double echoLow, echoHigh, echoLevel, left;
    // The near end's voice (level 0: none).
    double nearLow, nearHigh, nearLevel;
    // The near end's change at most, and the echo left taken down by more
    // than this (dB).
    double nearChange, echoTakenDown;
};

class EchoSuppressorTest : public testing::TestWithParam<Case> {};

// Each case runs twice, once with the near end turned upside down: half the
// difference of the two results is what became of the near end, half their
// sum what is left of the echo, however the gains fell.
TEST_P(EchoSuppressorTest, HoldsBackTheEchoLeftAndKeepsTheNearEnd) {
    const Case& c = GetParam();
    const std::vector<float> echo = band(c.echoLow, c.echoHigh, c.echoLevel, 1);
    const std::vector<float> near = band(c.nearLow, c.nearHigh, c.nearLevel, 2);
    std::vector<float> plus(length), minus(length), left(length);
    for (std::size_t n = 0; n < length; ++n) {
        left[n] = static_cast<float>(c.left) * echo[n];
        plus[n] = near[n] + left[n];
        minus[n] = -near[n] + left[n];
    }
    const std::vector<float> outPlus = suppressed(plus, echo);
    const std::vector<float> outMinus = suppressed(minus, echo);
    std::vector<float> nearAfter(length), echoAfter(length);
    for (std::size_t n = 0; n < length; ++n) {
        nearAfter[n] = (outPlus[n] - outMinus[n]) / 2;
        echoAfter[n] = (outPlus[n] + outMinus[n]) / 2;
    }
    if (c.nearLevel > 0) {
        EXPECT_NEAR(db(power(nearAfter, frame) / power(near)), 0.0, c.nearChange);
    }
    if (c.echoLevel > 0 && c.left > 0) {
        EXPECT_GT(db(power(left) / power(echoAfter, frame)), c.echoTakenDown);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoSuppressorTest,
    testing::Values(
        // The speakers silent: the near end goes through as it is, a frame late.
        Case{"NearEndAlone", 0, 0, 0, 0, 200, 3000, 0.3, 0.01, 0},
        // The far end alone, the filter having left a tenth of its echo.
        Case{"EchoLeftAlone", 200, 3000, 0.3, 0.1, 0, 0, 0, 0, 30},
        // Both at once, in different parts of the spectrum: the echo's part
        // is held back, the near end's left alone.
        Case{"DoubleTalkApart", 200, 1500, 0.3, 0.1, 2000, 5000, 0.3, 0.5, 25},
        // Both at once over the same frequencies, the near end 20 dB above
        // the echo the filter found: the near end keeps its level, and what
        // is left of the echo is not made louder.
        Case{"DoubleTalkOverlapping", 200, 3000, 0.03, 0.1, 200, 3000, 0.3, 1.0, -0.5}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
} // namespace vintrel
