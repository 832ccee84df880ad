// SPDX-License-Identifier: Apache-2.0
// Feeds known tones at 48 kHz through Resampler and prints, for the 16 kHz
// output: the level of tones at and above 8.5 kHz (all of which must be
// filtered out), the level change of tones from 50 Hz to 7 kHz, and the
// THD+N of a 1 kHz tone at -1 dBFS. The same filter is also measured with
// float output, which shows what lies below the 16-bit output's last bit.
// Last, how many converted frames the filter holds back at common rates.
//
// Usage: resampler_quality [precision bits for the float rows...]
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <vector>

#include "Buffers.hpp"
#include "audio/Resampler.hpp"
#include "platform/audio/RateConverter.hpp"

namespace vintrel {
namespace {

constexpr double inputRate = 48000;
constexpr double seconds = 2.0;
constexpr double minusOneDb = 0.8912509381337456;

// The 16 kHz output of a tone, as doubles in -1...1.
using Signal = std::vector<double>;

// Through Resampler, in 0.1 s stereo float buffers (both channels equal),
// the last one ending the stream.
Signal throughResampler(double frequency, double amplitude) {
    const AudioFormat format{SampleType::float32, inputRate, 2, true};
    const auto total = static_cast<std::uint32_t>(inputRate * seconds);
    const std::uint32_t piece = 4800;
    Resampler resampler;
    Signal out;
    for (std::uint32_t at = 0; at < total; at += piece) {
        const std::uint32_t frames = std::min(piece, total - at);
        const auto buffer = testing::makeBuffer(format, frames, testing::sine(frequency, inputRate, amplitude, at));
        const auto converted = resampler.convert(*buffer, at + frames == total);
        if (!converted) {
            std::fprintf(stderr, "conversion failed\n");
            std::exit(1);
        }
        for (const std::int16_t sample : converted->int16Samples()) out.push_back(sample / 32768.0);
    }
    return out;
}

// The same filter with float output, in one piece.
Signal throughFilter(double frequency, double amplitude, double precision) {
    RateConverter::Settings settings;
    settings.inputRate = static_cast<int>(inputRate);
    settings.outputRate = static_cast<int>(outputRate);
    settings.output = RateConverter::Output::float32;
    settings.precisionBits = precision;
    auto converter = RateConverter::make(settings);
    if (!converter) {
        std::fprintf(stderr, "no filter at precision %g\n", precision);
        std::exit(1);
    }
    const auto total = static_cast<std::size_t>(inputRate * seconds);
    std::vector<float> input(total);
    for (std::size_t i = 0; i < total; ++i)
        input[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * i / inputRate));
    std::vector<float> output(total);
    std::int64_t written = converter->convert(input.data(), static_cast<std::int64_t>(total), output.data(),
                                              static_cast<std::int64_t>(output.size()));
    written += converter->drain(output.data() + written, static_cast<std::int64_t>(output.size()) - written);
    return Signal(output.begin(), output.begin() + written);
}

// The middle of the output, away from the filter's start and end.
std::pair<std::size_t, std::size_t> steadyPart(const Signal& signal) {
    const std::size_t margin = static_cast<std::size_t>(outputRate / 4);
    return {margin, signal.size() > 2 * margin ? signal.size() - margin : margin};
}

double toDb(double ratio) {
    return ratio > 0 ? 20 * std::log10(ratio) : -std::numeric_limits<double>::infinity();
}

// dBFS of everything in the steady part, where a full-scale sine is 0 dBFS.
double levelDbfs(const Signal& signal) {
    const auto [from, to] = steadyPart(signal);
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += signal[i] * signal[i];
    return toDb(std::sqrt(2 * sum / static_cast<double>(to - from)));
}

// Least-squares fit of a*sin + b*cos + c at `frequency` over the steady
// part: the tone's amplitude, and the power of what the fit leaves.
struct Fit {
    double amplitude;
    double residualPower;
};

Fit fitTone(const Signal& signal, double frequency) {
    const auto [from, to] = steadyPart(signal);
    const double w = 2 * std::numbers::pi * frequency / outputRate;
    std::array<std::array<double, 4>, 3> m{};
    for (std::size_t i = from; i < to; ++i) {
        const std::array<double, 3> basis = {std::sin(w * i), std::cos(w * i), 1.0};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) m[r][c] += basis[r] * basis[c];
            m[r][3] += basis[r] * signal[i];
        }
    }
    // Gaussian elimination on the 3x3 normal equations.
    for (int p = 0; p < 3; ++p) {
        for (int r = p + 1; r < 3; ++r) {
            const double f = m[r][p] / m[p][p];
            for (int c = p; c < 4; ++c) m[r][c] -= f * m[p][c];
        }
    }
    std::array<double, 3> x{};
    for (int r = 2; r >= 0; --r) {
        double v = m[r][3];
        for (int c = r + 1; c < 3; ++c) v -= m[r][c] * x[c];
        x[r] = v / m[r][r];
    }
    double residual = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double e = signal[i] - (x[0] * std::sin(w * i) + x[1] * std::cos(w * i) + x[2]);
        residual += e * e;
    }
    return {std::hypot(x[0], x[1]), residual / static_cast<double>(to - from)};
}

