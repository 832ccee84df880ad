// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "audio/EchoSuppressor.hpp"
#include "platform/audio/EchoCanceller.hpp"
#include "record/Placement.hpp"

namespace vintrel {

// Takes out of the microphone's placed audio the echo of what the speakers
// played (the reference), both on the recording's timeline. The reference
// is placed by the same rules as a track, so that sample N of both is the
// same moment: the canceller sees the echo only behind its reference, by
// the room's and the devices' delay. The microphone's audio waits for the
// reference to cover it (half a second at most: then the missing reference
// counts as silence), and goes on, cleaned, to `output` in the same order
// and amount as it came. While the reference is not being captured the
// microphone goes through as it is.
//
// The canceller finds the echo only within a fifth of a second or so of
// its reference, while a path through Bluetooth or a busy server is longer:
// the removal finds the path's delay itself, from the loudness envelopes of
// the two signals on the timeline, and hands the canceller the reference
// that much later (less a margin, whose rest the canceller finds).
//
// The canceller's filter leaves the room's late echo; a suppressor takes
// it out where it is louder than the near end. The suppressor hands its
// result on a frame late: the removal feeds it the microphone that much
// ahead, from what it holds anyway while it waits for the reference, so
// that what it writes stays in place on the timeline.
//
// Not for concurrent use: the microphone's track runs both sides on its
// queue.
class EchoRemoval final : public TimelineOutput {
public:
    // Throws the canceller's Error.
    EchoRemoval(std::uint64_t zero, TimelineOutput& output,
                EchoCanceller::Engine engine = EchoCanceller::Engine::filter);

    // The microphone's side, as a track's placement hands it over.
    void silence(std::int64_t frames) override;
    void samples(std::span<const std::int16_t> samples) override;
    void slipped(std::int64_t at, std::int64_t frames) override;

    // The reference's side: a captured buffer and the host time of its
    // first frame.
    void reference(const PcmBuffer& buffer, std::uint64_t hostTime);
    // The reference is not being captured until buffers come again.
    void referenceInterrupted();

    // Hands everything held to the output: the microphone's audio is not
    // waited for any more.
    void endOfInput();

    // Microphone frames waiting for the reference.
    std::int64_t held() const noexcept { return static_cast<std::int64_t>(pending_.size()); }

private:
    class ReferenceOutput final : public TimelineOutput {
    public:
        explicit ReferenceOutput(EchoRemoval& owner) : owner_(owner) {}
        void silence(std::int64_t frames) override;
        void samples(std::span<const std::int16_t> samples) override;
        void slipped(std::int64_t at, std::int64_t frames) override;

    private:
        EchoRemoval& owner_;
    };

    std::int64_t referenceEnd() const {
        return referenceStart_ + static_cast<std::int64_t>(reference_.size());
    }
    // Cleans and hands on whole frames while the reference covers them
    // (all of them with `everything`, the rest of a frame as it is).
    void process(bool everything);
    // Runs the canceller (and the suppressor) over the frame that starts
    // at timeline frame `at`, `offset` frames into pending_ (silence where
    // that runs past its end).
    void clean(std::int64_t at, std::size_t offset);
    void trimReference();
    // Notes one frame's loudness of both signals; now and then estimates
    // the echo's delay from them.
    void follow(std::span<const float> microphone, std::int64_t at);
    void estimateDelay();
    // Moves the reference's place by the seams that the microphone's frame
    // `now` and the reference read for it have reached.
    void followSeams(std::int64_t now);

    TimelineOutput& output_;
    EchoCanceller canceller_;
    std::unique_ptr<EchoSuppressor> suppressor_; // when the canceller tells its echo
    // How far ahead of the frame written the canceller and suppressor are
    // fed (the suppressor's latency), and whether they were fed the frames
    // before (after a pass straight through, they start again that far
    // back).
    std::int64_t lookahead_ = 0;
    bool primed_ = false;
    Placement referencePlacement_;
    ReferenceOutput referenceOutput_{*this};
    bool referenceLive_ = true;
    // The reference from timeline frame referenceStart_ on.
    std::deque<std::int16_t> reference_;
    std::int64_t referenceStart_ = 0;
    // The microphone from timeline frame pendingStart_ on.
    std::deque<std::int16_t> pending_;
    std::int64_t pendingStart_ = 0;
    std::vector<float> microphoneFrame_, referenceFrame_, echoFrame_;
    std::vector<std::int16_t> cleaned_;
    // The reference reaches the canceller this many frames late (early, when
    // negative).
    std::int64_t delay_;
    // Where either side was pulled onto the host clock by a frame left out
    // or repeated (its timeline frame, and +1 or -1). Both signals usually
    // come from one clock, the server's, and each side's own corrections
    // would move the echo against its reference by a sample at a time,
    // which the canceller has to learn anew: the reference's place moves
    // with each, so that the canceller sees both as they were played and
    // heard.
    struct Seam {
        std::int64_t at;
        std::int64_t frames;
    };
    std::deque<Seam> microphoneSeams_, referenceSeams_;
    // Loudness envelopes (one value per block) of the latest frames.
    std::deque<float> microphoneEnvelope_, referenceEnvelope_;
    std::int64_t blocksSinceEstimate_ = 0;
    std::int64_t lastCandidate_ = -1;
    bool located_ = false; // a delay was found once
};

} // namespace vintrel
