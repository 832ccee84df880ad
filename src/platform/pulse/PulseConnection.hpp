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
#include "platform/pulse/SoundServer.hpp"

namespace vintrel::pulse {

class Connection;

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
    // and moves the write index in whole graph periods, which libpulse's
    // interpolation overshoots by tens of milliseconds: capture times come
    // from the write index itself, asked for after each piece (CaptureTimer),
    // and from arrivals until its first answer (ArrivalClock).
    arrival,
};

// The piece a record stream asks the server to hand over at once, in bytes:
// a tenth of a second, as often as the levels need it and no more often.
//
// PulseAudio needs the stream to ask for its latency to be adjusted to the
// piece: without that it leaves a source at its longest period (a new output
// delivered seconds late). Capture times come from its reported latency.
//
// PipeWire's PulseAudio service makes the piece the stream's latency
// whatever the stream asks, so the graph runs at its usual period (at most
// its largest quantum) as with any ordinary capture. It hands over whole
// pieces only and keeps the rest of a period back, which arrival times
// cannot see; its write index does (CaptureTimer).
std::uint32_t fragmentBytes(const pa_sample_spec& spec);

// With the loop's lock held: a record stream about to stop asks for pieces of
// 10 ms instead, so that what PipeWire still holds of a whole piece comes
// over within a period. Nothing on PulseAudio, which needs no asking.
void askForSmallPieces(Connection& connection, pa_stream* stream);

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

// Capture times of one record stream from moments at which a number of its
// frames are known to have been captured already: the newest of them was
// captured at the latest "then", and a late report only makes that look
// later. The earliest such estimate of where the stream began is kept,
// allowed to creep later by 1 ms a second, so that the clocks of a sound
// card and of this machine may drift apart.
class ArrivalClock {
public:
    explicit ArrivalClock(double rate) : rate_(rate) {}
    // Host time of stream frame `position`, when the frames from there to
    // `position + readable` were captured by host time `now`.
    std::uint64_t timeOf(std::uint64_t position, std::uint64_t readable, std::uint64_t now);
    // Host time of stream frame `position` by the best estimate so far.
    std::uint64_t timeAt(std::uint64_t position) const;

    // What a count of the server's says about the frames not yet timed.
    struct Count {
        enum Kind {
            // On the line: everything counted so far can be timed.
            onTime,
            // Later than the line: late answers, or frames lost; the next
            // counts tell which, so what was counted had better wait for
            // them (at most `confirmations` - 1 in a row).
            doubtful,
            // The server lost `lostFrames` frames before this count (graph
            // cycles its capture missed on a busy machine, or a stall) and
            // counts on without them: they are to be put back as silence.
            lost,
        };
        Kind kind = onTime;
        std::uint64_t lostFrames = 0;
    };
    // The server had counted `counted` frames of the stream (lost ones put
    // back included) by host time `now`, asked for right after a piece
    // came (when its count has just moved on). An answer that comes late
    // only looks later; frames lost make every count after them look later
    // by the same amount, so the least lateness of `confirmations` late
    // counts in a row is taken for a loss. The graph loses whole cycles:
    // with its `period` known (nanoseconds, or 0) a count must be nearly a
    // period late to be doubtful, and a short loss must come out close to
    // whole periods, or it is taken for lateness. Lateness leaves the line
    // where it was, to work a loss it hides off by its creep. Lateness
    // that shows as the period changes is the server counting later from
    // then on: later counts are read with it taken off.
    Count count(std::uint64_t counted, std::uint64_t now, double period);
    static constexpr int confirmations = 3;
    // A count this much later than the line is doubtful, the period unknown.
    static constexpr double doubtNanoseconds = 5e6;
    // How far from whole periods a loss may come out: a count is at least
    // as late as its loss, and the line creeps by 1 ms a second meanwhile.
    static constexpr double earlySlackNanoseconds = 2e6;
    static constexpr double lateSlackNanoseconds = 3e6;
    // Losses of more periods than this are stalls, taken as measured.
    static constexpr double mostCycles = 4;

private:
    // The line moved on by the creep allowed since the last estimate.
    double creptOrigin(std::uint64_t now) const;

    double rate_;
    bool started_ = false;
    double origin_ = 0; // host time of stream frame 0
    std::uint64_t last_ = 0;
    int doubts_ = 0;   // late counts in a row
    double least_ = 0; // the least lateness among them
    double period_ = 0;
    int sincePeriodChange_ = 2 * confirmations; // counts, up to that
    // Frames by which the server's counts fell behind without a loss.
    std::uint64_t renumbered_ = 0;
};

// Asks PipeWire's PulseAudio service how far a record stream's capture has
// got. It moves the write index once a graph period, as the period's audio
// is captured, and answers with that index and the moment it answered; asked
// right after a piece came, when a period has just ended, the newest frame
// it counts was captured then to a fraction of a millisecond, whatever the
// size of the pieces, and what it keeps back of an unfinished piece is in
// the count. Measured on a 2048-frame period with 4800-frame pieces: the
// estimates of where a stream began stay within 0.2 ms of each other, where
// arrival times swing over 40 ms.
class CaptureTimer {
public:
    // The frames captured beyond the client's read index (read or not yet),
    // the host time at which they were counted, and the write index in
    // frames (see GraphPeriod).
    using Answer =
        std::function<void(std::uint64_t captured, std::uint64_t now, std::uint64_t written)>;

    CaptureTimer() = default;
    CaptureTimer(const CaptureTimer&) = delete;
    CaptureTimer& operator=(const CaptureTimer&) = delete;

    // A stream's first answers can come late, while the server is busy
    // setting streams up: the microphone waits for this many, the earliest
    // estimate among them counting.
    static constexpr std::uint64_t firstAnswers = 3;

    // With the loop's lock held: asks, unless a question is still on its
    // way. An answer counts everything read before it runs, so a source
    // asks after every piece and times its pieces once the answer has
    // vouched for them (ArrivalClock::count). `answer` runs on the loop's
    // thread; never after this is reset or destroyed.
    void ask(pa_stream* stream, std::size_t frameBytes, Answer answer);
    void reset();
    std::uint64_t answers() const { return answers_; }

private:
    static void answered(pa_stream* stream, int success, void* self);

    Operation pending_;
    std::uint64_t answers_ = 0;
    std::size_t frameBytes_ = 0;
    Answer answer_;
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

    // Tells every watcher that the recording is about to stop.
    void finishing();

    // With the lock held.
    void addWatcher(ServerWatcher* watcher);
    void removeWatcher(ServerWatcher* watcher);

    bool inLoopThread() const;

    // The server's playback streams, by index (the capture asks about each
    // one as it attaches it). Nothing when the server did not answer.
    struct PlaybackStream {
        std::uint32_t index = 0;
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

    static int unlockedPoll(pollfd* descriptors, unsigned long count, int timeout, void* self);

    // The loop runs on its own thread ("vintrel.pulse"), which holds
    // loopMutex_ (the loop's lock) except while it waits in unlockedPoll.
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
    Timing timing_ = Timing::reported;
    std::map<ServerWatcher*, bool> watchers_;
    bool everReady_ = false;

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
