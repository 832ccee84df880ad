// SPDX-License-Identifier: Apache-2.0
#include "platform/dispatch/MainQueue.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "common/Error.hpp"

namespace vintrel {

namespace {

thread_local const MainQueue* runningQueue = nullptr;

// Per signal: the wake descriptor of the queue watching it, plus one (0: no
// queue), and whether a delivery is waiting for that queue. Lock-free
// atomics are all a signal handler may touch.
std::array<std::atomic<int>, NSIG> signalTargets{};
std::array<std::atomic<bool>, NSIG> signalPending{};

void forwardSignal(int signal) {
    const int savedErrno = errno;
    signalPending[signal].store(true);
    const int target = signalTargets[signal].load() - 1;
    if (target >= 0) {
        const std::uint64_t one = 1;
        // A full counter still wakes the queue, so the result does not matter.
        [[maybe_unused]] const ssize_t written = write(target, &one, sizeof one);
    }
    errno = savedErrno;
}

int makeWakeDescriptor() {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        const int code = errno;
        char text[256];
        throw Error(Error::posixDomain, code, strerror_r(code, text, sizeof text));
    }
    return fd;
}

} // namespace

TimerSource::TimerSource(std::chrono::nanoseconds interval, std::function<void()> handler)
    : interval_(interval), handler_(std::move(handler)) {}

SignalSource::SignalSource(int signal, std::function<void()> handler)
    : signal_(signal), handler_(std::move(handler)) {}

MainQueue& MainQueue::shared() {
    // Never destroyed: sources and timers may post to it while the process ends.
    static MainQueue* queue = new MainQueue(true);
    return *queue;
}

MainQueue::MainQueue() : MainQueue(false) {}

MainQueue::MainQueue(bool shared) : wakeFd_(makeWakeDescriptor()), isShared_(shared) {}

MainQueue::~MainQueue() {
    for (auto& target : signalTargets) {
        int expected = wakeFd_ + 1;
        target.compare_exchange_strong(expected, 0);
    }
    close(wakeFd_);
}

void MainQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(work));
    }
    wake();
}

bool MainQueue::isCurrent() const noexcept {
    return runningQueue == this || (isShared_ && gettid() == getpid());
}

std::shared_ptr<TimerSource> MainQueue::repeat(std::chrono::nanoseconds interval,
                                               std::function<void()> handler) {
    std::shared_ptr<TimerSource> timer(new TimerSource(interval, std::move(handler)));
    {
        std::lock_guard lock(mutex_);
        timer->order_ = nextOrder_++;
        timer->deadline_ = Clock::now() + interval;
        timers_.push_back(timer);
    }
    wake();
    return timer;
}

std::shared_ptr<SignalSource> MainQueue::watchSignal(int signal, std::function<void()> handler) {
    std::shared_ptr<SignalSource> source(new SignalSource(signal, std::move(handler)));
    {
        std::lock_guard lock(mutex_);
        signals_.push_back(source);
    }
    // A delivery from before the watch began is not the watch's business.
    signalPending[signal].store(false);
    signalTargets[signal].store(wakeFd_ + 1);
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    // Restarted calls keep the other threads' blocking reads undisturbed.
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
    return source;
}

void MainQueue::quit() {
    quitting_.store(true);
    wake();
}

void MainQueue::wake() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
}

void MainQueue::drainWake() noexcept {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(wakeFd_, &count, sizeof count);
}

std::int64_t MainQueue::collectDue(std::deque<Work>& batch) {
    std::erase_if(signals_, [](const auto& source) { return source->cancelled_.load(); });
    std::array<bool, NSIG> delivered{};
    for (const auto& source : signals_) {
        const int signal = source->signal_;
        if (!delivered[signal]) delivered[signal] = signalPending[signal].exchange(false);
    }
    for (const auto& source : signals_) {
        if (!delivered[source->signal_]) continue;
        batch.push_back([source] {
            if (!source->cancelled_.load()) source->handler_();
        });
    }

    std::erase_if(timers_, [](const auto& timer) { return timer->cancelled_.load(); });
    const auto now = Clock::now();
    std::vector<std::shared_ptr<TimerSource>> due;
    std::int64_t sleep = -1;
    for (const auto& timer : timers_) {
        if (timer->queued_) continue;
        if (timer->deadline_ <= now) {
            due.push_back(timer);
            continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(timer->deadline_ - now).count();
        if (sleep < 0 || left < sleep) sleep = left;
    }
    std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
        return a->deadline_ != b->deadline_ ? a->deadline_ < b->deadline_ : a->order_ < b->order_;
    });
    for (const auto& timer : due) {
        // Keep the phase; runs missed while the queue was busy become one.
        const auto late = now - timer->deadline_;
        timer->deadline_ += timer->interval_ * (late / timer->interval_ + 1);
        timer->queued_ = true;
        batch.push_back([timer] {
            timer->queued_ = false;
            if (!timer->cancelled_.load()) timer->handler_();
        });
    }
    return sleep;
}

void MainQueue::run() {
    const MainQueue* outer = runningQueue;
    runningQueue = this;
    while (!quitting_.load()) {
        std::deque<Work> batch;
        std::int64_t sleep = -1;
        {
            std::lock_guard lock(mutex_);
            batch.swap(items_);
            sleep = collectDue(batch);
        }
        if (batch.empty()) {
            pollfd wakeup{wakeFd_, POLLIN, 0};
            timespec limit{};
            limit.tv_sec = static_cast<time_t>(sleep / 1'000'000'000);
            limit.tv_nsec = static_cast<long>(sleep % 1'000'000'000);
            ppoll(&wakeup, 1, sleep < 0 ? nullptr : &limit, nullptr);
            // Whatever woke us is picked up by the next pass.
            drainWake();
            continue;
        }
        // Work is taken in batches so that a steady stream of submissions
        // cannot hold back timers and signals.
        for (auto& work : batch) work();
    }
    quitting_.store(false);
    runningQueue = outer;
}

void dispatchMain() {
    for (;;) MainQueue::shared().run();
}

} // namespace vintrel
