// SPDX-License-Identifier: Apache-2.0
#include "platform/media/StreamTimeline.hpp"

#include <algorithm>
#include <utility>

namespace vintrel {

std::int64_t StreamTimeline::place(const Block& block) {
    const std::int64_t frames = block.frames;
    const std::int64_t previous = std::exchange(previousFrames_, frames);
    if (!block.start || block.rate <= 0) {
        reached_ += frames;
        return 0;
    }
    const std::int64_t start = *block.start;
    const std::int64_t rate = block.rate;
    rate_ = block.rate;
    if (!anchored_) {
        anchored_ = true;
        anchor_ = start - reached_;
        // Damage before the first good block: the stream's start tells how
        // much of its beginning was lost. Time before zero is the codec's
        // priming, which the decoder drops rather than delivers.
        if (block.afterDamage && block.streamStart) {
            const std::int64_t beginning = std::max<std::int64_t>(*block.streamStart, 0);
            if (beginning < anchor_ && anchor_ - beginning <= longestDamagedGap * rate) {
                anchor_ = beginning;
            }
        }
    }

    const std::int64_t gap = start - anchor_ - reached_;
    // Both ends of the step may be rounded; a time base of absurd units
    // must not overflow the sum.
    const std::int64_t rounding =
        2 * std::clamp<std::int64_t>(block.tick, 0, longestUnexplainedGap * rate);
    const std::int64_t wobble = block.afterDamage ? 0 : std::max(frames, previous);
    const std::int64_t tolerance = std::max(rate / 100, wobble + rounding);
    const std::int64_t longest =
        (block.afterDamage ? longestDamagedGap : longestUnexplainedGap) * rate;
    // Silence never outgrows the audio around it by much, so that a few
    // bytes of made-up timestamps cannot turn into hours of output.
    const std::int64_t audio = reached_ - silenceGiven_;
    const bool lost = gap > tolerance && gap <= longest &&
                      silenceGiven_ + gap <= audio + longestUnexplainedGap * rate;
    std::int64_t silence = 0;
    if (lost) {
        silence = gap;
        silenceGiven_ += gap;
        reached_ += gap;
    } else if (gap > tolerance || gap < -rate) {
        // A discontinuity: the timeline goes on from here. Smaller overlaps
        // are left as they are.
        anchor_ += gap;
    }
    reached_ += frames;
    return silence;
}

} // namespace vintrel
