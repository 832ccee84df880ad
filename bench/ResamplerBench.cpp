// SPDX-License-Identifier: Apache-2.0
// Speed of Resampler: seconds of audio converted per second of CPU
// ("audio_s_per_cpu_s"), for the input formats the recorder meets most.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "Buffers.hpp"
#include "audio/Resampler.hpp"
#include "platform/audio/RateConverter.hpp"

namespace vintrel {
namespace {

using testing::makeBuffer;
using testing::sine;

void reportRate(benchmark::State& state, double secondsPerIteration) {
    state.counters["audio_s_per_cpu_s"] = benchmark::Counter(
        secondsPerIteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Buffers of range(0) frames, converted one after another as one stream.
void convertStream(benchmark::State& state, AudioFormat format) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    const auto buffer = makeBuffer(format, frames, sine(997, format.sampleRate, 0.5));
    Resampler resampler;
    for (auto _ : state) {
        auto converted = resampler.convert(*buffer, false);
        benchmark::DoNotOptimize(converted);
    }
    reportRate(state, frames / format.sampleRate);
}

// 0.1 s buffers as the capture sources deliver them, and 4096-frame ones as
// a file decoder might.
BENCHMARK_CAPTURE(convertStream, float_48k_stereo, AudioFormat{SampleType::float32, 48000, 2, true})
    ->Arg(4800)->Arg(4096);
BENCHMARK_CAPTURE(convertStream, int16_44k1_stereo, AudioFormat{SampleType::int16, 44100, 2, true})
    ->Arg(4410)->Arg(4096);
BENCHMARK_CAPTURE(convertStream, float_16k_mono, AudioFormat{SampleType::float32, 16000, 1, true})
    ->Arg(1600)->Arg(4096);

// The filter alone at several precisions, 48 kHz mono float to 16-bit, to
// show what the chosen precision costs.
void filterPrecision(benchmark::State& state) {
    RateConverter::Settings settings;
    settings.inputRate = 48000;
    settings.outputRate = 16000;
    settings.precisionBits = static_cast<double>(state.range(0));
    auto converter = RateConverter::make(settings);
    if (!converter) {
        state.SkipWithError("no converter");
        return;
    }
    std::vector<float> input(4800);
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 997 * i / 48000.0));
    std::vector<std::int16_t> output(4800);
    for (auto _ : state) {
        benchmark::DoNotOptimize(converter->convert(input.data(), 4800, output.data(), 4800));
    }
    reportRate(state, 0.1);
}
BENCHMARK(filterPrecision)->Arg(16)->Arg(20)->Arg(24)->Arg(28);

} // namespace
} // namespace vintrel

BENCHMARK_MAIN();
