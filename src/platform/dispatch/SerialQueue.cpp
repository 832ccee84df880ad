// SPDX-License-Identifier: Apache-2.0
#include "platform/dispatch/SerialQueue.hpp"

#include <pthread.h>

namespace vintrel {

namespace {
// Each thread has its own copy, set only in run(), so it stays null on threads that run no queue.
thread_local const SerialQueue* currentQueue = nullptr;
}

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    // Started in the body, once every member run() uses has been constructed.
    thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so the worker cannot miss it between testing its condition and
        // going to sleep.
        ending_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

bool SerialQueue::isCurrent() const noexcept { return currentQueue == this; }

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void SerialQueue::submitAndWait(const std::function<void()>& work) {
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    std::exception_ptr failure;
    async([&] {
        try {
            work();
        } catch (...) {
            // Kept for the waiting caller; an exception leaving run() would terminate the process.
            failure = std::current_exception();
        }
        // Notify while holding the lock: the waiter owns these locals and may
        // return the moment it sees `done`.
        std::lock_guard lock(doneMutex);
        done = true;
        doneSignal.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
    if (failure) std::rethrow_exception(failure);
}

void SerialQueue::run() {
    // The kernel keeps at most 15 bytes of a thread name.
    pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
    currentQueue = this;
    for (;;) {
        std::function<void()> item;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return ending_ || !items_.empty(); });
            // Ending alone does not stop the loop: with two items queued, both still run before
            // this returns.
            if (items_.empty()) return;
            item = std::move(items_.front());
            items_.pop_front();
        }
        // Called with the mutex released, so the work can itself call async() on this queue.
        item();
    }
}

} // namespace vintrel
