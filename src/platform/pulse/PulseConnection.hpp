// SPDX-License-Identifier: Apache-2.0
#pragma once

// The process's one libpulse main loop, on a thread of its own, and its one
// connection to the server. Everything that talks to the server goes through
// here, with the loop's lock held while libpulse objects are touched, and
// every wait for the server bounded by a deadline.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <thread>
#include <vector>

#include "common/Error.hpp"
#include "platform/sound/SoundServer.hpp"
#include "platform/timing/CaptureClock.hpp"

namespace vintrel::pulse {

class Connection;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// An Error whose description is libpulse's own text for `error` (a PA_ERR_
// number), such as "Connection refused".
Error pulseError(int error);

// Owners that must be reset with the loop's lock held.
struct OperationRelease {
    void operator()(pa_operation* operation) const;
};
using Operation = std::unique_ptr<pa_operation, OperationRelease>;

struct StreamRelease {
    void operator()(pa_stream* stream) const;
};
using Stream = std::unique_ptr<pa_stream, StreamRelease>;

// Owns a connection to the server, its callbacks cleared before it goes.
struct ContextRelease {
    void operator()(pa_context* context) const;
};
using Context = std::unique_ptr<pa_context, ContextRelease>;

struct PropertiesRelease {
    void operator()(pa_proplist* properties) const { pa_proplist_free(properties); }
};
using Properties = std::unique_ptr<pa_proplist, PropertiesRelease>;

// How a server's timing information can be used: PulseAudio reports the
// latency of what a record stream holds; PipeWire's PulseAudio service
// reports none for sources and monitors and moves the write index in whole
// graph periods, which libpulse's interpolation overshoots by tens of
// milliseconds, so its counts are asked for after each piece (CaptureTimer).
using Timing = CaptureClock::Strategy;

// Told about the server, on the loop's thread with its lock held.
class ServerWatcher {
public:
    virtual ~ServerWatcher() = default;
    virtual void serverEvent(pa_subscription_event_type_t /*type*/, std::uint32_t /*index*/) {}
    // After every change of the server's settings (the default source).
    virtual void serverInfo(const pa_server_info& /*info*/) {}
    // The connection of `generation` failed; every stream on it is dead.
    // `reason` is libpulse's (pulseError()).
    virtual void connectionLost(std::uint64_t /*generation*/, const Error& /*reason*/) {}
    // A new connection is ready after a loss.
    virtual void connectionBack(std::uint64_t /*generation*/) {}
    // The recording is about to stop: what the server holds should come
    // over as soon as it can.
    virtual void finishing() {}
};

class Connection {
public:
    static Connection& shared();

    class Lock {
    public:
        explicit Lock(Connection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        Connection& connection_;
    };

    // Whether this thread holds the loop's lock: it is the loop's own
    // thread (which runs every callback with it held) or took a Lock.
    bool lockedHere() const;

    // Makes sure a connection is ready, making a new one when the last one
    // failed. Never call it on the loop's thread or with the lock held.
    // Throws pulseError() with libpulse's reason when no connection is ready
    // by the deadline ("Timeout" when the server did not answer).
    void connect(Deadline deadline);
    // After a loss, a connection is tried again every half second for as
    // long as `wanted` is set (with the lock held).
    void keepConnecting(bool wanted);

    // With the lock held: the ready context, or null.
    pa_context* context();
    std::uint64_t generation() const { return generation_; }
    // With the lock held: how the connected server's timing is read.
    Timing timing() const { return timing_; }
    // With the lock held: whether captures of playback streams may share
    // the connection. PipeWire's PulseAudio service starves all but the
    // first couple of monitor streams of one connection: their sound comes
    // in bursts seconds apart, or not at all, and what came too late for the
    // mix was lost. There each capture gets a connection of its own.
    bool capturesShareConnection() const { return capturesShare_; }
    // With the lock held: whether capturing an output's monitor once saves
    // the server work over capturing each program playing into it.
    // PulseAudio resamples and sends each program's capture as a stream of
    // its own. PipeWire's graph feeds a program's capture from the
    // program's own port: twenty programs captured one by one cost it no
    // more than their output's monitor. There the hand-overs between the
    // two, with their short windows, would buy nothing.
    bool wholeOutputsSave() const { return wholeOutputsSave_; }
    // With the lock held: a new connection to the server of the ready one,
    // on the same loop, which reports its states to `changed`; null when it
    // cannot even be begun.
    Context openSideConnection(pa_context_notify_cb_t changed, void* data);

    // Runs `begin` under the lock on a ready connection; it starts one
    // operation whose callback ends by calling finish(done). Waits for that
    // answer. Throws pulseError() when it does not come: with libpulse's
    // reason when the connection failed or was lost meanwhile or the server
    // refused the request, "Timeout" at the deadline.
    void request(const std::function<pa_operation*(pa_context*, bool* done)>& begin,
                 Deadline deadline);
    // From an operation's callback: the request it belongs to is answered.
    void finish(bool* done);

    // Waits until `settled` (checked under the lock) is true, the deadline
    // passes or the connection of `generation` is lost. For states that
    // change in callbacks, which call wake().
    bool waitUntil(const std::function<bool()>& settled, std::uint64_t generation,
                   Deadline deadline);
    void wake();

    // Tells every watcher that the recording is about to stop.
    void finishing();

    // With the lock held.
    void addWatcher(ServerWatcher* watcher);
    void removeWatcher(ServerWatcher* watcher);

    bool inLoopThread() const;

