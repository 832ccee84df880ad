// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vintrel {

// A repeating timer on a MainQueue. After `cancel()` returns its handler is
// not started again (a run already in progress on the queue finishes).
class TimerSource {
public:
    void cancel() noexcept { cancelled_.store(true); }
    bool isCancelled() const noexcept { return cancelled_.load(); }

private:
    friend class MainQueue;
    TimerSource(std::chrono::nanoseconds interval, std::function<void()> handler);

    const std::chrono::nanoseconds interval_;
    const std::function<void()> handler_;
    std::atomic<bool> cancelled_{false};
    std::uint64_t order_ = 0;
    // Touched only by the thread running the queue.
    std::chrono::steady_clock::time_point deadline_;
    bool queued_ = false;
};

// A signal whose deliveries are handed to a MainQueue as ordinary work.
class SignalSource {
public:
    void cancel() noexcept { cancelled_.store(true); }
    int signal() const noexcept { return signal_; }

private:
    friend class MainQueue;
    SignalSource(int signal, std::function<void()> handler);

    const int signal_;
    const std::function<void()> handler_;
    std::atomic<bool> cancelled_{false};
};

// A first-in-first-out queue of work run one item at a time by the thread
// that calls `run()`: for the process, the main thread inside
// `dispatchMain()`. Besides submitted work it runs the handlers of its
// repeating timers and of the signals it watches, interleaved with that work
// in the order they become due. Everything that needs "the main thread"
// (timers, stop, source-change handlers) is serialised this way without a
// lock of its own.
class MainQueue {
public:
    // The process's main queue. It is never destroyed, so work may still be
    // submitted while the process ends. It belongs to the process's main
    // thread, which counts as current even before `dispatchMain()`.
    static MainQueue& shared();

    // A separate queue, for tests that cannot give away their main thread.
    MainQueue();
    ~MainQueue();

    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // Callable from any thread, also from the queue's own work.
    void async(std::function<void()> work);

    // True in work run by this queue (for the shared queue: on the main thread).
    bool isCurrent() const noexcept;

    // Runs `handler` on the queue `interval` from now and then every
    // `interval`. Runs that fall due while the queue is busy are merged into
    // one; the schedule keeps its phase.
    std::shared_ptr<TimerSource> repeat(std::chrono::nanoseconds interval,
                                        std::function<void()> handler);

    // From now on, `signal` no longer has its default action: each delivery
    // runs `handler` on the queue (deliveries that arrive before the handler
    // has run are merged into one). The signal handler itself only records
    // the delivery and wakes the queue. A signal can be watched by one queue
    // at a time; cancelling a watch leaves the signal without effect.
    std::shared_ptr<SignalSource> watchSignal(int signal, std::function<void()> handler);

    // Runs the queue on the calling thread until `quit()`.
    void run();
    // Makes `run()` return after the work it is running; any thread.
    void quit();

private:
    using Clock = std::chrono::steady_clock;
    using Work = std::function<void()>;

    void wake() noexcept;
    void drainWake() noexcept;
    // Appends due timer and signal handlers to `batch`; returns how long the
    // loop may sleep before the next timer is due (-1: no timer).
    std::int64_t collectDue(std::deque<Work>& batch);

    const int wakeFd_;
    const bool isShared_;
    std::mutex mutex_;
    std::deque<Work> items_;
    std::vector<std::shared_ptr<TimerSource>> timers_;
    std::vector<std::shared_ptr<SignalSource>> signals_;
    std::uint64_t nextOrder_ = 0;
    std::atomic<bool> quitting_{false};

    explicit MainQueue(bool shared);
};

// Gives the main thread to the shared main queue for good.
[[noreturn]] void dispatchMain();

} // namespace vintrel
