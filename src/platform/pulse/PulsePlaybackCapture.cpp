// SPDX-License-Identifier: Apache-2.0
#include "platform/pulse/PulsePlaybackCapture.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <optional>
#include <vector>

#include "common/HostClock.hpp"
#include "common/Samples.hpp"
#include "platform/sound/WholeOutput.hpp"

namespace vintrel::pulse {

namespace {

Clock::time_point clockPoint(std::uint64_t host) {
    // Host time and the steady clock are both CLOCK_MONOTONIC nanoseconds.
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(host)));
}

// Whether an output's monitor carries its programs' sound at the levels
// their own captures hear it. The server's monitor follows the output's own
// volume and mute where the server applies them itself, not where the
// hardware does.
bool plainMonitor(const pa_sink_info& sink) {
    if (sink.mute && !(sink.flags & PA_SINK_HW_MUTE_CTRL)) return false;
    if (sink.flags & PA_SINK_HW_VOLUME_CTRL) return pa_cvolume_max(&sink.volume) <= PA_VOLUME_NORM;
    return pa_cvolume_channels_equal_to(&sink.volume, PA_VOLUME_NORM) != 0;
}

std::optional<std::int32_t> processIdOf(const pa_proplist* properties) {
    const char* text =
        properties ? pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    if (!text) return std::nullopt;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || pid < INT32_MIN || pid > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(pid);
}

} // namespace

PlaybackCapture::PlaybackCapture(Connection& connection,
                                 std::function<bool(const PlaybackStream&)> keep, bool everyProgram,
                                 Executor decisions, AudioHandler audio, Deadline deadline)
    : connection_(connection), keep_(std::move(keep)), decisions_(std::move(decisions)),
      wholeOutputs_(everyProgram), audio_(std::move(audio)) {
    connection_.connect(deadline);
    {
        Connection::Lock lock(connection_);
        pa_context* context = connection_.context();
        if (!context) throw pulseError(PA_ERR_CONNECTIONTERMINATED);
        // Capturing one playback stream came with protocol 13.
        if (pa_context_get_server_protocol_version(context) < 13)
            throw pulseError(PA_ERR_NOTSUPPORTED);
        connection_.addWatcher(this);
        generation_ = connection_.generation();
        wholeOutputs_ = wholeOutputs_ && connection_.wholeOutputsSave();
        delay_ =
            static_cast<std::uint64_t>(CaptureClock::latenessSeconds(connection_.timing()) * 1e9);
        mixer_ = std::make_shared<StreamMixer>(rate, cycleFrames, hostTime(), toleranceFrames);
        PlaybackArrangement::Captures& captures = *this;
        arrangement_.emplace(captures, *mixer_, wholeOutputs_, Clock::now());
        running_ = true;
    }
    // Streams that start from here on are attached by their events.
    std::vector<Connection::PlaybackStream> streams;
    try {
        streams = connection_.playbackStreams(deadline);
        Connection::Lock lock(connection_);
        if (lost_) throw pulseError(PA_ERR_CONNECTIONTERMINATED);
        for (const auto& stream : streams) attach(stream.index);
        rearrange();
    } catch (const Error&) {
        Connection::Lock lock(connection_);
        *alive_ = false;
        running_ = false;
        monitors_.clear();
        lookups_.clear();
        outputLookups_.clear();
        connection_.removeWatcher(this);
        throw;
    }
    Connection::Lock lock(connection_);
    tick_ =
        connection_.addTick([this] { return mixDue(); }, clockPoint(mixer_->cycleTime(1) + delay_));
}

PlaybackCapture::~PlaybackCapture() {
    stop(0);
    Connection::Lock lock(connection_);
    *alive_ = false;
    connection_.removeWatcher(this);
}

