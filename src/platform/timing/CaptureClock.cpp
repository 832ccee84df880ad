// SPDX-License-Identifier: Apache-2.0
#include "platform/timing/CaptureClock.hpp"

namespace vintrel {

CaptureClock::CaptureClock(Settings settings)
    : settings_(settings), arrival_(settings.rate), period_(settings.rate, settings.pieceFrames) {}

void CaptureClock::arrived(std::uint64_t readable, std::uint64_t now,
                           const std::function<std::optional<std::uint64_t>()>& reported) {
    const bool latency = settings_.strategy == Strategy::reportedLatency;
    // What a source hands on was captured by the time it came: its arrivals
    // bound what its reports may say. A monitor's sound is heard only when
    // the output plays it, after it came.
    const bool bounded = latency && settings_.heard == Heard::whenCaptured;
    if (bounded) arrival_.timeOf(position_, readable, now);
    if (const std::optional<std::uint64_t> time = latency ? reported() : std::nullopt) {
        std::uint64_t placed = *time;
        if (bounded) {
            // A report far later than the arrivals allow comes after frames
            // the server dropped, which the arrivals cannot see: they start
            // again from this read.
            if (static_cast<double>(placed) >
                static_cast<double>(arrival_.timeAt(position_)) + reportSlackNanoseconds) {
                arrival_ = ArrivalClock(settings_.rate);
                arrival_.timeOf(position_, readable, now);
            }
            placed = std::min(placed, arrival_.timeAt(position_));
        }
        report_.emplace(position_, placed);
    } else if (!bounded && (latency ? !report_ : !anchored_)) {
        // Until the server's own word comes, the arrivals are all there is;
        // once it has come they only blur it.
        arrival_.timeOf(position_, readable, now);
    }
    read_ = true;
}

std::optional<std::uint64_t> CaptureClock::timeAt(std::uint64_t position) const {
    if (!read_) return std::nullopt;
    if (report_) {
        const double shift = (static_cast<double>(position) - static_cast<double>(report_->first)) *
                             1e9 / settings_.rate;
        const double time = static_cast<double>(report_->second) + shift;
        return time > 0 ? static_cast<std::uint64_t>(time) : 0;
    }
    return arrival_.timeAt(position) + static_cast<std::uint64_t>(playDelayNanoseconds());
}

bool CaptureClock::releasable() const {
    const double hold = holdSeconds * settings_.rate;
    // Reads that come before the server's first report (small ones, taken
    // as they come, do) wait for it: their arrivals miss what the source
    // held, and, for a monitor, the time the output takes to play, and
    // whatever follows is joined to where the first of them went. The
    // first piece waits for the answers after it too, as when whole pieces
    // were read: the very first ones placed a monitor ~1 ms earlier.
    if (settings_.strategy == Strategy::reportedLatency)
        return (report_ && position_ >= settings_.pieceFrames) ||
               static_cast<double>(position_) >= hold;
    if (!anchored_) return static_cast<double>(position_) >= hold;
    return (countedUpTo_ == position_ && !doubt_) ||
           static_cast<double>(position_ - countedUpTo_) >= hold;
}

std::uint64_t CaptureClock::periodFrames() const { return period_.known() ? period_.frames() : 0; }

double CaptureClock::playDelayNanoseconds() const {
    if (settings_.heard != Heard::whenPlayed) return 0;
    // Released on the arrivals alone, a stream goes by the best guess.
    const std::uint64_t frames = placedPeriod_ ? placedPeriod_ : period_.frames();
    return static_cast<double>(frames) * 1e9 / settings_.rate;
}

CaptureClock::Verdict CaptureClock::counted(std::uint64_t captured, std::uint64_t now,
                                            std::uint64_t written) {
    if (settings_.strategy != Strategy::serverCount) return {};
    period_.note(written);
    // The output plays what the graph took a period later, in the cycles
    // this stream runs in; a stream is placed by a period only once its
    // steps leave it in no doubt, and moves only when the graph's does.
    const std::uint64_t period = periodFrames();
    if (period) placedPeriod_ = period;
    const double periodNanoseconds = period ? period_.nanoseconds() : 0;
    ArrivalClock::Count count;
    if (!anchored_) {
        // The first counts place the stream by their earliest, whatever
        // the server's settling adds to the others; a stall or a lost
        // cycle among them is a loss all the same, or what came after it
        // would be placed as if it had come on at once.
        count = arrival_.settle(position_ + captured, now);
        read_ = true;
        ++counts_;
        if (count.kind == ArrivalClock::Count::onTime && counts_ >= firstCounts &&
            (settings_.heard == Heard::whenCaptured || period)) {
            anchored_ = true;
        }
    } else {
        count = arrival_.count(position_ + captured, now, periodNanoseconds);
    }
    doubt_ = count.kind == ArrivalClock::Count::doubtful;
    countedUpTo_ = position_;
    if (count.kind == ArrivalClock::Count::onTime) vouched_ = position_ + captured;
    if (count.kind != ArrivalClock::Count::lost) return {};
    const std::uint64_t at = std::min(vouched_, position_);
    position_ += count.lostFrames;
    countedUpTo_ = position_;
    vouched_ = position_ + captured;
    const bool bridged =
        static_cast<double>(count.lostFrames) <= mostSilenceSeconds * settings_.rate;
    return {count.lostFrames, bridged ? count.lostFrames : 0, at};
}

} // namespace vintrel
