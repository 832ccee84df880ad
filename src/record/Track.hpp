// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "audio/Resampler.hpp"
#include "audio/WavWriter.hpp"
#include "common/ClockFollower.hpp"
#include "common/PcmBuffer.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "sources/AudioSink.hpp"

namespace vintrel {

// One recorded source on the recording's common timeline, whose frame 0 is
// the host time `zero`. Each captured buffer is converted to the output
// format and placed by its host time: until the first samples land they go
// exactly where they belong; after that, gaps and overlaps of more than 1600
// frames (0.1 s) are filled with silence or dropped, by their whole amount.
// Within that tolerance the file follows the source's own clock against the
// host clock (ClockFollower): a source whose clock runs a little fast or
// slow has single samples left out or repeated at quiet points, so that it
// stays on the host clock without a jump, and data the source lost is made
// up with silence. Converted samples are placed at the time they were
// captured: what the resampler held back from earlier buffers counts from
// before the buffer that brought it out. The track also measures the
// loudness of what it writes.
//
// All state is touched only on queue(), labelled "vintrel." + name.
class Track final : public AudioSink {
public:
    // Throws the writer's Error when `path` cannot be opened.
    Track(const std::string& path, std::uint64_t zero, const std::string& name);

    Track(const Track&) = delete;
    Track& operator=(const Track&) = delete;

    SerialQueue& queue() noexcept { return queue_; }

    // `hostTime` is when the buffer's first frame was captured. Must run on
    // queue().
    void append(const PcmBuffer& buffer, std::uint64_t hostTime);

    // AudioSink: append() on queue(), without waiting.
    void deliver(std::shared_ptr<const PcmBuffer> buffer, std::uint64_t hostTime) override;
    // The level reads 0 until samples come again.
    void interrupted() override;

    // Root mean square (full scale 1.0) of the samples written since the
    // previous call; the previous level again when none were (0 once the
    // source was interrupted). On any thread: the level lines never wait for
    // the queue, nor wake it.
    double takeLevel();

    // Where the file ends, in frames. Waits for the queue; never call it from
    // the queue itself.
    std::int64_t frames();

    // Writes out what the resampler still holds of the last buffers (they
    // follow what was written); nothing is appended after it. Waits for the
    // queue; never call it from the queue itself.
    void endOfInput();

    // Has the file's header brought up to date on the queue, without waiting.
    void updateHeader();

    // Pads the file with silence to `length` frames (if it is shorter) and
    // closes it. Waits for the queue; never call it from the queue itself.
    void finish(std::int64_t length);

private:
    // The writer's first failure is reported once; recording goes on.
    void reportWriteError();

    std::string path_;
    Resampler resampler_;
    WavWriter writer_;
    std::uint64_t zero_;
    bool placed_ = false;
    ClockFollower follower_;
    std::vector<std::int16_t> slipped_;
    // The level: written on queue(), taken on any thread.
    std::mutex levelMutex_;
    double sumSquares_ = 0;
    std::int64_t sampleCount_ = 0;
    double lastLevel_ = 0;
    bool writeErrorReported_ = false;
    // Last, so that it is made after the writer opened and, when the track
    // goes, runs what is still queued while everything else is alive.
    SerialQueue queue_;
};

} // namespace vintrel
