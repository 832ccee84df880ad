// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vintrel {

// A float with full scale at 1.0 back to a 16-bit sample (toFloat below
// goes the other way): rounded to the nearest step and held at the ends of
// the range.
inline std::int16_t sampleFromFloat(float value) noexcept {
    return static_cast<std::int16_t>(std::clamp(std::round(value * 32768.0f), -32768.0f, 32767.0f));
}

// Any sample type as a float with full scale at 1.0; unsigned 8-bit is
// offset by 128.
template <class T>
float toFloat(T sample) noexcept {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
        return (static_cast<float>(sample) - 128.0f) * (1.0f / 128.0f);
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
        return static_cast<float>(sample) * (1.0f / 32768.0f);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return static_cast<float>(sample) * (1.0f / 2147483648.0f);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return static_cast<float>(static_cast<double>(sample) * (1.0 / 9223372036854775808.0));
    } else {
        return static_cast<float>(sample);
    }
}

// Writes `frames` interleaved frames of `channels` channels to `out` as the
// plain average of each frame's channels. Mono and stereo, which is nearly
// everything a sound server hands over, have loops of their own that the
// compiler vectorizes. Indexes are std::size_t: with 32-bit ones, 2 * i
// could wrap round, and the loops would not be vectorized.
template <class T>
void averageInterleaved(const T* in, std::size_t frames, std::uint32_t channels,
                        float* out) noexcept {
    if (channels == 1) {
        for (std::size_t i = 0; i < frames; ++i) out[i] = toFloat(in[i]);
    } else if (channels == 2) {
        for (std::size_t i = 0; i < frames; ++i)
            out[i] = (toFloat(in[2 * i]) + toFloat(in[2 * i + 1])) * 0.5f;
    } else {
        const float scale = 1.0f / static_cast<float>(channels);
        for (std::size_t i = 0; i < frames; ++i) {
            const T* frame = in + i * channels;
            float sum = 0;
            for (std::uint32_t c = 0; c < channels; ++c) sum += toFloat(frame[c]);
            out[i] = sum * scale;
        }
    }
}

} // namespace vintrel
