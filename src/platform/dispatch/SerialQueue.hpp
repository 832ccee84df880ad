// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace vintrel {

// A labelled first-in-first-out queue of work, run one item at a time on a
// thread of its own (named after the label). Work submitted with `sync`
// waits for everything submitted before it, which is what lets callers read
// state that only the queue may touch.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Runs what is still queued, then ends the thread.
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const noexcept { return label_; }

    // True when called from work running on this queue.
    bool isCurrent() const noexcept;

    void async(std::function<void()> work);

    // Runs `work` on the queue and returns its result once it has run; an
    // exception it throws reaches the caller. Never call it from the queue
    // itself: the wait would never end.
    template <class F>
    std::invoke_result_t<F&> sync(F&& work);

private:
    void run();
    void submitAndWait(const std::function<void()>& work);

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> items_;
    bool ending_ = false;
    std::thread thread_;
};

template <class F>
std::invoke_result_t<F&> SerialQueue::sync(F&& work) {
    using Result = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<Result>) {
        submitAndWait([&] { work(); });
    } else {
        std::optional<Result> result;
        submitAndWait([&] { result.emplace(work()); });
        return std::move(*result);
    }
}

} // namespace vintrel