void PlaybackCapture::stop(std::uint64_t until) {
    std::uint64_t generation = 0;
    {
        Connection::Lock lock(connection_);
        if (tick_) connection_.removeTick(tick_);
        tick_ = 0;
        generation = generation_;
    }
    if (until) {
        // What was played before the stop is still on its way for a moment
        // (on PipeWire a period after finishing()).
        connection_.waitUntil([&] { return lost_ || heardUpTo(until); }, generation,
                              Clock::now() + std::chrono::milliseconds(stopWaitMilliseconds));
    }
    std::vector<std::pair<std::shared_ptr<PcmBuffer>, std::uint64_t>> last;
    std::optional<Connection::Lock> lock(std::in_place, connection_);
    if (!mixer_) return;
    // What the server has already handed over still goes into the mix,
    // which then runs to the stop instant instead of its delay short of it.
    running_ = false;
    lookups_.clear();
    outputLookups_.clear();
    for (auto& [stream, monitor] : monitors_) {
        if (!lost_ && monitor->capture) read(*monitor);
        handOn(*monitor, true);
    }
    monitors_.clear();
    arrangement_.reset();
    const std::int64_t end = until ? mixer_->position(until) : 0;
    std::vector<float> out(cycleFrames);
    while (audio_) {
        const std::int64_t first = mixer_->mixedFrames();
        if (first >= end) break;
        const std::uint64_t time = mixer_->mixNext(out);
        const auto frames =
            static_cast<std::size_t>(std::min<std::int64_t>(cycleFrames, end - first));
        if (auto buffer = bufferOf(std::span<const float>(out.data(), frames)))
            last.emplace_back(std::move(buffer), time);
    }
    mixer_.reset();
    const AudioHandler audio = std::move(audio_);
    audio_ = nullptr;
    lock.reset();
    // The last cycles go out after the loop's lock: nothing else can come.
    if (audio) {
        for (auto& [buffer, time] : last) audio(std::move(buffer), time);
    }
}

std::shared_ptr<PcmBuffer> PlaybackCapture::bufferOf(std::span<const float> mix) const {
    if (mix.empty()) return nullptr;
    auto buffer = PcmBuffer::make(format(), static_cast<std::uint32_t>(mix.size()));
    if (!buffer) return nullptr;
    std::memcpy(buffer->data(), mix.data(), mix.size() * sizeof(float));
    buffer->setFrameLength(static_cast<std::uint32_t>(mix.size()));
    return buffer;
}

void PlaybackCapture::handOver(std::span<const float> mix, std::uint64_t time) {
    if (!audio_) return;
    if (auto buffer = bufferOf(mix)) audio_(std::move(buffer), time);
}

Clock::time_point PlaybackCapture::mixDue() {
    assert(connection_.lockedHere());
    // A cycle goes out once its last frame is `delay_` old.
    const auto dueAt = [&](std::uint64_t cycle) {
        return clockPoint(mixer_->cycleTime(cycle + 1) + delay_);
    };
    if (!mixer_) return Clock::time_point::max();
    if (running_ && !lost_) arrangement_->tick(Clock::now(), !lookups_.empty());
    while (dueAt(cycle_) <= Clock::now()) {
        const std::uint64_t time = mixer_->mixNext(mixed_);
        handOver(mixed_, time);
        if ((++cycle_ & 63) == 0) dropStaleConnects();
    }
    return dueAt(cycle_);
}

void PlaybackCapture::serverEvent(pa_subscription_event_type_t type, std::uint32_t index) {
    if (!running_ || lost_) return;
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // A new output or record stream may be the rest of a piece whose
    // playback stream came first.
    if ((facility == PA_SUBSCRIPTION_EVENT_SINK ||
         facility == PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) &&
        kind == PA_SUBSCRIPTION_EVENT_NEW) {
        askPiecesAgain();
    }
    if (facility == PA_SUBSCRIPTION_EVENT_SINK && wholeOutputs_) {
        if (kind == PA_SUBSCRIPTION_EVENT_CHANGE && outputs_.count(index)) lookUpOutputAgain(index);
        if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
            arrangement_->outputGone(index);
            outputs_.erase(index);
        }
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    // A change may be the stream's process becoming known: it is decided
    // again.
    if (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_CHANGE) attach(index);
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        turnedDown_.erase(index);
        pieceStreams_.erase(index);
        arrangement_->streamGone(index, Clock::now(), !lookups_.empty());
    }
}

void PlaybackCapture::askPiecesAgain() {
    for (const std::uint32_t stream :
         std::vector<std::uint32_t>(pieceStreams_.begin(), pieceStreams_.end())) {
        attach(stream);
    }
}

void PlaybackCapture::connectionLost(std::uint64_t generation, const Error&) {
    if (generation != generation_ || !running_ || lost_) return;
    lost_ = true;
    lookups_.clear();
    outputLookups_.clear();
    for (auto& [stream, monitor] : monitors_) {
        if (mixer_) mixer_->endInput(monitor->input);
    }
    monitors_.clear();
    if (arrangement_) arrangement_->clear();
}

