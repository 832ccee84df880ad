// SPDX-License-Identifier: Apache-2.0
#include "platform/timing/ArrivalClock.hpp"

#include <algorithm>
#include <cmath>

namespace vintrel {

double ArrivalClock::creptOrigin(std::uint64_t now) const {
    constexpr double creep = 1e-3; // seconds a second
    const double elapsed = now > last_ ? static_cast<double>(now - last_) : 0.0;
    return origin_ + creep * elapsed;
}

std::uint64_t ArrivalClock::timeOf(std::uint64_t position, std::uint64_t readable,
                                   std::uint64_t now) {
    const double candidate =
        static_cast<double>(now) - static_cast<double>(position + readable) * 1e9 / rate_;
    origin_ = started_ ? std::min(candidate, creptOrigin(now)) : candidate;
    started_ = true;
    last_ = now;
    return timeAt(position);
}

double ArrivalClock::lateness(std::uint64_t counted, std::uint64_t now) {
    const double late =
        static_cast<double>(now) - static_cast<double>(counted) * 1e9 / rate_ - creptOrigin(now);
    // An earlier count moves the line at once, as an earlier arrival does.
    timeOf(counted, 0, now);
    return late;
}

bool ArrivalClock::confirmed(double late) {
    least_ = doubts_ == 0 ? late : std::min(least_, late);
    if (++doubts_ < confirmations) return false;
    doubts_ = 0;
    return true;
}

std::uint64_t ArrivalClock::frames(double nanoseconds) const {
    return static_cast<std::uint64_t>(std::llround(nanoseconds * rate_ / 1e9));
}

ArrivalClock::Count ArrivalClock::count(std::uint64_t serverCount, std::uint64_t now,
                                        double period) {
    const std::uint64_t counted = serverCount + renumbered_;
    // A period first learned is no change of it.
    const bool changed = started_ && period_ > 0 && period != period_;
    if (changed) mostRenumbered_ = (mostCycles + 0.5) * std::max(period_, period);
    sincePeriodChange_ = changed ? 0 : std::min(sincePeriodChange_ + 1, 2 * confirmations);
    period_ = period;
    if (!started_) {
        timeOf(counted, 0, now);
        return {};
    }
    const double late = lateness(counted, now);
    if (late <= std::max(doubtNanoseconds, period - earlySlackNanoseconds)) {
        doubts_ = 0;
        return {};
    }
    if (!confirmed(late)) return {Count::doubtful, 0};
    if (sincePeriodChange_ < 2 * confirmations && least_ <= mostRenumbered_) {
        // When the graph's period changes, PipeWire's PulseAudio service
        // counts a monitor's frames a steady while later (64 ms from 2048
        // frames to 512) though it delivers them all, one after the other:
        // its counts are read as that much later from here on. Lateness
        // beyond what a loss of whole cycles could be is a stall all the
        // same, period change or not.
        renumbered_ += frames(least_);
        return {};
    }
    double lost = least_;
    if (period > 0 && least_ < (mostCycles + 0.5) * period) {
        const double cycles = std::max(1.0, std::round(least_ / period));
        const double off = least_ - cycles * period;
        if (off < -earlySlackNanoseconds || off > lateSlackNanoseconds) return {};
        lost = cycles * period;
    }
    return {Count::lost, frames(lost)};
}

ArrivalClock::Count ArrivalClock::settle(std::uint64_t serverCount, std::uint64_t now) {
    const std::uint64_t counted = serverCount + renumbered_;
    if (!started_) {
        timeOf(counted, 0, now);
        return {};
    }
    const double late = lateness(counted, now);
    if (late <= settlingNanoseconds) {
        doubts_ = 0;
        return {};
    }
    if (!confirmed(late)) return {Count::doubtful, 0};
    return {Count::lost, frames(least_)};
}

std::uint64_t ArrivalClock::timeAt(std::uint64_t position) const {
    const double time = origin_ + static_cast<double>(position) * 1e9 / rate_;
    return time > 0 ? static_cast<std::uint64_t>(time) : 0;
}

} // namespace vintrel
