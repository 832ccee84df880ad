// SPDX-License-Identifier: Apache-2.0
#pragma once

// The mix of what the computer plays: mono fragments of many streams, each
// stamped with the host time of its first frame, summed onto one timeline
// and read out in fixed cycles. Fragments arrive on the server's thread,
// and cycles are read there too (and by the playback capture's stop).

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "platform/timing/ClockFollower.hpp"

namespace vintrel {

class StreamMixer {
public:
    using InputId = std::uint64_t;

    // Frame 0 of the timeline is host time `origin`. A fragment that lands
    // within `toleranceFrames` of where its stream's previous one ended is
    // joined to it, so that the jitter of time stamps never cuts a stream;
    // beyond that it goes where its stamp says. Each stream is kept on its
    // stamps' line against the host clock (ClockFollower): single samples
    // are left out or repeated where its clock runs fast or slow, so that
    // it never drifts from the timeline and then snaps back.
    StreamMixer(double rate, std::uint32_t cycleFrames, std::uint64_t origin,
                std::int64_t toleranceFrames);

    // An input `waiting` is held out of the mix until startAt() lets it in:
    // a capture that is to take over from others gathers meanwhile.
    InputId addInput(bool waiting = false);
    // No more fragments will come; what the input holds is still mixed.
    void endInput(InputId input);
    // One capture handing over to another, at timeline frame `frame`: the
    // input that takes over comes in from there, the one it replaces goes
    // out, each along a straight ramp of `fadeFrames`, the two gains adding
    // up to one throughout, so that the same sound heard by both goes on
    // at its level with no click where they differ by a sample or two.
    void startAt(InputId input, std::int64_t frame, std::int64_t fadeFrames);
    void stopAt(InputId input, std::int64_t frame, std::int64_t fadeFrames);
    void push(InputId input, std::uint64_t hostTime, std::span<const float> samples);

    // Sums the next cycle into `out` (cycleFrames() samples, overwritten)
    // and returns the host time of its first frame. Samples of a cycle that
    // was already read are dropped when they arrive.
    std::uint64_t mixNext(std::span<float> out);
    // Host time of the first frame of cycle `cycle`.
    std::uint64_t cycleTime(std::uint64_t cycle) const;
    std::uint32_t cycleFrames() const { return cycleFrames_; }
    // Timeline frames read out so far: the first frame of the next cycle.
    std::int64_t mixedFrames();
    std::size_t inputCount();

    // Timeline position of a host time, rounded to the nearest frame.
    std::int64_t position(std::uint64_t hostTime) const;

private:
    double exactPosition(std::uint64_t hostTime) const;

    struct Segment {
        std::int64_t start;
        std::vector<float> samples;
    };
    struct Input {
        std::deque<Segment> segments;
        std::int64_t end = 0; // one past the last frame placed so far
        bool placed = false;
        bool ended = false;
        // Mixed from `from` (ramping up over `fade` frames) and until
        // `until` (ramping down over as many).
        std::int64_t from = std::numeric_limits<std::int64_t>::min();
        std::int64_t until = std::numeric_limits<std::int64_t>::max();
        std::int64_t fade = 1;
        float gain(std::int64_t frame) const;
        ClockFollower follower;
    };
    void ramp(InputId id, std::int64_t Input::*edge, std::int64_t frame, std::int64_t fadeFrames);

    const double rate_;
    const std::uint32_t cycleFrames_;
    const std::uint64_t origin_;
    const std::int64_t tolerance_;

    std::mutex mutex_;
    std::map<InputId, Input> inputs_;
    InputId nextInput_ = 1;
    std::uint64_t nextCycle_ = 0;
    std::vector<float> slipped_; // a fragment with samples left out or repeated
};

} // namespace vintrel
