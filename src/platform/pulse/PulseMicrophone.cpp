// SPDX-License-Identifier: Apache-2.0
#include "platform/pulse/PulseMicrophone.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <thread>

#include "common/HostClock.hpp"

namespace vintrel::pulse {

namespace {

// The server's names for a default that is still being decided.
constexpr const char* undecidedSource = "@DEFAULT_SOURCE@";
// defaultName polls past these two placeholders, and serverInfo ignores them, so neither is ever
// taken for a real device.
constexpr const char* undecidedSink = "@DEFAULT_SINK@";

// This and noOutput share code 1 and differ only in their text; microphoneIsTheOutput has code 3,
// so a caller can tell that case by number.
Error noMicrophone() {
    return Error(Error::vintrelDomain, 1, "there is no microphone to record from");
}

Error noOutput() { return Error(Error::vintrelDomain, 1, "there is no output to listen to"); }

Error microphoneIsTheOutput() {
    return Error(Error::vintrelDomain, 3, "the microphone records the output itself");
}

// Filter sources built on filter sources: as deep as anyone stacks them.
constexpr int deepestFilters = 8;

// Lives on the requester's stack and reaches the C callback through its void pointer, since a
// lambda that captures can't be passed there. It must outlive the request.
struct DefaultNameReply {
    Connection* connection;
    bool* done;
    std::string name;
    bool output = false; // the default output's name, not the source's
};

// `found` stays false when the server closes its answer without having described a source, so an
// unknown name needs no error path of its own.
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

// Connects, looks up the source, registers as a watcher and then opens the stream. Server notices
// that arrive before open() has set running_ are ignored. A constructor that throws gets no
// destructor call, so the catch block itself has to unregister the watcher and close the stream,
// or the connection would keep a pointer to a dead object.
Microphone::Microphone(Connection& connection, AudioHandler audio, Executor queue,
                       std::function<void()> changed, Deadline deadline, Input input)
    : connection_(connection), input_(input), queue_(std::move(queue)),
      changed_(std::move(changed)), audio_(std::move(audio)) {
    connection_.connect(deadline);
    const Source source = findDefaultSource(deadline);
    {
        Connection::Lock lock(connection_);
        connection_.addWatcher(this);
    }
    try {
        open(source, deadline);
    } catch (const Error&) {
        Connection::Lock lock(connection_);
        connection_.removeWatcher(this);
        closeStream();
        throw;
    }
}

// stop(0) doesn't wait for late sound. It is harmless after an earlier stop(): by then running_ is
// false, nothing is held and the handler is gone. The lock is taken again afterwards because
// stop() has released it.
Microphone::~Microphone() {
    stop(0);
    Connection::Lock lock(connection_);
    connection_.removeWatcher(this);
}

// Asks again every 20 ms while the server answers with its placeholder. A server that names no
// default gives an empty string at once; one still undecided when the deadline is near gives an
// empty string too, so callers treat both as no device.
std::string Microphone::defaultName(bool output, const Deadline& deadline) {
    for (;;) {
        DefaultNameReply reply{&connection_, nullptr, {}, output};
        connection_.request(
            [&](pa_context* context, bool* done) {
                // The flag exists only once request() hands it over, and the callback passes it to
                // finish(), so it has to be stored before the query is sent.
                reply.done = done;
                return pa_context_get_server_info(
                    context,
                    [](pa_context*, const pa_server_info* info, void* data) {
                        auto* reply = static_cast<DefaultNameReply*>(data);
                        const char* name = nullptr;
                        if (info)
                            name =
                                reply->output ? info->default_sink_name : info->default_source_name;
                        // Copied into a string because the server info belongs to PulseAudio and
                        // is valid only during the callback.
                        if (name) reply->name = name;
                        reply->connection->finish(reply->done);
                    },
                    &reply);
            },
            deadline);
        if (reply.name != (output ? undecidedSink : undecidedSource)) return reply.name;
        // Checked before sleeping, so the pause can't run past the deadline: with 15 ms left it
        // gives up instead of sleeping for 20.
        if (Clock::now() + std::chrono::milliseconds(20) > deadline) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string Microphone::monitorOf(const std::string& output, const Deadline& deadline) {
    return nameIn<pa_sink_info>(
        pa_context_get_sink_info_by_name, output,
        [](const pa_sink_info& info) { return info.monitor_source_name; }, deadline);
}

std::string Microphone::masterOf(const std::string& source, const Deadline& deadline) {
    return nameIn<pa_source_info>(
        pa_context_get_source_info_by_name, source,
        [](const pa_source_info& info) {
            // Null when the property isn't set; nameIn then leaves the name empty, and that ends
            // the walk in findDefaultSource.
            return pa_proplist_gets(info.proplist, PA_PROP_DEVICE_MASTER_DEVICE);
        },
        deadline);
}

// Shared by the sink and source lookups, whose callbacks have the same shape and differ only in
// the info type. `pick` is a plain function pointer so that it can travel inside the reply, and
// the string it points at is copied before the callback returns.
template <typename Info>
std::string Microphone::nameIn(InfoRequest<Info> request, const std::string& object,
                               const char* (*pick)(const Info&), const Deadline& deadline) {
    struct Reply {
        Connection* connection;
        bool* done;
        const char* (*pick)(const Info&);
        std::string name;
    } reply{&connection_, nullptr, pick, {}};
    connection_.request(
        [&](pa_context* context, bool* done) {
            reply.done = done;
            return request(
                context, object.c_str(),
                [](pa_context*, const Info* info, int eol, void* data) {
                    auto* reply = static_cast<Reply*>(data);
                    // PulseAudio calls once with eol 0 for an entry, then once more with a nonzero
                    // eol for the end or an error. Only that last call may finish the request:
                    // finishing on the entry would let `reply` leave the stack with a call still
                    // to come.
                    if (eol == 0 && info) {
                        if (const char* name = reply->pick(*info)) reply->name = name;
                        return;
                    }
                    reply->connection->finish(reply->done);
                },
                &reply);
        },
        deadline);
    return reply.name;
}

// Finds the name first and then asks for that source's index, sample spec and channel map, which
// open() needs to record without conversion of rate or layout. In monitor mode the name is the
// default output's monitor, otherwise the default source.
Microphone::Source Microphone::findDefaultSource(const Deadline& deadline) {
    const bool monitor = input_ == Input::defaultOutputMonitor;
    std::string output;
    std::string name;
    if (monitor) {
        output = defaultName(true, deadline);
        if (!output.empty()) name = monitorOf(output, deadline);
        if (name.empty()) throw noOutput();
        // A microphone made from this output's monitor (a remapped monitor
        // used as a virtual microphone) hears nothing but what the output
        // plays: all of it would go as echo, the user's own voice included.
        std::string heard = defaultName(false, deadline);
        // Walks from the default microphone down through its masters. If the default is a remapped
        // source on this monitor, depth 0 compares the remapped name, and depth 1 compares its
        // master and throws. The bound also ends a chain that loops back on itself. With no
        // default microphone the loop is skipped, and the output can still be recorded.
        for (int depth = 0; !heard.empty() && depth < deepestFilters; ++depth) {
            if (heard == name) throw microphoneIsTheOutput();
            heard = masterOf(heard, deadline);
        }
    } else {
        name = defaultName(false, deadline);
        if (name.empty()) throw noMicrophone();
    }

    SourceReply reply{&connection_, nullptr};
    connection_.request(
        [&](pa_context* context, bool* done) {
            reply.done = done;
            return pa_context_get_source_info_by_name(
                context, name.c_str(),
                [](pa_context*, const pa_source_info* info, int eol, void* data) {
                    auto* reply = static_cast<SourceReply*>(data);
                    if (eol == 0 && info) {
                        reply->found = true;
                        // PulseAudio sets monitor_of_sink to the invalid index for any source that
                        // isn't a monitor.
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
    if (monitor) {
        if (!reply.found || reply.spec.rate == 0 || reply.spec.channels == 0) throw noOutput();
        // The output's name is kept along with the monitor's because serverInfo compares it with
        // the default sink's name.
        return Source{name, output, reply.index, reply.spec, reply.map};
    }
    // The monitor of an output is what is played, not a microphone.
    if (!reply.found || reply.monitor) throw noMicrophone();
    if (reply.spec.rate == 0 || reply.spec.channels == 0) throw noMicrophone();
    return Source{name, {}, reply.index, reply.spec, reply.map};
}

// Creates and connects the stream under the lock, then gives the lock up to wait, because the
// state changes it waits for come from the loop. It returns only with the stream ready and
// running_ set. On any failure it throws and leaves the stream to the constructor's catch block to
// close.
void Microphone::open(const Source& source, const Deadline& deadline) {
    std::uint64_t generation = 0;
    {
        Connection::Lock lock(connection_);
        pa_context* context = connection_.context();
        if (!context) throw pulseError(PA_ERR_CONNECTIONTERMINATED);
        source_ = source;
        // A local copy too, since waitUntil is called below after the lock has been released.
        generation_ = generation = connection_.generation();
        format_ = AudioFormat{SampleType::float32, static_cast<double>(source.spec.rate),
                              source.spec.channels, true};
        // A tenth of a second of audio per buffer.
        bufferSize_ = static_cast<std::uint32_t>(source.spec.rate / 10);
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, source.spec.rate, source.spec.channels};
        Properties properties(pa_proplist_new());
        pa_proplist_sets(properties.get(), PA_PROP_MEDIA_NAME, "Vintrel");
        // The source's own channel map: the server neither mixes nor moves
        // channels.
        stream_.reset(
            pa_stream_new_with_proplist(context, "Vintrel", &spec, &source.map, properties.get()));
        if (!stream_) throw pulseError(pa_context_errno(context));
        const bool monitor = input_ == Input::defaultOutputMonitor;
        // The clock, the timer, the fragment and the held buffers all count in frames of one
        // stream, so they start afresh together.
        clock_ = CaptureClock(
            {static_cast<double>(spec.rate), bufferSize_, connection_.timing(),
             monitor ? CaptureClock::Heard::whenPlayed : CaptureClock::Heard::whenCaptured});
        timer_.reset();
        fragment_.reset();
        held_.clear();
        // Set before connecting, so that no state change or first piece of sound can come without
        // a callback.
        pa_stream_set_state_callback(stream_.get(), streamStateChanged, this);
        pa_stream_set_read_callback(stream_.get(), streamReadable, this);
        pa_buffer_attr attributes;
        // Sets every field to the 32-bit value -1, which PulseAudio reads as its own default. Only
        // fragsize is then chosen.
        std::memset(&attributes, 0xff, sizeof attributes);
        attributes.fragsize = fragmentBytes(spec);
        // Connected by name with DONT_MOVE: the server would otherwise follow
        // a new default by itself, and the source could not tell.
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
            PA_STREAM_INTERPOLATE_TIMING);
        // Success here means only that the request was sent; whether the server accepts it shows
        // later in the stream's state.
        if (pa_stream_connect_record(stream_.get(), source.name.c_str(), &attributes, flags) < 0) {
            throw pulseError(pa_context_errno(context));
        }
    }
    // streamStateChanged wakes this wait at each change of state, even though running_ is still
    // false.
    connection_.waitUntil(
        [&] { return !stream_ || pa_stream_get_state(stream_.get()) != PA_STREAM_CREATING; },
        generation, deadline);
    Connection::Lock lock(connection_);
    if (stream_ && pa_stream_get_state(stream_.get()) == PA_STREAM_READY) {
        // From here on, a failure of the stream is treated as a change to be posted. Before this,
        // streamStateChanged only wakes the wait and open() reports the failure by throwing.
        running_ = true;
        return;
    }
    // The timeout stands when the stream hasn't failed and the connection still has its context. A
    // failed stream gives the context's own error where there is one.
    int error = PA_ERR_TIMEOUT;
    if (stream_ && pa_stream_get_state(stream_.get()) == PA_STREAM_FAILED) {
        error = PA_ERR_UNKNOWN;
        if (pa_context* context = connection_.context()) error = pa_context_errno(context);
    } else if (!connection_.context()) {
        error = PA_ERR_CONNECTIONTERMINATED;
    }
    throw pulseError(error);
}

// `until` is a host time, and 0 means no wait. The steps run in order: silence pending notices,
// wait for sound up to `until`, read what is left, hand everything on, close the stream and drop
// the handler. Once it returns, no buffer reaches the handler.
void Microphone::stop(std::uint64_t until) {
    active_->store(false);
    if (until) {
        // The server hands sound over a little after it was captured: what
        // was captured before the stop is still worth a short wait.
        std::uint64_t generation = 0;
        bool running = false;
        {
            Connection::Lock lock(connection_);
            generation = generation_;
            running = running_;
        }
        if (running) {
            // Ends early when read() has passed `until`, or when the stream ends and running_
            // turns false, since no more sound would come then.
            connection_.waitUntil([&] { return !running_ || readUpTo_ >= until; }, generation,
                                  Clock::now() + std::chrono::milliseconds(stopWaitMilliseconds));
        }
    }
    {
        Connection::Lock lock(connection_);
        // What the server has already handed over is recorded too.
        if (running_ && stream_) read(stream_.get());
        // release() hands on only what is in held_, so the partly filled fragment has to be moved
        // there first or the last piece, up to a tenth of a second, would be lost.
        deliver();
        release(true);
        running_ = false;
        closeStream();
        audio_ = nullptr;
    }
}

// Needs the loop's lock. The timer goes before the stream because its questions are asked on that
// stream.
void Microphone::closeStream() {
    timer_.reset();
    stream_.reset();
}

void Microphone::finishing() {
    // Lets streamReadable take pieces smaller than a whole buffer, so the end of the recording
    // doesn't wait for a buffer to fill.
    finishing_ = true;
    if (running_ && clock_.holdsPiecesBack()) askForSmallPieces(stream_.get());
}

void Microphone::postChange() {
    // One notice at a time: the events of one change come in bursts.
    if (pending_->exchange(true)) return;
    // The job may run after this object is gone, so it captures copies of the shared flags and of
    // the callback, never `this`.
    queue_([active = active_, pending = pending_, changed = changed_] {
        // Cleared before the callback runs, so a change that happens during the callback posts a
        // new notice instead of being swallowed.
        pending->store(false);
        if (active->load()) changed();
    });
}

// Acts only on the removal of the very source being recorded. A new default arrives through
// serverInfo instead.
void Microphone::serverEvent(pa_subscription_event_type_t type, std::uint32_t index) {
    if (!running_ || !source_) return;
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SOURCE &&
        (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE &&
        index == source_->index) {
        postChange();
    }
}

// Posts a change when the default differs from the one this stream was opened for. For a monitor
// that means the output's name: the monitor's own name would never match a sink's, and every
// notice would look like a change.
void Microphone::serverInfo(const pa_server_info& info) {
    if (!running_ || !source_) return;
    const bool monitor = input_ == Input::defaultOutputMonitor;
    const char* current = monitor ? info.default_sink_name : info.default_source_name;
    if (!current) return;
    const std::string name = current;
    if (name == (monitor ? undecidedSink : undecidedSource) ||
        name == (monitor ? source_->output : source_->name)) {
        return;
    }
    postChange();
}

// The wake comes before any check because open() waits on the state while running_ is still false.
void Microphone::streamStateChanged(pa_stream* stream, void* data) {
    auto* self = static_cast<Microphone*>(data);
    self->connection_.wake();
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (!self->running_ || (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)) return;
    // Cleared first, so that a late answer to counted() is ignored and stop() neither waits for
    // this stream nor reads from it.
    self->running_ = false;
    // What was read goes out now, at its own times: nothing of a stream that
    // ended may be written after what a new one brings.
    self->deliver();
    self->release(true);
    // The loss of the whole connection is the watchers' news, not a change
    // of this stream.
    if (self->connection_.context()) self->postChange();
}

// Two ways to the same read(): gathered by the connection where it takes the stream on, otherwise
// directly, once a whole buffer is there. At 48000 Hz in stereo a buffer is 4800 frames of 8
// bytes, so a piece under 38400 bytes is left with the server until more has come or finishing()
// was called.
void Microphone::streamReadable(pa_stream* stream, std::size_t bytes, void* data) {
    auto* self = static_cast<Microphone*>(data);
    // PulseAudio sends sound on as its source produces it, in pieces of a
    // few milliseconds whatever the stream asked for: what came in one look
    // at the server is read at once, and gathered into whole buffers.
    if (self->connection_.readOnceGathered(
            stream,
            [](pa_stream* gathered, void* microphone) {
                static_cast<Microphone*>(microphone)->read(gathered);
            },
            self)) {
        return;
    }
    // PipeWire's service hands it over in whole buffers, each read as it
    // comes. At the stop everything counts at once.
    if (!self->finishing_ && bytes < std::size_t{self->bufferSize_} * self->format_.bytesPerFrame())
        return;
    self->read(stream);
}

// Empties the stream into fragments of bufferSize_ frames, then advances the clock and hands on
// what it allows. A fragment that isn't full stays for the next call.
void Microphone::read(pa_stream* stream) {
    assert(connection_.lockedHere());
    const std::size_t frameBytes = format_.bytesPerFrame();
    if (frameBytes == 0 || bufferSize_ == 0) return;
    // The clock advances only at the end of this call, so a frame's place in between is start +
    // frameIndex + offset.
    const std::uint64_t start = clock_.position(); // stream frame of the first readable now
    std::size_t frameIndex = 0;                    // frames of this call so far
    drainRecordStream(
        stream, frameBytes,
        [&](std::size_t readable) {
            clock_.arrived(readable, hostTime(), [&] { return readIndexTime(stream); });
        },
        [&](const void* data, std::size_t frames) {
            if (!data) {
                // A hole: what was gathered goes out on its own, and the
                // next buffer starts after it.
                deliver();
            } else {
                const auto* source = static_cast<const std::byte*>(data);
                std::size_t offset = 0;
                while (offset < frames) {
                    if (!fragment_) {
                        // If no buffer can be had, the rest of this piece is skipped, but its
                        // frames still count below, so later sound keeps its right position.
                        fragment_ = PcmBuffer::make(format_, bufferSize_);
                        if (!fragment_) break;
                        fragmentPosition_ = start + frameIndex + offset;
                    }
                    // Pieces needn't match buffers. With 4800 frames to a buffer, 4000 held and
                    // 1200 arriving, 800 complete the fragment and it is delivered; the other 400
                    // begin a new one at offset 800.
                    const std::size_t held = fragment_->frameLength();
                    const std::size_t take =
                        std::min<std::size_t>(bufferSize_ - held, frames - offset);
                    std::memcpy(fragment_->data() + held * frameBytes, source + offset * frameBytes,
                                take * frameBytes);
                    fragment_->setFrameLength(static_cast<std::uint32_t>(held + take));
                    offset += take;
                    if (fragment_->frameLength() == bufferSize_) deliver();
                }
            }
            // Holes count as well: they take up time in the stream, and what follows would
            // otherwise be placed too early.
            frameIndex += frames;
        });
    clock_.advance(frameIndex);
    if (frameIndex == 0) return;
    release();
    if (clock_.wantsCounts()) {
        // The answer comes later, through counted(), which may find lost frames and so shift what
        // is still held.
        timer_.ask(stream, frameBytes,
                   [this](std::uint64_t captured, std::uint64_t now, std::uint64_t written) {
                       counted(captured, now, written);
                   });
    }
    if (const std::optional<std::uint64_t> end = clock_.timeAt(clock_.position())) {
        // stop() waits on this value, hence the wake. It stays as it was while the clock can't
        // give a time yet.
        readUpTo_ = *end;
        connection_.wake();
    }
}

// An answer can arrive after the stream has ended, when everything has been handed on, so it is
// dropped then. Lost frames are put back before release(), because a buffer already handed on
// can't be moved.
void Microphone::counted(std::uint64_t captured, std::uint64_t now, std::uint64_t written) {
    assert(connection_.lockedHere());
    if (!running_) return;
    const CaptureClock::Verdict verdict = clock_.counted(captured, now, written);
    if (verdict.lostFrames) putBack(verdict);
    release();
}

// Copies the frames into a buffer of their own. The capacity is at least 1 even for a count of 0,
// and null means no buffer could be made.
std::shared_ptr<PcmBuffer> Microphone::framesOf(const PcmBuffer& buffer, std::uint32_t from,
                                                std::uint32_t count) const {
    std::shared_ptr<PcmBuffer> part = PcmBuffer::make(format_, std::max<std::uint32_t>(count, 1));
    if (!part) return nullptr;
    const std::size_t frameBytes = format_.bytesPerFrame();
    std::memcpy(part->data(), buffer.data() + std::size_t{from} * frameBytes,
                std::size_t{count} * frameBytes);
    part->setFrameLength(count);
    return part;
}

// Makes room for lost frames among those not yet handed on. Say two buffers of 4800 are held at 0
// and 4800, and 480 frames were lost at 6000. The first stays. The second is split: 1200 frames
// stay at 4800 and 3600 move to 6480. Silence of 480 frames fills the gap at 6000.
void Microphone::putBack(const CaptureClock::Verdict& verdict) {
    assert(connection_.lockedHere());
    // What came before the loss keeps its place, the silence goes where it
    // lies, and what came after moves on by it. With nothing held it all
    // went out already, and the silence follows that.
    const std::uint64_t lost = verdict.lostFrames;
    // The clock's position already includes the lost frames here; taking them off gives the end of
    // what was really read, 9600 in a case where the clock now says 10080.
    const std::uint64_t end = clock_.position() - lost;
    std::uint64_t first = end; // the first frame not yet handed on
    if (!held_.empty()) {
        first = held_.front().second;
    } else if (fragment_ && fragment_->frameLength() > 0) {
        first = fragmentPosition_;
    }
    // A loss that lies in sound already handed on can't be filled there, so its silence moves up
    // to the first frame still held.
    const std::uint64_t at = std::clamp(verdict.at, first, end);
    decltype(held_) placed;
    const auto place = [&](std::shared_ptr<const PcmBuffer> buffer, std::uint64_t position) {
        const std::uint32_t frames = buffer->frameLength();
        const auto before = static_cast<std::uint32_t>(verdict.before(position, frames));
        if (before == frames) {
            placed.emplace_back(std::move(buffer), position);
        } else if (before == 0) {
            placed.emplace_back(std::move(buffer), position + lost);
        } else if (auto head = framesOf(*buffer, 0, before)) {
            if (auto tail = framesOf(*buffer, before, frames - before)) {
                placed.emplace_back(std::move(head), position);
                placed.emplace_back(std::move(tail), position + before + lost);
            }
        }
    };
    for (auto& [buffer, position] : held_) place(std::move(buffer), position);
    if (fragment_ && fragment_->frameLength() > 0) {
        // A fragment that began before the loss ends there: what comes
        // next lies after it.
        if (verdict.before(fragmentPosition_, fragment_->frameLength()) > 0) {
            // Closed even when it isn't full: a fragment is one unbroken run of frames and has a
            // single position, so it can't reach across the loss.
            place(std::move(fragment_), fragmentPosition_);
            fragment_.reset();
        } else {
            fragmentPosition_ += lost;
        }
    }
    // Cut into buffers of the usual size at most: 10000 silent frames with 4800 to a buffer become
    // 4800, 4800 and 400.
    for (std::uint64_t done = 0; done < verdict.silentFrames;) {
        const auto frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            verdict.silentFrames - done, std::max<std::uint32_t>(bufferSize_, 1)));
        std::shared_ptr<PcmBuffer> buffer = PcmBuffer::make(format_, frames);
        if (!buffer) break;
        std::memset(buffer->data(), 0, std::size_t{frames} * format_.bytesPerFrame());
        buffer->setFrameLength(frames);
        placed.emplace_back(std::move(buffer), at + done);
        done += frames;
    }
    // The silence was appended last though it belongs in the middle, and release() hands buffers
    // on in the order of this list.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    held_ = std::move(placed);
}

// Moves the fragment, full or not, into held_; nothing reaches the handler until release(). An
// empty fragment is just dropped.
void Microphone::deliver() {
    assert(connection_.lockedHere());
    if (fragment_ && fragment_->frameLength() > 0)
        held_.emplace_back(std::move(fragment_), fragmentPosition_);
    fragment_.reset();
}

// The host time is worked out only now, from the position, so shifts made by putBack and what the
// clock has learned since the read both count. Without a handler the buffers are simply dropped.
void Microphone::release(bool anyway) {
    assert(connection_.lockedHere());
    if (!anyway && !clock_.releasable()) return;
    for (auto& [buffer, position] : held_) {
        if (audio_) audio_(std::move(buffer), clock_.timeAt(position));
    }
    held_.clear();
}

} // namespace vintrel::pulse
