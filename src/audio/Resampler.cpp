// SPDX-License-Identifier: Apache-2.0
#include "audio/Resampler.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>

#include "common/Error.hpp"

#include "audio/Downmix.hpp"
#include "platform/audio/RateConverter.hpp"

namespace vintrel {

namespace {

// More channels than any capture device or media file carries: such a
// format is taken for damaged rather than averaged.
constexpr std::uint32_t largestChannelCount = 1024;

Error unconvertible(const std::string& reason) { return Error(Error::vintrelDomain, 1, reason); }

// The filter works at whole-number rates.
std::unique_ptr<RateConverter> makeConverter(const AudioFormat& format) {
    const double rate = format.sampleRate;
    if (!std::isfinite(rate) || rate < 0.5 || rate > INT_MAX) {
        throw unconvertible("the sample rate cannot be converted");
    }
    if (format.channelCount == 0 || format.channelCount > largestChannelCount) {
        throw unconvertible("the channel count cannot be converted");
    }
    RateConverter::Settings settings;
    settings.inputRate = static_cast<int>(std::lround(rate));
    settings.outputRate = static_cast<int>(outputRate);
    settings.output = RateConverter::Output::int16;
    settings.precisionBits = resamplerPrecisionBits;
    return RateConverter::make(settings);
}

} // namespace

const AudioFormat& outputFormat() {
    static const AudioFormat format{SampleType::int16, outputRate, 1, true};
    return format;
}

Resampler::Resampler() = default;
Resampler::~Resampler() = default;

std::shared_ptr<PcmBuffer> Resampler::convert(const PcmBuffer& buffer, bool endOfStream) {
    const AudioFormat& format = buffer.format();
    if (!converter_ || inputFormat_ != format) {
        converter_.reset();
        inputFormat_.reset();
        inputFrames_ = 0;
        outputFrames_ = 0;
        converter_ = makeConverter(format);
        inputFormat_ = format;
    }

    // The filter runs at the whole-number rate it was made for.
    const std::uint32_t frames = buffer.frameLength();
    const double rate = converter_->settings().inputRate;
    double capacity = std::ceil(frames * outputRate / rate) + 1024;
    // The filter works in blocks and at some rates (8 kHz, 96 kHz and up)
    // holds more than 1024 converted samples; the buffer then grows to take
    // all that can come out, which at the end of the stream is everything.
    const std::int64_t bound = converter_->outputBound(frames);
    capacity = std::max(capacity, static_cast<double>(bound) + (endOfStream ? 16 : 0));
    if (!(capacity <= UINT32_MAX)) throw unconvertible("the buffer is too long to convert");
    std::shared_ptr<PcmBuffer> output =
        PcmBuffer::make(outputFormat(), static_cast<std::uint32_t>(capacity));
    if (!output) throw unconvertible("there is no memory for the converted buffer");

    // Mono float input goes to the filter as it is; everything else is
    // averaged into the scratch area first.
    const float* mono = buffer.samples<float>();
    if (format.sampleType != SampleType::float32 || format.channelCount != 1) {
        if (mono_.size() < frames) {
            try {
                mono_.resize(frames);
            } catch (const std::bad_alloc&) {
                throw unconvertible("there is no memory for the converted buffer");
            }
        }
        averageChannels(buffer, frames, mono_);
        mono = mono_.data();
    }

    const std::int64_t room = output->frameCapacity();
    std::int64_t written = converter_->convert(mono, frames, output->data(), room);
    if (endOfStream) {
        written += converter_->drain(output->samples<std::int16_t>() + written, room - written);
    }
    output->setFrameLength(static_cast<std::uint32_t>(written));
    heldBack_ =
        static_cast<double>(inputFrames_) * outputRate / rate - static_cast<double>(outputFrames_);
    inputFrames_ += frames;
    outputFrames_ += written;
    return output;
}

} // namespace vintrel
