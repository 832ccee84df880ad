// SPDX-License-Identifier: Apache-2.0
#include "record/Track.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <span>

#include "common/EventStream.hpp"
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

Track::Track(const std::string& path, std::uint64_t zero, const std::string& name)
    : path_(path), writer_(path), zero_(zero), queue_("vintrel." + name) {}

void Track::append(const PcmBuffer& buffer, std::uint64_t hostTime) {
    assert(queue_.isCurrent());
    // Every buffer goes through the resampler, dropped or not, so that its
    // filter sees one continuous stream.
    const std::shared_ptr<PcmBuffer> converted = resampler_.convert(buffer, false);
    if (!converted) return;
    std::span<const std::int16_t> samples = converted->int16Samples();
    const auto count = static_cast<std::int64_t>(samples.size());

    // The converted samples start with what the resampler held back from
    // earlier buffers, so they begin that much before this buffer's time.
    const double stamped = exactPosition(zero_, hostTime, resampler_.heldBack());
    const std::int64_t first = std::llround(stamped);
    const std::int64_t gap = first - writer_.frames();
    std::int64_t drop = 0;
    bool followed = false;
    if (!placed_) {
        if (first < 0)
            drop = std::min(count, -first);
        else if (gap > 0)
            writer_.writeSilence(gap);
    } else if (gap > tolerance) {
        writer_.writeSilence(gap);
    } else if (gap < -tolerance) {
        drop = std::min(count, -gap);
    } else {
        followed = true;
    }
    if (!followed) follower_.restart();

    samples = samples.subspan(static_cast<std::size_t>(drop));
    if (samples.empty()) {
        reportWriteError();
        return;
    }
    // Within the tolerance the source's own clock is followed, so that the
    // file neither runs ahead of the host clock nor falls behind it.
    ClockFollower::Correction correction =
        follower_.follow(stamped + static_cast<double>(drop), writer_.frames(),
                         static_cast<std::int64_t>(samples.size()));
    // Where the rules above placed the buffer, a new line starts from it.
    if (!followed) correction.step = 0;
    if (correction.step < 0) writer_.writeSilence(-correction.step);
    samples = samples.subspan(static_cast<std::size_t>(
        std::clamp<std::int64_t>(correction.step, 0, static_cast<std::int64_t>(samples.size()))));
    if (correction.slip != 0 && !samples.empty()) {
        slipSamples(samples, correction.slip, slipped_);
        samples = slipped_;
    }

    if (!samples.empty()) {
        placed_ = true;
        double squares = 0;
        for (const std::int16_t sample : samples) {
            const double value = sample / 32768.0;
            squares += value * value;
        }
        {
            std::lock_guard lock(levelMutex_);
            sumSquares_ += squares;
            sampleCount_ += static_cast<std::int64_t>(samples.size());
        }
        writer_.write(samples);
    }
    reportWriteError();
}

void Track::deliver(std::shared_ptr<const PcmBuffer> buffer, std::uint64_t hostTime) {
    queue_.async([this, buffer = std::move(buffer), hostTime] { append(*buffer, hostTime); });
}

void Track::interrupted() {
    // The last level, and one taken from what came before the loss, would
    // show sound that is not being recorded.
    queue_.async([this] {
        std::lock_guard lock(levelMutex_);
        lastLevel_ = 0;
        sumSquares_ = 0;
        sampleCount_ = 0;
    });
}

double Track::takeLevel() {
    std::lock_guard lock(levelMutex_);
    double level = lastLevel_;
    if (sampleCount_ > 0) {
        level = std::sqrt(sumSquares_ / static_cast<double>(sampleCount_));
        lastLevel_ = level;
    }
    sumSquares_ = 0;
    sampleCount_ = 0;
    return level;
}

std::int64_t Track::frames() {
    return queue_.sync([this] { return writer_.frames(); });
}

void Track::endOfInput() {
    queue_.sync([this] {
        const auto format = resampler_.inputFormat();
        if (!format) return;
        const auto empty = PcmBuffer::make(*format, 1);
        if (!empty) return;
        const auto tail = resampler_.convert(*empty, true);
        if (tail && placed_) writer_.write(tail->int16Samples());
        reportWriteError();
    });
}

void Track::updateHeader() {
    queue_.async([this] {
        writer_.updateHeader();
        reportWriteError();
    });
}

void Track::finish(std::int64_t length) {
    queue_.sync([this, length] {
        writer_.writeSilence(length - writer_.frames());
        writer_.close();
        reportWriteError();
    });
}

void Track::reportWriteError() {
    const std::optional<int> error = writer_.writeError();
    if (!error || writeErrorReported_) return;
    writeErrorReported_ = true;
    emitError("writing " + path_ + " failed: " + systemErrorText(*error));
}

} // namespace vintrel
