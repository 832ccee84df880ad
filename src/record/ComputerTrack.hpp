// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/sound/SoundServer.hpp"
#include "record/Track.hpp"
#include "sources/ComputerAudio.hpp"

namespace vintrel {

// What the computer plays, on a track of its own beside the microphone's.
struct ComputerTrack {
    std::shared_ptr<Track> track;
    std::shared_ptr<ComputerAudio> source;
};

// Starts recording what the computer plays into `path`, placed on the
// recording's timeline from `zero`, leaving out the process tree of
// `exclude`. `done` runs on `mainQueue` (or at once) with the track and its
// source, or with nothing when the computer's sound is not recorded: then
// one error line says why, and a file at `path` from an earlier recording is
// gone, so that it is never taken for this recording's. `supported` tells
// whether the server can capture what is played at all.
void startComputerTrack(const std::string& path, std::uint64_t zero,
                        std::optional<std::int32_t> exclude, bool supported, Executor mainQueue,
                        std::shared_ptr<SoundServer> server,
                        std::function<void(std::optional<ComputerTrack>)> done);

} // namespace vintrel
