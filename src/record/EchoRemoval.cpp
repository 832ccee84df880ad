// SPDX-License-Identifier: Apache-2.0
#include "record/EchoRemoval.hpp"

#include <algorithm>
#include <cmath>

#include "common/Samples.hpp"

namespace vintrel {

namespace {

// How long the microphone waits for the reference: both arrive a piece or
// two (a tenth of a second each) after they were captured.
constexpr std::int64_t holdLimit = 8000;

// A silence longer than this passes the canceller by: the microphone was
// gone, and its echo with it.
constexpr std::int64_t longSilence = 16000;

// The reference kept ahead of the microphone at most (a microphone gone
// for a while must not make it grow for ever).
constexpr std::int64_t referenceLimit = 10 * 16000;

// The echo's delay is looked for up to here (half a second of devices and
// room, and a margin for a timeline placed a little off); the reference is
// kept that far behind the microphone.
constexpr std::int64_t longestDelay = 12000;

// Envelope blocks of 5 ms (two to a canceller's frame); the delay is
// estimated every half second from the last two seconds, and from the
// first second on until it is found: the canceller learns the path only
// once its reference is in place.
constexpr std::int64_t block = 80;
constexpr std::size_t envelopeBlocks = 2 * 16000 / block;
constexpr std::size_t firstEnvelopeBlocks = 16000 / block;
constexpr std::int64_t estimateEvery = 16000 / 2 / block;
// Correlation of the envelopes that makes a delay believable.
constexpr double confident = 0.5;
// ...and the correlation a delay must show to replace one in use. Where
// both sides talk at once, the near end's own loudness makes chance
// correlations of 0.5 to 0.7 at wrong delays, and a move there would make the filter
// learn the path anew in the middle of the near end's speech; the echo's
// own delay shows 0.95 or more where the far end speaks.
constexpr double sure = 0.8;
// What is left of the delay for the canceller to find (it looks only
// behind its reference, and its filter covers the room behind that): the
// reference is handed over this much earlier than the echo was found, or
// than the timeline says when none was found yet, since the timeline's
// placing is good to a few milliseconds either way.
constexpr std::int64_t margin = 640;
// A filter spanning a fifth of a second holds the echo of a path that grew
// by this much (a tenth of a second) and follows it on its own, sooner than
// it would learn it anew with its reference moved.
constexpr std::int64_t lateSlack = 1600;

} // namespace

EchoRemoval::EchoRemoval(std::uint64_t zero, TimelineOutput& output, EchoCanceller::Engine engine)
    : output_(output), canceller_(static_cast<int>(outputRate), engine), referencePlacement_(zero),
      delay_(-margin) {
    const std::size_t frame = canceller_.frameSamples();
    if (canceller_.tellsEcho()) suppressor_ = std::make_unique<EchoSuppressor>(frame);
    lookahead_ = suppressor_ ? static_cast<std::int64_t>(suppressor_->latency()) : 0;
    microphoneFrame_.resize(frame);
    referenceFrame_.resize(frame);
    echoFrame_.resize(frame);
    cleaned_.resize(frame);
}

void EchoRemoval::silence(std::int64_t frames) {
    if (frames <= longSilence) {
        pending_.insert(pending_.end(), static_cast<std::size_t>(frames), 0);
        process(false);
        return;
    }
    process(true);
    output_.silence(frames);
    pendingStart_ += frames;
    followSeams(pendingStart_);
    trimReference();
}

void EchoRemoval::samples(std::span<const std::int16_t> samples) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    process(false);
}

void EchoRemoval::slipped(std::int64_t at, std::int64_t frames) {
    microphoneSeams_.push_back({at, frames});
}

void EchoRemoval::reference(const PcmBuffer& buffer, std::uint64_t hostTime) {
    referenceLive_ = true;
    referencePlacement_.place(buffer, hostTime, referenceOutput_);
    process(false);
}

void EchoRemoval::referenceInterrupted() {
    referenceLive_ = false;
    process(false);
}

void EchoRemoval::endOfInput() {
    referencePlacement_.endOfInput(referenceOutput_);
    process(true);
}

