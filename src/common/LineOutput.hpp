// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace vintrel {

// What may happen to a line whose reader is not keeping up.
enum class Delivery {
    // Written in order, however long the reader takes.
    kept,
    // Written only if it can go out at once: nothing is waiting before it and
    // the descriptor takes it without blocking. Otherwise it is dropped, so
    // a reader that comes back gets the newest values, not a backlog.
    droppable,
};

// Writes whole lines to one descriptor from a thread of its own (named
// `threadName`), so that handing a line over never waits for whoever reads
// the other end. Kept lines wait in a queue and leave in the order they were
// handed over, each written whole before the next begins. Once a write fails
// (the reader closed a pipe, say) the output counts as closed: what is queued
// and what comes later is discarded.
//
// Threads: any number hand lines over; only the writer thread touches the
// descriptor. `mutex_` guards the queue and the counters; it is a leaf lock,
// never held while writing or while calling out, so callers may hold locks
// of their own.
class LineOutput {
public:
    // Does not take ownership of `fd`, and follows it when it is pointed
    // elsewhere (dup2). A pipe is written through a non-blocking description
    // of its own, so that the flags of `fd`'s description, which other
    // processes may share, stay as they are.
    LineOutput(int fd, std::string threadName);
    // Writes what is queued, then ends the writer thread: a reader must
    // read, or close its end, for it to return.
    ~LineOutput();

    LineOutput(const LineOutput&) = delete;
    LineOutput& operator=(const LineOutput&) = delete;

    // Never blocks on the descriptor. `line` should end with its line feed.
    void send(std::string line, Delivery delivery);

    // Returns once every line handed over before the call has been written
    // or dropped, or at once when the output is closed.
    void drain();

    bool isClosed() const;

private:
    struct Line {
        std::string text;
        Delivery delivery;
        std::uint64_t number;
    };

    // How a write is tried without blocking, by the kind of descriptor.
    enum class Kind {
        pipe,   // through the private non-blocking description
        socket, // with a non-blocking send
        other,  // after asking poll (files never block; terminals hardly)
    };

    void run();
    // Brings kind_ and pipeFd_ up to date with what fd_ refers to now.
    void follow();
    // Writes the whole line; false when the descriptor failed for good.
    // A droppable line that the descriptor does not take at once is left out
    // and counts as done.
    bool write(const Line& line);

    const int fd_;
    const std::string threadName_;
    // What fd_ referred to at the last write; the writer thread's alone.
    bool followed_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    Kind kind_ = Kind::other;
    int pipeFd_ = -1; // owned; open for Kind::pipe
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<Line> queue_;
    bool writing_ = false;
    bool closed_ = false;
    bool ending_ = false;
    std::uint64_t handedOver_ = 0; // number of the last line accepted
    std::uint64_t finished_ = 0;   // number of the last line written or dropped
    std::thread thread_;
};

} // namespace vintrel
