/*
 * Records from the server's default source and hands the sound to a tap in buffers of up to a set
 * number of frames, each with the host time of its first frame. The order of calls matters:
 * inputFormat() finds and remembers the source, installTap() sets the buffer size, and start()
 * fails without either. The stream's read callback then gathers the server's chunks into a
 * fragment, and a finished fragment goes to the deliveries queue, where the tap runs. A removed
 * source, a failed stream, a lost connection or a new default is only announced to the observers;
 * recording is not restarted here.
 */
#include "platform/pulse/PulseCaptureEngine.hpp"

#include <cstring>
#include <thread>

#include "common/FourCC.hpp"
#include "platform/audio/HostClock.hpp"

namespace vintrel::pulse {

namespace {

// The server's name for a default that is still being decided.
constexpr const char* undecidedSource = "@DEFAULT_SOURCE@";
// Fragments the server hands over; small enough that time stamps stay
// fresh, large enough to cost little.
constexpr std::uint64_t fragmentMilliseconds = 20;

Error startFailure(Status status) {
    return Error(Error::vintrelDomain, status,
                 "starting the microphone failed (" + fourCC(status) + ")");
}

// Carries a request's answer out of a C callback, which gets just one data pointer: the callback
// fills in the name and uses the other two members to report that the request is done.
struct DefaultNameReply {
    Connection* connection;
    bool* done;
    std::string name;
};

struct SourceReply {
    Connection* connection;
    bool* done;
    bool found = false;
    bool monitor = false;
    std::uint32_t index = 0;
    pa_sample_spec spec{};
    pa_channel_map map{};
};

} // namespace

CaptureEngine::CaptureEngine(Connection& connection) : connection_(connection) {
    Connection::Lock lock(connection_);
    connection_.addWatcher(this);
}

CaptureEngine::~CaptureEngine() {
    stop();
    Connection::Lock lock(connection_);
    connection_.removeWatcher(this);
}

// Asks for the default source's name, then looks that name up. Both requests and the pauses
// between attempts share one deadline. No answer, no name, a monitor or an unusable sample format
// all give nullopt, so the caller cannot tell these cases apart.
std::optional<CaptureEngine::Source> CaptureEngine::findDefaultSource() {
    const Deadline deadline = deadlineFromNow();
    std::string name;
    for (;;) {
        DefaultNameReply reply{&connection_, nullptr, {}};
        const bool answered = connection_.request(
            [&](pa_context* context, bool* done) {
                // Stored before the request is issued, because the callback reads it to report
                // completion.
                reply.done = done;
                return pa_context_get_server_info(
                    context,
                    [](pa_context*, const pa_server_info* info, void* data) {
                        auto* reply = static_cast<DefaultNameReply*>(data);
                        // When the query fails, info is null and the name stays empty, which ends
                        // the loop and then gives nullopt.
                        if (info && info->default_source_name) {
                            reply->name = info->default_source_name;
                        }
                        reply->connection->finish(reply->done);
                    },
                    &reply);
            },
            deadline);
        if (!answered) return std::nullopt;
        name = reply.name;
        if (name != undecidedSource) break;
        // Gives up at once if the pause would run past the deadline, rather than sleeping first
        // and failing afterwards.
        if (Clock::now() + std::chrono::milliseconds(20) > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (name.empty()) return std::nullopt;

    SourceReply reply{&connection_, nullptr};
    const bool answered = connection_.request(
        [&](pa_context* context, bool* done) {
            reply.done = done;
            return pa_context_get_source_info_by_name(
                context, name.c_str(),
                [](pa_context*, const pa_source_info* info, int eol, void* data) {
                    auto* reply = static_cast<SourceReply*>(data);
                    // The library calls this once with the source and once more with a nonzero eol
                    // to end the list. Only the closing call finishes the request, so the fields
                    // are filled by then; an unknown name brings just that call and leaves found
                    // false.
                    if (eol == 0 && info) {
                        reply->found = true;
                        reply->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
                        reply->index = info->index;
                        reply->spec = info->sample_spec;
                        reply->map = info->channel_map;
                        return;
                    }
                    reply->connection->finish(reply->done);
                },
                &reply);
        },
        deadline);
    // The monitor of an output is what is played, not a microphone.
    if (!answered || !reply.found || reply.monitor) return std::nullopt;
    if (reply.spec.rate == 0 || reply.spec.channels == 0) return std::nullopt;
    return Source{name, reply.index, reply.spec, reply.map};
}

// The source is looked up on the first call alone; later calls answer from the remembered result,
// even when nothing was found. A rate and channel count of 0 tell the caller that there is no
// usable source.
AudioFormat CaptureEngine::inputFormat() {
    if (!formatRead_) {
        formatRead_ = true;
        std::optional<Source> found = findDefaultSource();
        Connection::Lock lock(connection_);
        source_ = std::move(found);
        // Remembered with the source, since the source's index and name belong to this connection:
        // start() refuses another generation, and connectionLost() ignores one.
        generation_ = connection_.generation();
    }
    Connection::Lock lock(connection_);
    if (!source_) return AudioFormat{SampleType::float32, 0, 0, true};
    return AudioFormat{SampleType::float32, static_cast<double>(source_->spec.rate),
                       source_->spec.channels, true};
}

// Must come before start(), which refuses a buffer size of 0. The format has to match the stream's
// frame layout, 32-bit float with the source's channel count as inputFormat() reports it, because
// read() copies bytes without converting them.
void CaptureEngine::installTap(std::uint32_t bufferSize, const AudioFormat& format, Tap tap) {
    {
        Connection::Lock lock(connection_);
        bufferSize_ = bufferSize;
        format_ = format;
    }
    // The tap is replaced on the queue that also calls it, so the swap and a call are both work of
    // that queue.
    deliveries_.sync([&] { tap_ = std::move(tap); });
}

void CaptureEngine::removeTap() {
    deliveries_.sync([&] { tap_ = nullptr; });
}

CaptureEngine::Token CaptureEngine::addChangeObserver(Executor queue,
                                                      std::function<void()> handler) {
    std::lock_guard lock(observersMutex_);
    const Token token = nextToken_++;
    // The two flags are shared pointers because a notice already queued holds on to them and may
    // run after the observer has been erased.
    observers_.emplace(token, Observer{std::move(queue), std::move(handler),
                                       std::make_shared<std::atomic<bool>>(true),
                                       std::make_shared<std::atomic<bool>>(false)});
    return token;
}

void CaptureEngine::removeChangeObserver(Token token) {
    std::lock_guard lock(observersMutex_);
    const auto found = observers_.find(token);
    if (found == observers_.end()) return;
    // Erasing the entry does not recall a notice already queued; this flag makes that notice skip
    // the handler. A handler that is already running is not waited for.
    found->second.active->store(false);
    observers_.erase(found);
}

void CaptureEngine::postChange() {
    std::lock_guard lock(observersMutex_);
    for (auto& [token, observer] : observers_) {
        // One notice at a time: the events of one change come in bursts.
        if (observer.pending->exchange(true)) continue;
        observer.queue([active = observer.active, pending = observer.pending,
                        handler = observer.handler] {
            // Cleared before the handler runs, so a change that arrives during the handler queues
            // another notice instead of being lost.
            pending->store(false);
            if (active->load()) handler();
        });
    }
}

void CaptureEngine::serverEvent(pa_subscription_event_type_t type, std::uint32_t index) {
    if (!source_) return;
    // The event type packs the kind of object and what happened to it into one value, so each part
    // is masked out before comparing. Only the removal of the source in use counts.
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SOURCE &&
        (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE &&
        index == source_->index) {
        postChange();
    }
}

void CaptureEngine::serverInfo(const pa_server_info& info) {
    if (!source_ || !info.default_source_name) return;
    const std::string name = info.default_source_name;
    // The placeholder name says nothing about which source will be chosen, so it is not taken for
    // a change.
    if (name == undecidedSource || name == source_->name) return;
    postChange();
}

// Loss of a connection other than the one the source was found on does not concern this engine.
void CaptureEngine::connectionLost(std::uint64_t generation) {
    if (generation != generation_ || !source_) return;
    postChange();
}

// Connects, creates the stream under the lock, waits without it until the stream leaves the
// creating state, then takes it again to judge the outcome. One deadline covers connecting and
// waiting. An empty result means success; the failures after the stream exists release it, so that
// a later call can try again.
std::optional<Error> CaptureEngine::start() {
    const Deadline deadline = deadlineFromNow();
    Status status = 0;
    if (!connection_.connect(deadline, status)) return startFailure(status);
    std::uint64_t generation = 0;
    {
        Connection::Lock lock(connection_);
        pa_context* context = connection_.context();
        // A source found on an earlier connection may not exist any more.
        if (!context || !source_ || connection_.generation() != generation_ ||
            bufferSize_ == 0) {
            return startFailure(statusCode("wht?"));
        }
        generation = generation_;
        // A stream that is still held is kept, so stop() has to release it before a new one can be
        // made.
        if (stream_) return std::nullopt;
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, source_->spec.rate, source_->spec.channels};
        Properties properties(pa_proplist_new());
        pa_proplist_sets(properties.get(), PA_PROP_MEDIA_NAME, "Vintrel");
        // The source's own channel map: the server neither mixes nor moves
        // channels.
        stream_.reset(pa_stream_new_with_proplist(context, "Vintrel", &spec, &source_->map,
                                                  properties.get()));
        if (!stream_) return startFailure(statusOfPulseError(pa_context_errno(context)));
        arrival_ = ArrivalClock(spec.rate);
        position_ = 0;
        pa_stream_set_state_callback(stream_.get(), streamStateChanged, this);
        pa_stream_set_read_callback(stream_.get(), streamReadable, this);
        pa_buffer_attr attributes;
        // All bits set is the library's value for "let the server choose", so only the fragment
        // size below is a request of our own.
        std::memset(&attributes, 0xff, sizeof attributes);
        // 20 ms is 20000 microseconds; at 48000 Hz with one float channel that is 960 frames of 4
        // bytes, or 3840 bytes.
        attributes.fragsize = static_cast<std::uint32_t>(
            pa_usec_to_bytes(fragmentMilliseconds * 1000, &spec));
        // Without permission to move, the stream stays on the source whose rate and channel map it
        // was built from. The latency flag has the server adjust the source's latency towards the
        // fragment size, and the timing flags keep the stream's timing updated and interpolated
        // between updates.
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
            PA_STREAM_INTERPOLATE_TIMING);
        if (pa_stream_connect_record(stream_.get(), source_->name.c_str(), &attributes, flags) <
            0) {
            const Status failed = statusOfPulseError(pa_context_errno(context));
            stream_.reset();
            return startFailure(failed);
        }
    }
    // The lock is released by now. streamStateChanged() wakes the connection on each state change,
    // and the test for a missing stream covers a stop() during the wait.
    connection_.waitUntil(
        [&] { return !stream_ || pa_stream_get_state(stream_.get()) != PA_STREAM_CREATING; },
        generation, deadline);
    Connection::Lock lock(connection_);
    if (stream_ && pa_stream_get_state(stream_.get()) == PA_STREAM_READY) {
        running_ = true;
        return std::nullopt;
    }
    Status failed = statusCode("wht?");
    if (pa_context* context = connection_.context()) {
        failed = statusOfPulseError(pa_context_errno(context));
    }
    stream_.reset();
    return startFailure(failed);
}

void CaptureEngine::stop() {
    Connection::Lock lock(connection_);
    // Cleared before the stream is released, so that a termination seen during teardown is not
    // announced as a change. A partly filled fragment is dropped below, not delivered.
    running_ = false;
    stream_.reset();
    fragment_.reset();
}

void CaptureEngine::streamStateChanged(pa_stream* stream, void* data) {
    auto* self = static_cast<CaptureEngine*>(data);
    self->connection_.wake();
    const pa_stream_state_t state = pa_stream_get_state(stream);
    // start() sets running_ once the stream is ready, so a failure before that reaches the caller
    // as start()'s result and not as a notice to observers.
    if (self->running_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
        self->running_ = false;
        self->postChange();
    }
}

void CaptureEngine::streamReadable(pa_stream* stream, std::size_t, void* data) {
    static_cast<CaptureEngine*>(data)->read(stream);
}

// Drains what was readable on entry into fragments of bufferSize_ frames. The host time is taken
// once, for the first frame, and later frames are placed by counting from it. Chunk and fragment
// sizes need not match: a chunk may fill several fragments, and a fragment may span several calls.
void CaptureEngine::read(pa_stream* stream) {
    const std::size_t frameBytes = format_.bytesPerFrame();
    if (frameBytes == 0 || bufferSize_ == 0) return;
    // Every call into the library costs a system call or two and the server
    // hands over many small chunks, so what is readable now is timed once.
    std::size_t readable = pa_stream_readable_size(stream);
    if (readable == static_cast<std::size_t>(-1) || readable == 0) return;
    std::uint64_t first = 0; // host time of the first frame readable now
    bool timed = false;
    std::size_t frameIndex = 0; // frames of this call so far
    while (readable > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        // Zero bytes means that the stream's buffer is empty, and then there is nothing to drop
        // either. A hole differs: it has a length but no data.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        if (frameIndex == 0) {
            const auto time =
                connection_.timing() == Timing::arrival
                    ? std::optional(arrival_.timeOf(position_, readable / frameBytes, hostTime()))
                    : readIndexTime(stream);
            timed = time.has_value();
            first = time.value_or(0);
        }
        const std::size_t frames = bytes / frameBytes;
        if (!data) {
            // A hole: frames the server lost. What was gathered goes out on
            // its own, and the next buffer is timed afresh.
            deliver();
        } else {
            const auto* source = static_cast<const std::byte*>(data);
            std::size_t offset = 0;
            while (offset < frames) {
                if (!fragment_) {
                    fragment_ = PcmBuffer::make(format_, bufferSize_);
                    // Without a buffer the rest of this chunk is skipped, but its frames are still
                    // counted below.
                    if (!fragment_) break;
                    fragmentTime_ = AudioTime{};
                    fragmentPosition_ = position_ + frameIndex + offset;
                }
                const std::size_t held = fragment_->frameLength();
                // The first timed chunk times the whole fragment: the very
                // first chunks of a stream may come before any timing.
                if (timed && !fragmentTime_.hostTime) {
                    // The distance from the first readable frame to the fragment's first frame, in
                    // nanoseconds. With 480 untimed frames already held and a new call starting at
                    // index 0, it is -480 frames, which at 48000 Hz puts the fragment's start 10
                    // ms earlier.
                    const double shift =
                        (static_cast<double>(frameIndex + offset) - static_cast<double>(held)) *
                        1e9 / format_.sampleRate;
                    fragmentTime_.hostTime =
                        static_cast<std::uint64_t>(static_cast<double>(first) + shift);
                }
                // With a buffer size of 1024, 960 frames held and a chunk of 960, the first pass
                // takes 64 and delivers; the next pass opens a new fragment with the other 896.
                const std::size_t take = std::min<std::size_t>(bufferSize_ - held, frames - offset);
                std::memcpy(fragment_->data() + held * frameBytes, source + offset * frameBytes,
                            take * frameBytes);
                fragment_->setFrameLength(static_cast<std::uint32_t>(held + take));
                offset += take;
                if (fragment_->frameLength() == bufferSize_) deliver();
            }
        }
        // A hole's frames count as well, so the audio after it is timed later by the hole's
        // length.
        frameIndex += frames;
        position_ += frames;
        // The chunk's memory belongs to the library and is valid only until this call, so the
        // copying has to come first.
        pa_stream_drop(stream);
        // The sizes are unsigned, and a chunk larger than what was left of the measured amount
        // would wrap around; it ends the loop instead.
        readable = bytes < readable ? readable - bytes : 0;
    }
}

// Called for a full fragment and at a hole, where there may be no fragment or a short one. The tap
// must therefore go by the buffer's frame length, not by the size it asked for.
void CaptureEngine::deliver() {
    if (!fragment_ || fragment_->frameLength() == 0) {
        fragment_.reset();
        return;
    }
    // By now the arrivals of the whole fragment have sharpened the estimate.
    if (connection_.timing() == Timing::arrival) {
        fragmentTime_.hostTime = arrival_.timeAt(fragmentPosition_);
    }
    std::shared_ptr<const PcmBuffer> buffer = std::move(fragment_);
    fragment_.reset();
    // The time is copied because fragmentTime_ is reset for the next fragment, possibly before
    // this runs. The tap is looked up when the work runs, so fragments still queued after
    // removeTap() are discarded.
    deliveries_.async([this, buffer, time = fragmentTime_] {
        if (tap_) tap_(*buffer, time);
    });
}

} // namespace vintrel::pulse
