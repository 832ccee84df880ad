// SPDX-License-Identifier: Apache-2.0
#include "sources/Microphone.hpp"

#include "common/HostClock.hpp"
#include "platform/dispatch/MainQueue.hpp"

namespace vintrel {

namespace {
const std::string stoppedMessage = "the microphone stopped after the audio devices changed: ";

} // namespace

const std::string echoKeptMessage = "the echo of the computer's audio is not removed: ";

namespace {} // namespace

Executor mainQueueExecutor() {
    return [](std::function<void()> work) { MainQueue::shared().async(std::move(work)); };
}

Microphone::Microphone(std::shared_ptr<AudioSink> sink, ErrorReport report, Executor mainQueue,
                       std::shared_ptr<SoundServer> server, Input input)
    : server_(std::move(server)), input_(input), sink_(std::move(sink)), report_(std::move(report)),
      mainQueue_(std::move(mainQueue)) {}

void Microphone::start() {
    open();
    state_ = State::recording;
    const std::weak_ptr<Microphone> weak = weak_from_this();
    watch_ = server_->watch(mainQueue_, {[weak](const Error& reason) {
                                             if (const auto self = weak.lock()) self->lost(reason);
                                         },
                                         [weak] {
                                             if (const auto self = weak.lock()) self->retry();
                                         },
                                         [weak] {
                                             if (const auto self = weak.lock()) self->retry();
                                         }});
}

void Microphone::stop(std::uint64_t until) {
    state_ = State::stopped;
    if (watch_) server_->unwatch(*watch_);
    watch_.reset();
    close(until);
}

void Microphone::open() {
    // The stream holds the sink, never the source.
    AudioHandler audio = [sink = sink_](std::shared_ptr<const PcmBuffer> buffer,
                                        std::optional<std::uint64_t> time) {
        sink->deliver(std::move(buffer), time ? *time : hostTime());
    };
    std::function<void()> changed = [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->sourcesChangedUnder();
    };
    stream_ = input_ == Input::defaultOutput
                  ? server_->openOutputSound(std::move(audio), mainQueue_, std::move(changed))
                  : server_->openMicrophone(std::move(audio), mainQueue_, std::move(changed));
}

void Microphone::close(std::uint64_t until) {
    if (stream_) stream_->stop(until);
    stream_.reset();
}

void Microphone::sourcesChangedUnder() {
    if (state_ != State::recording) return;
    close(0);
    try {
        open();
    } catch (const Error& error) {
        goneBecause(error);
    }
}

void Microphone::lost(const Error& reason) {
    if (state_ != State::recording) return;
    close(0);
    goneBecause(reason);
}

void Microphone::goneBecause(const Error& reason) {
    state_ = State::gone;
    sink_->interrupted();
    report_((input_ == Input::defaultOutput ? echoKeptMessage : stoppedMessage) +
            reason.description());
}

void Microphone::retry() {
    if (state_ != State::gone) return;
    try {
        open();
        state_ = State::recording;
    } catch (const Error&) {
        // Still no usable microphone: the next notice tries again.
    }
}

} // namespace vintrel
