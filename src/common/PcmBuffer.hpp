// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace vintrel {

enum class SampleType : std::uint8_t { uint8, int16, int32, float32, float64 };

std::size_t bytesPerSample(SampleType type) noexcept;

// How audio is laid out in a buffer. A plain value: two formats are equal
// when every field is.
struct AudioFormat {
    SampleType sampleType = SampleType::float32;
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
    bool interleaved = true;

    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;

    // Bytes of one frame in one data area: all channels when interleaved,
    // one channel otherwise.
    std::size_t bytesPerFrame() const noexcept;
    // Data areas in a buffer: 1 when interleaved, one per channel otherwise.
    std::uint32_t planeCount() const noexcept;
};

// A block of PCM audio in one format with a fixed capacity. Interleaved
// buffers have one data area; non-interleaved ones have one per channel.
class PcmBuffer {
public:
    // Nothing when the capacity cannot be held (no memory, or a size that
    // does not fit).
    static std::shared_ptr<PcmBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

    const AudioFormat& format() const noexcept { return format_; }
    std::uint32_t frameCapacity() const noexcept { return capacity_; }
    std::uint32_t frameLength() const noexcept { return length_; }
    // Clamped to the capacity.
    void setFrameLength(std::uint32_t frames) noexcept;

    // Start of data area `plane`, which holds frameCapacity() frames.
    std::byte* data(std::uint32_t plane = 0) noexcept;
    const std::byte* data(std::uint32_t plane = 0) const noexcept;
    std::size_t planeBytes() const noexcept { return planeBytes_; }

    template <class T>
    T* samples(std::uint32_t plane = 0) noexcept {
        return reinterpret_cast<T*>(data(plane));
    }
    template <class T>
    const T* samples(std::uint32_t plane = 0) const noexcept {
        return reinterpret_cast<const T*>(data(plane));
    }

    // The valid samples of a 16-bit buffer's first data area, in time order;
    // empty for any other sample type.
    std::span<const std::int16_t> int16Samples() const noexcept;

private:
    PcmBuffer(const AudioFormat& format, std::uint32_t capacity, std::size_t planeBytes,
              std::unique_ptr<std::byte[]> storage);

    AudioFormat format_;
    std::uint32_t capacity_;
    std::uint32_t length_ = 0;
    std::size_t planeBytes_;
    std::unique_ptr<std::byte[]> storage_;
};

// When a captured buffer's first frame was taken, if the platform knows.
struct AudioTime {
    std::optional<std::uint64_t> hostTime;
};

} // namespace vintrel
