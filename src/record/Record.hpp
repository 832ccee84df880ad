// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Threads of a recording, what each one owns, and the order of locks.
//
// - main: start-up, then the main queue: the rest of the start-up as each
//   source reports its first stream, the timers (levels, headers), the stop
//   signals, the stop, and every notice of the sources (Microphone,
//   ComputerAudio: SourceLifecycle), which own their state there (no lock).
//   It never waits for the server, except for what a stop still collects.
// - "vintrel.input" (LineReader): reads standard input; owns nothing, posts
//   the stop to the main queue.
// - "vintrel.pulse": libpulse's loop thread. Owns every libpulse object (the
//   connection, on PipeWire each playback monitor's own connection, each
//   microphone stream and playback monitor, on PulseAudio the monitor of an
//   output captured whole and the hand-over to and from it, the mix and its
//   cycle) together
//   with any thread that holds the loop's lock. On
//   PulseAudio it looks at the server at most once a pace (up to 20 ms).
//   It hands each microphone buffer, and each cycle of the mix when its
//   time has come (a tick of the loop's, taken at the next look), straight
//   to the track's queue: the streams' audio handlers are its own.
// - "vintrel.reconn": after a lost connection, tries a new one every half
//   second for as long as a source watches; owns nothing of its own.
// - "vintrel.micsrc", "vintrel.outsrc" (with --cancel-echo),
//   "vintrel.compsrc" (with --computer): each source's queue (Microphone on
//   the microphone, on what the output plays, ComputerAudio). Opens the
//   source's stream, waiting for the server up to one deadline, and reports
//   it to the main queue; closes a stream that opened after the stop. Owns
//   the open under way. ComputerAudio's also decides which playback streams
//   are kept (walking the process table), off the loop's lock.
// - "vintrel.microphone", "vintrel.computer" (shown cut to 15 characters):
//   each Track's queue; owns the track's writer and resampler, and writes
//   its level, which the main queue takes under the track's level mutex (and
//   the microphone's, with --cancel-echo, the echo removal and the played
//   sound's placement, which the output's stream hands there).
// - "vintrel.output": writes the event lines in order.
//
// Lock order: the loop's lock before the connection's wait mutex, before
// the mix's mutex (StreamMixer), and before a source's door to its queue
// (SourceLifecycle); the loop's lock before the connection's pace mutex;
// the loop's lock before a source's gate around its sink, which the loop's
// thread takes to hand a buffer on; under the gate only the sink's queue
// takes its own mutex. A track's level mutex is innermost. No lock is held while waiting on a
// queue, and a queue's work never waits for the loop's lock while that queue is waited on under it.

namespace vintrel {

class SignalSource;

// Records the microphone (and, with `computer`, the computer's audio) into
// `dir` until told to stop; with `cancelEcho`, the microphone without the
// echo of what the output plays. Never returns: it ends the process.
[[noreturn]] void runRecord(const std::string& dir, bool computer,
                            std::optional<std::int32_t> exclude, bool cancelEcho = false);

// The stop-signal watches of the recording, kept for the rest of the process.
std::vector<std::shared_ptr<SignalSource>>& signalSources();

} // namespace vintrel
