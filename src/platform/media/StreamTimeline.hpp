// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>

namespace vintrel {

// Where the decoded blocks of one audio stream lie in time, and how much
// silence goes before each so that the audio after a lost stretch keeps its
// place. All counts are frames at the stream's rate; the first block with a
// timestamp is the timeline's start.
//
// Timestamps are only trusted as far as containers keep them: Ogg derives a
// packet's time from the page's end and the lengths of the packets around
// it, and misplaces a Vorbis block by the difference of neighbouring block
// lengths before the next one falls back in line; files converted from such
// a stream carry the same wobble; coarse time bases round every timestamp.
// A forward step counts as lost audio only when no such inexactness explains
// it: beyond a whole block and the rounding, or, once the decoder or the
// container has reported damage, beyond the rounding alone. The codec's
// priming or pre-skip never shows here, since the decoder drops those frames
// and moves the timestamp of what it keeps.
class StreamTimeline {
public:
    struct Block {
        // The block's timestamp; none when the container gave none or one
        // too far out to be real.
        std::optional<std::int64_t> start;
        std::int64_t frames = 0;
        int rate = 0;
        // One unit of the container's time base, rounded up: how far a
        // timestamp can be off by rounding alone.
        std::int64_t tick = 0;
        // Packets were lost (rejected by the decoder, or unreadable) since
        // the block before.
        bool afterDamage = false;
        // Where the stream says it begins, for damage before the first block.
        std::optional<std::int64_t> streamStart;
    };

    // A jump forward in the timestamps of up to this many seconds is audio
    // lost to damage; a larger one with no damage seen is a discontinuity.
    static constexpr std::int64_t longestUnexplainedGap = 60;
    static constexpr std::int64_t longestDamagedGap = 3600;

    // Places the next block and returns the silence that goes before it.
    std::int64_t place(const Block& block);

    // How far blocks and silence reach so far.
    std::int64_t reached() const noexcept { return reached_; }
    // The rate of the last block with a timestamp (0 before one came).
    int rate() const noexcept { return rate_; }

private:
    bool anchored_ = false;
    std::int64_t anchor_ = 0;
    std::int64_t reached_ = 0;
    std::int64_t silenceGiven_ = 0;
    std::int64_t previousFrames_ = 0;
    int rate_ = 0;
};

} // namespace vintrel
