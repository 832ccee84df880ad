// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/pulse/PulseConnection.hpp"
#include "platform/pulse/PulseRecordStream.hpp"
#include "platform/pulse/StreamOrigin.hpp"
#include "platform/sound/PlaybackArrangement.hpp"
#include "platform/sound/SoundServer.hpp"
#include "platform/timing/CaptureClock.hpp"
#include "platform/timing/StreamMixer.hpp"

namespace vintrel::pulse {

// What the computer plays, as one mono signal: a monitor capture of every
// playback stream on every output except those the owner turns down, mixed
// on the loop's thread into cycles of a fixed size that run on the
// monotonic clock a fixed delay behind real time, so that fragments that
// come late still land where they belong. Streams are decided one by one:
// turning one down later drops its monitor alone, and nothing else in the
// mix is touched. No server module is loaded and no routing changes: the
// captures are ordinary record streams.
//
// When the owner keeps every program's stream, an output that two or more
// programs play into, and nothing else, has their mix in its monitor: that
// is captured whole instead, one capture rather than one a program
// (chooseWholeOutput), where that saves the server work and the monitor
// leaves the output's own volume out. Programs elsewhere are heard on their
// own as ever. Once it stops being so (a relay plays into it, its volume
// changes, its programs leave) each program is captured on its own again.
// When the captures open, close and hand over is PlaybackArrangement's to
// say; this opens and reads them.
class PlaybackCapture final : public vintrel::PlaybackCapture,
                              private ServerWatcher,
                              private PlaybackArrangement::Captures {
public:
    static constexpr double rate = 48000;
    static constexpr std::uint32_t cycleFrames = 4800; // 100 ms, as the microphone
    static constexpr std::uint64_t pieceFrames = 4800; // what the server hands over at once
    // How long stop() waits at most for sound played before its instant.
    static constexpr std::int64_t stopWaitMilliseconds = 80;
    // Pieces of a stream within this of where its last one ended are joined
    // to it, the stream kept on its stamps' line (StreamMixer).
    static constexpr std::int64_t toleranceFrames = 4800; // 100 ms

    // Throws an Error when the server cannot be reached by `deadline`.
    // `keep` runs through `decisions`, never under the loop's lock.
    // `everyProgram`: `keep` keeps every program's stream (it turns down only
    // relays), so an output may be captured whole.
    PlaybackCapture(Connection& connection, std::function<bool(const PlaybackStream&)> keep,
                    bool everyProgram, Executor decisions, AudioHandler audio, Deadline deadline);
    ~PlaybackCapture() override;

    AudioFormat format() const override { return AudioFormat{SampleType::float32, rate, 1, true}; }
    void stop(std::uint64_t until) override;

private:
    static constexpr std::uint32_t wholeOutputKey = PlaybackArrangement::wholeOutputKey;
    // What a capture of an output's monitor needs of it.
    struct Output {
        std::string source; // its monitor
        std::uint32_t channels = 0;
        pa_channel_map channelMap{};
    };
    struct Monitor {
        PlaybackCapture* owner = nullptr;
        std::uint32_t stream = 0; // the playback stream it hears, or wholeOutputKey
        std::uint32_t channels = 0;
        // What the capture records from: the output's monitor source, in
        // the output's channels.
        std::string source;
        pa_channel_map channelMap{};
        // The capture's own connection where captures may not share one
        // (Connection::capturesShareConnection), before `capture`, which
        // goes first.
        Context connection;
        Stream capture;
        StreamMixer::InputId input = 0;
        Clock::time_point connected;
        // Read and not yet in the mix: timed from arrivals alone, a new
        // capture's first estimates can be tens of milliseconds off, and the
        // mix would keep the stream there, so its first frames wait for the
        // clock.
        std::vector<float> mono;
        // The stream's own, placing it when the output plays it. Its graph
        // period is not shared with the other streams of its output:
        // PipeWire's service names no output for a stream until it is
        // linked to one.
        CaptureClock clock{CaptureClock::Settings{}};
        CaptureTimer timer;             // after `capture`, so that it goes first
        std::uint64_t monoPosition = 0; // stream frame of mono[0]
        std::uint64_t readUpTo = 0;     // host time of the end of what was read
    };
    struct Lookup {
        PlaybackCapture* owner = nullptr;
        std::uint32_t stream = 0;
        std::uint64_t number = 0; // which lookup of the capture's this is
        Operation operation;
        std::unique_ptr<OriginLookup> origin;
        // The server changed while it was asked: ask again when done.
        bool again = false;
    };

    void serverEvent(pa_subscription_event_type_t type, std::uint32_t index) override;
    void connectionLost(std::uint64_t generation, const Error& reason) override;
    void finishing() override;

    void attach(std::uint32_t stream);
    void decide(std::uint32_t stream, const pa_sink_input_info& info, Lookup* lookup);
    void decide(const PlaybackStream& stream, std::uint32_t sink, Lookup* lookup);
    void decided(const PlaybackStream& stream, std::uint32_t sink, Lookup* lookup, bool kept);
    void askPiecesAgain();
    void capture(std::uint32_t stream, const pa_sink_info& sink);
    // PlaybackArrangement's captures: a monitor capture of the output.
    std::optional<StreamMixer::InputId> open(std::uint32_t key, std::uint32_t output,
                                             bool waiting) override;
    void close(std::uint32_t key) override { detach(key); }
    std::uint64_t readUpTo(std::uint32_t key) const override;
    bool connectCapture(Monitor& monitor, pa_context* context);
    void captureEnded(std::uint32_t key);

    // After news of a stream: whether the captures are to hand over.
    void rearrange();
    void detach(std::uint32_t stream);
    void dropStaleConnects();
    void finishLookup(Lookup* lookup);

    static void streamInfo(pa_context*, const pa_sink_input_info* info, int eol, void* data);
    static void sinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data);
    static void outputChanged(pa_context*, const pa_sink_info* info, int eol, void* data);
    void lookUpOutputAgain(std::uint32_t output);
    static void sideConnectionChanged(pa_context* context, void* data);
    static void captureStateChanged(pa_stream* stream, void* data);
    static void captureReadable(pa_stream* stream, std::size_t bytes, void* data);
    void read(Monitor& monitor);
    void counted(Monitor& monitor, std::uint64_t captured, std::uint64_t now,
                 std::uint64_t written);
    // Pushes what the monitor gathered to the mix, once its clock lets it
    // go (or `anyway`: the best estimate is all there will be).
    void handOn(Monitor& monitor, bool anyway);
    bool heardUpTo(std::uint64_t until) const;