void EchoRemoval::ReferenceOutput::silence(std::int64_t frames) {
    EchoRemoval& owner = owner_;
    if (frames > referenceLimit) {
        owner.reference_.clear();
        owner.referenceStart_ += frames;
    } else {
        owner.reference_.insert(owner.reference_.end(), static_cast<std::size_t>(frames), 0);
    }
    owner.trimReference();
}

void EchoRemoval::ReferenceOutput::samples(std::span<const std::int16_t> samples) {
    owner_.reference_.insert(owner_.reference_.end(), samples.begin(), samples.end());
    owner_.trimReference();
}

void EchoRemoval::ReferenceOutput::slipped(std::int64_t at, std::int64_t frames) {
    owner_.referenceSeams_.push_back({at, frames});
}

void EchoRemoval::followSeams(std::int64_t now) {
    // The microphone one further on hears the echo of the reference one
    // further on; the reference one further on stands where the one before
    // it was heard.
    while (!microphoneSeams_.empty() && microphoneSeams_.front().at <= now) {
        delay_ -= microphoneSeams_.front().frames;
        microphoneSeams_.pop_front();
    }
    while (!referenceSeams_.empty() && referenceSeams_.front().at <= now - delay_) {
        delay_ += referenceSeams_.front().frames;
        referenceSeams_.pop_front();
    }
}

void EchoRemoval::trimReference() {
    // What lies before the longest delay behind the microphone's next frame
    // has been used; more than the limit ahead of it is more than the
    // microphone will ever wait for.
    const std::int64_t end = referenceEnd();
    const std::int64_t from = std::max(pendingStart_ - longestDelay, end - referenceLimit);
    if (from <= referenceStart_) return;
    const auto drop = std::min<std::int64_t>(from - referenceStart_,
                                             static_cast<std::int64_t>(reference_.size()));
    reference_.erase(reference_.begin(), reference_.begin() + drop);
    referenceStart_ = from;
}

void EchoRemoval::process(bool everything) {
    const auto frame = static_cast<std::int64_t>(canceller_.frameSamples());
    while (static_cast<std::int64_t>(pending_.size()) >= frame) {
        if (!referenceLive_) break;
        // The frame fed now, lookahead_ after the one written.
        const std::int64_t ahead = pendingStart_ + lookahead_;
        const bool covered = referenceEnd() >= ahead + frame - delay_ &&
                             static_cast<std::int64_t>(pending_.size()) >= lookahead_ + frame;
        if (!covered && !everything && static_cast<std::int64_t>(pending_.size()) < holdLimit) {
            return;
        }
        if (!primed_) {
            // What these give back lies before the frame written.
            for (std::int64_t fed = 0; fed < lookahead_; fed += frame) {
                clean(pendingStart_ + fed, static_cast<std::size_t>(fed));
            }
            primed_ = true;
        }
        clean(ahead, static_cast<std::size_t>(lookahead_));
        std::transform(microphoneFrame_.begin(), microphoneFrame_.end(), cleaned_.begin(),
                       sampleFromFloat);
        pending_.erase(pending_.begin(), pending_.begin() + frame);
        pendingStart_ += frame;
        trimReference();
        output_.samples(cleaned_);
    }
    // Without a reference (or at the end, the last part of a frame) the
    // microphone goes on as it is.
    if (referenceLive_ && !everything) return;
    primed_ = false;
    if (pending_.empty()) return;
    const std::vector<std::int16_t> rest(pending_.begin(), pending_.end());
    pendingStart_ += static_cast<std::int64_t>(rest.size());
    pending_.clear();
    followSeams(pendingStart_);
    trimReference();
    output_.samples(rest);
}

void EchoRemoval::clean(std::int64_t at, std::size_t offset) {
    const std::size_t frame = canceller_.frameSamples();
    const auto stored = static_cast<std::int64_t>(reference_.size());
    for (std::size_t k = 0; k < frame; ++k) {
        const std::int64_t now = at + static_cast<std::int64_t>(k);
        followSeams(now);
        const std::int64_t played = now - delay_ - referenceStart_;
        microphoneFrame_[k] = offset + k < pending_.size() ? toFloat(pending_[offset + k]) : 0.0f;
        referenceFrame_[k] = played >= 0 && played < stored ? toFloat(reference_[played]) : 0.0f;
    }
    follow(microphoneFrame_, at);
    canceller_.process(microphoneFrame_, referenceFrame_, microphoneFrame_,
                       canceller_.tellsEcho() ? std::span<float>(echoFrame_) : std::span<float>());
    if (suppressor_) suppressor_->process(microphoneFrame_, echoFrame_, microphoneFrame_);
}

