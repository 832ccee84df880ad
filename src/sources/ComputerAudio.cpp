// SPDX-License-Identifier: Apache-2.0
#include "sources/ComputerAudio.hpp"

#include "common/HostClock.hpp"

namespace vintrel {

namespace {

const std::string stoppedMessage = "the computer's audio stopped and could not be started again: ";

// Runs work on `queue` for as long as the queue exists.
Executor onQueue(const std::shared_ptr<SerialQueue>& queue) {
    return [weak = std::weak_ptr<SerialQueue>(queue)](std::function<void()> work) {
        if (const auto queue = weak.lock()) queue->async(std::move(work));
    };
}

} // namespace

ComputerAudio::ComputerAudio(std::shared_ptr<AudioSink> sink, std::optional<std::int32_t> exclude,
                             ErrorReport report, std::shared_ptr<SoundServer> server,
                             std::shared_ptr<ParentTable> parents)
    : sink_(std::move(sink)), exclude_(exclude), report_(std::move(report)),
      server_(std::move(server)), parents_(std::move(parents)),
      queue_(std::make_shared<SerialQueue>("vintrel.compsrc")) {}

bool ComputerAudio::keptBy(std::optional<std::int32_t> exclude, ParentTable& parents,
                           const PlaybackStream& stream) {
    // A stream that passes on what an output plays carries sound that is
    // heard already, from the streams played into that output: taken again
    // it would be heard twice, a moment apart, and an excluded program
    // would come through it. Taking every program's sound from its own
    // stream keeps the excluded tree out however many such relays follow.
    // A loopback from a microphone carries sound of its own.
    if (stream.origin == StreamOrigin::output || stream.origin == StreamOrigin::monitor)
        return false;
    // A stream whose process is not known (yet) is heard until it is.
    if (!exclude || !stream.processId) return true;
    return !inProcessTree(*exclude, *stream.processId, parents);
}

void ComputerAudio::start() {
    queue_->sync([&] {
        open();
        state_ = State::recording;
        const std::weak_ptr<ComputerAudio> weak = weak_from_this();
        watch_ = server_->watch(onQueue(queue_), {[weak](const Error& reason) {
                                                      if (const auto self = weak.lock())
                                                          self->lost(reason);
                                                  },
                                                  [weak] {
                                                      if (const auto self = weak.lock())
                                                          self->retry();
                                                  },
                                                  [weak] {
                                                      if (const auto self = weak.lock())
                                                          self->retry();
                                                  }});
    });
}

void ComputerAudio::stop(std::uint64_t until) {
    queue_->sync([&] {
        state_ = State::stopped;
        if (watch_) server_->unwatch(*watch_);
        watch_.reset();
        if (capture_) capture_->stop(until);
        capture_.reset();
    });
}

void ComputerAudio::open() {
    // The capture holds the sink and the decision, never the source.
    capture_ = server_->capturePlayback(
        [exclude = exclude_, parents = parents_](const PlaybackStream& stream) {
            return keptBy(exclude, *parents, stream);
        },
        [sink = sink_](std::shared_ptr<const PcmBuffer> buffer, std::optional<std::uint64_t> time) {
            sink->deliver(std::move(buffer), time ? *time : hostTime());
        });
}

void ComputerAudio::lost(const Error& reason) {
    if (state_ != State::recording) return;
    state_ = State::gone;
    // Nothing more comes from the server; the mix up to now is silence.
    if (capture_) capture_->stop(hostTime());
    capture_.reset();
    sink_->interrupted();
    report_(stoppedMessage + reason.description());
}

void ComputerAudio::retry() {
    if (state_ != State::gone) return;
    try {
        open();
        state_ = State::recording;
    } catch (const Error&) {
        // The server is not ready yet: the next notice tries again.
    }
}

} // namespace vintrel
