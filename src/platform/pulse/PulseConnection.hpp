#pragma once

// The process's one threaded libpulse main loop and its one connection to
// the server. Everything that talks to the server goes through here, with
// the loop's lock held while libpulse objects are touched, and every wait
// for the server bounded by a deadline.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pulse/pulseaudio.h>
#include <thread>
#include <vector>

#include "common/Error.hpp"
#include "platform/pulse/SoundServer.hpp"

namespace vintrel::pulse {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

Deadline deadlineFromNow();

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

struct PropertiesRelease {
    void operator()(pa_proplist* properties) const { pa_proplist_free(properties); }
};
using Properties = std::unique_ptr<pa_proplist, PropertiesRelease>;

// How a server's timing information can be used.
enum class Timing {
    // The reported latency holds what the source and the transport delay:
    // the frame at the read index was captured "now - latency" ago.
    reported,
    // PipeWire's PulseAudio service reports no source or monitor latency
    // and moves the write index in coarse steps that its interpolation
    // overshoots by tens of milliseconds: capture times come from when the
    // data arrives (ArrivalClock).
    arrival,
};

// The piece a record stream asks the server to hand over at once, in bytes.
//
// Streams ask the server to adjust its latency to the piece: without that,
// PulseAudio leaves a source at its longest period (a new output delivered
// seconds late), and on PipeWire monitor data came late enough for sounds
// to be missed.
//
// PulseAudio: the largest power of two of frames within a tenth of a second
// (4096 at 48 kHz); capture times come from its reported latency.
//
// PipeWire: 20 ms. Its PulseAudio service hands a piece over at the end of a
// graph period, and capture times come from arrivals (ArrivalClock), which are only as exact as the period the pieces
// arrive in. Measured with larger pieces: 4800 frames arrive 0-21 ms late in
// a sawtooth that takes 3 s to reach its low point; with 4096 frames the
// graph runs in 4096-frame periods and a stream keeps a fixed, unseen part
// of a period (2048 frames, 43 ms) buffered, depending on when it started,
// so microphone and computer came out up to 48 ms apart; with 1024 frames
// they were a period (21 ms) apart. The timing information does not tell
// either (its write index moves in whole periods). Larger pieces there wait
// for a clock the server does not offer.
std::uint32_t fragmentBytes(const pa_sample_spec& spec, Timing timing);

// Host time of the frame at a record stream's read index, from the stream's
// timing information; nothing before the first timing update. Read it
// before pa_stream_drop moves the index.
std::optional<std::uint64_t> readIndexTime(pa_stream* stream);

// Takes everything a record stream holds readable now and drops it, chunk
// by chunk: `before(readableFrames)` once, while the read index still points
// at the first readable frame (the moment to read the stream's timing), then
// `chunk(data, frames)` for each chunk, with no data for a hole (frames the
// server lost; the time goes on). Every call into the library costs a
// system call or two and the server hands over many small chunks, so what
// is readable is timed once. Returns the frames taken.
std::size_t
drainRecordStream(pa_stream* stream, std::size_t frameBytes,
                  const std::function<void(std::size_t readable)>& before,
                  const std::function<void(const void* data, std::size_t frames)>& chunk);

// Capture times of one record stream from when its data arrives. The server
// hands data over as soon as it has it, so the newest readable frame was
// captured at the latest "now"; a late callback only makes that look later.
// The earliest such estimate of where the stream began is kept, allowed to
// creep later by 1 ms a second, so that the clocks of a sound card and of
// this machine may drift apart.
class ArrivalClock {
public:
    explicit ArrivalClock(double rate) : rate_(rate) {}
    // Host time of stream frame `position`, when the frames from there to
    // `position + readable` are readable at host time `now`.
    std::uint64_t timeOf(std::uint64_t position, std::uint64_t readable, std::uint64_t now);
    // Host time of stream frame `position` by the best estimate so far.
    std::uint64_t timeAt(std::uint64_t position) const;

private:
    double rate_;
    bool started_ = false;
    double origin_ = 0; // host time of stream frame 0
    std::uint64_t last_ = 0;
};

// Told about the server, on the loop's thread with its lock held.
class ServerWatcher {
public:
    virtual ~ServerWatcher() = default;
    virtual void serverEvent(pa_subscription_event_type_t /*type*/, std::uint32_t /*index*/) {}
    // After every change of the server's settings (the default source).
    virtual void serverInfo(const pa_server_info& /*info*/) {}
    // The connection of `generation` failed; every stream on it is dead.
    // `error` is libpulse's reason.
    virtual void connectionLost(std::uint64_t /*generation*/, int /*error*/) {}
    // A new connection is ready after a loss.
    virtual void connectionBack(std::uint64_t /*generation*/) {}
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
    // On failure `error` is libpulse's reason (a PA_ERR_ number).
    bool connect(Deadline deadline, int& error);
    // After a loss, a connection is tried again every half second for as
    // long as `wanted` is set (with the lock held).
    void keepConnecting(bool wanted);

    // With the lock held: the ready context, or null.
    pa_context* context();
    std::uint64_t generation() const { return generation_; }
    // With the lock held: how the connected server's timing is read.
    Timing timing() const { return timing_; }

    // Runs `begin` under the lock on a ready connection; it starts one
    // operation whose callback ends by calling finish(done). Waits for that
    // until the deadline, the connection's loss or the server's refusal.
    // False when the answer did not come.
    bool request(const std::function<pa_operation*(pa_context*, bool* done)>& begin,
                 Deadline deadline);
    // From an operation's callback: the request it belongs to is answered.
    void finish(bool* done);

    // Waits until `settled` (checked under the lock) is true, the deadline
    // passes or the connection of `generation` is lost. For states that
    // change in callbacks, which call wake().
    bool waitUntil(const std::function<bool()>& settled, std::uint64_t generation,
                   Deadline deadline);
    void wake();

    // With the lock held.
    void addWatcher(ServerWatcher* watcher);
    void removeWatcher(ServerWatcher* watcher);

    bool inLoopThread() const;

    // The server's playback streams: index and the process id its
    // application gave, if any. Nothing when the server did not answer.
    struct PlaybackStream {
        std::uint32_t index = 0;
        std::optional<std::int32_t> processId;
    };
    std::optional<std::vector<PlaybackStream>> playbackStreams(Deadline deadline);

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

    pa_threaded_mainloop* loop_ = nullptr;
    // Who holds the loop's lock through Lock, and how deeply (the lock is
    // recursive); changed only with it held.
    std::atomic<std::thread::id> holder_{};
    int depth_ = 0;
    // Under the loop's lock.
    pa_context* context_ = nullptr;
    std::uint64_t generation_ = 0;
    Timing timing_ = Timing::reported;
    std::map<ServerWatcher*, bool> watchers_;
    bool everReady_ = false;

    // Wakes waiters; guards the two generations below.
    std::mutex waitMutex_;
    std::condition_variable waitSignal_;
    std::uint64_t wakeCount_ = 0;
    std::uint64_t readyGeneration_ = 0;
    std::uint64_t lostGeneration_ = 0;
    int lastError_ = 0;
    // The reconnecting thread ("vintrel.reconn"), made at the first loss
    // that someone wants mended; it lives as long as the process.
    bool reconnectWanted_ = false;
    bool reconnectStarted_ = false;
};

} // namespace vintrel::pulse
