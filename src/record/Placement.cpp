// SPDX-License-Identifier: Apache-2.0
#include "record/Placement.hpp"

#include <algorithm>
#include <cmath>

#include "common/Error.hpp"
#include "common/HostClock.hpp"

namespace vintrel {

namespace {

// 0.1 s at the output rate: the largest gap or overlap left uncorrected.
constexpr std::int64_t tolerance = 1600;

// Far beyond any real recording, yet safe from overflow in what follows.
constexpr double largestPosition = 4.0e18;

// The timeline position, in frames, `heldBack` frames before `hostTime`.
double exactPosition(std::uint64_t zero, std::uint64_t hostTime, double heldBack) {
    const double frames = seconds(zero, hostTime) * outputRate - heldBack;
    return std::clamp(frames, -largestPosition, largestPosition);
}

} // namespace

void Placement::place(const PcmBuffer& buffer, std::uint64_t hostTime, TimelineOutput& output) {
    // After a gap (a source that was lost and came back) what the filter
    // still holds of the sound before it belongs right after that sound:
    // it is written there, and a new filter starts, so that nothing from
    // before the gap comes out with what follows it. What follows is a new
    // stream, maybe of another server or device, and its rate is learnt
    // afresh: the computer's sound starts new streams then too, which run
    // at their own rate while the server settles, and this one runs with
    // them instead of sliding away from them by its clock's error.
    if (placed_ && exactPosition(zero_, hostTime, 0) - static_cast<double>(end_) > 2 * tolerance) {
        endOfInput(output);
        resampler_.emplace();
        follower_ = ClockFollower();
    }
    // Every buffer goes through the resampler, dropped or not, so that its
    // filter sees one continuous stream.
    std::shared_ptr<PcmBuffer> converted;
    try {
        converted = resampler_->convert(buffer, false);
    } catch (const Error&) {
        // A buffer the filter cannot take is left out: the gap it leaves is
        // filled by the timeline like any other, and the next buffer is
        // tried afresh.
        return;
    }
    std::span<const std::int16_t> converted16 = converted->int16Samples();
    const auto count = static_cast<std::int64_t>(converted16.size());

    // The converted samples start with what the resampler held back from
    // earlier buffers, so they begin that much before this buffer's time.
    const double stamped = exactPosition(zero_, hostTime, resampler_->heldBack());
    const std::int64_t first = std::llround(stamped);
    const std::int64_t gap = first - end_;
    std::int64_t drop = 0;
    bool followed = false;
    if (!placed_) {
        if (first < 0)
            drop = std::min(count, -first);
        else if (gap > 0)
            silence(gap, output);
    } else if (gap > tolerance) {
        silence(gap, output);
    } else if (gap < -tolerance) {
        drop = std::min(count, -gap);
    } else {
        followed = true;
    }
    if (!followed) follower_.restart();

    converted16 = converted16.subspan(static_cast<std::size_t>(drop));
    if (converted16.empty()) return;
    // Within the tolerance the source's own clock is followed, so that the
    // file neither runs ahead of the host clock nor falls behind it.
    ClockFollower::Correction correction = follower_.follow(
        stamped + static_cast<double>(drop), end_, static_cast<std::int64_t>(converted16.size()));
    // Where the rules above placed the buffer, a new line starts from it.
    if (!followed) correction.step = 0;
    if (correction.step < 0) silence(-correction.step, output);
    converted16 = converted16.subspan(static_cast<std::size_t>(std::clamp<std::int64_t>(
        correction.step, 0, static_cast<std::int64_t>(converted16.size()))));
    if (correction.slip != 0 && !converted16.empty()) {
        slipSamples(converted16, correction.slip, slipped_, &seams_);
        converted16 = slipped_;
        const std::int64_t step = correction.slip > 0 ? 1 : -1;
        for (const std::int64_t seam : seams_) output.slipped(end_ + seam, step);
    }
    if (!converted16.empty()) {
        placed_ = true;
        samples(converted16, output);
    }
}

void Placement::endOfInput(TimelineOutput& output) {
    const auto format = resampler_->inputFormat();
    if (!format) return;
    const auto empty = PcmBuffer::make(*format, 1);
    if (!empty) return;
    std::shared_ptr<PcmBuffer> tail;
    try {
        tail = resampler_->convert(*empty, true);
    } catch (const Error&) {
        // What the filter held is lost with it, as a buffer it cannot take.
        return;
    }
    if (placed_) samples(tail->int16Samples(), output);
}

void Placement::silence(std::int64_t frames, TimelineOutput& output) {
    if (frames <= 0) return;
    end_ += frames;
    output.silence(frames);
}

void Placement::samples(std::span<const std::int16_t> samples, TimelineOutput& output) {
    if (samples.empty()) return;
    end_ += static_cast<std::int64_t>(samples.size());
    output.samples(samples);
}

} // namespace vintrel
