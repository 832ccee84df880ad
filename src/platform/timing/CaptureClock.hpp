// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "platform/timing/ArrivalClock.hpp"
#include "platform/timing/GraphPeriod.hpp"

namespace vintrel {

// When each frame of one record stream was heard, from what the stream
// reports: its reads and when they came, the latency the server reports
// where it reports one, and the server's counts of captured frames with its
// write index. It says how far sound read so far may be handed on, and how
// much silence stands for frames the server lost. How the server's timing is
// read is chosen once, when the stream is opened; a stream that begins again
// (a new server, a new source) gets a new clock.
//
// Frames are numbered from the stream's first, lost ones included: a loss
// moves position() on by its length.
class CaptureClock {
public:
    enum class Strategy {
        // The server reports the latency of what is at the read index (as
        // PulseAudio does): the newest report times what was read, which
        // waits only for a first report and a piece's worth. A source is
        // never placed later than its sound came.
        reportedLatency,
        // The server reports no useful latency (PipeWire's PulseAudio
        // service) but counts what it captured in whole graph cycles: reads
        // are timed by their arrival until its counts vouch for them.
        serverCount,
    };
    enum class Heard {
        // A source: when its frames were captured.
        whenCaptured,
        // An output's monitor: when the output plays it. The server's
        // counts tell when the graph took it, a graph period earlier.
        whenPlayed,
    };
    struct Settings {
        double rate = 48000;
        // The piece the stream hands over at once, in frames.
        std::uint64_t pieceFrames = 4800;
        Strategy strategy = Strategy::reportedLatency;
        Heard heard = Heard::whenCaptured;
    };

    explicit CaptureClock(Settings settings);

    const Settings& settings() const { return settings_; }
    // Whether the stream's owner asks the server for its counts (counted()).
    bool wantsCounts() const { return settings_.strategy == Strategy::serverCount; }

    // The server hands over whole pieces only, keeping the rest of a cycle
    // back: a stream about to stop asks for small ones.
    bool holdsPiecesBack() const { return wantsCounts(); }

    // Before a read: `readable` frames wait from position() on, at host
    // time `now`. `reported()` gives the host time of the frame at
    // position() by the server's reported latency, when it has reported
    // one; it is asked only where the latency is used.
    void arrived(std::uint64_t readable, std::uint64_t now,
                 const std::function<std::optional<std::uint64_t>()>& reported);
    // Frames taken by the read (holes included).
    void advance(std::uint64_t frames) { position_ += frames; }
    std::uint64_t position() const { return position_; }

    // Host time at which stream frame `position` was heard, by the best
    // estimate so far; nothing before the first read.
    std::optional<std::uint64_t> timeAt(std::uint64_t position) const;

    // Whether sound read so far may be handed on at timeAt(): where the
    // latency is reported, once the first report is in. With counts, once their first ones (and,
    // for a monitor, the graph's period) are in, each read waits for the count asked right after it
    // (it comes within a millisecond), and a doubtful count holds everything until the next ones
    // tell lateness from a loss, so that a loss goes before the frames after it, not after them.
    // What counts do not vouch for in `holdSeconds` goes on by its arrivals.
    bool releasable() const;

    // What a count tells the stream's owner.
    struct Verdict {
        // Frames the server lost before this count, by which position()
        // moved on.
        std::uint64_t lostFrames = 0;
        // How many of them to put back as silence: all of a loss up to
        // `mostSilenceSeconds`, none of a longer one (a stall, a suspended
        // source), which the consumer sees as a gap in the times and fills.
        std::uint64_t silentFrames = 0;
        // Where the loss lies: the stream frame after the last one an
        // on-time count vouched for. Frames from there on move on by the
        // loss (a stall comes right after what the server last counted,
        // and lost cycles somewhere in the piece after it); the silence
        // goes there, or before the first frame not yet handed on if that
        // is later.
        std::uint64_t at = 0;

        // How many of `frames` frames from stream frame `position` (as
        // numbered before the loss) came before it.
        std::uint64_t before(std::uint64_t position, std::uint64_t frames) const {
            return at <= position ? 0 : std::min(frames, at - position);
        }
    };
    // The server had `captured` frames beyond the read index at host time
    // `now` (asked right after a read), its write index at `written`.
    Verdict counted(std::uint64_t captured, std::uint64_t now, std::uint64_t written);

    // The graph's period, in frames, once its write indexes leave it in no
    // doubt (0 before).
    std::uint64_t periodFrames() const;

    // How long after it was heard a stream's sound may still come: a piece
    // is a tenth of a second, and PulseAudio hands it over a little after
    // its last frame (0.2 s). PipeWire's service hands whole pieces over at
    // the end of a graph period (up to 43 ms later), on a busy machine now
    // and then ~100 ms later still, and a doubtful count holds them for
    // the two pieces after (0.5 s).
    static constexpr double latenessSeconds(Strategy strategy) {
        return strategy == Strategy::serverCount ? 0.5 : 0.2;
    }

    // A stream's first answers can come late while the server sets streams
    // up: the earliest estimate of the first few counts, none of them
    // doubtful, places it, and only a stall or a lost cycle among them is a
    // loss.
    static constexpr int firstCounts = 3;
    // Counts vouch for a stream in this time or the stream goes on without.
    static constexpr double holdSeconds = 2;
    // PulseAudio reports a source from its last look at it: where the source
    // does not report what it holds (a virtual source made from an output's
    // monitor reports nothing), the report is late by the time since the
    // source last handed sound on, up to one of its blocks (5 ms seen). The
    // timing updates come at steady intervals and hit the blocks at nearly the
    // same point for seconds on end, so that a stream's first reports can all
    // be late by most of a block, and the stream's place with them. Later than
    // its arrivals by more than this, a report follows frames the server
    // dropped.
    static constexpr double reportSlackNanoseconds = 10e6;
    // Losses put back as silence, at most. Both consumers (a track and the
    // mix) join a piece to the one before it within 0.1 s and place one
    // further off by its time: a loss ten times that is bridged exactly by
    // either from the times alone, and silence for it would only cost
    // memory (a minute of it, as a suspended source can lose, is tens of
    // megabytes). Below it silence keeps the join right; a loss is put back
    // whole or not at all, so no short remainder is ever joined over.
    static constexpr double mostSilenceSeconds = 1;

private:
    double playDelayNanoseconds() const;

    Settings settings_;
    std::uint64_t position_ = 0;
    bool read_ = false; // anything timed yet
    // Latency strategy: the frame the newest report timed, and when. Each
    // report follows from the server's last answer, which places every
    // frame read since on one line whatever the size of the reads; the
    // newest answer is the best, a stream's first ones come while its
    // source is still settling.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> report_;
    // The arrivals: what a source's reports are held to, and all there is
    // until the first report (or, with counts, the first counts).
    ArrivalClock arrival_;
    // Count strategy.
    GraphPeriod period_;
    int counts_ = 0;
    bool anchored_ = false; // the first counts are in
    bool doubt_ = false;    // the last count was doubtful
    // position() at the last count: what lies beyond awaits the next.
    std::uint64_t countedUpTo_ = 0;
    // The frames the last on-time count vouched for.
    std::uint64_t vouched_ = 0;
    // The period the stream is placed by, once released (whenPlayed).
    std::uint64_t placedPeriod_ = 0;
};

} // namespace vintrel
