// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <optional>

#include "platform/sound/SoundServer.hpp"
#include "sources/AudioSink.hpp"

namespace vintrel {

// The line that says the computer's sound stays in the microphone's file,
// before the reason.
extern const std::string echoKeptMessage;

// Posts work on the process's main queue.
Executor mainQueueExecutor();

// The default microphone, handed to its sink buffer by buffer. When the
// sources change under it, it opens the new default; when that fails, or the
// connection to the server is lost, it reports once and waits: as soon as a
// usable microphone is there again (the server back, a new default source)
// it records again, silently, at its true place on the timeline.
//
// The same source records what the default output plays, for removing its
// echo from the microphone: it follows the default output the same way, and
// its one line says that the echo is not removed, and why.
//
// Every call, including the server's notices, runs on the main queue, so
// the state needs no lock. Held by std::shared_ptr: the notices hold the
// source weakly.
class Microphone : public std::enable_shared_from_this<Microphone> {
public:
    enum class Input { defaultMicrophone, defaultOutput };

    // `mainQueue` runs the notices (and must be the queue that calls
    // start() and stop()).
    Microphone(std::shared_ptr<AudioSink> sink, ErrorReport report,
               Executor mainQueue = mainQueueExecutor(),
               std::shared_ptr<SoundServer> server = soundServer(),
               Input input = Input::defaultMicrophone);

    Microphone(const Microphone&) = delete;
    Microphone& operator=(const Microphone&) = delete;

    // Throws the server's Error: "there is no microphone to record from"
    // (code 1; for the output "there is no output to listen to"), or why the server could not be
    // reached or the stream opened.
    void start();
    // Hands over what the server has captured up to host time `until`
    // (waiting briefly for it), then records no more.
    void stop(std::uint64_t until);

    // For tests: whether a stream is open now.
    bool recording() const { return state_ == State::recording; }

private:
    enum class State { idle, recording, gone, stopped };

    void open();
    void close(std::uint64_t until);
    void sourcesChangedUnder();
    void lost(const Error& reason);
    void retry();
    void goneBecause(const Error& reason);

    std::shared_ptr<SoundServer> server_;
    const Input input_;
    std::shared_ptr<AudioSink> sink_;
    ErrorReport report_;
    Executor mainQueue_;
    State state_ = State::idle;
    std::unique_ptr<MicrophoneStream> stream_;
    std::optional<SoundServer::WatchToken> watch_;
};

} // namespace vintrel
