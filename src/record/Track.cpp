// SPDX-License-Identifier: Apache-2.0
#include "record/Track.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <span>

#include "common/EventStream.hpp"
#include "common/HostClock.hpp"

namespace vintrel {

// Carries the played sound onto the track's own queue, so the echo removal takes it in turn with
// the microphone's buffers and needs no lock.
class Track::ReferenceSink final : public AudioSink {
public:
    explicit ReferenceSink(std::shared_ptr<Track> track) : track_(std::move(track)) {}
    void deliver(std::shared_ptr<const PcmBuffer> buffer, std::uint64_t hostTime) override {
        // The task can hold a plain pointer: the queue is the track's last member and runs what is
        // still queued before the others are destroyed.
        Track* track = track_.get();
        track->queue_.async([track, buffer = std::move(buffer), hostTime] {
            // With Echo::kept there is no echo removal, and the buffer is dropped here.
            if (track->echoRemoval_) track->echoRemoval_->reference(*buffer, hostTime);
            track->reportWriteError();
        });
    }
    void interrupted() override {
        Track* track = track_.get();
        track->queue_.async([track] {
            if (track->echoRemoval_) track->echoRemoval_->referenceInterrupted();
            track->reportWriteError();
        });
    }

private:
    std::shared_ptr<Track> track_;
};

// The echo removal is given fileOutput_, so that member has to stay declared before echoRemoval_.
Track::Track(const std::string& path, std::uint64_t zero, const std::string& name, Echo echo)
    : path_(path), writer_(path), placement_(zero),
      echoRemoval_(echo == Echo::removed ? std::make_unique<EchoRemoval>(zero, fileOutput_)
                                         : nullptr),
      queue_("vintrel." + name) {}

void Track::append(const PcmBuffer& buffer, std::uint64_t hostTime) {
    assert(queue_.isCurrent());
    placement_.place(buffer, hostTime, placed());
    reportWriteError();
}

// Silence goes past the level's sums, so padding a gap doesn't lower the measured loudness.
void Track::FileOutput::silence(std::int64_t frames) { track_.writer_.writeSilence(frames); }

void Track::FileOutput::samples(std::span<const std::int16_t> samples) {
    // Summed outside the lock, so takeLevel() waits for two additions at most, not for a whole
    // buffer.
    double sumSquares = 0;
    for (const std::int16_t sample : samples) {
        // Scales to -1.0 up to just under 1.0: -32768 gives -1.0 and 16384 gives 0.5.
        const double value = sample / 32768.0;
        sumSquares += value * value;
    }
    {
        std::lock_guard lock(track_.levelMutex_);
        track_.sumSquares_ += sumSquares;
        track_.sampleCount_ += static_cast<std::int64_t>(samples.size());
    }
    track_.writer_.write(samples);
}

std::shared_ptr<AudioSink> Track::referenceSink() {
    // The sink keeps the track alive for as long as the source holds it.
    return std::make_shared<ReferenceSink>(shared_from_this());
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
    // Two samples of 16384 and -16384 sum to 0.5, and the root of 0.5 / 2 is a level of 0.5. With
    // no samples the division is skipped and the last level stands.
    if (sampleCount_ > 0) {
        level = std::sqrt(sumSquares_ / static_cast<double>(sampleCount_));
        lastLevel_ = level;
    }
    sumSquares_ = 0;
    sampleCount_ = 0;
    return level;
}

std::int64_t Track::frames() {
    // Runs behind the work already queued, so buffers delivered before this call are counted.
    return queue_.sync([this] { return writer_.frames(); });
}

void Track::endOfInput() {
    queue_.sync([this] {
        // The order matters: the placement's remainder may go into the echo removal, which must
        // have it before its own input ends.
        placement_.endOfInput(placed());
        if (echoRemoval_) echoRemoval_->endOfInput();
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
        // With a length of 16000 and 15200 frames written, 800 frames of silence follow.
        writer_.writeSilence(length - writer_.frames());
        writer_.close();
        reportWriteError();
    });
}

void Track::reportWriteError() {
    const std::optional<int> error = writer_.writeError();
    // The flag needs no lock because every caller runs on the queue.
    if (!error || writeErrorReported_) return;
    writeErrorReported_ = true;
    emitError("writing " + path_ + " failed: " + systemErrorText(*error));
}

} // namespace vintrel
