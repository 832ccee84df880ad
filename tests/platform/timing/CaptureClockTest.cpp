// SPDX-License-Identifier: Apache-2.0
// The capture clock fed what a server reports of one stream, as sequences:
// a graph that runs in cycles, hands over pieces once it holds one, and
// answers counts after each, late or on time, losing cycles now and then.
// Whatever it reports, what the clock lets go must be placed where it was
// heard, a loss must come back as its silence, and nothing let go may move.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "platform/timing/CaptureClock.hpp"

namespace vintrel {
namespace {

constexpr double rate = 48000;
constexpr std::uint64_t piece = 4800;
constexpr double ms = 1e6;
constexpr std::uint64_t start = 1'000'000'000'000; // host time of the graph's first cycle

struct Sequence {
    const char* what;
    std::uint64_t period;          // frames of the graph's cycles, at first
    std::uint64_t laterPeriod = 0; // the period from cycle `changeAt` on
    std::uint64_t changeAt = 0;
    double graphRate = rate;        // a 44.1 kHz graph is resampled to the stream
    double burst = 0;               // ms the server sits on the first pieces
    std::set<int> lateAnswers = {}; // pieces whose count answers `lateMs` late
    std::set<int> lostCycles = {};  // cycles the server's capture missed
    int strayAt = -1;               // a cycle cut to half a period
    double stallMs = 0;             // the server stops for this long at cycle `stallAt`
    bool played = false;            // a monitor, heard a period after the graph takes it
    double lateMs = 30;
    int stallAt = 100;
    // Ms by which the answers after the first pieces lag the counts they
    // bring, one a piece, as a new stream's do while the server settles.
    std::vector<double> settlingMs = {};
    // Pieces the server hands over a cycle after it holds them, as it does
    // now and then with a new stream's first.
    std::set<int> heldPieces = {};
};

struct Outcome {
    double worst = 0;            // ms between a released frame's time and when it was heard
    double moved = 0;            // ms the placement of pieces placed right moved, at most
    std::uint64_t misplaced = 0; // frames let go further off than the tolerance
    std::uint64_t lost = 0;
    std::uint64_t silent = 0;
    int released = 0; // pieces let go
};

// Frames let go further than `tolerance` ms from where they were heard are
// misplaced.
Outcome run(const Sequence& s, double tolerance, int pieces = 60) {
    CaptureClock clock(
        {rate, piece, CaptureClock::Strategy::serverCount,
         s.played ? CaptureClock::Heard::whenPlayed : CaptureClock::Heard::whenCaptured});
    // The graph: cycle ends in host time and the write index after each.
    struct Cycle {
        double end; // host time, ns
        std::uint64_t written;
        std::uint64_t period;
    };
    std::vector<Cycle> cycles;
    double time = start;
    double written = 0; // stream frames, exactly
    std::uint64_t skipped = 0;
    std::vector<std::pair<std::uint64_t, double>>
        heard; // (written frames, when the first was heard)
    for (int k = 0; cycles.empty() || cycles.back().written < (pieces + 4) * piece; ++k) {
        const std::uint64_t period =
            s.laterPeriod && k >= static_cast<int>(s.changeAt) ? s.laterPeriod : s.period;
        double length = static_cast<double>(period) / s.graphRate * 1e9;
        if (k == s.strayAt) length /= 2;
        if (k == s.stallAt && s.stallMs > 0) time += s.stallMs * ms;
        const double frames = length * 1e-9 * rate;
        if (s.lostCycles.count(k)) {
            skipped += static_cast<std::uint64_t>(std::llround(frames));
            time += length;
            continue;
        }
        heard.emplace_back(static_cast<std::uint64_t>(written),
                           time + (s.played ? length : 0) - static_cast<double>(0));
        written += frames;
        time += length;
        cycles.push_back({time, static_cast<std::uint64_t>(written), period});
    }
    if (s.stallMs > 0)
        skipped += static_cast<std::uint64_t>(std::llround(s.stallMs * ms * rate / 1e9));
    // When stream frame n (lost ones not counted) was heard.
    const auto truth = [&](std::uint64_t n) {
        std::size_t i = 0;
        while (i + 1 < heard.size() && heard[i + 1].first <= n) ++i;
        return heard[i].second + static_cast<double>(n - heard[i].first) * 1e9 / rate;
    };

    Outcome out;
    std::uint64_t handed = 0; // stream frames handed over (without losses)
    struct Held {
        std::uint64_t position; // the clock's number of its first frame
        std::uint64_t read;     // frames read before it
        std::uint64_t frames;
    };
    std::vector<Held> held;
    std::map<std::uint64_t, double> placed; // clock position -> error when let go
    const auto release = [&] {
        if (!clock.releasable()) return;
        for (const auto& [position, read, frames] : held) {
            const double error = static_cast<double>(*clock.timeAt(position)) - truth(read);
            ++out.released;
            if (std::abs(error) > tolerance * ms) {
                out.misplaced += frames;
                continue;
            }
            out.worst = std::max(out.worst, std::abs(error) / ms);
            placed[position] = error;
        }
        held.clear();
    };
    std::size_t c = 0;
    for (int p = 0; p < pieces; ++p) {
        while (cycles[c].written < handed + piece) ++c;
        if (s.heldPieces.count(p)) ++c;
        const double burst = s.burst * ms;
        const double arrival = std::max(cycles[c].end + 0.5 * ms, start + burst);
        clock.arrived(piece, static_cast<std::uint64_t>(arrival), [] { return std::nullopt; });
        held.push_back({clock.position(), handed, piece});
        clock.advance(piece);
        handed += piece;
        release();
        const double answer = arrival + 1 * ms + (s.lateAnswers.count(p) ? s.lateMs * ms : 0);
        const double lag =
            static_cast<std::size_t>(p) < s.settlingMs.size() ? s.settlingMs[p] * ms : 0;
        std::size_t d = c;
        while (d + 1 < cycles.size() && cycles[d + 1].end <= answer) ++d;
        const std::uint64_t index = cycles[d].written;
        const CaptureClock::Verdict verdict = clock.counted(
            cycles[d].written - handed, static_cast<std::uint64_t>(answer + lag), index);
        out.lost += verdict.lostFrames;

        out.silent += verdict.silentFrames;
        // Held frames move on by a loss, as the owners move them.
        // Held frames from the loss on move on by it, as the owners move
        // them: a piece it falls in is split there.
        std::vector<Held> moved;
        for (const Held& h : held) {
            const std::uint64_t before = verdict.before(h.position, h.frames);
            if (before > 0) moved.push_back({h.position, h.read, before});
            if (before < h.frames) {
                moved.push_back(
                    {h.position + before + verdict.lostFrames, h.read + before, h.frames - before});
            }
        }
        held = moved;
        release();
    }
    (void)skipped;
    // Consecutive placements: how far apart their errors are.
    double previous = NAN;
    for (const auto& [position, error] : placed) {
        if (!std::isnan(previous)) out.moved = std::max(out.moved, std::abs(error - previous) / ms);
        previous = error;
    }
    return out;
}

TEST(CaptureClock, PlacesWhatItLetsGoWhereItWasHeard) {
    struct Case {
        Sequence sequence;
        double worst;         // ms, at most
        std::uint64_t lost;   // frames reported lost
        std::uint64_t silent; // of them put back as silence
        // Frames that may be misplaced: where a loss lies among the frames
        // after the last on-time count is not known, and they are placed as
        // if it came right after them.
        std::uint64_t misplaced = 0;
        double moved = 1.0; // ms the placement may move, at most
    };
    const std::vector<Case> cases = {
        {{"steady", 2048}, 2.5, 0, 0},
        {{"steady, a monitor", 2048, 0, 0, rate, 0, {}, {}, -1, 0, true}, 2.5, 0, 0},
        {{"late answers", 2048, 0, 0, rate, 0, {10, 20, 21, 35}}, 2.5, 0, 0},
        {{"a stray index", 2048, 0, 0, rate, 0, {}, {}, 60}, 2.5, 0, 0},
        {{"a lost cycle", 2048, 0, 0, rate, 0, {}, {70}}, 2.5, 2048, 2048, piece},
        {{"a lost cycle, a monitor", 2048, 0, 0, rate, 0, {}, {70}, -1, 0, true},
         2.5,
         2048,
         2048,
         piece},
        {{"a stall", 2048, 0, 0, rate, 0, {}, {}, -1, 3000}, 2.5, 144000, 0, piece},
        {{"a period that shortens", 2048, 512, 80}, 2.5, 0, 0},
        {{"a 44.1 kHz graph", 1024, 0, 0, 44100}, 2.5, 0, 0},
        // Steps of a graph at another rate share no period to read: a
        // monitor there is placed when the graph took its sound.
        {{"a 44.1 kHz graph, a monitor", 1024, 0, 0, 44100, 0, {}, {}, -1, 0, true}, 23.5, 0, 0},
        // Its first counts come late, so that three write-index steps are
        // even multiples of the period (8192, 4096, 4096 frames on a
        // 2048-frame graph): placed by a period of 4096 frames, the stream
        // would be 43 ms late until the next step showed, then move.
        {{"a monitor's first counts late", 2048, 0, 0, rate, 0, {0, 1, 3}, {}, -1, 0, true, 45},
         2.5,
         0,
         0},
        // The server holds its first two pieces a cycle longer, so that the
        // first write-index steps are 8192, 4096, 4096, 4096 frames on a
        // 2048-frame graph, as on a graph of 4096: placed by that, the
        // monitor would be 43 ms late until the next step showed, then move.
        {{.what = "a monitor's first pieces held a cycle",
          .period = 2048,
          .played = true,
          .heldPieces = {0, 1}},
         2.5,
         0,
         0},
        {{.what = "a monitor on a graph of 1024 frames, its first pieces held a cycle",
          .period = 1024,
          .played = true,
          .heldPieces = {0, 1}},
         2.5,
         0,
         0},
        // Longer than PipeWire's graphs run by default: the monitor goes by
        // 2048 frames, half a period early, until a whole window of steps
        // shows the period, and is placed right from then on.
        {{.what = "a monitor on a graph of 4096 frames", .period = 4096, .played = true},
         2.5,
         0,
         0,
         GraphPeriod::kept * piece},
        {{.what = "a monitor, a browser's short period", .period = 512, .played = true}, 2.5, 0, 0},
        {{.what = "a monitor, a period that shortens",
          .period = 2048,
          .laterPeriod = 512,
          .changeAt = 80,
          .played = true},
         2.5,
         0,
         0},
        // The first pieces come at once, as PipeWire's service sends what a
        // monitor gathered while it was being set up.
        {{"a monitor's first pieces in a burst", 2048, 0, 0, rate, 700, {}, {}, -1, 0, true},
         1.5,
         0,
         0},
        // A restarted PipeWire stops for a while as it sets itself up, now
        // and then among a new stream's first counts: what came after is
        // placed after the stall, not as if it had come on at once.
        {{.what = "a stall after the first count", .period = 2048, .stallMs = 300, .stallAt = 3},
         2.5,
         14400,
         14400,
         piece},
        // Neither whole periods nor many of them: taken for late answers
        // once the first counts are in, and everything after it placed
        // that much early, until the creep of the line works it off.
        {{.what = "a 150 ms stall after the first count",
          .period = 2048,
          .stallMs = 150,
          .stallAt = 3},
         2.5,
         7200,
         7200,
         piece},
        {{.what = "a stall after the second count", .period = 2048, .stallMs = 300, .stallAt = 5},
         2.5,
         14400,
         14400,
         piece},
        {{.what = "a stall among a monitor's first counts",
          .period = 2048,
          .stallMs = 500,
          .played = true,
          .stallAt = 5},
         2.5,
         24000,
         24000,
         piece},
        // A cycle lost as another stream joins, its first counts still a
        // few milliseconds late: later ones come out that much short of a
        // whole period late, and were taken for late answers. Put back as
        // measured, the loss is as short; what came before it is placed by
        // the first counts, what came after it by the later ones.
        {{.what = "a cycle lost among a monitor's first counts, which lag",
          .period = 2048,
          .lostCycles = {9},
          .played = true,
          .settlingMs = {4, 4, 4}},
         6.5,
         2048 - 192,
         2048 - 192,
         piece,
         5},
        // While the server settles, a new stream's counts lag by a few
        // milliseconds, more for some than for others: no loss in that.
        {{.what = "the first counts lag", .period = 2048, .settlingMs = {0, 6, 9, 7, 20, 6, 3}},
         2.5,
         0,
         0},
        {{.what = "a monitor's first counts lag",
          .period = 2048,
          .played = true,
          .settlingMs = {0, 31, 35, 2, 14, 5}},
         2.5,
         0,
         0},
    };
    for (const Case& c : cases) {
        const Outcome out = run(c.sequence, c.worst);
        EXPECT_GT(out.released, 40) << c.sequence.what;
        EXPECT_LE(out.worst, c.worst) << c.sequence.what;
        EXPECT_LE(out.misplaced, c.misplaced) << c.sequence.what;
        EXPECT_LE(out.moved, c.moved) << c.sequence.what;
        EXPECT_NEAR(static_cast<double>(out.lost), static_cast<double>(c.lost), 200)
            << c.sequence.what;
        // Even a few milliseconds taken for a loss put that much silence
        // in, and everything after it that much late.
        if (c.lost == 0) {
            EXPECT_EQ(out.lost, 0u) << c.sequence.what;
        }
        // A loss is put back whole or not at all.
        EXPECT_EQ(out.silent, c.silent ? out.lost : 0) << c.sequence.what;
    }
}

} // namespace
} // namespace vintrel

