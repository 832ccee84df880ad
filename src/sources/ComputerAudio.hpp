// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/sound/SoundServer.hpp"
#include "sources/AudioSink.hpp"
#include "sources/ProcessTree.hpp"

namespace vintrel {

// What the computer plays: every program's playback stream except those of
// an excluded process tree, decided stream by stream, and none of the
// streams that pass on what an output plays (a stream found to belong
// to the tree later is dropped alone, nothing else is interrupted). When the
// connection to the server is lost it reports once and waits; when the
// server answers again it records again, silently, at its true place on the
// timeline.
//
// Its state is touched only on its queue "vintrel.compsrc". Held by
// std::shared_ptr: the server's notices hold the source weakly.
class ComputerAudio : public std::enable_shared_from_this<ComputerAudio> {
public:
    ComputerAudio(std::shared_ptr<AudioSink> sink, std::optional<std::int32_t> exclude,
                  ErrorReport report, std::shared_ptr<SoundServer> server = soundServer(),
                  std::shared_ptr<ParentTable> parents = std::make_shared<KernelParentTable>());

    ComputerAudio(const ComputerAudio&) = delete;
    ComputerAudio& operator=(const ComputerAudio&) = delete;

    // Throws the server's Error when nothing can be captured.
    void start();
    // Hands over the mix up to host time `until`, then records no more.
    void stop(std::uint64_t until);

private:
    enum class State { idle, recording, gone, stopped };

    // Whether a playback stream is recorded; asked on the server's thread.
    static bool keptBy(std::optional<std::int32_t> exclude, ParentTable& parents,
                       const PlaybackStream& stream);
    void open();
    void lost(const Error& reason);
    void retry();

    std::shared_ptr<AudioSink> sink_;
    const std::optional<std::int32_t> exclude_;
    ErrorReport report_;
    std::shared_ptr<SoundServer> server_;
    std::shared_ptr<ParentTable> parents_;
    // On queue_.
    State state_ = State::idle;
    std::unique_ptr<PlaybackCapture> capture_;
    std::optional<SoundServer::WatchToken> watch_;
    // Last, so that what it still runs finds everything alive.
    std::shared_ptr<SerialQueue> queue_;
};

} // namespace vintrel
