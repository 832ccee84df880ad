// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "audio/Resampler.hpp"
#include "audio/WavWriter.hpp"
#include "common/PcmBuffer.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "record/EchoRemoval.hpp"
#include "record/Placement.hpp"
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
// With the echo removed, the placed audio passes an EchoRemoval before the
// file (and the level), fed with the played sound through referenceSink().
//
// All state is touched only on queue(), labelled "vintrel." + name, but the
// level's, which takeLevel() reads from any thread.
class Track final : public AudioSink, public std::enable_shared_from_this<Track> {
public:
    enum class Echo { kept, removed };

    // Throws the writer's Error when `path` cannot be opened, or the echo
    // canceller's when it cannot be set up.
    Track(const std::string& path, std::uint64_t zero, const std::string& name,
          Echo echo = Echo::kept);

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

    // Where the played sound goes whose echo is removed from this track
    // (with Echo::removed): appended on queue(), like the track's own. The
    // track must be held by a std::shared_ptr, which the sink shares.
    std::shared_ptr<AudioSink> referenceSink();

    // Root mean square (full scale 1.0) of the samples written since the
    // previous call; the previous level again when none were (0 once the
    // source was interrupted). From any thread: it is read ten times a
    // second, and waiting for the queue each time woke two threads for it.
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
    // What reaches the file, measured on its way.
    class FileOutput final : public TimelineOutput {
    public:
        explicit FileOutput(Track& track) : track_(track) {}
        void silence(std::int64_t frames) override;
        void samples(std::span<const std::int16_t> samples) override;

    private:
        Track& track_;
    };
    class ReferenceSink;

    TimelineOutput& placed() {
        return echoRemoval_ ? static_cast<TimelineOutput&>(*echoRemoval_) : fileOutput_;
    }
    // The writer's first failure is reported once; recording goes on.
    void reportWriteError();

    std::string path_;
    WavWriter writer_;
    Placement placement_;
    FileOutput fileOutput_{*this};
    std::unique_ptr<EchoRemoval> echoRemoval_;
    // The level's state; written on queue(), taken from anywhere.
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
