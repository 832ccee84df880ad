// SPDX-License-Identifier: Apache-2.0
#include "platform/pulse/PulseConnection.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <future>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <vector>

#include "common/HostClock.hpp"
#include "platform/pulse/ServerProbe.hpp"

namespace vintrel::pulse {

Deadline deadlineFromNow() {
    return Clock::now() + std::chrono::milliseconds(serverTimeLimitMilliseconds);
}

Error pulseError(int error) {
    const char* text = pa_strerror(error);
    return Error(Error::vintrelDomain, error, text ? text : "unknown failure");
}

void OperationRelease::operator()(pa_operation* operation) const {
    // Cancelling guarantees that its callback, whose data may be gone by
    // now, is never called.
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
}

void StreamRelease::operator()(pa_stream* stream) const {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

std::optional<std::uint64_t> readIndexTime(pa_stream* stream) {
    const std::uint64_t now = hostTime();
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &latency, &negative) != 0) return std::nullopt;
    // Negative for monitors: what they hear is yet to be played.
    const std::uint64_t ticks = latency * 1000;
    return negative ? now + ticks : (ticks < now ? now - ticks : 0);
}

std::uint32_t fragmentBytes(const pa_sample_spec& spec) {
    return static_cast<std::uint32_t>(spec.rate / 10 * pa_frame_size(&spec));
}

void askForSmallPieces(Connection& connection, pa_stream* stream) {
    if (!stream || connection.timing() != Timing::arrival ||
        pa_stream_get_state(stream) != PA_STREAM_READY) {
        return;
    }
    const pa_sample_spec& spec = *pa_stream_get_sample_spec(stream);
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);
    attributes.fragsize = static_cast<std::uint32_t>(spec.rate / 100 * pa_frame_size(&spec));
    if (pa_operation* operation =
            pa_stream_set_buffer_attr(stream, &attributes, nullptr, nullptr)) {
        pa_operation_unref(operation);
    }
}

std::size_t
drainRecordStream(pa_stream* stream, std::size_t frameBytes,
                  const std::function<void(std::size_t readable)>& before,
                  const std::function<void(const void* data, std::size_t frames)>& chunk) {
    if (frameBytes == 0) return 0;
    std::size_t readable = pa_stream_readable_size(stream);
    if (readable == static_cast<std::size_t>(-1) || readable == 0) return 0;
    before(readable / frameBytes);
    std::size_t taken = 0;
    while (readable > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        const std::size_t frames = bytes / frameBytes;
        chunk(data, frames);
        taken += frames;
        pa_stream_drop(stream);
        readable = bytes < readable ? readable - bytes : 0;
    }
    return taken;
}

double ArrivalClock::creptOrigin(std::uint64_t now) const {
    constexpr double creep = 1e-3; // seconds a second
    const double elapsed = now > last_ ? static_cast<double>(now - last_) : 0.0;
    return origin_ + creep * elapsed;
}

std::uint64_t ArrivalClock::timeOf(std::uint64_t position, std::uint64_t readable,
                                   std::uint64_t now) {
    const double candidate =
        static_cast<double>(now) - static_cast<double>(position + readable) * 1e9 / rate_;
    origin_ = started_ ? std::min(candidate, creptOrigin(now)) : candidate;
    started_ = true;
    last_ = now;
    return timeAt(position);
}

ArrivalClock::Count ArrivalClock::count(std::uint64_t serverCount, std::uint64_t now,
                                        double period) {
    const std::uint64_t counted = serverCount + renumbered_;
    // A period first learned is no change of it.
    const bool changed = started_ && period_ > 0 && period != period_;
    sincePeriodChange_ = changed ? 0 : std::min(sincePeriodChange_ + 1, 2 * confirmations);
    period_ = period;
    if (!started_) {
        timeOf(counted, 0, now);
        return {};
    }
    const double late =
        static_cast<double>(now) - static_cast<double>(counted) * 1e9 / rate_ - creptOrigin(now);
    // An earlier count moves the line at once, as an earlier arrival does.
    timeOf(counted, 0, now);
    if (late <= std::max(doubtNanoseconds, period - earlySlackNanoseconds)) {
        doubts_ = 0;
        return {};
    }
    least_ = doubts_ == 0 ? late : std::min(least_, late);
    if (++doubts_ < confirmations) return {Count::doubtful, 0};
    doubts_ = 0;
    if (sincePeriodChange_ < 2 * confirmations) {
        // When the graph's period changes, PipeWire's PulseAudio service
        // counts a monitor's frames a steady while later (64 ms from 2048
        // frames to 512) though it delivers them all, one after the other:
        // its counts are read as that much later from here on.
        renumbered_ += static_cast<std::uint64_t>(std::llround(least_ * rate_ / 1e9));
        return {};
    }
    double lost = least_;
    if (period > 0 && least_ < (mostCycles + 0.5) * period) {
        const double cycles = std::max(1.0, std::round(least_ / period));
        const double off = least_ - cycles * period;
        if (off < -earlySlackNanoseconds || off > lateSlackNanoseconds) return {};
        lost = cycles * period;
    }
    return {Count::lost, static_cast<std::uint64_t>(std::llround(lost * rate_ / 1e9))};
}