void PlaybackCapture::attach(std::uint32_t stream) {
    assert(connection_.lockedHere());
    if (!running_ || lost_ || stream == wholeOutputKey) return;
    // A stream turned down stays out. Where only relays are turned down,
    // one that moves is looked at again: it may now play into an output
    // that is captured whole.
    if (turnedDown_.count(stream) && !wholeOutputs_) return;
    for (const auto& [key, lookup] : lookups_) {
        if (lookup->stream == stream) {
            lookup->again = true;
            return;
        }
    }
    pa_context* context = connection_.context();
    if (!context) return;
    auto lookup = std::make_unique<Lookup>();
    lookup->owner = this;
    lookup->stream = stream;
    lookup->number = ++lookupCount_;
    Lookup* key = lookup.get();
    lookup->operation.reset(pa_context_get_sink_input_info(context, stream, streamInfo, key));
    if (!lookup->operation) return;
    lookups_.emplace(key, std::move(lookup));
}

void PlaybackCapture::finishLookup(Lookup* lookup) {
    const bool again = lookup->again;
    const std::uint32_t stream = lookup->stream;
    lookups_.erase(lookup);
    if (again) attach(stream);
    rearrange();
}

void PlaybackCapture::streamInfo(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto* lookup = static_cast<Lookup*>(data);
    PlaybackCapture* self = lookup->owner;
    if (eol == 0 && info) {
        self->decide(lookup->stream, *info, lookup);
        return;
    }
    // No such stream (any more).
    self->finishLookup(lookup);
}

void PlaybackCapture::decide(std::uint32_t stream, const pa_sink_input_info& info, Lookup* lookup) {
    const PlaybackStream facts{stream, processIdOf(info.proplist), StreamOrigin::program};
    const std::uint32_t sink = info.sink;
    // The sink input's question is cancelled; the lookup goes on with the
    // piece's.
    lookup->origin = OriginLookup::start(
        connection_.context(), info, [this, facts, sink, lookup](StreamOrigin origin) {
            PlaybackStream placed = facts;
            placed.origin = origin;
            if (origin == StreamOrigin::program || origin == StreamOrigin::source)
                pieceStreams_.insert(placed.id);
            decide(placed, sink, lookup);
        });
    if (lookup->origin) {
        lookup->operation.reset();
        return;
    }
    decide(facts, sink, lookup);
}

void PlaybackCapture::decide(const PlaybackStream& facts, std::uint32_t sink, Lookup* lookup) {
    // The owner's decision may read the process table: it is made on the
    // owner's queue, and the loop goes on meanwhile. The lookup stays open
    // until the answer is back, so that news of the stream asks again then;
    // the question before is cancelled, so that its end does not close it.
    lookup->operation.reset();
    decisions_([this, &connection = connection_, alive = alive_, keep = keep_, facts, sink, lookup,
                number = lookup->number] {
        const bool kept = keep(facts);
        Connection::Lock lock(connection);
        if (!*alive) return;
        const auto found = lookups_.find(lookup);
        if (found == lookups_.end() || found->second->number != number) return;
        decided(facts, sink, lookup, kept);
    });
}

void PlaybackCapture::decided(const PlaybackStream& facts, std::uint32_t sink, Lookup* lookup,
                              bool kept) {
    const std::uint32_t stream = facts.id;
    if (!kept) {
        // Left out from now on, and dropped alone if it was heard so far.
        turnedDown_.insert(stream);
        pieceStreams_.erase(stream);
        if (arrangement_) arrangement_->streamPlays(stream, PlayingStream{false, sink});
        detach(stream);
        finishLookup(lookup);
        return;
    }
    turnedDown_.erase(stream);
    pa_context* context = connection_.context();
    if (monitors_.count(stream) || !context) {
        finishLookup(lookup);
        return;
    }
    // Swapping cancels the first question, whose end is then never
    // reported; the lookup goes on with the output's. PipeWire names no
    // output for a stream not yet linked to one, and asked for no output a
    // server answers with its default one: its format serves the stream's
    // own capture, and the stream's news once it is linked asks again.
    // There outputs are not captured whole, so where the stream seems to
    // play decides nothing.
    Operation next(pa_context_get_sink_info_by_index(context, sink, sinkInfo, lookup));
    if (next) {
        lookup->operation.swap(next);
        return;
    }
    finishLookup(lookup);
}

