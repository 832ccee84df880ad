#include "platform/pulse/PulseTapDevice.hpp"

#include <cstring>
#include <pthread.h>
#include <vector>

#include "common/FourCC.hpp"
#include "platform/audio/HostClock.hpp"

namespace vintrel::pulse {

namespace {

constexpr std::uint64_t captureFragmentMilliseconds = 20;

Clock::time_point clockPoint(std::uint64_t host) {
    // Host time and the steady clock are both CLOCK_MONOTONIC nanoseconds.
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(host)));
}

} // namespace

TapDevice::TapDevice(Connection& connection, std::set<std::uint32_t> excludedStreams,
                     std::string uid)
    : connection_(connection), excluded_(std::move(excludedStreams)), uid_(std::move(uid)) {
    Connection::Lock lock(connection_);
    connection_.addWatcher(this);
}

TapDevice::~TapDevice() {
    stop();
    Connection::Lock lock(connection_);
    connection_.removeWatcher(this);
}

void TapDevice::setIOProc(IOCallback callback, DeviceLostCallback lost) {
    callback_ = std::move(callback);
    Connection::Lock lock(connection_);
    lostCallback_ = std::move(lost);
}

void TapDevice::clearIOProc() {
    callback_ = nullptr;
    Connection::Lock lock(connection_);
    lostCallback_ = nullptr;
}

Status TapDevice::start() {
    if (cycles_.joinable()) return 0;
    const Deadline deadline = deadlineFromNow();
    Status status = 0;
    if (!connection_.connect(deadline, status)) return status;
    {
        Connection::Lock lock(connection_);
        if (!connection_.context()) return statusCode("wht?");
        generation_ = connection_.generation();
        delay_ = (connection_.timing() == Timing::arrival ? arrivalDelayMilliseconds
                                                          : delayMilliseconds) *
                 1'000'000;
        mixer_ = std::make_shared<TapMixer>(rate, cycleFrames, hostTime(), toleranceFrames);
        running_ = true;
        lost_ = false;
    }
    // Streams that start from here on are attached by their events.
    const auto streams = connection_.playbackStreams(deadline);
    {
        Connection::Lock lock(connection_);
        if (!streams || lost_) {
            running_ = false;
            monitors_.clear();
            lookups_.clear();
            mixer_.reset();
            return statusCode("wht?");
        }
        for (const auto& stream : *streams) attach(stream.index);
    }
    cyclesEnd_ = false;
    cycles_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "vintrel.tapio");
        runCycles();
    });
    return 0;
}

void TapDevice::stop() {
    {
        Connection::Lock lock(connection_);
        running_ = false;
        lookups_.clear();
        monitors_.clear();
    }
    {
        std::lock_guard lock(cyclesMutex_);
        cyclesEnd_ = true;
    }
    cyclesWake_.notify_all();
    if (cycles_.joinable()) cycles_.join();
    Connection::Lock lock(connection_);
    mixer_.reset();
}

void TapDevice::runCycles() {
    std::shared_ptr<TapMixer> mixer;
    {
        Connection::Lock lock(connection_);
        mixer = mixer_;
    }
    std::vector<float> out(cycleFrames);
    const std::uint64_t delay = delay_;
    for (std::uint64_t cycle = 0;; ++cycle) {
        // A cycle goes out once its last frame is `delay` old.
        const auto due = clockPoint(mixer->cycleTime(cycle + 1) + delay);
        {
            std::unique_lock lock(cyclesMutex_);
            if (cyclesWake_.wait_until(lock, due, [&] { return cyclesEnd_; })) return;
        }
        const std::uint64_t time = mixer->mixNext(out);
        const IOBuffer buffer{static_cast<std::uint32_t>(out.size() * sizeof(float)), out.data()};
        if (callback_) callback_(std::span<const IOBuffer>(&buffer, 1), AudioTime{time});
        if ((cycle & 63) == 63) {
            Connection::Lock lock(connection_);
            dropStaleConnects();
        }
    }
}

void TapDevice::serverEvent(pa_subscription_event_type_t type, std::uint32_t index) {
    if (!running_ || lost_) return;
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW) attach(index);
}

