// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

namespace vintrel {

// Capture times of one record stream from moments at which a number of its
// frames are known to have been captured already: the newest of them was
// captured at the latest "then", and a late report only makes that look
// later. The earliest such estimate of where the stream began is kept,
// allowed to creep later by 1 ms a second, so that the clocks of a sound
// card and of this machine may drift apart.
class ArrivalClock {
public:
    explicit ArrivalClock(double rate) : rate_(rate) {}
    // Host time of stream frame `position`, when the frames from there to
    // `position + readable` were captured by host time `now`.
    std::uint64_t timeOf(std::uint64_t position, std::uint64_t readable, std::uint64_t now);
    // Host time of stream frame `position` by the best estimate so far.
    std::uint64_t timeAt(std::uint64_t position) const;

    // What a count of the server's says about the frames not yet timed.
    struct Count {
        enum Kind {
            // On the line: everything counted so far can be timed.
            onTime,
            // Later than the line: late answers, or frames lost; the next
            // counts tell which, so what was counted had better wait for
            // them (at most `confirmations` - 1 in a row).
            doubtful,
            // The server lost `lostFrames` frames before this count (graph
            // cycles its capture missed on a busy machine, or a stall) and
            // counts on without them: they are to be put back as silence.
            lost,
        };
        Kind kind = onTime;
        std::uint64_t lostFrames = 0;
    };
    // The server had counted `counted` frames of the stream (lost ones put
    // back included) by host time `now`, asked for right after a piece
    // came (when its count has just moved on). An answer that comes late
    // only looks later; frames lost make every count after them look later
    // by the same amount, so the least lateness of `confirmations` late
    // counts in a row is taken for a loss. The graph loses whole cycles:
    // with its `period` known (nanoseconds, or 0) a count must be nearly a
    // period late to be doubtful, and a short loss must come out close to
    // whole periods, or it is taken for lateness. Lateness leaves the line
    // where it was, to work a loss it hides off by its creep. Lateness
    // that shows as the period changes is the server counting later from
    // then on: later counts are read with it taken off, unless it is a
    // stall (more than `mostCycles` of the longer of the two periods).
    Count count(std::uint64_t counted, std::uint64_t now, double period);
    // A count among a stream's first, while the server settles: single
    // answers come up to ~35 ms late, two in a row now and then, but of
    // three in a row one is within a few milliseconds of the line (3.5 ms
    // at most in 127 stream starts on PipeWire). A stall or a lost cycle
    // there (a restarted server stops as it sets itself up and streams
    // join) makes every count after it later by its length, and the line
    // of the first counts may still be late by their settling, so that
    // lost cycles come out short of whole periods: later than
    // `settlingNanoseconds` in `confirmations` counts in a row is a loss,
    // taken as measured.
    Count settle(std::uint64_t counted, std::uint64_t now);
    static constexpr double settlingNanoseconds = 15e6;
    static constexpr int confirmations = 3;
    // A count this much later than the line is doubtful, the period unknown.
    static constexpr double doubtNanoseconds = 5e6;
    // How far from whole periods a loss may come out: a count is at least
    // as late as its loss, and the line creeps by 1 ms a second meanwhile.
    static constexpr double earlySlackNanoseconds = 2e6;
    static constexpr double lateSlackNanoseconds = 3e6;
    // Losses of more periods than this are stalls, taken as measured.
    static constexpr double mostCycles = 4;

private:
    // The line moved on by the creep allowed since the last estimate.
    double creptOrigin(std::uint64_t now) const;
    // How much later than the line `counted` frames were counted by `now`;
    // the count then moves the line, if earlier.
    double lateness(std::uint64_t counted, std::uint64_t now);
    // Whether a count `late` after the line makes `confirmations` in a row.
    bool confirmed(double late);
    std::uint64_t frames(double nanoseconds) const;

    double rate_;
    bool started_ = false;
    double origin_ = 0; // host time of stream frame 0
    std::uint64_t last_ = 0;
    int doubts_ = 0;   // late counts in a row
    double least_ = 0; // the least lateness among them
    double period_ = 0;
    int sincePeriodChange_ = 2 * confirmations; // counts, up to that
    double mostRenumbered_ = 0;                 // nanoseconds, at the last change of period
    // Frames by which the server's counts fell behind without a loss.
    std::uint64_t renumbered_ = 0;
};

} // namespace vintrel
