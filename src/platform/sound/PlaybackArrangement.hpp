// SPDX-License-Identifier: Apache-2.0
#pragma once

// Which captures hear what the computer plays, and the hand-over between
// them: each program on its own, or an output whole where chooseWholeOutput
// allows it. The captures themselves belong to the server's side; this
// decides when each one opens, joins the mix, leaves it and closes, and
// moves the mix from one set to the other at one frame of the timeline.
// It runs where the captures do (the server's loop, under its lock) and
// takes the time from its caller.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "platform/sound/WholeOutput.hpp"
#include "platform/timing/StreamMixer.hpp"

namespace vintrel {

class PlaybackArrangement {
public:
    using Clock = std::chrono::steady_clock;

    // The key of the capture of an output whole, among the streams'.
    static constexpr std::uint32_t wholeOutputKey = 0xffffffffu;
    // How long every program has played into the one output, and nothing
    // else, before it is captured whole: streams that come and go for a
    // moment do not make the captures come and go.
    static constexpr auto settleTime = std::chrono::seconds(2);
    // How long a capture that is to take over brings sound before it does:
    // a new capture's first placements can be tens of milliseconds off, and
    // the hand-over would put that jump into the mix. One that brings no
    // sound in `joinTime` (a paused stream's) takes over silent.
    static constexpr auto joinSettle = std::chrono::seconds(1);
    static constexpr auto joinTime = std::chrono::seconds(3);
    static constexpr std::int64_t rampFrames = 480; // 10 ms at the mix's rate
    // How long the first captures wait for every stream playing at the
    // start to be known, so that an output may be captured whole from the
    // first.
    static constexpr auto firstPlacing = std::chrono::milliseconds(300);

    // What the arrangement asks of the server's side.
    class Captures {
    public:
        virtual ~Captures() = default;
        // Opens a capture under `key` (a stream's, or wholeOutputKey) of
        // `output`'s monitor, with an input of its own in the mix, held out
        // of it while `waiting`; none when it cannot.
        virtual std::optional<StreamMixer::InputId> open(std::uint32_t key, std::uint32_t output,
                                                         bool waiting) = 0;
        // Closes the capture under `key`, which calls forget(key).
        virtual void close(std::uint32_t key) = 0;
        // Host time of the end of what the capture under `key` has read.
        virtual std::uint64_t readUpTo(std::uint32_t key) const = 0;
    };

    // `wholeOutputs`: outputs may be captured whole (every program is kept,
    // and that saves the server work); otherwise each program is heard on
    // its own and nothing hands over.
    PlaybackArrangement(Captures& captures, StreamMixer& mixer, bool wholeOutputs,
                        Clock::time_point created);

    // A stream plays into an output: a program to hear, or a relay (or a
    // stream turned down), which is not heard but keeps its output from
    // being captured whole. A program is heard at once unless its output
    // is captured whole.
    void streamPlays(std::uint32_t stream, PlayingStream playing);
    // Whether an output's monitor carries its programs as they are.
    void outputLooked(std::uint32_t output, bool plain);
    void outputGone(std::uint32_t output);
    void streamGone(std::uint32_t stream, Clock::time_point now, bool looking);

    // A capture handed its first sound to the mix, placed at host time
    // `at`.
    void firstHeard(std::uint32_t key, std::uint64_t at, Clock::time_point now);
    // A capture is gone, whoever closed it.
    void forget(std::uint32_t key);
    // The capture of an output whole ended or failed: its programs are
    // heard on their own again at once.
    void wholeCaptureEnded();

    // After news of a stream, and on every tick: whether the captures are
    // to hand over. `looking`: streams are still being looked at, which
    // may play anywhere.
    void rearrange(Clock::time_point now, bool looking);
    // On every tick: the hand-over once the new captures are heard, and the
    // close of the ones they replaced once read past it.
    void tick(Clock::time_point now, bool looking);

    // The connection went: no stream plays, no capture is open.
    void clear();

    // Where things stand, for a look from outside.
    std::optional<std::uint32_t> capturedWhole() const { return mode_; }
    bool handingOver() const { return goal_ != mode_; }

private:
    enum class Role {
        heard,   // in the mix
        joining, // gathered, to take over from the captures heard
        leaving, // handed over; closed once read past the hand-over
    };
    struct Capture {
        Role role = Role::heard;
        StreamMixer::InputId input = 0;
        // Host time of the first frame it handed to the mix, and when.
        std::optional<std::uint64_t> firstAt;
        Clock::time_point firstPushed;
        // For one leaving: the timeline frame after which it is heard no
        // more.
        std::int64_t leaveAfter = 0;
    };

    bool open(std::uint32_t key, std::uint32_t output, Role role);
    // Opens a capture of every program playing into `output` (any but
    // `besides`) that has none.
    void openEachProgram(std::optional<std::uint32_t> output, Role role,
                         std::optional<std::uint32_t> besides = std::nullopt);
    void beginSwitch(std::optional<std::uint32_t> to, Clock::time_point now);
    void cancelSwitch();
    void crossOver(Clock::time_point now);
    void closeLeavers();

    Captures& captures_;
    StreamMixer& mixer_;
    const bool wholeOutputs_;
    const Clock::time_point created_;

    std::map<std::uint32_t, Capture> open_;
    std::map<std::uint32_t, PlayingStream> playing_;
    std::map<std::uint32_t, bool> plainMonitors_;
    // The output captured whole (none: each program on its own), and the
    // one the captures are handing over to.
    std::optional<std::uint32_t> mode_;
    std::optional<std::uint32_t> goal_;
    Clock::time_point switchBegan_;
    // Until the streams playing at the start are known, nothing is
    // captured where an output may be captured whole: it may be from the
    // first.
    bool placedAll_;
    std::optional<std::uint32_t> lastWanted_;
    Clock::time_point wantedSince_;
};

} // namespace vintrel
