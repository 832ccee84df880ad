#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "platform/pulse/PulseConnection.hpp"
#include "platform/pulse/SoundServer.hpp"
#include "platform/pulse/TapMixer.hpp"

namespace vintrel::pulse {

// What the computer plays, as one mono signal: a monitor capture of every
// playback stream on every output except those the owner turns down, mixed
// on the capture's own IO thread into cycles of a fixed size that run on the
// monotonic clock a fixed delay behind real time, so that fragments that
// come late still land where they belong. Streams are decided one by one:
// turning one down later drops its monitor alone, and nothing else in the
// mix is touched. No server module is loaded and no routing changes: the
// captures are ordinary record streams.
class PlaybackCapture final : public vintrel::PlaybackCapture, private ServerWatcher {
public:
    static constexpr double rate = 48000;
    static constexpr std::uint32_t cycleFrames = 4800;      // 100 ms, as the microphone
    static constexpr std::uint64_t delayMilliseconds = 100; // behind real time
    // PipeWire's PulseAudio service hands monitor data over in 20 ms
    // fragments and, on a busy machine, now and then ~100 ms late in one
    // go: with the shorter delay such data missed its cycle and was lost.
    static constexpr std::uint64_t arrivalDelayMilliseconds = 200;
    static constexpr std::uint64_t settleFrames = 3840;  // 80 ms
    static constexpr std::int64_t toleranceFrames = 960; // joins fragments within 20 ms
    // PulseAudio's clock runs at its own rate against the host clock (null
    // sinks were measured 150-350 ppm fast): joined back to back, a stream
    // drifted by up to the tolerance and then snapped back, a 20 ms
    // sawtooth. There each stream follows its stamps' line instead, within
    // a window wide enough for their jitter. Not on PipeWire: its monitor
    // data is timed by arrival in 20 ms pieces, whose jitter is as large as
    // the follower's step threshold, and a new stream's first 80 ms are
    // held back; following them lost most of a click train in tests.
    static constexpr std::int64_t followToleranceFrames = 4800; // 100 ms

    // Throws an Error when the server cannot be reached.
    PlaybackCapture(Connection& connection, std::function<bool(const PlaybackStream&)> keep,
                    AudioHandler audio);
    ~PlaybackCapture() override;

    AudioFormat format() const override { return AudioFormat{SampleType::float32, rate, 1, true}; }
    void stop(std::uint64_t until) override;

private:
    struct Monitor {
        PlaybackCapture* device = nullptr;
        std::uint32_t stream = 0; // the playback stream it hears
        std::uint32_t channels = 0;
        Stream capture;
        TapMixer::InputId input = 0;
        Clock::time_point connected;
        std::vector<float> mono;
        ArrivalClock arrival{rate};
        std::uint64_t position = 0;     // stream frames read so far
        std::uint64_t monoPosition = 0; // stream frame of mono[0]
        // Timed from arrivals, a new capture's first estimates can be some
        // milliseconds late, and the mix would keep the stream there: its
        // first frames are held until the estimate has settled.
        bool settled = true;
    };
    struct Lookup {
        PlaybackCapture* device = nullptr;
        std::uint32_t stream = 0;
        Operation operation;
    };

    void serverEvent(pa_subscription_event_type_t type, std::uint32_t index) override;
    void connectionLost(std::uint64_t generation, int error) override;

    void attach(std::uint32_t stream);
    void decide(std::uint32_t stream, const pa_sink_input_info& info, Lookup* lookup);
    void lookUpOutput(Lookup* lookup, std::uint32_t sink);
    void capture(std::uint32_t stream, const pa_sink_info& sink);
    void detach(std::uint32_t stream);
    void dropStaleConnects();
    void finishLookup(Lookup* lookup);

    static void streamInfo(pa_context*, const pa_sink_input_info* info, int eol, void* data);
    static void sinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data);
    static void captureStateChanged(pa_stream* stream, void* data);
    static void captureReadable(pa_stream* stream, std::size_t bytes, void* data);
    void read(Monitor& monitor);
    void pushHeld(Monitor& monitor);

    void runCycles();
    void handOver(std::span<const float> mix, std::uint64_t time);

    Connection& connection_;
    const std::function<bool(const PlaybackStream&)> keep_;
    const std::string uid_;

    // Under the loop's lock.
    bool running_ = false;
    bool lost_ = false;
    std::uint64_t generation_ = 0;
    std::uint64_t delay_ = 0; // nanoseconds; set before the IO thread starts
    std::map<std::uint32_t, std::unique_ptr<Monitor>> monitors_;
    std::map<Lookup*, std::unique_ptr<Lookup>> lookups_;
    std::set<std::uint32_t> turnedDown_;
    std::shared_ptr<TapMixer> mixer_;

    // Used by the IO thread while it runs, then by stop().
    AudioHandler audio_;
    std::thread cycles_;
    std::mutex cyclesMutex_;
    std::condition_variable cyclesWake_;
    bool cyclesEnd_ = false;
};

} // namespace vintrel::pulse
