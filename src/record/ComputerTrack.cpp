// SPDX-License-Identifier: Apache-2.0
#include "record/ComputerTrack.hpp"

#include <unistd.h>

#include "common/EventStream.hpp"

namespace vintrel {

namespace {

const char* const computerName = "computer";
const char* const unsupportedMessage =
    "recording the computer's audio needs a sound server that can capture what is played, so "
    "only the microphone is recorded";
const char* const failedMessage =
    "the computer's audio could not be recorded, so only the microphone is: ";

} // namespace

void startComputerTrack(const std::string& path, std::uint64_t zero,
                        std::optional<std::int32_t> exclude, bool supported, Executor mainQueue,
                        std::shared_ptr<SoundServer> server,
                        std::function<void(std::optional<ComputerTrack>)> done) {
    // A computer.wav of an earlier recording must not stand beside this
    // recording's microphone.wav as if it belonged to it.
    const auto without = [path, done](const std::string& message) {
        unlink(path.c_str());
        emitError(message);
        done(std::nullopt);
    };
    if (!supported) {
        without(unsupportedMessage);
        return;
    }
    std::shared_ptr<Track> track;
    try {
        track = std::make_shared<Track>(path, zero, computerName);
    } catch (const Error& error) {
        without(failedMessage + error.description());
        return;
    }
    auto source = std::make_shared<ComputerAudio>(track, exclude, emitError, std::move(mainQueue),
                                                  std::move(server));
    // The source holds this until it reports, and lets go of it then.
    source->start([track, source, without, done](std::optional<Error> failure) {
        if (failure) {
            track->finish(0);
            without(failedMessage + failure->description());
            return;
        }
        done(ComputerTrack{track, source});
    });
}

} // namespace vintrel