std::uint64_t ArrivalClock::timeAt(std::uint64_t position) const {
    const double time = origin_ + static_cast<double>(position) * 1e9 / rate_;
    return time > 0 ? static_cast<std::uint64_t>(time) : 0;
}

void CaptureTimer::ask(pa_stream* stream, std::size_t frameBytes, Answer answer) {
    if (pending_ && pa_operation_get_state(pending_.get()) == PA_OPERATION_RUNNING) return;
    frameBytes_ = frameBytes;
    answer_ = std::move(answer);
    pending_.reset(pa_stream_update_timing_info(stream, answered, this));
}

void CaptureTimer::reset() {
    pending_.reset();
    answers_ = 0;
    answer_ = nullptr;
}

void CaptureTimer::answered(pa_stream* stream, int success, void* data) {
    auto* self = static_cast<CaptureTimer*>(data);
    const pa_timing_info* info = success ? pa_stream_get_timing_info(stream) : nullptr;
    if (!info || info->write_index_corrupt || info->read_index_corrupt || self->frameBytes_ == 0 ||
        !self->answer_) {
        return;
    }
    // The answer carries the server's wall-clock time; the host clock is
    // monotonic, so the age of the answer is carried over instead.
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const std::int64_t wallNow =
        static_cast<std::int64_t>(wall.tv_sec) * 1'000'000'000 + wall.tv_nsec;
    const std::int64_t stamp = static_cast<std::int64_t>(info->timestamp.tv_sec) * 1'000'000'000 +
                               static_cast<std::int64_t>(info->timestamp.tv_usec) * 1000;
    const std::uint64_t now = hostTime();
    const std::int64_t age = std::clamp<std::int64_t>(wallNow - stamp, 0, 1'000'000'000);
    const std::int64_t captured = std::max<std::int64_t>(info->write_index - info->read_index, 0);
    ++self->answers_;
    self->answer_(static_cast<std::uint64_t>(captured) / self->frameBytes_,
                  now - std::min<std::uint64_t>(now, static_cast<std::uint64_t>(age)),
                  static_cast<std::uint64_t>(std::max<std::int64_t>(info->write_index, 0)) /
                      self->frameBytes_);
}

namespace {

struct StreamListReply {
    Connection* connection;
    bool* done;
    std::vector<Connection::PlaybackStream> streams;
};

} // namespace

std::optional<std::vector<Connection::PlaybackStream>>
Connection::playbackStreams(Deadline deadline) {
    StreamListReply reply{this, nullptr, {}};
    const bool answered = request(
        [&](pa_context* context, bool* done) {
            reply.done = done;
            return pa_context_get_sink_input_info_list(
                context,
                [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
                    auto* reply = static_cast<StreamListReply*>(data);
                    if (eol == 0 && info) {
                        reply->streams.push_back({info->index});
                        return;
                    }
                    reply->connection->finish(reply->done);
                },
                &reply);
        },
        deadline);
    if (!answered) return std::nullopt;
    return std::move(reply.streams);
}

Connection& Connection::shared() {
    // Never destroyed: streams of sources may still be torn down while the
    // process ends.
    static Connection* connection = new Connection();
    return *connection;
}

Connection::Connection() {
    keepLibraryLogOffStandardError();
    loop_ = pa_mainloop_new();
    if (!loop_) return;
    pa_mainloop_set_poll_func(loop_, unlockedPoll, this);
    std::promise<void> running;
    auto started = running.get_future();
    std::thread([this, &running] {
        pthread_setname_np(pthread_self(), "vintrel.pulse");
        // The loop's lock is held all the time but while the loop waits.
        std::lock_guard lock(loopMutex_);
        loopThread_ = std::this_thread::get_id();
        running.set_value();
        int ignored = 0;
        pa_mainloop_run(loop_, &ignored);
    }).detach();
    started.wait();
}

int Connection::unlockedPoll(pollfd* descriptors, unsigned long count, int timeout, void* data) {
    // The loop's lock is let go while the loop waits, so that other threads
    // can talk to the server meanwhile.
    auto* self = static_cast<Connection*>(data);
    self->loopMutex_.unlock();
    const int result = ::poll(descriptors, count, timeout);
    self->loopMutex_.lock();
    return result;
}

Connection::Lock::Lock(Connection& connection) : connection_(connection) {
    if (!connection_.loop_) return;
    connection_.loopMutex_.lock();
    if (connection_.depth_++ == 0) connection_.holder_ = std::this_thread::get_id();
}

Connection::Lock::~Lock() {
    if (!connection_.loop_) return;
    if (--connection_.depth_ == 0) connection_.holder_ = std::thread::id();
    connection_.loopMutex_.unlock();
}

bool Connection::lockedHere() const {
    return inLoopThread() || holder_.load() == std::this_thread::get_id();
}

bool Connection::inLoopThread() const {
    return loop_ && loopThread_.load() == std::this_thread::get_id();
}

pa_context* Connection::context() {
    if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) return nullptr;
    return context_;
}