void PlaybackCapture::sinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* lookup = static_cast<Lookup*>(data);
    PlaybackCapture* self = lookup->owner;
    if (eol == 0 && info) {
        self->capture(lookup->stream, *info);
        return;
    }
    self->finishLookup(lookup);
}

void PlaybackCapture::lookUpOutputAgain(std::uint32_t output) {
    pa_context* context = connection_.context();
    if (!context || outputLookups_.count(output)) return;
    auto lookup = std::make_unique<OutputLookup>();
    lookup->owner = this;
    lookup->output = output;
    lookup->operation.reset(
        pa_context_get_sink_info_by_index(context, output, outputChanged, lookup.get()));
    if (lookup->operation) outputLookups_.emplace(output, std::move(lookup));
}

void PlaybackCapture::outputChanged(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* lookup = static_cast<OutputLookup*>(data);
    PlaybackCapture* self = lookup->owner;
    if (eol == 0 && info) {
        if (self->arrangement_) self->arrangement_->outputLooked(info->index, plainMonitor(*info));
        return;
    }
    self->outputLookups_.erase(lookup->output);
    self->rearrange();
}

std::uint64_t PlaybackCapture::readUpTo(std::uint32_t key) const {
    const auto found = monitors_.find(key);
    return found == monitors_.end() ? 0 : found->second->readUpTo;
}

bool PlaybackCapture::heardUpTo(std::uint64_t until) const {
    assert(connection_.lockedHere());
    // Captures that have gone quiet (a paused stream) bring nothing more.
    const std::uint64_t quiet = 300'000'000;
    for (const auto& [stream, monitor] : monitors_) {
        if (monitor->readUpTo + quiet >= until && monitor->readUpTo < until) return false;
    }
    return true;
}

void PlaybackCapture::finishing() {
    finishing_ = true;
    if (!running_ || lost_) return;
    for (const auto& [stream, monitor] : monitors_) {
        if (monitor->clock.holdsPiecesBack()) askForSmallPieces(monitor->capture.get());
    }
}

void PlaybackCapture::capture(std::uint32_t stream, const pa_sink_info& sink) {
    if (!running_ || lost_ || !mixer_ || !sink.monitor_source_name) return;
    outputs_[sink.index] =
        Output{sink.monitor_source_name, sink.sample_spec.channels, sink.channel_map};
    arrangement_->outputLooked(sink.index, plainMonitor(sink));
    arrangement_->streamPlays(stream, PlayingStream{true, sink.index});
}

std::optional<StreamMixer::InputId> PlaybackCapture::open(std::uint32_t key, std::uint32_t output,
                                                          bool waiting) {
    pa_context* context = connection_.context();
    const auto found = outputs_.find(output);
    if (!context || !mixer_ || monitors_.count(key) || found == outputs_.end()) return std::nullopt;
    auto monitor = std::make_unique<Monitor>();
    monitor->owner = this;
    monitor->stream = key;
    monitor->channels = found->second.channels;
    monitor->source = found->second.source;
    monitor->channelMap = found->second.channelMap;
    monitor->clock =
        CaptureClock({rate, pieceFrames, connection_.timing(), CaptureClock::Heard::whenPlayed});
    if (connection_.capturesShareConnection()) {
        if (!connectCapture(*monitor, context)) return std::nullopt;
    } else {
        // The capture opens once its connection is ready.
        monitor->connection = connection_.openSideConnection(sideConnectionChanged, monitor.get());
        if (!monitor->connection) return std::nullopt;
    }
    monitor->input = mixer_->addInput(waiting);
    monitor->connected = Clock::now();
    const StreamMixer::InputId input = monitor->input;
    monitors_.emplace(key, std::move(monitor));
    return input;
}