struct Figures {
    double worstAliasDbfs = -std::numeric_limits<double>::infinity();
    double worstAliasFrequency = 0;
    double largestDeviationDb = 0;
    double largestDeviationFrequency = 0;
    double thdnDb = 0;
};

template <class Convert>
Figures measure(Convert convert) {
    Figures figures;
    for (double f = 8500; f < inputRate / 2; f += 250) {
        const double level = levelDbfs(convert(f, 1.0));
        if (level > figures.worstAliasDbfs || figures.worstAliasFrequency == 0) {
            figures.worstAliasDbfs = level;
            figures.worstAliasFrequency = f;
        }
    }
    for (const double f : {50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 3000.0, 4000.0, 5000.0, 6000.0,
                           6500.0, 6800.0, 7000.0}) {
        const double deviation = toDb(fitTone(convert(f, minusOneDb), f).amplitude / minusOneDb);
        if (std::abs(deviation) > std::abs(figures.largestDeviationDb)) {
            figures.largestDeviationDb = deviation;
            figures.largestDeviationFrequency = f;
        }
    }
    const Fit tone = fitTone(convert(1000, minusOneDb), 1000);
    figures.thdnDb = 10 * std::log10(tone.residualPower / (tone.amplitude * tone.amplitude / 2));
    return figures;
}

void print(const char* path, const Figures& figures) {
    std::printf("%-28s alias %8.1f dBFS (worst at %5.0f Hz)   passband %+.4f dB (worst at %4.0f Hz)"
                "   THD+N %6.1f dB\n",
                path, figures.worstAliasDbfs, figures.worstAliasFrequency, figures.largestDeviationDb,
                figures.largestDeviationFrequency, figures.thdnDb);
}

// How far the output lags behind the input when the stream comes in 0.1 s
// buffers, as the capture sources deliver it: the filter holds converted
// samples back, and Track places each output at its input's time stamp.
void printHeldBack() {
    std::printf("held back with 0.1 s buffers (converted frames the output lags behind the input):\n");
    for (const double rate : {8000.0, 16000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
        const AudioFormat format{SampleType::float32, rate, 2, true};
        const auto piece = static_cast<std::uint32_t>(rate / 10);
        Resampler resampler;
        double input = 0;
        double output = 0;
        double first = 0;
        double largest = 0;
        for (int i = 0; i < 100; ++i) {
            const auto buffer = testing::makeBuffer(format, piece, testing::sine(440, rate, 0.5, piece * i));
            const auto converted = resampler.convert(*buffer, false);
            input += piece * outputRate / rate;
            output += converted ? converted->frameLength() : 0;
            if (i == 0) first = input - output;
            largest = std::max(largest, input - output);
        }
        std::printf("  %6.0f Hz: first buffer %5.0f, at most %5.0f (%.1f ms)\n", rate, first, largest,
                    largest / outputRate * 1000);
    }
}

} // namespace
} // namespace vintrel

int main(int argc, char** argv) {
    using namespace vintrel;
    std::printf("48 kHz -> 16 kHz; alias: tones 8.5-23.75 kHz at 0 dBFS; passband: 50 Hz-7 kHz at -1 dBFS;"
                " THD+N: 1 kHz at -1 dBFS\n");
    print("Resampler (16-bit output)", measure([](double f, double a) { return throughResampler(f, a); }));

    std::vector<double> precisions;
    for (int i = 1; i < argc; ++i) precisions.push_back(std::atof(argv[i]));
    if (precisions.empty()) precisions.push_back(resamplerPrecisionBits);
    for (const double precision : precisions) {
        char label[64];
        std::snprintf(label, sizeof label, "filter, float, %g bits", precision);
        print(label, measure([&](double f, double a) { return throughFilter(f, a, precision); }));
    }
    printHeldBack();
    return 0;
}
