// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/pulse/PulseConnection.hpp"
#include "platform/pulse/PulseRecordStream.hpp"
#include "platform/sound/SoundServer.hpp"
#include "platform/timing/CaptureClock.hpp"

namespace vintrel::pulse {

// A record stream on the source that was the default when it was opened, at
// that source's own rate and channel layout, as float. It never follows the
// server to another source: a change is posted, and the microphone source
// decides what to do. The same stream serves for what the default output
// plays (its monitor), followed the same way.
class Microphone final : public MicrophoneStream, private ServerWatcher {
public:
    enum class Input { defaultSource, defaultOutputMonitor };

    // Throws what SoundServer::openMicrophone (or openOutputSound) promises,
    // by `deadline` at the latest.
    Microphone(Connection& connection, AudioHandler audio, Executor queue,
               std::function<void()> changed, Deadline deadline,
               Input input = Input::defaultSource);
    ~Microphone() override;

    // How long stop() waits at most for sound captured before its instant:
    // on PipeWire a period (43 ms at most by default) after finishing().
    static constexpr std::int64_t stopWaitMilliseconds = 80;

    AudioFormat format() const override { return format_; }
    void stop(std::uint64_t until) override;

private:
    struct Source {
        std::string name;
        std::string output; // the output it is the monitor of, if it is one
        std::uint32_t index = 0;
        pa_sample_spec spec{};
        pa_channel_map map{};
    };

    Source findDefaultSource(const Deadline& deadline);
    std::string defaultName(bool output, const Deadline& deadline);
    std::string monitorOf(const std::string& output, const Deadline& deadline);
    // The source a filter source (a remapped or virtual one) takes its
    // sound from, as the server tells; empty for any other source.
    std::string masterOf(const std::string& source, const Deadline& deadline);
    // A name that `pick` takes from the server's description of `object`
    // (empty when it has none); `request` asks for the description.
    template <typename Info>
    using InfoRequest = pa_operation* (*)(pa_context*, const char*,
                                          void (*)(pa_context*, const Info*, int, void*), void*);
    template <typename Info>
    std::string nameIn(InfoRequest<Info> request, const std::string& object,
                       const char* (*pick)(const Info&), const Deadline& deadline);
    void open(const Source& source, const Deadline& deadline);

    void serverEvent(pa_subscription_event_type_t type, std::uint32_t index) override;
    void serverInfo(const pa_server_info& info) override;
    void finishing() override;
    void postChange();

    static void streamStateChanged(pa_stream* stream, void* self);
    static void streamReadable(pa_stream* stream, std::size_t bytes, void* self);
    void read(pa_stream* stream);
    void counted(std::uint64_t captured, std::uint64_t now, std::uint64_t written);
    void putBack(const CaptureClock::Verdict& verdict);
    std::shared_ptr<PcmBuffer> framesOf(const PcmBuffer& buffer, std::uint32_t from,
                                        std::uint32_t count) const;
    void deliver();
    // Hands on what is held, once the clock lets it go (or `anyway`: the
    // stream ends, and its clock's best estimate is all there is).
    void release(bool anyway = false);
    void closeStream();

    Connection& connection_;
    const Input input_;
    Executor queue_;
    std::function<void()> changed_;
    // Cleared by stop(): a change posted before then finds it and does nothing.
    std::shared_ptr<std::atomic<bool>> active_ = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> pending_ = std::make_shared<std::atomic<bool>>(false);

    // Under the loop's lock.
    std::optional<Source> source_;
    std::uint64_t generation_ = 0;
    Stream stream_;
    bool running_ = false;
    bool finishing_ = false; // the recording stops: read whatever comes
    std::uint32_t bufferSize_ = 0;
    AudioFormat format_;
    std::shared_ptr<PcmBuffer> fragment_;
    // The stream's own: a new stream starts a new one.
    CaptureClock clock_{CaptureClock::Settings{}};
    CaptureTimer timer_;
    // Whole buffers by their first stream frame, until the clock lets them
    // go.
    std::vector<std::pair<std::shared_ptr<const PcmBuffer>, std::uint64_t>> held_;
    std::uint64_t fragmentPosition_ = 0; // stream frame of the fragment's first
    std::uint64_t readUpTo_ = 0;         // host time of the end of what was read

    // Under the loop's lock, and called with it held: the handler returns at
    // once (it only queues the buffer for its track), so a queue of its own
    // between the two would be one more thread woken for every buffer.
    AudioHandler audio_;
};

} // namespace vintrel::pulse
