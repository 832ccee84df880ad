// SPDX-License-Identifier: Apache-2.0
#include "platform/timing/GraphPeriod.hpp"

#include <algorithm>
#include <numeric>

namespace vintrel {

std::uint64_t graphPeriod(const std::vector<std::uint64_t>& steps, std::uint64_t pieceFrames) {
    if (steps.empty()) return 0;
    // The largest power of two that nearly all steps share: a stray step (a
    // cycle cut short on a loaded machine) must not shrink it, a shorter
    // period shows within a few steps.
    std::uint64_t power = 1;
    for (std::uint64_t candidate = 2; pieceFrames == 0 || candidate <= pieceFrames;
         candidate *= 2) {
        std::size_t shared = 0;
        for (const std::uint64_t step : steps) shared += step % candidate == 0;
        if (shared * 10 < steps.size() * 9) break;
        power = candidate;
        if (candidate > (std::uint64_t{1} << 40)) break;
    }
    // A period that is no power of two shows as a larger common divisor of
    // them all, once they differ (steps all alike could be any multiple).
    std::uint64_t common = 0;
    for (const std::uint64_t step : steps) common = std::gcd(common, step);
    const bool alike = std::all_of(steps.begin(), steps.end(),
                                   [&](std::uint64_t step) { return step == steps.front(); });
    if (common > power && !alike && (pieceFrames == 0 || common <= pieceFrames)) return common;
    return power;
}

void GraphPeriod::note(std::uint64_t writeIndex) {
    // The index counts from where the stream began, at 0, in whole cycles.
    // One that went back belongs to a stream that began again.
    if (writeIndex < last_) last_ = 0;
    if (writeIndex == last_) return;
    const bool full = steps_.size() == kept;
    if (full) steps_.erase(steps_.begin());
    steps_.push_back(writeIndex - last_);
    last_ = writeIndex;
    const std::uint64_t read = reading();
    if (full && read > frames_ && ++longerSteps_ < lengtheningSteps) return;
    frames_ = read;
    longerSteps_ = 0;
}

bool GraphPeriod::known() const {
    return steps_.size() >= trustedSteps &&
           std::any_of(steps_.begin(), steps_.end(),
                       [&](std::uint64_t step) { return step != steps_.front(); });
}

std::uint64_t GraphPeriod::frames() const { return frames_; }

std::uint64_t GraphPeriod::reading() const {
    const std::uint64_t period = graphPeriod(steps_, pieceFrames_);
    if (period == 0 || steps_.size() == kept || rate_ <= 0) return period;
    // Whichever of them the graph runs at, the steps are multiples of every
    // divisor of the period they share.
    const double longest = usualLongestNanoseconds * rate_ / 1e9;
    for (std::uint64_t parts = 1; parts < period; ++parts) {
        if (period % parts == 0 && static_cast<double>(period / parts) <= longest)
            return period / parts;
    }
    return 1;
}

double GraphPeriod::nanoseconds() const {
    return rate_ > 0 ? static_cast<double>(frames()) * 1e9 / rate_ : 0.0;
}

} // namespace vintrel
