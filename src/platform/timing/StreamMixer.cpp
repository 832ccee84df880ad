// SPDX-License-Identifier: Apache-2.0
#include "platform/timing/StreamMixer.hpp"

#include <algorithm>
#include <cmath>

namespace vintrel {

// Sums mono fragments from several inputs onto one frame timeline anchored at a host time, and
// reads the sum out cycle by cycle. push() turns a host time into a frame position, lets the
// input's ClockFollower adjust fragments that continue the previous one, trims what overlaps or
// comes too late, and queues the rest as a segment. mixNext() advances the cycle counter, adds the
// queued segments under their ramps and discards used segments and finished inputs. The mutex
// guards the inputs, the counter and the scratch buffer; rate, cycle length and origin are
// constant, so time conversions need no lock.
StreamMixer::StreamMixer(double rate, std::uint32_t cycleFrames, std::uint64_t origin,
                         std::int64_t toleranceFrames)
    : rate_(rate), cycleFrames_(cycleFrames), origin_(origin), tolerance_(toleranceFrames) {}

std::int64_t StreamMixer::position(std::uint64_t hostTime) const {
    return static_cast<std::int64_t>(std::llround(exactPosition(hostTime)));
}

std::uint64_t StreamMixer::cycleTime(std::uint64_t cycle) const {
    // Worked out from the cycle number, not by adding up cycle lengths, so rounding never
    // accumulates: at 48000 Hz with 1024-frame cycles, cycle 3 starts 3072 frames or 64,000,000 ns
    // after the origin.
    const double frames = static_cast<double>(cycle) * cycleFrames_;
    return origin_ + static_cast<std::uint64_t>(std::llround(frames * 1e9 / rate_));
}

StreamMixer::InputId StreamMixer::addInput(bool waiting) {
    std::lock_guard lock(mutex_);
    const InputId id = nextInput_++;
    Input input;
    input.follower = ClockFollower(ClockFollower::Settings{rate_});
    // No frame reaches this start, so gain() stays 0 until startAt() sets a real one; mixNext()
    // still uses up the segments meanwhile.
    if (waiting) input.from = std::numeric_limits<std::int64_t>::max();
    inputs_.emplace(id, std::move(input));
    return id;
}

void StreamMixer::endInput(InputId id) {
    std::lock_guard lock(mutex_);
    const auto found = inputs_.find(id);
    if (found == inputs_.end()) return;
    found->second.ended = true;
    // With segments still queued the input stays, and mixNext() erases it once they are used up.
    if (found->second.segments.empty()) inputs_.erase(found);
}

void StreamMixer::startAt(InputId id, std::int64_t frame, std::int64_t fadeFrames) {
    ramp(id, &Input::from, frame, fadeFrames);
}

void StreamMixer::stopAt(InputId id, std::int64_t frame, std::int64_t fadeFrames) {
    ramp(id, &Input::until, frame, fadeFrames);
}

void StreamMixer::ramp(InputId id, std::int64_t Input::*edge, std::int64_t frame,
                       std::int64_t fadeFrames) {
    std::lock_guard lock(mutex_);
    const auto found = inputs_.find(id);
    if (found == inputs_.end()) return;
    found->second.*edge = frame;
    // Both edges share this one length, so a later call also sets it for the other ramp.
    found->second.fade = std::max<std::int64_t>(1, fadeFrames);
}

float StreamMixer::Input::gain(std::int64_t frame) const {
    // The middle of each frame, so that a ramp's gain and its partner's
    // add up to one exactly.
    const auto share = [&](std::int64_t into) {
        if (into < 0) return 0.0;
        if (into >= fade) return 1.0;
        // With a fade of 4 the shares are 0.125, 0.375, 0.625 and 0.875; the partner fading out
        // has one minus each.
        return (static_cast<double>(into) + 0.5) / static_cast<double>(fade);
    };
    // Tested first because subtracting the lowest integer from a frame would overflow.
    const bool always = from == std::numeric_limits<std::int64_t>::min();
    const double in = always ? 1.0 : frame >= from ? share(frame - from) : 0.0;
    const double out = frame >= until ? 1.0 - share(frame - until) : 1.0;
    return static_cast<float>(in * out);
}

std::int64_t StreamMixer::mixedFrames() {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(nextCycle_) * cycleFrames_;
}

std::size_t StreamMixer::inputCount() {
    std::lock_guard lock(mutex_);
    return inputs_.size();
}

double StreamMixer::exactPosition(std::uint64_t hostTime) const {
    // The times are unsigned, so the smaller is subtracted from the larger and the sign put back;
    // a time before the origin gives a negative position.
    const double ticks = hostTime >= origin_ ? static_cast<double>(hostTime - origin_)
                                             : -static_cast<double>(origin_ - hostTime);
    return ticks * rate_ / 1e9;
}

void StreamMixer::push(InputId id, std::uint64_t hostTime, std::span<const float> samples) {
    if (samples.empty()) return;
    const double stamped = exactPosition(hostTime);
    std::int64_t start = position(hostTime);
    std::lock_guard lock(mutex_);
    const auto found = inputs_.find(id);
    if (found == inputs_.end() || found->second.ended) return;
    Input& input = found->second;
    const bool joined = input.placed && std::llabs(start - input.end) <= tolerance_;
    if (joined) start = input.end;
    // Taken before any trimming, since the follower measures its line in frames received, not
    // frames kept.
    const auto frames = static_cast<std::int64_t>(samples.size());
    if (joined) {
        const ClockFollower::Correction correction =
            input.follower.follow(stamped, input.end, frames);
        // A jump of the source: silence before the fragment, or its
        // head dropped.
        if (correction.step < 0) start -= correction.step;
        // The start stays at the input's end, so the remaining samples close up to it; a step as
        // long as the fragment leaves nothing.
        if (correction.step > 0)
            samples = samples.subspan(static_cast<std::size_t>(std::min(frames, correction.step)));
        if (correction.slip != 0 && !samples.empty()) {
            slipSamples<float>(samples, correction.slip, slipped_);
            // The view now points into the shared scratch buffer, so it holds only under the lock
            // and until the next slip.
            samples = slipped_;
        }
        if (samples.empty()) return;
    } else {
        // Placed by its stamp alone: a new line starts there.
        input.follower.restart();
        // The returned step is ignored: the start is already the rounded stamp.
        input.follower.follow(stamped, start, frames);
    }
    // A stream's own samples never overlap: what would is dropped.
    std::size_t skip = 0;
    if (input.placed && start < input.end) skip = static_cast<std::size_t>(input.end - start);
    // Nor do samples of cycles already read out.
    const std::int64_t readOut = static_cast<std::int64_t>(nextCycle_) * cycleFrames_;
    if (start + static_cast<std::int64_t>(skip) < readOut) {
        // Counted from the fragment's start, so it replaces the overlap skip and does not add to
        // it.
        skip = static_cast<std::size_t>(readOut - start);
    }
    const std::int64_t end = start + static_cast<std::int64_t>(samples.size());
    // Updated even when the whole fragment is skipped below, so that the next one can still join;
    // the maximum keeps the end from moving back.
    input.end = std::max(input.end, end);
    input.placed = true;
    if (skip >= samples.size()) return;
    // Skipping up to the old end keeps an input's segments in order and apart, which lets
    // mixNext() look only at the front one.
    input.segments.push_back(
        {start + static_cast<std::int64_t>(skip),
         std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(skip), samples.end())});
}

