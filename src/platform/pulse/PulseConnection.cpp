// SPDX-License-Identifier: Apache-2.0
#include "platform/pulse/PulseConnection.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <future>
#include <limits>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/HostClock.hpp"
#include "platform/pulse/ServerProbe.hpp"

// libpulse asks for the process id on nearly every call (each peek and drop
// of a piece of sound), to tell whether the process forked since it
// connected. glibc no longer keeps the answer, so each is a system call:
// with a handful of streams sending a message every millisecond or two,
// over a third of the recorder's time went to them. This process's id is
// kept here instead, and forgotten in the child of a fork. (The recorder
// makes no child processes; one made with vfork or a bare clone, which run
// no fork handlers, must not call this before it execs.)
extern "C" pid_t getpid() noexcept {
    static std::atomic<pid_t> known{0};
    static pthread_once_t watch = PTHREAD_ONCE_INIT;
    pthread_once(&watch, [] { pthread_atfork(nullptr, nullptr, [] { known = 0; }); });
    pid_t id = known.load(std::memory_order_relaxed);
    if (id == 0) {
        id = static_cast<pid_t>(syscall(SYS_getpid));
        known.store(id, std::memory_order_relaxed);
    }
    return id;
}

namespace vintrel::pulse {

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

void ContextRelease::operator()(pa_context* context) const {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
}

void StreamRelease::operator()(pa_stream* stream) const {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    Connection::shared().forgetGathered(stream);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

namespace {

struct StreamListReply {
    Connection* connection;
    bool* done;
    std::vector<Connection::PlaybackStream> streams;
};

} // namespace

std::vector<Connection::PlaybackStream> Connection::playbackStreams(Deadline deadline) {
    StreamListReply reply{this, nullptr, {}};
    request(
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
    pa_mainloop_api* api = pa_mainloop_get_api(loop_);
    gatheredEvent_ = api->defer_new(api, readGathered, this);
    if (gatheredEvent_) api->defer_enable(gatheredEvent_, 0);
    tickEvent_ = api->defer_new(api, runTicks, this);
    if (tickEvent_) api->defer_enable(tickEvent_, 0);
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
    auto* self = static_cast<Connection*>(data);
    // Nothing waits for the pace when the loop has work queued (no timeout),
    // nor when the last look's messages are still to be taken in: a due tick
    // ran first, and the loop runs deferred work alone in a turn of its own.
    const bool look = timeout != 0 && !self->lookUnread_;
    self->lookUnread_ = false;
    const std::chrono::milliseconds pace = look ? self->nextPace() : std::chrono::milliseconds(0);
    if (timeout != 0) {
        if (const std::optional<Clock::time_point> tick = self->nextTick()) {
            // A due tick rides on the pace's look; it shortens only a wait
            // that would go on past it.
            Clock::time_point due = *tick;
            if (pace.count() > 0) due = std::max(due, self->lastLook_ + pace);
            const auto left = std::clamp<std::int64_t>(
                std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count(), 0,
                std::numeric_limits<int>::max());
            if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
        }
    }
    // The loop's lock is let go while the loop waits, so that other threads
    // can talk to the server meanwhile.
    self->loopMutex_.unlock();
    if (pace.count() > 0) {
        const auto now = Clock::now();
        auto until = self->lastLook_ + pace;
        if (timeout >= 0) until = std::min(until, now + std::chrono::milliseconds(timeout));
        if (until > now) {
            {
                std::unique_lock pacing(self->paceMutex_);
                self->paceSignal_.wait_until(pacing, until, [&] { return !self->paced_.load(); });
            }
            if (timeout > 0) {
                const auto slept =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - now);
                timeout = std::max(0, timeout - static_cast<int>(slept.count()));
            }
        }
    }
    const int result = ::poll(descriptors, count, timeout);
    if (look) self->lastLook_ = Clock::now();
    self->loopMutex_.lock();
    if (self->tickEvent_) {
        const std::optional<Clock::time_point> tick = self->nextTick();
        if (tick && *tick <= Clock::now()) {
            pa_mainloop_api* api = pa_mainloop_get_api(self->loop_);
            api->defer_enable(self->tickEvent_, 1);
            self->lookUnread_ = result > 0;
        }
    }
    return result;
}

std::optional<Clock::time_point> Connection::nextTick() const {
    std::optional<Clock::time_point> next;
    for (const auto& [id, tick] : ticks_) {
        if (!next || tick.due < *next) next = tick.due;
    }
    return next;
}

Connection::TickId Connection::addTick(std::function<Clock::time_point()> tick,
                                       Clock::time_point first) {
    const TickId id = ++lastTick_;
    ticks_.emplace(id, Tick{std::move(tick), first});
    // The loop may be waiting without a deadline: it looks again now, and
    // from then on waits no longer than the tick.
    if (loop_ && !inLoopThread()) pa_mainloop_wakeup(loop_);
    return id;
}

void Connection::removeTick(TickId id) { ticks_.erase(id); }

void Connection::runTicks(pa_mainloop_api* api, pa_defer_event* event, void* data) {
    auto* self = static_cast<Connection*>(data);
    api->defer_enable(event, 0);
    const Clock::time_point now = Clock::now();
    // One at a time, by id: a tick may remove another (or itself).
    for (TickId after = 0;;) {
        const auto next = self->ticks_.upper_bound(after);
        if (next == self->ticks_.end()) break;
        after = next->first;
        if (next->second.due > now) continue;
        const std::function<Clock::time_point()> run = next->second.run;
        const Clock::time_point due = run();
        const auto still = self->ticks_.find(after);
        if (still != self->ticks_.end()) still->second.due = due;
    }
}

std::chrono::milliseconds Connection::nextPace() {
    // PulseAudio sends a record stream's sound on as its source or output
    // produces it, often a millisecond or two a message: woken for each, the
    // loop would wake thousands of times a second for a handful of streams.
    // So it looks at most once a pace and takes all that came meanwhile at
    // once. Every message that the recorder has not read yet pins a block of
    // the server's shared memory, of which the server lends a connection
    // 128; past them it copies the sound through a ring that one look
    // empties once, too small for many streams' worth. So a look should
    // bring no more than `messagesPerLook`: the pace follows the rate the
    // messages come at (smoothed, since a look that came late brings more).
    using std::chrono::milliseconds;
    constexpr milliseconds longest(20);
    constexpr double messagesPerLook = 112;
    const Clock::time_point now = Clock::now();
    milliseconds pace(0);
    if (!paced_.load()) {
        messageRate_ = 0;
    } else {
        const double seconds = std::chrono::duration<double>(now - lastPaced_).count();
        if (seconds > 0 && seconds < 1) {
            messageRate_ += (static_cast<double>(heard_) / seconds - messageRate_) / 8;
        }
        pace = longest;
        if (messageRate_ * std::chrono::duration<double>(longest).count() > messagesPerLook) {
            pace = std::max(milliseconds(1), milliseconds(static_cast<std::int64_t>(
                                                 messagesPerLook / messageRate_ * 1000)));
        }
    }
    heard_ = 0;
    lastPaced_ = now;
    return pace;
}

bool Connection::readOnceGathered(pa_stream* stream, void (*read)(pa_stream*, void*), void* data) {
    if (!smallPieces_) return false;
    ++heard_;
    for (const GatheredRead& waiting : gathered_) {
        if (waiting.stream == stream) return true;
    }
    gathered_.push_back({stream, read, data});
    if (gatheredEvent_) {
        pa_mainloop_api* api = pa_mainloop_get_api(loop_);
        api->defer_enable(gatheredEvent_, 1);
    }
    return true;
}

void Connection::forgetGathered(pa_stream* stream) {
    std::erase_if(gathered_, [&](const GatheredRead& waiting) { return waiting.stream == stream; });
}

void Connection::readGathered(pa_mainloop_api* api, pa_defer_event* event, void* data) {
    // Deferred work runs once the look's messages have all been taken in.
    auto* self = static_cast<Connection*>(data);
    // One at a time: a read may release another stream (forgetGathered).
    for (std::size_t left = self->gathered_.size(); left > 0 && !self->gathered_.empty(); --left) {
        const GatheredRead waiting = self->gathered_.front();
        self->gathered_.erase(self->gathered_.begin());
        waiting.read(waiting.stream, waiting.data);
    }
    if (self->gathered_.empty()) api->defer_enable(event, 0);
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

Context Connection::openSideConnection(pa_context_notify_cb_t changed, void* data) {
    pa_context* main = context();
    if (!main) return nullptr;
    Properties properties(pa_proplist_new());
    pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_NAME, "Vintrel");
    Context side(
        pa_context_new_with_proplist(pa_mainloop_get_api(loop_), "Vintrel", properties.get()));
    if (!side) return nullptr;
    pa_context_set_state_callback(side.get(), changed, data);
    // The server the main connection reached, not whichever the
    // configuration names now.
    if (pa_context_connect(side.get(), pa_context_get_server(main), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
        return nullptr;
    }
    return side;
}

void Connection::connect(Deadline deadline) {
    if (!loop_) throw pulseError(PA_ERR_INTERNAL);
    if (inLoopThread()) throw pulseError(PA_ERR_BADSTATE);
    std::uint64_t generation = 0;
    {
        Lock lock(*this);
        const pa_context_state_t state =
            context_ ? pa_context_get_state(context_) : PA_CONTEXT_FAILED;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            // A failed connection never recovers: a restarted server needs
            // a new one.
            if (context_) ContextRelease{}(std::exchange(context_, nullptr));
            Properties properties(pa_proplist_new());
            pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_NAME, "Vintrel");
            context_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), "Vintrel",
                                                    properties.get());
            if (!context_) throw pulseError(PA_ERR_INTERNAL);
            ++generation_;
            pa_context_set_state_callback(context_, contextStateChanged, this);
            pa_context_set_subscribe_callback(context_, subscriptionEvent, this);
            // Never start a server as a side effect of recording.
            if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
                const int error = pa_context_errno(context_);
                std::lock_guard wait(waitMutex_);
                lostGeneration_ = generation_;
                lastError_ = error;
                throw pulseError(error);
            }
        }
        generation = generation_;
    }
    std::unique_lock wait(waitMutex_);
    waitSignal_.wait_until(wait, deadline, [&] {
        return readyGeneration_ >= generation || lostGeneration_ >= generation;
    });
    if (readyGeneration_ >= generation && lostGeneration_ < generation) return;
    throw pulseError(lostGeneration_ >= generation ? lastError_ : PA_ERR_TIMEOUT);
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
    // A failure the library gives no reason for is the connection's end.
    const int error = pa_context_errno(context) != PA_OK ? pa_context_errno(context)
                                                         : PA_ERR_CONNECTIONTERMINATED;
    bool wasReady = false;
    {
        std::lock_guard wait(self->waitMutex_);
        wasReady = self->readyGeneration_ == self->generation_;
        self->lostGeneration_ = self->generation_;
        self->lastError_ = error;
        ++self->wakeCount_;
    }
    self->waitSignal_.notify_all();
    self->reconnectSignal_.notify_all();
    // A failed attempt to connect loses nothing.
    if (!wasReady) return;
    const Error reason = pulseError(error);
    // Watchers may remove themselves while being told.
    std::vector<ServerWatcher*> watchers;
    for (const auto& entry : self->watchers_) watchers.push_back(entry.first);
    for (ServerWatcher* watcher : watchers) {
        if (self->watchers_.count(watcher)) watcher->connectionLost(self->generation_, reason);
    }
}

