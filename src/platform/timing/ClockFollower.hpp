// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vintrel {

// Keeps a stream of samples on the host clock when the clock that produced
// it runs at a slightly different rate: a sound card's crystal, or a
// server's timer, is commonly off by tens to hundreds of parts per million,
// which over an hour is a second or more. Each buffer comes with the
// timeline position its time stamp gives; the stamps jitter by milliseconds,
// so no single one is trusted. Instead a line is fitted through them
// (position against frames received, older stamps weighing less and less),
// and the stream is pulled onto that line one sample at a time: a frame
// left out or repeated at the quietest point of a buffer, never more than
// `maxSlipRate` of the frames, so the correction is spread and never heard
// as a jump. Only when the stamps stay far off the line for a while (the
// source lost or skipped data) is the difference made up at once.
//
// Positions and frames are in one rate: the timeline's (frames of the
// stream as written). It needs nothing but the stamps, so a track can keep
// one for its source and a mix one for each stream it sums. Not for
// concurrent use.
class ClockFollower {
public:
    struct Settings {
        // Frames of the timeline per second.
        double rate = 16000;
        // How far back stamps still count: their weight falls by e every
        // `memorySeconds` of stream.
        double memorySeconds = 30;
        // Stamps further than this from the line pull it only by this much:
        // a late callback does not bend the line.
        double outlierSeconds = 0.005;
        // When every stamp over `stepSeconds` of stream lies more than
        // `stepThresholdSeconds` off the line on the same side, the source
        // jumped: the line moves to those stamps, keeping its slope.
        double stepThresholdSeconds = 0.015;
        double stepSeconds = 0.5;
        // The most frames left out or repeated, per frame of stream: more
        // than any working clock is off (sound cards a few hundred parts
        // per million at worst; a loaded PipeWire server was measured at
        // 900).
        double maxSlipRate = 2000e-6;
        // How fast an offset from the line is worked off, on top of the
        // rate: 0.3 ms a second.
        double catchUpRate = 300e-6;
        // Stamps of the first stretch of a stream are not followed: the
        // server's timing is still settling.
        double settleSeconds = 10;
    };

    // What to do with a buffer before writing it.
    struct Correction {
        // Frames to leave out of the buffer (positive) or to repeat
        // (negative), spread over it at its quiet points.
        std::int64_t slip = 0;
        // Frames to drop from the buffer's head (positive) or silence to
        // write before it (negative), at once: the source jumped.
        std::int64_t step = 0;
    };

    ClockFollower();
    explicit ClockFollower(Settings settings);

    // A buffer of `frames` frames whose first frame the stamps place at
    // timeline position `stamped` and which would be written at `end`. The
    // first buffer (after construction or restart()) starts a line at its
    // stamp; its step is the distance of `end` from there, which a caller
    // that placed the buffer by other rules ignores.
    Correction follow(double stamped, std::int64_t end, std::int64_t frames);

    // The timeline was moved under the follower (the writer filled a gap or
    // dropped an overlap): the next buffer starts a new line, at the rate
    // found so far.
    void restart();

    // Timeline frames per stream frame, as estimated: above 1 when the
    // source's clock runs slow against the host clock.
    double ratio() const { return 1 + slope_; }

private:
    double predicted() const;

    Settings settings_;
    bool started_ = false;
    // The fit: u = frames received before a stamp, counted from the newest
    // stamp (so 0 or less); y = the stamp's position less the frames
    // received before it since the line started.
    double count_ = 0;   // frames received before the newest stamp
    double pending_ = 0; // frames of the newest stamp's buffer
    double weight_ = 0, sumU_ = 0, sumY_ = 0, sumUU_ = 0, sumUY_ = 0;
    double slope_ = 0;      // of y against frames: ratio - 1
    double priorSlope_ = 0; // what the slope is drawn to while the line is short
    double lineFrames_ = 0; // stream frames since the line started
    // The slope the slips follow: it moves to slope_ slowly.
    double followed_ = 0;
    // Fractions of a frame the slip limits carry to the next buffer.
    double mostCarry_ = 0;
    double leastCarry_ = 0;
    double scatter_ = 0; // mean square distance of stamps from the line
    bool known_ = false; // a line has rested on enough stamps once
    // The stamps off the line on one side since they left it.
    std::int64_t offSign_ = 0;
    double offFrames_ = 0;
    double offSum_ = 0;
    double offCount_ = 0;
};

// Copies `samples` into `out` with `slip` single samples left out (positive)
// or repeated (negative), spread evenly: each is taken at the point of its
// stretch where the signal changes least across it, so the seam is as small
// as the signal allows. A slip larger than the buffer is clamped to it.
// With `seams`, it also gets the index in `out` of each seam: the first
// sample that stands one further on (left out) or one back (repeated).
template <typename Sample>
void slipSamples(std::span<const Sample> samples, std::int64_t slip, std::vector<Sample>& out,
                 std::vector<std::int64_t>* seams = nullptr);

} // namespace vintrel
