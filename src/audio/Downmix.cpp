// SPDX-License-Identifier: Apache-2.0
#include "audio/Downmix.hpp"

#include <cstddef>
#include <type_traits>

namespace vintrel {

namespace {

// Full scale of each sample type maps to 1.0; unsigned 8-bit is offset by 128.
template <class T>
float toFloat(T sample) noexcept {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
        return (static_cast<float>(sample) - 128.0f) * (1.0f / 128.0f);
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
        return static_cast<float>(sample) * (1.0f / 32768.0f);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return static_cast<float>(sample) * (1.0f / 2147483648.0f);
    } else {
        return static_cast<float>(sample);
    }
}

// Indexes are std::size_t: with 32-bit ones, 2 * i could wrap round, and
// the compiler would not vectorize the loops.
template <class T>
void average(const PcmBuffer& buffer, std::size_t frames, float* out) noexcept {
    const std::uint32_t channels = buffer.format().channelCount;
    const float scale = 1.0f / static_cast<float>(channels);
    if (buffer.format().interleaved || channels == 1) {
        const T* in = buffer.samples<T>();
        if (channels == 1) {
            for (std::size_t i = 0; i < frames; ++i) out[i] = toFloat(in[i]);
        } else if (channels == 2) {
            for (std::size_t i = 0; i < frames; ++i)
                out[i] = (toFloat(in[2 * i]) + toFloat(in[2 * i + 1])) * 0.5f;
        } else {
            for (std::size_t i = 0; i < frames; ++i) {
                const T* frame = in + i * channels;
                float sum = 0;
                for (std::uint32_t c = 0; c < channels; ++c) sum += toFloat(frame[c]);
                out[i] = sum * scale;
            }
        }
        return;
    }
    // One data area per channel: accumulate plane by plane, which reads each
    // area in order.
    const T* first = buffer.samples<T>(0);
    for (std::size_t i = 0; i < frames; ++i) out[i] = toFloat(first[i]);
    for (std::uint32_t c = 1; c < channels; ++c) {
        const T* plane = buffer.samples<T>(c);
        for (std::size_t i = 0; i < frames; ++i) out[i] += toFloat(plane[i]);
    }
    for (std::size_t i = 0; i < frames; ++i) out[i] *= scale;
}

} // namespace

void averageChannels(const PcmBuffer& buffer, std::uint32_t frames,
                     std::span<float> mono) noexcept {
    if (buffer.format().channelCount == 0 || frames > buffer.frameCapacity() ||
        frames > mono.size())
        return;
    switch (buffer.format().sampleType) {
    case SampleType::uint8: average<std::uint8_t>(buffer, frames, mono.data()); break;
    case SampleType::int16: average<std::int16_t>(buffer, frames, mono.data()); break;
    case SampleType::int32: average<std::int32_t>(buffer, frames, mono.data()); break;
    case SampleType::float32: average<float>(buffer, frames, mono.data()); break;
    case SampleType::float64: average<double>(buffer, frames, mono.data()); break;
    }
}

} // namespace vintrel