void TapDevice::connectionLost(std::uint64_t generation) {
    if (generation != generation_ || !running_ || lost_) return;
    lost_ = true;
    lookups_.clear();
    for (auto& [stream, monitor] : monitors_) {
        if (mixer_) mixer_->endInput(monitor->input);
    }
    monitors_.clear();
    if (lostCallback_) {
        lostCallback_(Error(Error::vintrelDomain, statusCode("wht?"),
                            "the connection to the sound server was lost"));
    }
}

void TapDevice::attach(std::uint32_t stream) {
    if (!running_ || lost_ || excluded_.count(stream) || monitors_.count(stream)) return;
    for (const auto& [key, lookup] : lookups_) {
        if (lookup->stream == stream) return;
    }
    pa_context* context = connection_.context();
    if (!context) return;
    auto lookup = std::make_unique<Lookup>();
    lookup->device = this;
    lookup->stream = stream;
    Lookup* key = lookup.get();
    lookup->operation.reset(pa_context_get_sink_input_info(context, stream, streamInfo, key));
    if (!lookup->operation) return;
    lookups_.emplace(key, std::move(lookup));
}

void TapDevice::finishLookup(Lookup* lookup) { lookups_.erase(lookup); }

void TapDevice::streamInfo(pa_context* context, const pa_sink_input_info* info, int eol,
                           void* data) {
    auto* lookup = static_cast<Lookup*>(data);
    TapDevice* self = lookup->device;
    if (eol == 0 && info) {
        // Swapping cancels the first question, whose end is then never
        // reported; the lookup goes on with the output's.
        Operation next(pa_context_get_sink_info_by_index(context, info->sink, sinkInfo, lookup));
        if (next) {
            lookup->operation.swap(next);
            return;
        }
    }
    // No such stream (any more), or its output could not be asked for.
    self->finishLookup(lookup);
}

void TapDevice::sinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* lookup = static_cast<Lookup*>(data);
    TapDevice* self = lookup->device;
    if (eol == 0 && info) {
        self->capture(lookup->stream, *info);
        return;
    }
    self->finishLookup(lookup);
}

void TapDevice::capture(std::uint32_t stream, const pa_sink_info& sink) {
    if (!running_ || lost_ || monitors_.count(stream) || !mixer_) return;
    pa_context* context = connection_.context();
    if (!context || !sink.monitor_source_name) return;
    auto monitor = std::make_unique<Monitor>();
    monitor->device = this;
    monitor->stream = stream;
    monitor->channels = sink.sample_spec.channels;
    // Float at the tap rate in the output's own channels: the server only
    // resamples, and the mono average is ours, so levels do not depend on
    // how a server mixes channels down.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate),
                        sink.sample_spec.channels};
    Properties properties(pa_proplist_new());
    pa_proplist_sets(properties.get(), PA_PROP_MEDIA_NAME, "Vintrel");
    pa_proplist_sets(properties.get(), "vintrel.device.uid", uid_.c_str());
    monitor->capture.reset(
        pa_stream_new_with_proplist(context, "Vintrel", &spec, &sink.channel_map, properties.get()));
    if (!monitor->capture) return;
    if (pa_stream_set_monitor_stream(monitor->capture.get(), stream) < 0) return;
    pa_stream_set_state_callback(monitor->capture.get(), captureStateChanged, monitor.get());
    pa_stream_set_read_callback(monitor->capture.get(), captureReadable, monitor.get());
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);
    attributes.fragsize =
        static_cast<std::uint32_t>(pa_usec_to_bytes(captureFragmentMilliseconds * 1000, &spec));
    // Without DONT_MOVE a capture whose stream ended would be moved to the
    // default source and record the microphone as computer audio.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
        PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
    if (pa_stream_connect_record(monitor->capture.get(), sink.monitor_source_name, &attributes,
                                 flags) < 0) {
        return;
    }
    monitor->input = mixer_->addInput();
    monitor->connected = Clock::now();
    monitor->settled = connection_.timing() != Timing::arrival;
    monitors_.emplace(stream, std::move(monitor));
}

void TapDevice::detach(std::uint32_t stream) {
    const auto found = monitors_.find(stream);
    if (found == monitors_.end()) return;
    // A sound shorter than the settling time is still heard.
    if (!found->second->settled) pushHeld(*found->second);
    if (mixer_) mixer_->endInput(found->second->input);
    monitors_.erase(found);
}

