// SPDX-License-Identifier: Apache-2.0
#pragma once

// What every record stream of the recorder does with libpulse: the size of
// the pieces it asks for, taking what it holds, and asking the server how
// far its capture has got.

#include <cstdint>
#include <functional>
#include <optional>
#include <pulse/pulseaudio.h>

#include "platform/pulse/PulseConnection.hpp"

namespace vintrel::pulse {

// The piece a record stream asks the server to hand over at once, in bytes:
// a tenth of a second, as often as the levels need it and no more often.
//
// PulseAudio needs the stream to ask for its latency to be adjusted to the
// piece: without that it leaves a source at its longest period (a new output
// delivered seconds late). Capture times come from its reported latency.
//
// PipeWire's PulseAudio service makes the piece the stream's latency
// whatever the stream asks, so the graph runs at its usual period (at most
// its largest quantum) as with any ordinary capture. It hands over whole
// pieces only and keeps the rest of a period back, which arrival times
// cannot see; its write index does (CaptureTimer).
std::uint32_t fragmentBytes(const pa_sample_spec& spec);

// With the loop's lock held: a record stream about to stop asks for pieces of
// 10 ms instead, so that what PipeWire still holds of a whole piece comes
// over within a period. Nothing on PulseAudio, which needs no asking.
void askForSmallPieces(Connection& connection, pa_stream* stream);

// Host time of the frame at a record stream's read index, from the stream's
// timing information; nothing before the first timing update. Read it
// before pa_stream_drop moves the index.
std::optional<std::uint64_t> readIndexTime(pa_stream* stream);

// Takes everything a record stream holds readable now and drops it, chunk
// by chunk: `before(readableFrames)` once, while the read index still points
// at the first readable frame (the moment to read the stream's timing), then
// `chunk(data, frames)` for each chunk, with no data for a hole (frames the
// server lost; the time goes on). Every call into the library costs a
// system call or two and the server hands over many small chunks, so what
// is readable is timed once. Returns the frames taken.
std::size_t
drainRecordStream(pa_stream* stream, std::size_t frameBytes,
                  const std::function<void(std::size_t readable)>& before,
                  const std::function<void(const void* data, std::size_t frames)>& chunk);

// Asks PipeWire's PulseAudio service how far a record stream's capture has
// got. It moves the write index once a graph period, as the period's audio
// is captured, and answers with that index and the moment it answered; asked
// right after a piece came, when a period has just ended, the newest frame
// it counts was captured then to a fraction of a millisecond, whatever the
// size of the pieces, and what it keeps back of an unfinished piece is in
// the count. Measured on a 2048-frame period with 4800-frame pieces: the
// estimates of where a stream began stay within 0.2 ms of each other, where
// arrival times swing over 40 ms.
class CaptureTimer {
public:
    // The frames captured beyond the client's read index (read or not yet),
    // the host time at which they were counted, and the write index in
    // frames (see GraphPeriod).
    using Answer =
        std::function<void(std::uint64_t captured, std::uint64_t now, std::uint64_t written)>;

    CaptureTimer() = default;
    CaptureTimer(const CaptureTimer&) = delete;
    CaptureTimer& operator=(const CaptureTimer&) = delete;

    // A stream's first answers can come late, while the server is busy
    // setting streams up: the microphone waits for this many, the earliest
    // estimate among them counting.
    static constexpr std::uint64_t firstAnswers = 3;

    // With the loop's lock held: asks, unless a question is still on its
    // way. An answer counts everything read before it runs, so a source
    // asks after every piece and times its pieces once the answer has
    // vouched for them (ArrivalClock::count). `answer` runs on the loop's
    // thread; never after this is reset or destroyed.
    void ask(pa_stream* stream, std::size_t frameBytes, Answer answer);
    void reset();
    std::uint64_t answers() const { return answers_; }

private:
    static void answered(pa_stream* stream, int success, void* self);

    Operation pending_;
    std::uint64_t answers_ = 0;
    std::size_t frameBytes_ = 0;
    Answer answer_;
};

} // namespace vintrel::pulse
