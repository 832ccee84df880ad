// SPDX-License-Identifier: Apache-2.0
#include "sources/ComputerAudio.hpp"

namespace vintrel {

namespace {

SourceLifecycle::Kind kindOf(std::optional<std::int32_t> exclude,
                             std::shared_ptr<ParentTable> parents) {
    return {[exclude, parents](SoundServer& server, AudioHandler audio, Executor queue, Executor,
                               std::function<void()>,
                               Deadline deadline) -> std::unique_ptr<CaptureStream> {
                // Decided on the source's queue: the walk reads the process
                // table, which the server's thread must not wait for. The
                // capture follows every output by itself: there are no
                // changes to be told of.
                return server.capturePlayback(
                    [exclude, parents](const PlaybackStream& stream) {
                        return ComputerAudio::keptBy(exclude, *parents, stream);
                    },
                    !exclude, std::move(queue), std::move(audio), deadline);
            },
            "the computer's audio stopped and could not be started again: ", "vintrel.compsrc"};
}

} // namespace

ComputerAudio::ComputerAudio(std::shared_ptr<AudioSink> sink, std::optional<std::int32_t> exclude,
                             ErrorReport report, Executor mainQueue,
                             std::shared_ptr<SoundServer> server,
                             std::shared_ptr<ParentTable> parents)
    : SourceLifecycle(kindOf(exclude, std::move(parents)), std::move(sink), std::move(report),
                      std::move(mainQueue), std::move(server)) {}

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

} // namespace vintrel