void TapDevice::dropStaleConnects() {
    // A capture of an idle stream has been seen to stay in its connecting
    // state for ever; it is given up and tried again.
    if (!running_ || lost_) return;
    const auto limit = std::chrono::milliseconds(serverTimeLimitMilliseconds);
    std::vector<std::uint32_t> stale;
    for (const auto& [stream, monitor] : monitors_) {
        if (pa_stream_get_state(monitor->capture.get()) == PA_STREAM_CREATING &&
            Clock::now() - monitor->connected > limit) {
            stale.push_back(stream);
        }
    }
    for (const std::uint32_t stream : stale) {
        detach(stream);
        attach(stream);
    }
}

void TapDevice::captureStateChanged(pa_stream* stream, void* data) {
    auto* monitor = static_cast<Monitor*>(data);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
    TapDevice* self = monitor->device;
    const std::uint32_t heard = monitor->stream;
    // The stream ended, or moved to another output: in the second case it
    // is captured again where it went.
    self->detach(heard);
    self->attach(heard);
}

void TapDevice::captureReadable(pa_stream* stream, std::size_t, void* data) {
    auto* monitor = static_cast<Monitor*>(data);
    (void)stream;
    monitor->device->read(*monitor);
}

void TapDevice::read(Monitor& monitor) {
    pa_stream* stream = monitor.capture.get();
    const std::uint32_t channels = monitor.channels;
    if (channels == 0 || !mixer_) return;
    // Every call into the library costs a system call or two, and the server
    // hands over many small chunks: what is readable now is taken in one
    // go, timed once, and pushed to the mix as one fragment.
    std::size_t readable = pa_stream_readable_size(stream);
    if (readable == static_cast<std::size_t>(-1) || readable == 0) return;
    const std::size_t frameBytes = sizeof(float) * channels;
    const float scale = 1.0f / static_cast<float>(channels);
    std::uint64_t start = 0; // host time of mono[0], when mono holds anything
    if (monitor.settled) monitor.mono.clear();
    auto flush = [&](bool hole) {
        if (!monitor.settled) {
            if (!hole && monitor.position < settleFrames) return;
            pushHeld(monitor);
            return;
        }
        if (!monitor.mono.empty()) mixer_->push(monitor.input, start, monitor.mono);
        monitor.mono.clear();
    };
    std::uint64_t first = 0; // host time of the first frame readable now
    std::size_t frameIndex = 0; // frames of this call so far
    while (readable > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        if (frameIndex == 0) {
            // Where the server reports no timing (yet), from the arrivals.
            std::optional<std::uint64_t> time;
            if (connection_.timing() == Timing::reported) time = readIndexTime(stream);
            first = time ? *time
                         : monitor.arrival.timeOf(monitor.position, readable / frameBytes,
                                                  hostTime());
        }
        const std::size_t frames = bytes / frameBytes;
        if (!data) {
            // A hole: the frames are missing, the time goes on.
            flush(true);
        } else if (frames > 0) {
            if (monitor.mono.empty()) {
                start = first + static_cast<std::uint64_t>(static_cast<double>(frameIndex) * 1e9 /
                                                           rate);
                monitor.monoPosition = monitor.position;
            }
            const auto* samples = static_cast<const float*>(data);
            for (std::size_t frame = 0; frame < frames; ++frame) {
                float sum = 0;
                for (std::uint32_t channel = 0; channel < channels; ++channel) {
                    sum += samples[frame * channels + channel];
                }
                monitor.mono.push_back(sum * scale);
            }
        }
        frameIndex += frames;
        monitor.position += frames;
        pa_stream_drop(stream);
        readable = bytes < readable ? readable - bytes : 0;
    }
    flush(false);
}

void TapDevice::pushHeld(Monitor& monitor) {
    monitor.settled = true;
    if (!monitor.mono.empty() && mixer_) {
        mixer_->push(monitor.input, monitor.arrival.timeAt(monitor.monoPosition), monitor.mono);
    }
    monitor.mono.clear();
}

} // namespace vintrel::pulse
