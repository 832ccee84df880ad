// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "common/PcmBuffer.hpp"

namespace vintrel {

// The audio stream a player would take (the default track where a file has
// several) of any media file the media libraries can read, decoded to float
// at the stream's own rate and channel count.
//
// Damage is read past, as players do: a packet that fails to decode is
// skipped, and where the container's timestamps show how long the lost
// stretch was, it comes out as silence of that length, so what follows keeps
// its place in time. A stream fails only when nothing in it can be decoded,
// or when damage runs on to its end (more than a cut-off last block).
//
// Every failure throws an Error in mediaDomain whose code is one of the
// MediaStatus codes and whose description is a plain reason.
class AudioFileReader {
public:
    // What length() says while the end of the stream has not been reached.
    static constexpr std::int64_t unknownLength = std::numeric_limits<std::int64_t>::max();

    // Opens the file and its audio decoder and decodes the first block, so
    // that a file that is not audio, or whose audio cannot be decoded, fails
    // here rather than at the first read.
    explicit AudioFileReader(const std::string& path);
    ~AudioFileReader();
    AudioFileReader(const AudioFileReader&) = delete;
    AudioFileReader& operator=(const AudioFileReader&) = delete;

    // The stream as decoding finds it: its rate, its channel count (0 for a
    // stream without frames whose file names none) and the decoder's own
    // sample type and layout.
    const AudioFormat& fileFormat() const noexcept;
    // Float samples at the stream's rate and channel count (at least one),
    // laid out as the decoder delivers them, so reads cost one conversion.
    const AudioFormat& processingFormat() const noexcept;

    // The format reads deliver: float samples at the stream's rate and
    // channel count, interleaved or not. The processing format until set.
    // Throws (unsupportedFormatStatus) for any other format.
    void setClientFormat(const AudioFormat& format);
    const AudioFormat& clientFormat() const noexcept;

    // Refills `buffer` (in the client format) from the current position with
    // up to its capacity of frames and advances the position; a frame length
    // of 0 means the stream has ended.
    void read(PcmBuffer& buffer);

    // Frames delivered so far.
    std::int64_t framePosition() const noexcept;
    // Frames in the stream. Containers often only estimate it (MP3 without
    // an index, Ogg, streams that state no duration), and an estimate that
    // falls short would end a conversion early, so this stays unknownLength
    // until the decoder has actually met the end of the stream; reads look
    // one block ahead so that the read delivering the last frames already
    // sees it.
    std::int64_t length() const noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vintrel