    // A tick of the loop's: mixes every cycle that is due and hands it on;
    // when the next one is.
    Clock::time_point mixDue();
    std::shared_ptr<PcmBuffer> bufferOf(std::span<const float> mix) const;
    void handOver(std::span<const float> mix, std::uint64_t time);

    Connection& connection_;
    const std::function<bool(const PlaybackStream&)> keep_;
    const Executor decisions_;

    // Under the loop's lock.
    bool running_ = false;
    bool lost_ = false;
    bool finishing_ = false; // the recording stops: read whatever comes
    std::uint64_t generation_ = 0;
    std::uint64_t delay_ = 0; // nanoseconds
    std::map<std::uint32_t, std::unique_ptr<Monitor>> monitors_;
    std::map<Lookup*, std::unique_ptr<Lookup>> lookups_;
    std::uint64_t lookupCount_ = 0;
    // Cleared when the capture goes: decisions that come back later find
    // nothing to do.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::set<std::uint32_t> turnedDown_;
    // Streams kept although a piece of the server plays them: what they
    // play may show only once the rest of the piece is there.
    std::set<std::uint32_t> pieceStreams_;
    std::shared_ptr<StreamMixer> mixer_;
    // Which captures are heard; with the mix, which it steers.
    std::optional<PlaybackArrangement> arrangement_;

    // Whether outputs may be captured whole: every program is kept, and
    // that saves the server work (Connection::wholeOutputsSave).
    bool wholeOutputs_;
    // The outputs decided streams play into, with what a capture of each
    // needs; whether each one's monitor holds its programs' sound as their
    // own captures do is asked again when it changes.
    std::map<std::uint32_t, Output> outputs_;
    struct OutputLookup {
        PlaybackCapture* owner = nullptr;
        std::uint32_t output = 0;
        Operation operation;
    };
    std::map<std::uint32_t, std::unique_ptr<OutputLookup>> outputLookups_;

    // The mix's cycles run as a tick of the loop's (Connection::addTick)
    // until stop(): the loop looks at the server anyway, and a thread of
    // their own would wake for each cycle besides. The handler runs with
    // the loop's lock held, and returns at once.
    AudioHandler audio_;
    Connection::TickId tick_ = 0;
    std::uint64_t cycle_ = 0; // cycles handed on
    std::vector<float> mixed_ = std::vector<float>(cycleFrames);
};

} // namespace vintrel::pulse