bool Connection::connect(Deadline deadline, int& error) {
    error = PA_ERR_INTERNAL;
    if (!loop_ || inLoopThread()) return false;
    std::uint64_t generation = 0;
    {
        Lock lock(*this);
        const pa_context_state_t state =
            context_ ? pa_context_get_state(context_) : PA_CONTEXT_FAILED;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            // A failed connection never recovers: a restarted server needs
            // a new one.
            if (context_) {
                pa_context_set_state_callback(context_, nullptr, nullptr);
                pa_context_set_subscribe_callback(context_, nullptr, nullptr);
                pa_context_disconnect(context_);
                pa_context_unref(context_);
                context_ = nullptr;
            }
            Properties properties(pa_proplist_new());
            pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_NAME, "Vintrel");
            context_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), "Vintrel",
                                                    properties.get());
            if (!context_) return false;
            ++generation_;
            pa_context_set_state_callback(context_, contextStateChanged, this);
            pa_context_set_subscribe_callback(context_, subscriptionEvent, this);
            // Never start a server as a side effect of recording.
            if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
                error = pa_context_errno(context_);
                std::lock_guard wait(waitMutex_);
                lostGeneration_ = generation_;
                return false;
            }
        }
        generation = generation_;
    }
    std::unique_lock wait(waitMutex_);
    waitSignal_.wait_until(wait, deadline, [&] {
        return readyGeneration_ >= generation || lostGeneration_ >= generation;
    });
    if (readyGeneration_ >= generation && lostGeneration_ < generation) return true;
    error = lostGeneration_ >= generation ? lastError_ : PA_ERR_TIMEOUT;
    return false;
}

void Connection::contextStateChanged(pa_context* context, void* data) {
    auto* self = static_cast<Connection*>(data);
    if (context != self->context_) return;
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        pa_operation* subscribe =
            pa_context_subscribe(context,
                                 static_cast<pa_subscription_mask_t>(
                                     PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE |
                                     PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                     PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
                                 nullptr, nullptr);
        if (subscribe) pa_operation_unref(subscribe);
        // The connection counts as ready once the kind of server is known,
        // so that every stream on it is timed the server's way.
        pa_operation* info = pa_context_get_server_info(context, firstServerInfo, self);
        if (info) {
            pa_operation_unref(info);
        } else {
            self->becameReady();
        }
        return;
    }
    if (PA_CONTEXT_IS_GOOD(state)) return;
    bool wasReady = false;
    {
        std::lock_guard wait(self->waitMutex_);
        wasReady = self->readyGeneration_ == self->generation_;
        self->lostGeneration_ = self->generation_;
        self->lastError_ = pa_context_errno(context);
        ++self->wakeCount_;
    }
    self->waitSignal_.notify_all();
    self->reconnectSignal_.notify_all();
    // A failed attempt to connect loses nothing.
    if (!wasReady) return;
    const int error = pa_context_errno(context);
    // Watchers may remove themselves while being told.
    std::vector<ServerWatcher*> watchers;
    for (const auto& entry : self->watchers_) watchers.push_back(entry.first);
    for (ServerWatcher* watcher : watchers) {
        if (self->watchers_.count(watcher)) watcher->connectionLost(self->generation_, error);
    }
}

void Connection::firstServerInfo(pa_context* context, const pa_server_info* info, void* data) {
    auto* self = static_cast<Connection*>(data);
    if (context != self->context_) return;
    const bool pipeWire =
        info && info->server_name && std::strstr(info->server_name, "PipeWire") != nullptr;
    self->timing_ = pipeWire ? Timing::arrival : Timing::reported;
    self->becameReady();
}