std::uint64_t StreamMixer::mixNext(std::span<float> out) {
    std::fill(out.begin(), out.end(), 0.0f);
    std::lock_guard lock(mutex_);
    const std::uint64_t cycle = nextCycle_++;
    const std::int64_t first = static_cast<std::int64_t>(cycle) * cycleFrames_;
    const std::int64_t last = first + std::min<std::int64_t>(cycleFrames_, out.size());
    for (auto it = inputs_.begin(); it != inputs_.end();) {
        Input& input = it->second;
        while (!input.segments.empty()) {
            Segment& segment = input.segments.front();
            const std::int64_t segmentEnd =
                segment.start + static_cast<std::int64_t>(segment.samples.size());
            const std::int64_t from = std::max(first, segment.start);
            const std::int64_t to = std::min(last, segmentEnd);
            // True when the ramp in is complete before this stretch and the ramp out starts no
            // earlier than its end, so the gain is 1 throughout.
            const bool whole = input.from <= from - input.fade && to <= input.until;
            for (std::int64_t frame = from; frame < to; ++frame) {
                const float sample =
                    segment.samples[static_cast<std::size_t>(frame - segment.start)];
                out[static_cast<std::size_t>(frame - first)] +=
                    whole ? sample : sample * input.gain(frame);
            }
            // A segment reaching past this cycle stays at the front for the next.
            if (segmentEnd > last) break;
            input.segments.pop_front();
        }
        // Past its stop nothing of it is heard again.
        const bool over = input.until != std::numeric_limits<std::int64_t>::max() &&
                          last >= input.until + input.fade;
        // A stopped input goes even if it was never ended; later pushes to its id find nothing and
        // return.
        if (over || (input.ended && input.segments.empty())) {
            it = inputs_.erase(it);
        } else {
            ++it;
        }
    }
    return cycleTime(cycle);
}

} // namespace vintrel
