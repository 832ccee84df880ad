// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/Error.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/sound/SoundServer.hpp"
#include "sources/AudioSink.hpp"

namespace vintrel {

// Posts work on the process's main queue.
Executor mainQueueExecutor();

// What a source does with the sound server, the same for every source:
// it opens its stream; when the stream is no longer the one to record (the
// sources changed under it) it opens a new one; when that fails, or the
// connection to the server is lost, it reports once and waits, and as soon
// as the server answers again or the sources change it tries again, silently.
// Whatever it records lands at its true place on the timeline: the sink
// fills the gaps.
//
// Every open runs on the source's own queue and reports back to the home
// queue (the main queue), so that the home queue never waits for the
// server; one deadline covers the whole of an open. A stop cancels an open
// under way: a stream that opens after it is closed where it was opened and
// never hands anything to the sink.
//
// Its state is touched only on the home queue, where start(), stop() and
// every notice run. Held by std::shared_ptr: what runs later holds it
// weakly.
class SourceLifecycle : public std::enable_shared_from_this<SourceLifecycle> {
public:
    // What a source supplies.
    struct Kind {
        // Opens the stream by `deadline`, or throws the server's Error. Runs
        // on the source's queue, which `queue` posts to (for work of the
        // stream's that must not run on the server's thread). The stream
        // hands its audio to `audio` and posts `changed` through `home` when
        // it is no longer the one to record.
        std::function<std::unique_ptr<CaptureStream>(
            SoundServer& server, AudioHandler audio, Executor queue, Executor home,
            std::function<void()> changed, Deadline deadline)>
            open;
        // Before the reason in the line that says the source stopped.
        std::string stoppedMessage;
        // The label of the source's queue, where its opens run.
        std::string queueLabel;
    };

    // The outcome of start(): nothing once the source records, or the
    // server's Error (the source then does nothing more).
    using Started = std::function<void(std::optional<Error> failure)>;

    SourceLifecycle(Kind kind, std::shared_ptr<AudioSink> sink, ErrorReport report, Executor home,
                    std::shared_ptr<SoundServer> server);
    ~SourceLifecycle();

    SourceLifecycle(const SourceLifecycle&) = delete;
    SourceLifecycle& operator=(const SourceLifecycle&) = delete;

    // Opens the first stream; `started` runs on the home queue.
    void start(Started started);
    // Hands over what the stream has up to host time `until` (waiting
    // briefly for it), then records no more. Never waits for an open.
    void stop(std::uint64_t until);

    // Whether a stream is open now.
    bool recording() const { return state_ == State::recording; }

    // The source's queue, where its opens run.
    SerialQueue& queue() { return *queue_; }

private:
    enum class State {
        idle,
        starting,  // the first open is under way
        recording, // a stream is open
        reopening, // the sources changed: the old stream is closed, a new one on its way
        gone,      // reported; waiting for a notice
        retrying,  // gone, and an open is under way
        stopped,
    };
    struct Attempt;
    // Where work reaches the source's queue, closed before the queue ends.
    struct Door {
        std::mutex mutex;
        SerialQueue* queue = nullptr;
    };

    void open();
    void opened(const std::shared_ptr<Attempt>& attempt, std::shared_ptr<CaptureStream> stream,
                std::optional<Error> failure);
    void changedUnder(const std::shared_ptr<Attempt>& attempt);
    void lost(const Error& reason);
    void retry();
    // Runs `notice` now, or once the open under way has reported back, as
    // it would have run after an open that had not let go of the queue.
    void whenSettled(std::function<void()> notice);
    void goneBecause(const Error& reason);
    void close(std::uint64_t until);
    // Closes a stream that nobody will record from, on the source's queue.
    void discard(std::shared_ptr<CaptureStream> stream);

    const Kind kind_;
    const std::shared_ptr<AudioSink> sink_;
    const ErrorReport report_;
    const Executor home_;
    const std::shared_ptr<SoundServer> server_;

    // On the home queue.
    State state_ = State::idle;
    Started started_;
    std::shared_ptr<Attempt> opening_; // the open under way
    std::shared_ptr<Attempt> current_; // the open whose stream records
    std::shared_ptr<CaptureStream> stream_;
    std::optional<SoundServer::WatchToken> watch_;
    std::deque<std::function<void()>> held_; // notices that came during an open

    // Last, so that it ends (finishing an open under way) before the rest.
    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<Door> door_;
};

} // namespace vintrel
