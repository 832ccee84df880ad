// SPDX-License-Identifier: Apache-2.0
#include "common/PcmBuffer.hpp"

#include <limits>
#include <new>

namespace vintrel {

// Allocates PCM blocks as one byte array divided into equal planes, with sizes derived from the
// format. make() works out the plane size once and stores it in the buffer, and data() finds each
// plane from it without checking the index.
std::size_t bytesPerSample(SampleType type) noexcept {
    switch (type) {
    case SampleType::uint8: return 1;
    case SampleType::int16: return 2;
    case SampleType::int32: return 4;
    case SampleType::float32: return 4;
    case SampleType::float64: return 8;
    }
    // Reached only by a value outside the enumeration; make() turns the zero into null.
    return 0;
}

std::size_t AudioFormat::bytesPerFrame() const noexcept {
    // Stereo int16 takes 4 bytes interleaved, 2 in each plane otherwise.
    return bytesPerSample(sampleType) * (interleaved ? channelCount : 1);
}

std::uint32_t AudioFormat::planeCount() const noexcept { return interleaved ? 1 : channelCount; }

std::shared_ptr<PcmBuffer> PcmBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
    const std::size_t frameBytes = format.bytesPerFrame();
    const std::size_t planes = format.planeCount();
    if (frameBytes == 0 || planes == 0) return nullptr;
    constexpr auto limit = std::numeric_limits<std::size_t>::max();
    // Dividing the limit detects an overflow before the multiplication could wrap.
    if (frameCapacity > limit / frameBytes) return nullptr;
    const std::size_t planeBytes = frameCapacity * frameBytes;
    // Zero capacity gives zero planeBytes, which must not reach the division.
    if (planeBytes != 0 && planes > limit / planeBytes) return nullptr;
    // The extra byte keeps the array non-empty at zero capacity. The samples start uninitialised.
    std::unique_ptr<std::byte[]> storage(new (std::nothrow) std::byte[planeBytes * planes + 1]);
    if (!storage) return nullptr;
    return std::shared_ptr<PcmBuffer>(
        new (std::nothrow) PcmBuffer(format, frameCapacity, planeBytes, std::move(storage)));
}

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t capacity, std::size_t planeBytes,
                     std::unique_ptr<std::byte[]> storage)
    : format_(format), capacity_(capacity), planeBytes_(planeBytes), storage_(std::move(storage)) {}

// A new buffer has length 0, so whoever fills it must set the length afterwards.
void PcmBuffer::setFrameLength(std::uint32_t frames) noexcept {
    length_ = frames < capacity_ ? frames : capacity_;
}

std::byte* PcmBuffer::data(std::uint32_t plane) noexcept {
    // Non-interleaved float32 with capacity 480 has 1920-byte planes, so plane 1 starts at byte
    // 1920.
    return storage_.get() + static_cast<std::size_t>(plane) * planeBytes_;
}

const std::byte* PcmBuffer::data(std::uint32_t plane) const noexcept {
    return storage_.get() + static_cast<std::size_t>(plane) * planeBytes_;
}

std::span<const std::int16_t> PcmBuffer::int16Samples() const noexcept {
    if (format_.sampleType != SampleType::int16) return {};
    return {samples<std::int16_t>(), length_};
}

} // namespace vintrel