void Connection::firstServerInfo(pa_context* context, const pa_server_info* info, void* data) {
    auto* self = static_cast<Connection*>(data);
    if (context != self->context_) return;
    const bool pipeWire =
        info && info->server_name && std::strstr(info->server_name, "PipeWire") != nullptr;
    self->timing_ = pipeWire ? Timing::serverCount : Timing::reportedLatency;
    self->smallPieces_ = !pipeWire;
    self->capturesShare_ = !pipeWire;
    self->wholeOutputsSave_ = !pipeWire;
    {
        // The stop has ended the pacing for good.
        std::lock_guard pacing(self->paceMutex_);
        self->paced_ = self->smallPieces_ && !self->stopping_;
    }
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
    // What the server still holds should come over at once: the loop no
    // longer waits between looks.
    {
        std::lock_guard pacing(paceMutex_);
        stopping_ = true;
        paced_ = false;
    }
    paceSignal_.notify_all();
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
        try {
            connect(Clock::now() + std::chrono::milliseconds(serverTimeLimitMilliseconds));
        } catch (const Error&) {
            // Tried again after the next pause; the sources hear of the
            // connection only once it is back (ServerWatcher::connectionBack).
        }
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

void Connection::request(const std::function<pa_operation*(pa_context*, bool*)>& begin,
                         Deadline deadline) {
    connect(deadline);
    bool done = false;
    Operation operation;
    std::uint64_t generation = 0;
    {
        Lock lock(*this);
        pa_context* current = context();
        if (!current) throw pulseError(PA_ERR_CONNECTIONTERMINATED);
        generation = generation_;
        operation.reset(begin(current, &done));
        if (!operation) throw pulseError(pa_context_errno(current));
    }
    const bool answered = waitUntil([&] { return done; }, generation, deadline);
    Lock lock(*this);
    operation.reset();
    if (answered) return;
    int error = PA_ERR_TIMEOUT;
    {
        std::lock_guard wait(waitMutex_);
        if (lostGeneration_ >= generation) error = lastError_;
    }
    throw pulseError(error);
}

void Connection::finish(bool* done) {
    *done = true;
    wake();
}

} // namespace vintrel::pulse