    // From a record stream's read callback, on the loop's thread, on a
    // server that sends a record stream's sound on as it is produced, a few
    // milliseconds a message whatever piece the stream asked for
    // (PulseAudio, not PipeWire's service, which hands over whole pieces):
    // `read` runs once with `data` after the loop has taken in everything
    // that came in this look at the server, however many messages it came
    // in. The loop then looks at the server at most once a pace, and what a
    // stream holds is read (and the server's shared memory given back) each
    // look. False, and nothing done, on other servers. A released stream is
    // forgotten.
    bool readOnceGathered(pa_stream* stream, void (*read)(pa_stream*, void*), void* data);
    void forgetGathered(pa_stream* stream);

    // With the lock held: `tick` runs on the loop's thread, with the lock
    // held, once `first` has come, and again at each time it returns, until
    // removed. On a server whose looks are paced (readOnceGathered) a tick
    // waits for the next look rather than cutting a pace short: it comes up
    // to a pace late, and wakes the loop only when no look is on its way.
    using TickId = std::uint64_t;
    TickId addTick(std::function<Clock::time_point()> tick, Clock::time_point first);
    void removeTick(TickId id);

    // The server's playback streams, by index (the capture asks about each
    // one as it attaches it). Throws as request() does.
    struct PlaybackStream {
        std::uint32_t index = 0;
    };
    std::vector<PlaybackStream> playbackStreams(Deadline deadline);

private:
    Connection();

    static void contextStateChanged(pa_context* context, void* self);
    static void subscriptionEvent(pa_context* context, pa_subscription_event_type_t type,
                                  std::uint32_t index, void* self);
    static void serverInfoArrived(pa_context* context, const pa_server_info* info, void* self);
    static void firstServerInfo(pa_context* context, const pa_server_info* info, void* self);
    void becameReady();
    void askServerInfo();
    void reconnectLoop();

    static int unlockedPoll(pollfd* descriptors, unsigned long count, int timeout, void* self);
    static void readGathered(pa_mainloop_api* api, pa_defer_event* event, void* self);
    static void runTicks(pa_mainloop_api* api, pa_defer_event* event, void* self);
    std::chrono::milliseconds nextPace();
    std::optional<Clock::time_point> nextTick() const;

    // The loop runs on its own thread ("vintrel.pulse"), which holds
    // loopMutex_ (the loop's lock) except while it waits in unlockedPoll.
    // Lock order: the loop's lock, then waitMutex_ or paceMutex_.
    pa_mainloop* loop_ = nullptr;
    std::recursive_mutex loopMutex_;
    std::atomic<std::thread::id> loopThread_{};
    // Who holds the loop's lock through Lock, and how deeply (the lock is
    // recursive); changed only with it held.
    std::atomic<std::thread::id> holder_{};
    int depth_ = 0;
    // Under the loop's lock.
    pa_context* context_ = nullptr;
    std::uint64_t generation_ = 0;
    Timing timing_ = Timing::reportedLatency;
    std::map<ServerWatcher*, bool> watchers_;
    bool everReady_ = false;
    bool smallPieces_ = false;
    bool capturesShare_ = true;
    bool wholeOutputsSave_ = true;

    // Reads that wait for the end of the loop's look (readOnceGathered), run
    // by gatheredEvent_; under the loop's lock.
    struct GatheredRead {
        pa_stream* stream;
        void (*read)(pa_stream*, void*);
        void* data;
    };
    std::vector<GatheredRead> gathered_;
    pa_defer_event* gatheredEvent_ = nullptr;
    // Ticks by id, with when each is due; under the loop's lock. The loop's
    // poll enables tickEvent_ once one is due.
    struct Tick {
        std::function<Clock::time_point()> run;
        Clock::time_point due;
    };
    std::map<TickId, Tick> ticks_;
    TickId lastTick_ = 0;
    pa_defer_event* tickEvent_ = nullptr;
    // A look found messages but a due tick runs before they are taken in
    // (on the loop's own thread).
    bool lookUnread_ = false;
    // The loop's pacing, on its own thread: messages taken in since the
    // pace was last set, when that was, how many come a second (smoothed),
    // and when the loop last looked.
    std::uint64_t heard_ = 0;
    Clock::time_point lastPaced_{};
    double messageRate_ = 0;
    Clock::time_point lastLook_{};
    // Whether the loop paces its looks: on a server that sends small pieces,
    // until the stop (finishing()). Changed under paceMutex_, with
    // paceSignal_, which ends a pace's wait early.
    std::atomic<bool> paced_{false};
    bool stopping_ = false; // under the loop's lock
    std::mutex paceMutex_;
    std::condition_variable paceSignal_;

    // Wakes waiters; guards the two generations below. Lock order: the
    // loop's lock, then this one.
    std::mutex waitMutex_;
    std::condition_variable waitSignal_;
    std::uint64_t wakeCount_ = 0;
    int waiters_ = 0; // threads in waitUntil()
    std::uint64_t readyGeneration_ = 0;
    std::uint64_t lostGeneration_ = 0;
    int lastError_ = 0;
    // The reconnecting thread ("vintrel.reconn"), made at the first loss
    // that someone wants mended; it lives as long as the process. It has a
    // signal of its own, given only by a loss and by keepConnecting(), so
    // that the answers and reads that wake waiters never wake it.
    std::condition_variable reconnectSignal_;
    bool reconnectWanted_ = false;
    bool reconnectStarted_ = false;
};

} // namespace vintrel::pulse
