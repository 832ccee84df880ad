// SPDX-License-Identifier: Apache-2.0
#include "sources/SourceLifecycle.hpp"

#include <mutex>

#include "common/HostClock.hpp"
#include "platform/dispatch/MainQueue.hpp"

namespace vintrel {

Executor mainQueueExecutor() {
    return [](std::function<void()> work) { MainQueue::shared().async(std::move(work)); };
}

// One open and the stream it brings: its audio reaches the sink until the
// attempt is cancelled, and not one buffer after.
struct SourceLifecycle::Attempt {
    explicit Attempt(std::shared_ptr<AudioSink> sink) : sink(std::move(sink)) {}

    void deliver(std::shared_ptr<const PcmBuffer> buffer, std::optional<std::uint64_t> time) {
        // Held while the sink takes it, so that once cancel() returns
        // nothing more reaches the sink. The sink returns at once.
        std::lock_guard lock(mutex);
        if (!cancelled) sink->deliver(std::move(buffer), time ? *time : hostTime());
    }
    void cancel() {
        std::lock_guard lock(mutex);
        cancelled = true;
    }
    bool isCancelled() {
        std::lock_guard lock(mutex);
        return cancelled;
    }

    const std::shared_ptr<AudioSink> sink;
    std::mutex mutex;
    bool cancelled = false;
};

SourceLifecycle::SourceLifecycle(Kind kind, std::shared_ptr<AudioSink> sink, ErrorReport report,
                                 Executor home, std::shared_ptr<SoundServer> server)
    : kind_(std::move(kind)), sink_(std::move(sink)), report_(std::move(report)),
      home_(std::move(home)), server_(std::move(server)),
      queue_(std::make_unique<SerialQueue>(kind_.queueLabel)), door_(std::make_shared<Door>()) {
    door_->queue = queue_.get();
}

SourceLifecycle::~SourceLifecycle() {
    {
        std::lock_guard lock(door_->mutex);
        door_->queue = nullptr;
    }
    // An open under way ends at its deadline at the latest, and its stream
    // is closed on the source's queue, which ends before the rest of this.
    if (opening_) opening_->cancel();
    if (current_) current_->cancel();
    if (watch_) server_->unwatch(*watch_);
}

void SourceLifecycle::start(Started started) {
    if (state_ != State::idle) return;
    state_ = State::starting;
    started_ = std::move(started);
    open();
}

void SourceLifecycle::stop(std::uint64_t until) {
    state_ = State::stopped;
    started_ = nullptr;
    held_.clear();
    if (watch_) server_->unwatch(*watch_);
    watch_.reset();
    if (opening_) opening_->cancel();
    opening_.reset();
    close(until);
}

void SourceLifecycle::open() {
    auto attempt = std::make_shared<Attempt>(sink_);
    opening_ = attempt;
    const std::weak_ptr<SourceLifecycle> weak = weak_from_this();
    Executor queue = [door = door_](std::function<void()> work) {
        std::lock_guard lock(door->mutex);
        if (door->queue) door->queue->async(std::move(work));
    };
    queue_->async([weak, attempt, server = server_, open = kind_.open, queue, home = home_,
                   deadline = serverDeadline()] {
        // Stopped before its turn came: nothing to ask.
        if (attempt->isCancelled()) return;
        std::shared_ptr<CaptureStream> stream;
        // The reason crosses to the home queue as plain strings: copies of
        // an Error share their text.
        struct Failure {
            std::string domain;
            std::int64_t code = 0;
            std::string description;
        };
        std::optional<Failure> failure;
        try {
            stream = open(
                *server,
                [attempt](std::shared_ptr<const PcmBuffer> buffer,
                          std::optional<std::uint64_t> time) {
                    attempt->deliver(std::move(buffer), time);
                },
                queue, home,
                [weak, attempt] {
                    if (const auto self = weak.lock()) self->changedUnder(attempt);
                },
                deadline);
        } catch (const Error& error) {
            failure = Failure{error.domain(), error.code(), error.description()};
        }
        if (attempt->isCancelled()) {
            if (stream) stream->stop(0);
            return;
        }
        home([weak, attempt, stream, failure] {
            if (const auto self = weak.lock()) {
                std::optional<Error> reason;
                if (failure) reason.emplace(failure->domain, failure->code, failure->description);
                self->opened(attempt, stream, std::move(reason));
            } else {
                attempt->cancel();
            }
        });
    });
}

void SourceLifecycle::opened(const std::shared_ptr<Attempt>& attempt,
                             std::shared_ptr<CaptureStream> stream, std::optional<Error> failure) {
    if (attempt != opening_) {
        // Cancelled by a stop after the open had checked.
        attempt->cancel();
        discard(std::move(stream));
        return;
    }
    opening_.reset();
    if (!failure) {
        current_ = attempt;
        stream_ = std::move(stream);
    }
    switch (state_) {
    case State::starting: {
        state_ = failure ? State::stopped : State::recording;
        if (!failure) {
            const std::weak_ptr<SourceLifecycle> weak = weak_from_this();
            watch_ = server_->watch(home_, {[weak](const Error& reason) {
                                                if (const auto self = weak.lock())
                                                    self->lost(reason);
                                            },
                                            [weak] {
                                                if (const auto self = weak.lock()) self->retry();
                                            },
                                            [weak] {
                                                if (const auto self = weak.lock()) self->retry();
                                            }});
        }
        const Started started = std::move(started_);
        started_ = nullptr;
        if (started) started(failure);
        break;
    }
    case State::reopening:
        if (failure) {
            goneBecause(*failure);
        } else {
            state_ = State::recording;
        }
        break;
    case State::retrying:
        // Still nothing usable: the next notice tries again.
        state_ = failure ? State::gone : State::recording;
        break;
    default: break;
    }
    while (!opening_ && !held_.empty()) {
        const std::function<void()> notice = std::move(held_.front());
        held_.pop_front();
        notice();
    }
}

void SourceLifecycle::changedUnder(const std::shared_ptr<Attempt>& attempt) {
    // A notice of a stream that is closed by now says nothing.
    if (state_ != State::recording || attempt != current_) return;
    close(0);
    state_ = State::reopening;
    open();
}

void SourceLifecycle::lost(const Error& reason) {
    whenSettled([this, reason] {
        if (state_ != State::recording) return;
        // Nothing more comes from the server: what the stream has up to
        // now is all there is.
        close(hostTime());
        goneBecause(reason);
    });
}

void SourceLifecycle::retry() {
    whenSettled([this] {
        if (state_ != State::gone) return;
        state_ = State::retrying;
        open();
    });
}

void SourceLifecycle::whenSettled(std::function<void()> notice) {
    if (opening_) {
        held_.push_back(std::move(notice));
        return;
    }
    notice();
}

void SourceLifecycle::goneBecause(const Error& reason) {
    state_ = State::gone;
    sink_->interrupted();
    report_(kind_.stoppedMessage + reason.description());
}

void SourceLifecycle::close(std::uint64_t until) {
    if (stream_) stream_->stop(until);
    stream_.reset();
    if (current_) current_->cancel();
    current_.reset();
}

void SourceLifecycle::discard(std::shared_ptr<CaptureStream> stream) {
    if (!stream) return;
    queue_->async([stream] { stream->stop(0); });
}

} // namespace vintrel
