#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/pulse/PulseConnection.hpp"
#include "platform/pulse/SoundSystem.hpp"

namespace vintrel::pulse {

// A record stream on the source that was the default when the engine first
// looked, at that source's own rate and channel layout, as float. It never
// follows the server to another source: a change is posted to observers,
// whose restart builds a new engine.
class CaptureEngine final : public vintrel::CaptureEngine, private ServerWatcher {
public:
    explicit CaptureEngine(Connection& connection);
    ~CaptureEngine() override;

    AudioFormat inputFormat() override;
    void installTap(std::uint32_t bufferSize, const AudioFormat& format, Tap tap) override;
    void removeTap() override;
    Token addChangeObserver(Executor queue, std::function<void()> handler) override;
    void removeChangeObserver(Token token) override;
    void prepare() override {}
    std::optional<Error> start() override;
    void stop() override;

private:
    struct Source {
        std::string name;
        std::uint32_t index = 0;
        pa_sample_spec spec{};
        pa_channel_map map{};
    };
    struct Observer {
        Executor queue;
        std::function<void()> handler;
        std::shared_ptr<std::atomic<bool>> active;
        std::shared_ptr<std::atomic<bool>> pending;
    };

    std::optional<Source> findDefaultSource();

    void serverEvent(pa_subscription_event_type_t type, std::uint32_t index) override;
    void serverInfo(const pa_server_info& info) override;
    void connectionLost(std::uint64_t generation) override;
    void postChange();

    static void streamStateChanged(pa_stream* stream, void* self);
    static void streamReadable(pa_stream* stream, std::size_t bytes, void* self);
    void read(pa_stream* stream);
    void deliver();

    Connection& connection_;
    bool formatRead_ = false;

    // Under the loop's lock.
    std::optional<Source> source_;
    std::uint64_t generation_ = 0;
    Stream stream_;
    bool running_ = false;
    std::uint32_t bufferSize_ = 0;
    AudioFormat format_;
    std::shared_ptr<PcmBuffer> fragment_;
    AudioTime fragmentTime_;
    ArrivalClock arrival_{1};
    std::uint64_t position_ = 0;         // stream frames read so far
    std::uint64_t fragmentPosition_ = 0; // stream frame of the fragment's first

    std::mutex observersMutex_;
    std::map<Token, Observer> observers_;
    Token nextToken_ = 1;

    // Only on the delivery queue.
    Tap tap_;
    // The tap runs here, not on the server's thread, so that a slow tap
    // never holds up the other streams of the connection. Last, so that it
    // is gone before anything its work uses.
    SerialQueue deliveries_{"vintrel.input"};
};

} // namespace vintrel::pulse
