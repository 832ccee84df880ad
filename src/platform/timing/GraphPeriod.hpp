// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <vector>

namespace vintrel {

// The largest period, in frames, that nearly all of `steps` are whole
// multiples of: a power of two unless the graph is configured otherwise,
// the largest one that nine in ten steps share, or else a larger divisor of
// them all; never longer than `pieceFrames` (0: no bound). Nothing (0) when
// there is no step.
std::uint64_t graphPeriod(const std::vector<std::uint64_t>& steps, std::uint64_t pieceFrames);

// The period of the graph cycles that move one capture stream, from the
// stream's write indexes. PipeWire runs a stream in the cycles of the
// driver it is linked to, and each driver at a period of its own: the
// shortest any client of that driver asks for (a browser asks for a few
// milliseconds, an ordinary player for tens), so another stream's period
// tells nothing about this one's, and a stream's period changes when a
// client comes or goes. An index only ever grows by whole cycles, so the
// steps between a stream's indexes are multiples of its period, whatever
// period it ran at before.
//
// Steps never rule out a shorter period: a server that hands a new stream's
// first two pieces over a cycle late makes steps of 8192, 4096, 4096, 4096
// frames on a 2048-frame graph, just what a 4096-frame graph makes. PipeWire
// runs its graphs at no more than 2048 frames a cycle unless configured to
// (default.clock.max-quantum), so a period longer than that is taken only
// once a whole window of steps shows it; until then the longest usual
// divisor of it stands (and a stream on a graph configured for longer
// periods goes by that, early by the difference, for the first 1.6 s).
class GraphPeriod {
public:
    GraphPeriod(double rate, std::uint64_t pieceFrames) : rate_(rate), pieceFrames_(pieceFrames) {}

    // A write index of the stream, in frames, as the server counted it.
    void note(std::uint64_t writeIndex);
    // The period in frames, or 0 while unknown.
    std::uint64_t frames() const;
    // Whether the steps leave the period in little doubt: steps all alike
    // (one step, say) could be any multiple of it, so two must differ, and
    // a few steps can all be even multiples of it by chance, so there must
    // be `trustedSteps` of them. More cannot be waited for: a new stream's
    // first sound is due in the mix half a second after it was heard, and
    // the fourth step comes ~0.43 s after the graph took its first frame.
    bool known() const;
    static constexpr std::size_t trustedSteps = 4;
    double nanoseconds() const;

    // PipeWire's longest graph period unless configured otherwise: 2048
    // frames, 46 ms at 44.1 kHz, the slowest of the usual graph rates.
    static constexpr double usualLongestNanoseconds = 2048 * 1e9 / 44100;

    // Enough steps that a run of steps that happen to be even multiples of
    // the period (one in two is) never doubles it; a shorter period shows
    // within a couple of steps, a longer one once nine in ten steps show it.
    static constexpr std::size_t kept = 16;
    // Once the window is full, a longer period stands only when this many
    // steps in a row read it. A stream counted seldom has long steps, each
    // an even multiple of the period about one time in two, so its window
    // can read twice the period for a step or two by chance, and the
    // stream would be placed a period late and back. A period that really
    // grows shows only as nine in ten steps of the window do, so it waits
    // little longer.
    static constexpr int lengtheningSteps = 4;

private:
    // The period the steps in the window read.
    std::uint64_t reading() const;

    double rate_;
    std::uint64_t pieceFrames_;
    std::uint64_t last_ = 0;
    std::vector<std::uint64_t> steps_; // the latest few, oldest first
    std::uint64_t frames_ = 0;
    int longerSteps_ = 0; // steps in a row that read a longer period
};

} // namespace vintrel
