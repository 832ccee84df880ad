// SPDX-License-Identifier: Apache-2.0
#include "platform/timing/StreamMixer.hpp"

#include <algorithm>
#include <cmath>

namespace vintrel {

StreamMixer::StreamMixer(double rate, std::uint32_t cycleFrames, std::uint64_t origin,
                         std::int64_t toleranceFrames)
    : rate_(rate), cycleFrames_(cycleFrames), origin_(origin), tolerance_(toleranceFrames) {}

std::int64_t StreamMixer::position(std::uint64_t hostTime) const {
    return static_cast<std::int64_t>(std::llround(exactPosition(hostTime)));
}

std::uint64_t StreamMixer::cycleTime(std::uint64_t cycle) const {
    const double frames = static_cast<double>(cycle) * cycleFrames_;
    return origin_ + static_cast<std::uint64_t>(std::llround(frames * 1e9 / rate_));
}

StreamMixer::InputId StreamMixer::addInput() {
    std::lock_guard lock(mutex_);
    const InputId id = nextInput_++;
    Input input;
    input.follower = ClockFollower(ClockFollower::Settings{rate_});
    inputs_.emplace(id, std::move(input));
    return id;
}

void StreamMixer::endInput(InputId id) {
    std::lock_guard lock(mutex_);
    const auto found = inputs_.find(id);
    if (found == inputs_.end()) return;
    found->second.ended = true;
    if (found->second.segments.empty()) inputs_.erase(found);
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
    const auto frames = static_cast<std::int64_t>(samples.size());
    if (joined) {
        const ClockFollower::Correction correction =
            input.follower.follow(stamped, input.end, frames);
        // A jump of the source: silence before the fragment, or its
        // head dropped.
        if (correction.step < 0) start -= correction.step;
        if (correction.step > 0)
            samples = samples.subspan(static_cast<std::size_t>(std::min(frames, correction.step)));
        if (correction.slip != 0 && !samples.empty()) {
            slipSamples<float>(samples, correction.slip, slipped_);
            samples = slipped_;
        }
        if (samples.empty()) return;
    } else {
        // Placed by its stamp alone: a new line starts there.
        input.follower.restart();
        input.follower.follow(stamped, start, frames);
    }
    // A stream's own samples never overlap: what would is dropped.
    std::size_t skip = 0;
    if (input.placed && start < input.end) skip = static_cast<std::size_t>(input.end - start);
    // Nor do samples of cycles already read out.
    const std::int64_t readOut = static_cast<std::int64_t>(nextCycle_) * cycleFrames_;
    if (start + static_cast<std::int64_t>(skip) < readOut) {
        skip = static_cast<std::size_t>(readOut - start);
    }
    const std::int64_t end = start + static_cast<std::int64_t>(samples.size());
    input.end = std::max(input.end, end);
    input.placed = true;
    if (skip >= samples.size()) return;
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
            for (std::int64_t frame = from; frame < to; ++frame) {
                out[static_cast<std::size_t>(frame - first)] +=
                    segment.samples[static_cast<std::size_t>(frame - segment.start)];
            }
            if (segmentEnd > last) break;
            input.segments.pop_front();
        }
        if (input.ended && input.segments.empty()) {
            it = inputs_.erase(it);
        } else {
            ++it;
        }
    }
    return cycleTime(cycle);
}

} // namespace vintrel
