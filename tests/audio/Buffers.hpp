// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "common/PcmBuffer.hpp"

namespace vintrel::testing {

// Stores `value` (full scale 1.0) as one sample of type T, rounded and
// clipped as a capture device would.
template <class T>
T sampleOf(double value) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
        return static_cast<T>(std::clamp(std::lround(value * 128.0 + 128.0), 0L, 255L));
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
        return static_cast<T>(std::clamp(std::lround(value * 32768.0), -32768L, 32767L));
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return static_cast<T>(
            std::clamp(std::llround(value * 2147483648.0), -2147483648LL, 2147483647LL));
    } else {
        return static_cast<T>(value);
    }
}

// A buffer of `frames` frames in `format` whose sample at (frame, channel)
// is value(frame, channel).
template <class F>
std::shared_ptr<PcmBuffer> makeBuffer(const AudioFormat& format, std::uint32_t frames, F value) {
    auto buffer = PcmBuffer::make(format, frames);
    if (!buffer) return nullptr;
    buffer->setFrameLength(frames);
    auto fill = [&]<class T>(T*) {
        const std::uint32_t channels = format.channelCount;
        for (std::uint32_t c = 0; c < channels; ++c) {
            T* out = format.interleaved ? buffer->template samples<T>() + c
                                        : buffer->template samples<T>(c);
            const std::size_t step = format.interleaved ? channels : 1;
            for (std::uint32_t i = 0; i < frames; ++i) out[i * step] = sampleOf<T>(value(i, c));
        }
    };
    switch (format.sampleType) {
    case SampleType::uint8: fill(static_cast<std::uint8_t*>(nullptr)); break;
    case SampleType::int16: fill(static_cast<std::int16_t*>(nullptr)); break;
    case SampleType::int32: fill(static_cast<std::int32_t*>(nullptr)); break;
    case SampleType::float32: fill(static_cast<float*>(nullptr)); break;
    case SampleType::float64: fill(static_cast<double*>(nullptr)); break;
    }
    return buffer;
}

// 16 kHz mono 16-bit input passes the resampler unchanged, which lets tests
// choose the exact samples that come out of it.
inline std::shared_ptr<PcmBuffer> outputRateBuffer(const std::vector<std::int16_t>& samples) {
    const AudioFormat format{SampleType::int16, 16000.0, 1, true};
    return makeBuffer(format, static_cast<std::uint32_t>(samples.size()),
                      [&](std::uint32_t i, std::uint32_t) { return samples[i] / 32768.0; });
}

// A sine of `amplitude` (full scale 1.0) at `frequency` Hz, the same on every
// channel, starting at phase 0.
inline auto sine(double frequency, double rate, double amplitude, std::uint32_t offset = 0) {
    return [=](std::uint32_t frame, std::uint32_t) {
        return amplitude * std::sin(2 * std::numbers::pi * frequency * (frame + offset) / rate);
    };
}

} // namespace vintrel::testing