void EchoRemoval::follow(std::span<const float> microphone, std::int64_t at) {
    const auto stored = static_cast<std::int64_t>(reference_.size());
    for (std::size_t first = 0; first + block <= microphone.size(); first += block) {
        float heard = 0;
        float played = 0;
        for (std::int64_t k = 0; k < block; ++k) {
            const float value = microphone[first + static_cast<std::size_t>(k)];
            heard += value * value;
            const std::int64_t where = at + static_cast<std::int64_t>(first) + k - referenceStart_;
            if (where >= 0 && where < stored) {
                const float sample = toFloat(reference_[where]);
                played += sample * sample;
            }
        }
        microphoneEnvelope_.push_back(std::sqrt(heard / block));
        referenceEnvelope_.push_back(std::sqrt(played / block));
        const std::size_t kept = envelopeBlocks + longestDelay / block;
        if (microphoneEnvelope_.size() > kept) microphoneEnvelope_.pop_front();
        if (referenceEnvelope_.size() > kept) referenceEnvelope_.pop_front();
        if (++blocksSinceEstimate_ >= estimateEvery) {
            blocksSinceEstimate_ = 0;
            estimateDelay();
        }
    }
}

void EchoRemoval::estimateDelay() {
    const std::size_t lags = static_cast<std::size_t>(longestDelay / block);
    const std::size_t size = microphoneEnvelope_.size();
    if (size < (located_ ? envelopeBlocks : firstEnvelopeBlocks) + lags) return;
    const std::size_t window = std::min(envelopeBlocks, size - lags);
    const std::size_t first = size - window;
    auto meanOf = [&](const std::deque<float>& envelope, std::size_t from) {
        double sum = 0;
        for (std::size_t i = 0; i < window; ++i) sum += envelope[from + i];
        return sum / static_cast<double>(window);
    };
    const double heardMean = meanOf(microphoneEnvelope_, first);
    double heardSpread = 0;
    for (std::size_t i = first; i < size; ++i) {
        heardSpread += (microphoneEnvelope_[i] - heardMean) * (microphoneEnvelope_[i] - heardMean);
    }
    if (heardSpread <= 0) return;
    double best = confident;
    std::int64_t found = -1;
    for (std::size_t lag = 0; lag <= lags; ++lag) {
        const std::size_t from = first - lag;
        const double playedMean = meanOf(referenceEnvelope_, from);
        double product = 0;
        double playedSpread = 0;
        for (std::size_t i = 0; i < window; ++i) {
            const double played = referenceEnvelope_[from + i] - playedMean;
            product += (microphoneEnvelope_[first + i] - heardMean) * played;
            playedSpread += played * played;
        }
        if (playedSpread <= 0) continue;
        const double correlation = product / std::sqrt(heardSpread * playedSpread);
        if (correlation > best) {
            best = correlation;
            found = static_cast<std::int64_t>(lag);
        }
    }
    if (found < 0 || (located_ && best < sure)) {
        lastCandidate_ = -1;
        return;
    }
    // Moving the reference makes the canceller learn the path anew: only a
    // delay found twice running, and well away from the one in use. The
    // first one found is taken at once: until then the canceller has
    // nothing to lose.
    const bool again = lastCandidate_ >= 0 && std::abs(found - lastCandidate_) <= 1;
    lastCandidate_ = found;
    const std::int64_t wanted = found * block - margin;
    const std::int64_t later = wanted - delay_;
    const bool outside = later < -margin / 2 || later > (suppressor_ ? lateSlack : margin / 2);
    if ((again || !located_) && outside) delay_ = wanted;
    located_ = true;
}

} // namespace vintrel
