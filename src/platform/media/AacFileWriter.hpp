// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/PcmBuffer.hpp"

namespace vintrel {

// A span of bit rates, in bits per second, that an encoder accepts.
struct BitRateRange {
    double minimum = 0;
    double maximum = 0;
};

// Writes AAC-LC in an MPEG-4 audio file (.m4a), fed with float PCM. Every
// failure throws an Error in mediaDomain whose code is one of the
// MediaStatus codes.
class AacFileWriter {
public:
    // Creates the file at `path` (an existing one is replaced) for audio at
    // `sampleRate` with `channelCount` channels. Rates and channel counts the
    // encoder cannot take fail before the file is touched.
    AacFileWriter(const std::string& path, double sampleRate, std::uint32_t channelCount);
    // Closes the file if it is still open, without finishing it.
    ~AacFileWriter();
    AacFileWriter(const AacFileWriter&) = delete;
    AacFileWriter& operator=(const AacFileWriter&) = delete;

    // The form in which write() takes audio: float samples at the file's
    // rate and channel count, interleaved or not.
    void setClientFormat(const AudioFormat& format);

    // The standard AAC bit rates the encoder accepts at this rate and
    // channel count, each a range of one point.
    std::vector<BitRateRange> applicableBitRates() const;
    // Before the first write; the encoder's own default holds until then.
    void setBitRate(std::uint32_t bitsPerSecond);

    // Encodes the buffer's frames; the buffer must be in the client format.
    void write(const PcmBuffer& buffer);
    // Encodes what is still held and completes the file.
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vintrel
