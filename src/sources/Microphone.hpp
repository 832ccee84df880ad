#pragma once

#include <memory>
#include <optional>

#include "platform/pulse/SoundSystem.hpp"

namespace vintrel {

class Track;

// Posts work on the process's main queue.
Executor mainQueueExecutor();

// The default input, captured through a capture engine and handed to its
// track buffer by buffer. After a change of the audio devices under it, it
// builds a new engine and carries on, or reports once that it cannot.
//
// Held by std::shared_ptr: the change handler holds the source weakly.
class Microphone : public std::enable_shared_from_this<Microphone> {
public:
    // `mainQueue` runs the change handler (and must be the queue that calls
    // start() and stop()); `system` is the sound server to capture from.
    explicit Microphone(std::shared_ptr<Track> track, Executor mainQueue = mainQueueExecutor(),
                        std::shared_ptr<SoundSystem> system = soundSystem());

    Microphone(const Microphone&) = delete;
    Microphone& operator=(const Microphone&) = delete;

    // Throws the Error of install(): "there is no microphone to record
    // from" (domain "vintrel", code 1), or the engine's own start error.
    void start();
    void stop();

private:
    void install();
    void release();
    void configurationChanged();

    std::shared_ptr<SoundSystem> system_;
    std::unique_ptr<CaptureEngine> engine_;
    std::shared_ptr<Track> track_;
    std::optional<CaptureEngine::Token> observer_;
    Executor mainQueue_;
};

} // namespace vintrel