void Connection::becameReady() {
    {
        std::lock_guard wait(waitMutex_);
        readyGeneration_ = generation_;
        ++wakeCount_;
    }
    waitSignal_.notify_all();
    const bool again = everReady_;
    everReady_ = true;
    if (!again) return;
    std::vector<ServerWatcher*> watchers;
    for (const auto& entry : watchers_) watchers.push_back(entry.first);
    for (ServerWatcher* watcher : watchers) {
        if (watchers_.count(watcher)) watcher->connectionBack(generation_);
    }
}

void Connection::finishing() {
    Lock lock(*this);
    std::vector<ServerWatcher*> watchers;
    for (const auto& entry : watchers_) watchers.push_back(entry.first);
    for (ServerWatcher* watcher : watchers) {
        if (watchers_.count(watcher)) watcher->finishing();
    }
}

void Connection::keepConnecting(bool wanted) {
    {
        std::lock_guard wait(waitMutex_);
        reconnectWanted_ = wanted;
        if (reconnectStarted_ || !wanted || !loop_) {
            reconnectSignal_.notify_all();
            return;
        }
        reconnectStarted_ = true;
    }
    std::thread([this] {
        pthread_setname_np(pthread_self(), "vintrel.reconn");
        reconnectLoop();
    }).detach();
}

void Connection::reconnectLoop() {
    using namespace std::chrono_literals;
    for (;;) {
        {
            // Sleeps until a connection someone wants is down, then paces
            // the attempts.
            std::unique_lock wait(waitMutex_);
            reconnectSignal_.wait(wait, [&] {
                return reconnectWanted_ && lostGeneration_ >= readyGeneration_ &&
                       lostGeneration_ > 0;
            });
            reconnectSignal_.wait_for(wait, 500ms, [] { return false; });
            if (!reconnectWanted_) continue;
        }
        int error = 0;
        connect(Clock::now() + std::chrono::milliseconds(serverTimeLimitMilliseconds), error);
    }
}

void Connection::subscriptionEvent(pa_context* context, pa_subscription_event_type_t type,
                                   std::uint32_t index, void* data) {
    auto* self = static_cast<Connection*>(data);
    if (context != self->context_) return;
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
        self->askServerInfo();
    }
    std::vector<ServerWatcher*> watchers;
    for (const auto& entry : self->watchers_) watchers.push_back(entry.first);
    for (ServerWatcher* watcher : watchers) {
        if (self->watchers_.count(watcher)) watcher->serverEvent(type, index);
    }
}

void Connection::askServerInfo() {
    if (!context()) return;
    pa_operation* operation = pa_context_get_server_info(context_, serverInfoArrived, this);
    if (operation) pa_operation_unref(operation);
}

void Connection::serverInfoArrived(pa_context* context, const pa_server_info* info, void* data) {
    auto* self = static_cast<Connection*>(data);
    if (context != self->context_ || !info) return;
    std::vector<ServerWatcher*> watchers;
    for (const auto& entry : self->watchers_) watchers.push_back(entry.first);
    for (ServerWatcher* watcher : watchers) {
        if (self->watchers_.count(watcher)) watcher->serverInfo(*info);
    }
}

void Connection::addWatcher(ServerWatcher* watcher) { watchers_[watcher] = true; }

void Connection::removeWatcher(ServerWatcher* watcher) { watchers_.erase(watcher); }

void Connection::wake() {
    {
        std::lock_guard wait(waitMutex_);
        ++wakeCount_;
        // Reads call this after every piece; with nobody waiting there is
        // nobody to wake.
        if (waiters_ == 0) return;
    }
    waitSignal_.notify_all();
}

bool Connection::waitUntil(const std::function<bool()>& settled, std::uint64_t generation,
                           Deadline deadline) {
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard wait(waitMutex_);
            if (lostGeneration_ >= generation) return false;
            seen = wakeCount_;
        }
        {
            Lock lock(*this);
            if (settled()) return true;
        }
        std::unique_lock wait(waitMutex_);
        ++waiters_;
        const bool woken = waitSignal_.wait_until(
            wait, deadline, [&] { return wakeCount_ != seen || lostGeneration_ >= generation; });
        --waiters_;
        if (!woken) return false;
    }
}

bool Connection::request(const std::function<pa_operation*(pa_context*, bool*)>& begin,
                         Deadline deadline) {
    int ignored = 0;
    if (!connect(deadline, ignored)) return false;
    bool done = false;
    Operation operation;
    std::uint64_t generation = 0;
    {
        Lock lock(*this);
        pa_context* current = context();
        if (!current) return false;
        generation = generation_;
        operation.reset(begin(current, &done));
        if (!operation) return false;
    }
    const bool answered = waitUntil([&] { return done; }, generation, deadline);
    Lock lock(*this);
    operation.reset();
    return answered;
}

void Connection::finish(bool* done) {
    *done = true;
    wake();
}

} // namespace vintrel::pulse
