// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "common/PcmBuffer.hpp"

namespace vintrel {

class RateConverter;

// Frames per second of everything the recorder writes.
inline constexpr double outputRate = 16000.0;

// Precision of the resampling filter, in bits: enough for 16-bit output,
// whose last bit lies near -96 dBFS (measured by bench/ResamplerQuality).
inline constexpr double resamplerPrecisionBits = 20;

// 16-bit signed samples, one channel, interleaved, at outputRate. Made once,
// then shared read-only.
const AudioFormat& outputFormat();

// Turns buffers of any PCM format into outputFormat() buffers: all channels
// averaged into one, then resampled with a high-quality filter whose state
// carries over from buffer to buffer, so consecutive buffers of one format
// join without a gap or a repeat. A change of input format starts a new
// filter; what the old one still held is dropped. Not for concurrent use.
class Resampler {
public:
    Resampler();
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // An output-format buffer. Throws an Error when the buffer cannot be
    // converted (a format the filter cannot take, or the filter failed); a
    // later buffer is tried afresh. Its capacity is ceil(frames * 16000 / rate) + 1024, or more
    // when the filter holds more than 1024 converted samples. With `endOfStream` everything the
    // filter holds is included, and the resampler is not used again. A rate that is not a whole
    // number is taken as the nearest one.
    std::shared_ptr<PcmBuffer> convert(const PcmBuffer& buffer, bool endOfStream);

    // The input format the current filter was made for, if there is one.
    std::optional<AudioFormat> inputFormat() const { return inputFormat_; }

    // How many output frames the first sample of the last returned buffer
    // lies before the first frame of the input buffer it was returned for:
    // what the filter was still holding back when that buffer came in. The
    // filter works in blocks, so this varies from buffer to buffer (up to
    // about 0.1 s at 8 kHz input); output sample k of a filter belongs to
    // the moment k / 16000 s after the first frame it was given.
    double heldBack() const noexcept { return heldBack_; }

private:
    std::optional<AudioFormat> inputFormat_;
    std::unique_ptr<RateConverter> converter_;
    std::vector<float> mono_;
    // Frames given to and taken from the current filter.
    std::int64_t inputFrames_ = 0;
    std::int64_t outputFrames_ = 0;
    double heldBack_ = 0;
};

} // namespace vintrel
