// SPDX-License-Identifier: Apache-2.0
#include "audio/Downmix.hpp"

#include <cstddef>

#include "common/Samples.hpp"

namespace vintrel {

namespace {

template <class T>
void average(const PcmBuffer& buffer, std::size_t frames, float* out) noexcept {
    const std::uint32_t channels = buffer.format().channelCount;
    // With a single channel both layouts are the same run of samples, so planar mono can take the
    // interleaved path.
    if (buffer.format().interleaved || channels == 1) {
        averageInterleaved(buffer.samples<T>(), frames, channels, out);
        return;
    }
    // One data area per channel: accumulate plane by plane, which reads each
    // area in order.
    const T* first = buffer.samples<T>(0);
    // The first plane is assigned, not added, so `out` needs no clearing beforehand.
    for (std::size_t i = 0; i < frames; ++i) out[i] = toFloat(first[i]);
    for (std::uint32_t c = 1; c < channels; ++c) {
        const T* plane = buffer.samples<T>(c);
        for (std::size_t i = 0; i < frames; ++i) out[i] += toFloat(plane[i]);
    }
    // Scaling comes after the sum, which may pass 1 in between: 1.0 and 0.5 add up to 1.5, then
    // become 0.75.
    const float scale = 1.0f / static_cast<float>(channels);
    for (std::size_t i = 0; i < frames; ++i) out[i] *= scale;
}

} // namespace

void averageChannels(const PcmBuffer& buffer, std::uint32_t frames,
                     std::span<float> mono) noexcept {
    // On a bad argument `mono` stays untouched. `frames` is held against the buffer's capacity,
    // not its current length, so the caller must know that those frames are filled.
    if (buffer.format().channelCount == 0 || frames > buffer.frameCapacity() ||
        frames > mono.size())
        return;
    // Each case must name the C++ type the samples are stored as, since `average` reads the memory
    // through it.
    switch (buffer.format().sampleType) {
    case SampleType::uint8: average<std::uint8_t>(buffer, frames, mono.data()); break;
    case SampleType::int16: average<std::int16_t>(buffer, frames, mono.data()); break;
    case SampleType::int32: average<std::int32_t>(buffer, frames, mono.data()); break;
    case SampleType::float32: average<float>(buffer, frames, mono.data()); break;
    case SampleType::float64: average<double>(buffer, frames, mono.data()); break;
    }
}

} // namespace vintrel