bool PlaybackCapture::connectCapture(Monitor& monitor, pa_context* context) {
    // Float at the mix's rate in the output's own channels: the server only
    // resamples, and the mono average is ours, so levels do not depend on
    // how a server mixes channels down.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate),
                        static_cast<std::uint8_t>(monitor.channels)};
    Properties properties(pa_proplist_new());
    pa_proplist_sets(properties.get(), PA_PROP_MEDIA_NAME, "Vintrel");
    monitor.capture.reset(pa_stream_new_with_proplist(context, "Vintrel", &spec,
                                                      &monitor.channelMap, properties.get()));
    if (!monitor.capture) return false;
    // The capture of an output whole records its monitor as it is.
    if (monitor.stream != wholeOutputKey &&
        pa_stream_set_monitor_stream(monitor.capture.get(), monitor.stream) < 0) {
        return false;
    }
    pa_stream_set_state_callback(monitor.capture.get(), captureStateChanged, &monitor);
    pa_stream_set_read_callback(monitor.capture.get(), captureReadable, &monitor);
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);
    attributes.fragsize = fragmentBytes(spec);
    // Without DONT_MOVE a capture whose stream ended would be moved to the
    // default source and record the microphone as computer audio.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_DONT_MOVE | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING |
        PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND | PA_STREAM_ADJUST_LATENCY);
    return pa_stream_connect_record(monitor.capture.get(), monitor.source.c_str(), &attributes,
                                    flags) >= 0;
}

void PlaybackCapture::sideConnectionChanged(pa_context* context, void* data) {
    auto* monitor = static_cast<Monitor*>(data);
    PlaybackCapture* self = monitor->owner;
    const pa_context_state_t state = pa_context_get_state(context);
    const std::uint32_t key = monitor->stream;
    if (state == PA_CONTEXT_READY) {
        if (!monitor->capture && !self->connectCapture(*monitor, context)) {
            self->detach(key);
            if (key == wholeOutputKey) self->captureEnded(key);
        }
        return;
    }
    if (PA_CONTEXT_IS_GOOD(state)) return;
    // A server that went away is the main connection's loss, which drops
    // every capture. This connection alone refused or dropped: the stream
    // goes unheard rather than be asked for again and again.
    self->detach(key);
    if (key == wholeOutputKey) self->captureEnded(key);
}

void PlaybackCapture::detach(std::uint32_t stream) {
    assert(connection_.lockedHere());
    const auto found = monitors_.find(stream);
    if (found == monitors_.end()) return;
    // A sound shorter than the settling time is still heard.
    handOn(*found->second, true);
    if (mixer_) mixer_->endInput(found->second->input);
    monitors_.erase(found);
    if (arrangement_) arrangement_->forget(stream);
}

void PlaybackCapture::dropStaleConnects() {
    // A capture of an idle stream has been seen to stay in its connecting
    // state for ever; it is given up and tried again.
    if (!running_ || lost_) return;
    const auto limit = std::chrono::milliseconds(serverTimeLimitMilliseconds);
    std::vector<std::uint32_t> stale;
    for (const auto& [stream, monitor] : monitors_) {
        const bool connecting =
            !monitor->capture || pa_stream_get_state(monitor->capture.get()) == PA_STREAM_CREATING;
        if (connecting && Clock::now() - monitor->connected > limit) {
            stale.push_back(stream);
        }
    }
    for (const std::uint32_t stream : stale) {
        detach(stream);
        captureEnded(stream);
    }
}

void PlaybackCapture::captureStateChanged(pa_stream* stream, void* data) {
    auto* monitor = static_cast<Monitor*>(data);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
    PlaybackCapture* self = monitor->owner;
    const std::uint32_t heard = monitor->stream;
    self->detach(heard);
    self->captureEnded(heard);
}

void PlaybackCapture::captureEnded(std::uint32_t key) {
    if (key != wholeOutputKey) {
        // The stream ended, or moved to another output: in the second case
        // it is captured again where it went.
        attach(key);
        return;
    }
    if (running_ && !lost_ && arrangement_) arrangement_->wholeCaptureEnded();
}

void PlaybackCapture::rearrange() {
    assert(connection_.lockedHere());
    if (!running_ || lost_ || !arrangement_) return;
    arrangement_->rearrange(Clock::now(), !lookups_.empty());
}