namespace vintrel {
namespace {

// Where the server reports the latency (PulseAudio), each read is timed by
// its report, a frame by the report of the read it came in (later reports
// jitter), and nothing waits; before the first report the arrivals time it.
TEST(CaptureClock, TimesWhatWasReadByTheNewestReportedLatency) {
    struct Read {
        std::uint64_t frames;
        std::uint64_t now;            // ms
        std::optional<double> report; // ms, the host time of the read's first frame
        bool releasable;
        double firstFrame; // ms, the time of frame 0 after the read
    };
    // The first read comes before the server's first report: it is timed by
    // its arrival but waits for a report, which times it without what the
    // source still held when it came, and for a piece's worth. Each read
    // comes a little after what it holds was captured.
    const std::vector<Read> reads = {
        // clang-format off
        {40, 1045, std::nullopt, false, 1005},
        {40, 1085, 1040, false, 1000},
        {100, 1181, 1080, true, 1000},
        {150, 1331, 1180.5, true, 1000.5},
        {100, 1430, 1329, true, 999},
        // clang-format on
    };
    CaptureClock clock({1000, 100, CaptureClock::Strategy::reportedLatency});
    EXPECT_FALSE(clock.timeAt(0));
    for (const Read& read : reads) {
        clock.arrived(read.frames, read.now * 1'000'000, [&] {
            return read.report ? std::optional(static_cast<std::uint64_t>(*read.report * 1'000'000))
                               : std::nullopt;
        });
        clock.advance(read.frames);
        EXPECT_EQ(clock.releasable(), read.releasable) << "read at " << read.now << " ms";
        EXPECT_NEAR(static_cast<double>(*clock.timeAt(0)) / 1e6, read.firstFrame, 0.001)
            << "read at " << read.now << " ms";
    }
    EXPECT_NEAR(static_cast<double>(*clock.timeAt(420)) / 1e6, 1419, 0.001);
    EXPECT_EQ(clock.counted(0, 0, 0).lostFrames, 0u);
}

// PulseAudio's reports of a source come from its last look at the source:
// where the source does not report what it holds (a virtual source built on
// an output's monitor reports none), a report places the frames later by the
// time since the source last handed sound on, up to one of its blocks. The
// timing updates come at steady intervals, so that they hit the blocks at
// nearly the same point for seconds on end: a stream's first reports can all
// be late by most of a block. What was read had been captured by the time it
// came, and the reads come right after the source hands sound on.
struct ReportedSource {
    const char* what;
    double lateMs = 0;            // how much later than heard the reports place frames
    double readsLateMs = 0.2;     // after the source hands sound on, reads come
    int slowReadsEvery = 0;       // every so many reads comes 8 ms late besides
    bool played = false;          // a monitor: heard 5 ms after it was handed on
    std::uint64_t lostFrames = 0; // the server drops these after one second
    double worstMs = 0.5;         // from where each read frame was heard, at most
};

TEST(CaptureClock, TimesASourceNoLaterThanItsSoundCame) {
    const std::vector<ReportedSource> sources = {
        {.what = "reports on time"},
        {.what = "reports late by most of a block", .lateMs = 4.2},
        {.what = "reports late by most of a block, reads late now and then",
         .lateMs = 4.2,
         .slowReadsEvery = 3},
        {.what = "reports on time, reads late", .readsLateMs = 3},
        {.what = "a monitor", .played = true},
        {.what = "frames lost", .lostFrames = 50},
        {.what = "frames lost, reports late by most of a block", .lateMs = 4.2, .lostFrames = 50},
    };
    constexpr double heardAt = 1000;   // ms, of stream frame 0, at 1000 frames a second
    constexpr std::uint64_t block = 5; // frames the source hands on at once
    for (const ReportedSource& source : sources) {
        SCOPED_TRACE(source.what);
        CaptureClock clock(
            {1000, 100, CaptureClock::Strategy::reportedLatency,
             source.played ? CaptureClock::Heard::whenPlayed : CaptureClock::Heard::whenCaptured});
        const double playDelay = source.played ? 5 : 0;
        double worst = 0;
        for (std::uint64_t read = 0; read < 600; ++read) {
            const std::uint64_t position = clock.position();
            // The source's own frame at `position`: frames lost never came.
            const std::uint64_t own = position + (position >= 1000 ? source.lostFrames : 0);
            const bool slow = source.slowReadsEvery && read % source.slowReadsEvery == 1;
            const double now =
                heardAt + static_cast<double>(own + block) + source.readsLateMs + (slow ? 8 : 0);
            const double heard = heardAt + static_cast<double>(own) + playDelay;
            clock.arrived(block, static_cast<std::uint64_t>(now * ms), [&] {
                return std::optional(static_cast<std::uint64_t>((heard + source.lateMs) * ms));
            });
            clock.advance(block);
            if (clock.releasable())
                worst = std::max(
                    worst, std::abs(static_cast<double>(*clock.timeAt(position)) / ms - heard));
        }
        EXPECT_LE(worst, source.worstMs);
    }
}

TEST(CaptureClock, ReadsThatNoReportTimesGoOnByTheirArrivalsAfterAWhile) {
    CaptureClock clock({1000, 100, CaptureClock::Strategy::reportedLatency});
    const auto none = [] { return std::optional<std::uint64_t>(); };
    for (std::uint64_t read = 0; read < 20; ++read) {
        clock.arrived(100, (1100 + 100 * read) * 1'000'000, none);
        clock.advance(100);
        EXPECT_EQ(clock.releasable(), read == 19) << "read " << read;
    }
    EXPECT_NEAR(static_cast<double>(*clock.timeAt(0)) / 1e6, 1000, 0.001);
}

} // namespace
} // namespace vintrel
