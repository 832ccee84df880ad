// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/sound/SoundServer.hpp"
#include "sources/AudioSink.hpp"
#include "sources/ProcessTree.hpp"
#include "sources/SourceLifecycle.hpp"

namespace vintrel {

// What the computer plays: every program's playback stream except those of
// an excluded process tree, decided stream by stream, and none of the
// streams that pass on what an output plays (a stream found to belong
// to the tree later is dropped alone, nothing else is interrupted). When the
// connection to the server is lost it reports once and waits; when the
// server answers again it records again, silently, at its true place on the
// timeline (SourceLifecycle).
class ComputerAudio final : public SourceLifecycle {
public:
    // `mainQueue` runs start(), stop() and every notice.
    ComputerAudio(std::shared_ptr<AudioSink> sink, std::optional<std::int32_t> exclude,
                  ErrorReport report, Executor mainQueue = mainQueueExecutor(),
                  std::shared_ptr<SoundServer> server = soundServer(),
                  std::shared_ptr<ParentTable> parents = std::make_shared<KernelParentTable>());

    // Whether a playback stream is recorded.
    static bool keptBy(std::optional<std::int32_t> exclude, ParentTable& parents,
                       const PlaybackStream& stream);
};

} // namespace vintrel