void PlaybackCapture::captureReadable(pa_stream* stream, std::size_t bytes, void* data) {
    auto* monitor = static_cast<Monitor*>(data);
    PlaybackCapture* self = monitor->owner;
    // A monitor on PulseAudio gets the sound as the output mixes it, a few
    // milliseconds at a time: what came in one look at the server goes into
    // the mix at once (it runs far enough behind).
    if (self->connection_.readOnceGathered(
            stream,
            [](pa_stream*, void* gathered) {
                auto* monitor = static_cast<Monitor*>(gathered);
                monitor->owner->read(*monitor);
            },
            monitor)) {
        return;
    }
    // PipeWire's service hands it over in whole pieces, each read as it
    // comes, until the recording stops.
    if (!self->finishing_ && bytes < pieceFrames * sizeof(float) * monitor->channels) return;
    self->read(*monitor);
}

void PlaybackCapture::read(Monitor& monitor) {
    assert(connection_.lockedHere());
    pa_stream* stream = monitor.capture.get();
    const std::uint32_t channels = monitor.channels;
    if (channels == 0 || !mixer_) return;
    // What is readable now is pushed to the mix as one fragment, once the
    // clock lets it go; until then it is gathered.
    const std::size_t frameBytes = sizeof(float) * channels;
    CaptureClock& clock = monitor.clock;
    const std::uint64_t start = clock.position(); // stream frame of the first readable now
    std::size_t frameIndex = 0;                   // frames of this call so far
    drainRecordStream(
        stream, frameBytes,
        [&](std::size_t readable) {
            clock.arrived(readable, hostTime(), [&] { return readIndexTime(stream); });
        },
        [&](const void* data, std::size_t frames) {
            if (!data) {
                // A hole: the frames are missing, the time goes on.
                handOn(monitor, true);
            } else if (frames > 0) {
                if (monitor.mono.empty()) monitor.monoPosition = start + frameIndex;
                const std::size_t held = monitor.mono.size();
                monitor.mono.resize(held + frames);
                averageInterleaved(static_cast<const float*>(data), frames, channels,
                                   monitor.mono.data() + held);
            }
            frameIndex += frames;
        });
    clock.advance(frameIndex);
    handOn(monitor, false);
    if (frameIndex == 0) return;
    if (const std::optional<std::uint64_t> end = clock.timeAt(clock.position())) {
        monitor.readUpTo = *end;
        connection_.wake();
    }
    if (clock.wantsCounts()) {
        monitor.timer.ask(
            stream, frameBytes,
            [this, &monitor](std::uint64_t captured, std::uint64_t now, std::uint64_t written) {
                counted(monitor, captured, now, written);
            });
    }
}

void PlaybackCapture::counted(Monitor& monitor, std::uint64_t captured, std::uint64_t now,
                              std::uint64_t written) {
    assert(connection_.lockedHere());
    const CaptureClock::Verdict verdict = monitor.clock.counted(captured, now, written);
    if (verdict.lostFrames && mixer_) {
        // What came before the loss goes out where it was; the silence and
        // the rest follow it. With nothing held it all went out already,
        // and the silence follows that.
        std::uint64_t at = monitor.clock.position() - verdict.lostFrames;
        if (!monitor.mono.empty()) {
            const auto before = static_cast<std::ptrdiff_t>(
                verdict.before(monitor.monoPosition, monitor.mono.size()));
            at = monitor.monoPosition + static_cast<std::uint64_t>(before);
            const std::optional<std::uint64_t> time = monitor.clock.timeAt(monitor.monoPosition);
            if (time && before > 0)
                mixer_->push(monitor.input, *time, std::span(monitor.mono).first(before));
            monitor.mono.erase(monitor.mono.begin(), monitor.mono.begin() + before);
            monitor.monoPosition = at + verdict.lostFrames;
        }
        if (const std::optional<std::uint64_t> time = monitor.clock.timeAt(at)) {
            mixer_->push(monitor.input, *time,
                         std::vector<float>(static_cast<std::size_t>(verdict.silentFrames)));
        }
    }
    handOn(monitor, false);
}

void PlaybackCapture::handOn(Monitor& monitor, bool anyway) {
    if (monitor.mono.empty() || !mixer_ || (!anyway && !monitor.clock.releasable())) return;
    if (const std::optional<std::uint64_t> time = monitor.clock.timeAt(monitor.monoPosition)) {
        mixer_->push(monitor.input, *time, monitor.mono);
        if (arrangement_) arrangement_->firstHeard(monitor.stream, *time, Clock::now());
    }
    monitor.mono.clear();
}

} // namespace vintrel::pulse
