// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the capture sources need of the sound server, in the recorder's own
// terms: a stream of the default microphone, a capture of everything that
// is played except what the caller leaves out, and word of the connection
// being lost and coming back. One implementation speaks to PulseAudio (and
// PipeWire's PulseAudio service) through libpulse (soundServer()); unit
// tests of the sources script their own.
//
// Nothing here names the server's library, so the sources never see it.
// The decisions (what a change means, which line to write, which streams
// to leave out) are the sources'; this layer only does what it is told.
//
// On macOS the same calls would map to: openMicrophone, an audio engine's
// input node with a tap on it (its configuration-change notice as
// `changed`); capturePlayback, a process tap of all processes but the
// excluded ones inside a private aggregate device with an IO procedure
// (`keep` asked for each process object as the process list changes);
// watch, the hardware layer's device-list and default-input listeners
// (that system has no connection to lose).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/Error.hpp"
#include "common/PcmBuffer.hpp"

namespace vintrel {

// Runs work somewhere else, later: on the main queue, on a serial queue.
using Executor = std::function<void(std::function<void()>)>;

// Every wait for the server gives up after this long, so that a stalled
// server never holds up a recording.
inline constexpr std::int64_t serverTimeLimitMilliseconds = 2000;

// When an open gives up: one instant for all of it (connecting, asking the
// server, the stream becoming ready), however many questions it takes.
using Deadline = std::chrono::steady_clock::time_point;

inline Deadline serverDeadline() {
    return std::chrono::steady_clock::now() +
           std::chrono::milliseconds(serverTimeLimitMilliseconds);
}

// Captured audio and the host time of its first frame (nothing when the
// server told no timing). Called on the server's thread (or the one that
// stops the stream), one buffer at a time, in capture order; it returns at
// once, as it holds up every other stream of the server meanwhile.
using AudioHandler =
    std::function<void(std::shared_ptr<const PcmBuffer> buffer, std::optional<std::uint64_t> time)>;

// What every open stream of the server does: hand over audio until it is
// stopped.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    virtual AudioFormat format() const = 0;
    // Hands over what there is up to host time `until` (0: what there is
    // now), then calls nothing more. Repeating it does nothing.
    virtual void stop(std::uint64_t until) = 0;
};

// A record stream on the source that was the server's default when it was
// opened, at that source's own rate and channel count, as float, in buffers
// of a tenth of a second. It never follows the server to another source.
// Its stop waits a few tens of milliseconds at most for what the server
// captured before `until` and is still on its way; the last buffer may be
// short.
class MicrophoneStream : public CaptureStream {};

// One mono signal of everything the server plays, stream by stream, except
// the streams the caller leaves out. It runs on its own clock a short,
// fixed delay behind real time, silence while nothing plays. Its stop
// hands over the mix up to `until`: what the server has already
// delivered, silence for the rest.
class PlaybackCapture : public CaptureStream {};

// What a playback stream plays, as far as the server's other objects tell.
enum class StreamOrigin {
    // A program's own sound, or a stream nothing more is known of.
    program,
    // How one of the server's own outputs (a combined, remapped, filtered
    // or echo-cancelled output) passes what is played into it on to the
    // output it plays on.
    output,
    // A loopback from the monitor of an output: what that output plays.
    monitor,
    // A loopback from a source that is no output's monitor (a microphone).
    source,
};

// A playback stream as the capture first learns of it, and again whenever
// the server tells more (its process id often comes later, and what it
// plays may show only once the rest of its loopback or output is there).
struct PlaybackStream {
    std::uint32_t id = 0;
    std::optional<std::int32_t> processId;
    StreamOrigin origin = StreamOrigin::program;
};

class SoundServer {
public:
    virtual ~SoundServer() = default;

    // The opens wait for the server, until `deadline` at the latest: they
    // are called off the main queue. Each stream hands its audio to `audio`
    // from the moment it is open.
    //
    // Throws an Error: code 1 "there is no microphone to record from" when
    // the server answers without a usable default source (none, or the
    // monitor of an output); otherwise why the server could not be reached
    // or the stream not opened, in the server library's words. `changed`
    // runs through `queue` when the stream is no longer the one to record:
    // another default source, its source gone, the stream failed. The loss
    // of the whole connection goes to the watchers instead.
    virtual std::unique_ptr<MicrophoneStream> openMicrophone(AudioHandler audio, Executor queue,
                                                             std::function<void()> changed,
                                                             Deadline deadline) = 0;

    // The same kind of stream on what the default output plays: all of it,
    // every program's sound, timed when the output plays it (when a
    // microphone beside the speakers could first hear it). Throws an Error
    // when there is no output or it cannot be captured; `changed` runs when
    // the default output changes or the output goes. A server that cannot
    // do this says so.
    virtual std::unique_ptr<MicrophoneStream> openOutputSound(AudioHandler audio, Executor queue,
                                                              std::function<void()> changed,
                                                              Deadline deadline);

    // `keep` decides for every playback stream as it appears and again when
    // more is learned of it; a stream it turns down is never captured, one
    // it turns down later is dropped alone. It runs through `decisions`,
    // never on the server's thread, so that it may take its time.
    // `everyProgram` says that it keeps every program's stream and turns
    // down only those that pass on what an output plays: the server may
    // then capture what an output plays as a whole where that is the same
    // sound. Throws an Error when the server cannot be reached.
    virtual std::unique_ptr<PlaybackCapture>
    capturePlayback(std::function<bool(const PlaybackStream&)> keep, bool everyProgram,
                    Executor decisions, AudioHandler audio, Deadline deadline) = 0;

    struct Watcher {
        // The connection failed; every stream and capture on it is dead.
        std::function<void(const Error& reason)> lost;
        // A new connection is ready after a loss (the layer keeps trying,
        // every half second, for as long as anyone watches).
        std::function<void()> back;
        // Sources or outputs appeared, went or the default changed.
        std::function<void()> sourcesChanged;
    };
    using WatchToken = std::uint64_t;
    // Every call of `watcher` runs through `queue`, never after unwatch
    // returned (when unwatch is called on that queue).
    virtual WatchToken watch(Executor queue, Watcher watcher) = 0;
    virtual void unwatch(WatchToken token) = 0;

    // The recording stops now: every stream asks the server for what it
    // still holds at once, so that the sources' stops, one after the
    // other, wait for it only once.
    virtual void finishing() {}
};

// The process's one connection to the user's sound server.
std::shared_ptr<SoundServer> soundServer();

} // namespace vintrel
