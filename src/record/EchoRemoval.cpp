// SPDX-License-Identifier: Apache-2.0
#include "record/EchoRemoval.hpp"

#include <algorithm>
#include <cmath>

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

float toFloat(std::int16_t sample) { return static_cast<float>(sample) / 32768.0f; }

std::int16_t toSample(float value) {
    const float scaled = std::round(value * 32768.0f);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

} // namespace

EchoRemoval::EchoRemoval(std::uint64_t zero, TimelineOutput& output)
    : output_(output), canceller_(static_cast<int>(outputRate)), referencePlacement_(zero) {
    const std::size_t frame = canceller_.frameSamples();
    microphoneFrame_.resize(frame);
    referenceFrame_.resize(frame);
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
    trimReference();
}

void EchoRemoval::samples(std::span<const std::int16_t> samples) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    process(false);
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

void EchoRemoval::trimReference() {
    // What lies before the microphone's next frame has been used; more than
    // the limit ahead of it is more than the microphone will ever wait for.
    const std::int64_t end = referenceEnd();
    const std::int64_t from = std::max(pendingStart_, end - referenceLimit);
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
        const bool covered = referenceEnd() >= pendingStart_ + frame;
        if (!covered && !everything && static_cast<std::int64_t>(pending_.size()) < holdLimit) {
            return;
        }
        for (std::int64_t k = 0; k < frame; ++k) {
            const std::int64_t at = pendingStart_ + k - referenceStart_;
            microphoneFrame_[k] = toFloat(pending_[k]);
            referenceFrame_[k] = at >= 0 && at < static_cast<std::int64_t>(reference_.size())
                                     ? toFloat(reference_[at])
                                     : 0.0f;
        }
        canceller_.process(microphoneFrame_, referenceFrame_, microphoneFrame_);
        std::transform(microphoneFrame_.begin(), microphoneFrame_.end(), cleaned_.begin(),
                       toSample);
        pending_.erase(pending_.begin(), pending_.begin() + frame);
        pendingStart_ += frame;
        trimReference();
        output_.samples(cleaned_);
    }
    // Without a reference (or at the end, the last part of a frame) the
    // microphone goes on as it is.
    if (referenceLive_ && !everything) return;
    if (pending_.empty()) return;
    const std::vector<std::int16_t> rest(pending_.begin(), pending_.end());
    pendingStart_ += static_cast<std::int64_t>(rest.size());
    pending_.clear();
    trimReference();
    output_.samples(rest);
}

} // namespace vintrel
