// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "audio/Resampler.hpp"
#include "common/PcmBuffer.hpp"
#include "platform/timing/ClockFollower.hpp"

namespace vintrel {

// Where placed audio goes, in timeline order: from frame 0 on, each call
// continues where the previous one ended.
class TimelineOutput {
public:
    virtual ~TimelineOutput() = default;
    virtual void silence(std::int64_t frames) = 0;
    virtual void samples(std::span<const std::int16_t> samples) = 0;
    // Told before the samples that hold it: from timeline frame `at` on,
    // the source stands `frames` further on (one left out) or back (-1, one
    // repeated), where its clock is pulled onto the host's. Whoever lines
    // two sources up by their content undoes it; a file ignores it.
    virtual void slipped(std::int64_t /*at*/, std::int64_t /*frames*/) {}
};

// One source's buffers converted to the output format and placed on the
// timeline whose frame 0 is the host time `zero`, by the rules described at
// Track. Not for concurrent use.
class Placement {
public:
    explicit Placement(std::uint64_t zero) : zero_(zero) {}

    // `hostTime` is when the buffer's first frame was captured.
    void place(const PcmBuffer& buffer, std::uint64_t hostTime, TimelineOutput& output);

    // What the resampler still holds of the last buffers (it follows what
    // was placed); nothing is placed after it.
    void endOfInput(TimelineOutput& output);

    // Frames handed to the output so far.
    std::int64_t end() const noexcept { return end_; }

private:
    void silence(std::int64_t frames, TimelineOutput& output);
    void samples(std::span<const std::int16_t> samples, TimelineOutput& output);

    Resampler resampler_;
    std::uint64_t zero_;
    std::int64_t end_ = 0;
    bool placed_ = false;
    ClockFollower follower_;
    std::vector<std::int16_t> slipped_;
    std::vector<std::int64_t> seams_;
};

} // namespace vintrel
