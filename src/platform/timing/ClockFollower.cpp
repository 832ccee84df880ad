// SPDX-License-Identifier: Apache-2.0
#include "platform/timing/ClockFollower.hpp"

#include <algorithm>
#include <cmath>

namespace vintrel {

namespace {

// How far a clock is expected to be off before the stamps tell: the slope
// is drawn to the last one known as if it had this uncertainty, so that a
// line through a few seconds of jittery stamps does not swing by
// thousandths. Once the line rests on enough stamps the pull is negligible.
constexpr double slopeUncertainty = 500e-6;
// Until the stamps show their own scatter.
constexpr double firstScatterSeconds = 0.002;
// How quickly the scatter estimate follows, per stamp.
constexpr double scatterSmoothing = 0.01;
// How fast the rate the slips follow may change, per second of stream.
constexpr double followSlopeChange = 50e-6;

} // namespace

ClockFollower::ClockFollower() : ClockFollower(Settings{}) {}

ClockFollower::ClockFollower(Settings settings) : settings_(settings) {}

void ClockFollower::restart() {
    started_ = false;
    priorSlope_ = slope_;
}

double ClockFollower::predicted() const {
    return weight_ > 0 ? (sumY_ - slope_ * sumU_) / weight_ : 0;
}

ClockFollower::Correction ClockFollower::follow(double stamped, std::int64_t end,
                                                std::int64_t frames) {
    const double rate = settings_.rate;
    Correction correction;
    const bool fresh = !started_;
    bool jumped = false;
    if (started_) {
        // The newest stamp is the fit's origin: older ones move back by the
        // frames received since, and weigh less.
        const double shift = pending_;
        count_ += shift;
        sumUY_ -= shift * sumY_;
        sumUU_ += -2 * shift * sumU_ + shift * shift * weight_;
        sumU_ -= shift * weight_;
        const double decay = std::exp(-shift / (settings_.memorySeconds * rate));
        weight_ *= decay;
        sumU_ *= decay;
        sumY_ *= decay;
        sumUU_ *= decay;
        sumUY_ *= decay;
        lineFrames_ += shift;

        const double residual = stamped - count_ - predicted();
        if (std::abs(residual) > settings_.stepThresholdSeconds * rate) {
            const std::int64_t sign = residual > 0 ? 1 : -1;
            if (sign != offSign_) {
                offFrames_ = 0;
                offSum_ = 0;
                offCount_ = 0;
            }
            offSign_ = sign;
            offFrames_ += static_cast<double>(frames);
            offSum_ += residual;
            offCount_ += 1;
        } else {
            offSign_ = 0;
            offFrames_ = 0;
            offSum_ = 0;
            offCount_ = 0;
        }
        if (offFrames_ >= settings_.stepSeconds * rate) {
            // The source jumped: the line keeps its slope and moves by what
            // the stamps since the jump say on average.
            const double jump = offSum_ / offCount_;
            sumY_ += weight_ * jump;
            sumUY_ += sumU_ * jump;
            jumped = true;
            offSign_ = 0;
            offFrames_ = 0;
            offSum_ = 0;
            offCount_ = 0;
        } else {
            const double limit = settings_.outlierSeconds * rate;
            const double kept = std::clamp(residual, -limit, limit);
            scatter_ += scatterSmoothing * (kept * kept - scatter_);
            const double y = predicted() + kept;
            weight_ += 1;
            sumY_ += y;
        }
    }
    if (fresh) {
        started_ = true;
        count_ = 0;
        weight_ = 1;
        sumU_ = sumUU_ = sumUY_ = 0;
        sumY_ = stamped;
        slope_ = priorSlope_;
        lineFrames_ = 0;
        offSign_ = 0;
        offFrames_ = 0;
        offSum_ = 0;
        offCount_ = 0;
    }
    // A stream's first stamps are not followed: a server's timing settles
    // over the first seconds (PulseAudio's latency-based stamps were seen to
    // move 14 ms in 20 s), and a slope learnt from that would be wrong for
    // minutes. Once settled the line starts afresh from the stamps of now,
    // its slope drawn to the one seen so far; later lines (after restart())
    // start from the slope already known.
    const bool settling = !known_ && lineFrames_ < settings_.settleSeconds * rate;
    if (!known_ && !settling && !fresh && !jumped) {
        known_ = true;
        priorSlope_ = slope_;
        followed_ = slope_;
        const double y = stamped - count_;
        weight_ = 1;
        sumU_ = sumUU_ = sumUY_ = 0;
        sumY_ = y;
    }
    pending_ = static_cast<double>(frames);

    // Least squares of y = a + slope * u, the slope drawn to the last one
    // known as far as the stamps' scatter leaves it uncertain.
    const double spread = sumUU_ - sumU_ * sumU_ / weight_;
    const double covariance = sumUY_ - sumU_ * sumY_ / weight_;
    if (scatter_ <= 0) scatter_ = std::pow(firstScatterSeconds * rate, 2);
    const double prior = scatter_ / (slopeUncertainty * slopeUncertainty);
    slope_ = (covariance + prior * priorSlope_) / (spread + prior);

    // Where the line puts this buffer, and how far ahead of that it would
    // be written.
    const double ahead = static_cast<double>(end) - (count_ + predicted());
    if (fresh || jumped) {
        correction.step = std::llround(ahead);
        return correction;
    }
    if (settling) return correction;

    // The slips follow the rate, and beyond it work an offset off slowly,
    // so that two moments a second apart never move against each other by a
    // millisecond. The rate they follow is not the line's slope of the
    // moment: a line through a few seconds of stamps swings by a thousandth
    // when the stamps wander (PulseAudio's hold still for a second or two
    // and then step by milliseconds), and following that would move the
    // stream as far. A clock's rate does not change in seconds, so the
    // followed rate starts at the slope the settled stamps gave and moves
    // away from the stream's own rate only at `followSlopeChange` a second.
    // Back toward it it moves at once: that moves the stream against the host
    // clock by no more than the clock's own error, and drops a slope learnt
    // from wandering stamps as soon as the line lets go of it. The slips stay
    // within `catchUpRate` of the followed rate, never against it.
    if (slope_ * followed_ <= 0) followed_ = 0;
    if (std::abs(slope_) <= std::abs(followed_)) {
        followed_ = slope_;
    } else {
        const double change = followSlopeChange * static_cast<double>(frames) / rate;
        followed_ += std::clamp(slope_ - followed_, -change, change);
    }
    const double limit = settings_.maxSlipRate;
    const double most =
        static_cast<double>(frames) * std::clamp(settings_.catchUpRate - followed_, -limit, limit) +
        mostCarry_;
    const double least = static_cast<double>(frames) *
                             std::clamp(-settings_.catchUpRate - followed_, -limit, limit) +
                         leastCarry_;
    auto slip = static_cast<std::int64_t>(std::clamp(
        std::trunc(ahead), std::min(std::ceil(least), 0.0), std::max(std::floor(most), 0.0)));
    slip = std::clamp<std::int64_t>(slip, -frames, frames > 0 ? frames - 1 : 0);
    // What a buffer could not use carries over, up to a frame.
    mostCarry_ = std::clamp(most - static_cast<double>(slip), -1.0, 1.0);
    leastCarry_ = std::clamp(least - static_cast<double>(slip), -1.0, 1.0);
    correction.slip = slip;
    return correction;
}

template <typename Sample>
void slipSamples(std::span<const Sample> samples, std::int64_t slip, std::vector<Sample>& out,
                 std::vector<std::int64_t>* seams) {
    out.clear();
    if (seams) seams->clear();
    const auto size = static_cast<std::int64_t>(samples.size());
    const std::int64_t count = std::min(std::abs(slip), size);
    if (count == 0) {
        out.assign(samples.begin(), samples.end());
        return;
    }
    // How much the signal moves around a sample: where it hardly moves, a
    // sample left out or doubled leaves no seam to hear.
    auto change = [&](std::int64_t i) {
        auto at = [&](std::int64_t j) {
            return static_cast<double>(
                samples[static_cast<std::size_t>(std::clamp<std::int64_t>(j, 0, size - 1))]);
        };
        return std::abs(at(i) - at(i - 1)) + std::abs(at(i + 1) - at(i));
    };
    out.reserve(samples.size() + static_cast<std::size_t>(count));
    std::int64_t copied = 0;
    for (std::int64_t k = 0; k < count; ++k) {
        const std::int64_t from = size * k / count;
        const std::int64_t to = size * (k + 1) / count;
        std::int64_t best = from;
        for (std::int64_t i = from + 1; i < to; ++i) {
            if (change(i) < change(best)) best = i;
        }
        out.insert(out.end(), samples.begin() + copied, samples.begin() + best);
        if (slip < 0) {
            out.push_back(samples[static_cast<std::size_t>(best)]);
            out.push_back(samples[static_cast<std::size_t>(best)]);
        }
        // Left out: the next sample is the first one further on; repeated:
        // the second copy is the first one back.
        if (seams) seams->push_back(static_cast<std::int64_t>(out.size()) - (slip < 0 ? 1 : 0));
        copied = best + 1;
    }
    out.insert(out.end(), samples.begin() + copied, samples.end());
}

template void slipSamples<std::int16_t>(std::span<const std::int16_t>, std::int64_t,
                                        std::vector<std::int16_t>&, std::vector<std::int64_t>*);
template void slipSamples<float>(std::span<const float>, std::int64_t, std::vector<float>&,
                                 std::vector<std::int64_t>*);

} // namespace vintrel
