// SPDX-License-Identifier: Apache-2.0
#include "common/LineOutput.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vintrel {

namespace {

// True when a write would not block: room in a pipe or terminal, or an
// error condition (a closed reader, a bad descriptor) that the write itself
// will report.
bool writableNow(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

void waitUntilWritable(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {}
}

} // namespace

LineOutput::LineOutput(int fd, std::string threadName)
    : fd_(fd), threadName_(std::move(threadName)), thread_([this] { run(); }) {}

LineOutput::~LineOutput() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    work_.notify_one();
    thread_.join();
    if (pipeFd_ >= 0) ::close(pipeFd_);
}

void LineOutput::send(std::string line, Delivery delivery) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // A droppable line behind others could not go out at once anyway.
        if (delivery == Delivery::droppable && (writing_ || !queue_.empty())) return;
        queue_.push_back({std::move(line), delivery, ++handedOver_});
    }
    work_.notify_one();
}

void LineOutput::drain() {
    std::unique_lock lock(mutex_);
    const std::uint64_t last = handedOver_;
    done_.wait(lock, [&] { return closed_ || finished_ >= last; });
}

bool LineOutput::isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void LineOutput::follow() {
    struct stat info {};
    const bool known = ::fstat(fd_, &info) == 0;
    if (followed_ && known && info.st_dev == device_ && info.st_ino == inode_) return;
    followed_ = known;
    device_ = info.st_dev;
    inode_ = info.st_ino;
    if (pipeFd_ >= 0) ::close(pipeFd_);
    pipeFd_ = -1;
    kind_ = Kind::other;
    if (!known) return;
    if (S_ISSOCK(info.st_mode)) {
        kind_ = Kind::socket;
    } else if (S_ISFIFO(info.st_mode)) {
        // Opening the pipe again gives a description whose O_NONBLOCK is
        // ours alone. Without /proc, or when the reader is already gone,
        // the shared one serves.
        const std::string path = "/proc/self/fd/" + std::to_string(fd_);
        pipeFd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (pipeFd_ >= 0) kind_ = Kind::pipe;
    }
}

void LineOutput::run() {
    // The kernel keeps at most 15 bytes of a thread name.
    pthread_setname_np(pthread_self(), threadName_.substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return ending_ || !queue_.empty(); });
        if (queue_.empty()) return;
        const Line line = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
        lock.unlock();
        const bool open = write(line);
        lock.lock();
        writing_ = false;
        finished_ = line.number;
        if (!open) {
            closed_ = true;
            queue_.clear();
        }
        done_.notify_all();
    }
}

bool LineOutput::write(const Line& line) {
    follow();
    const int fd = kind_ == Kind::pipe ? pipeFd_ : fd_;
    std::string_view rest = line.text;
    // A droppable line is tried once without blocking; once any of it is
    // out, the rest follows whatever it takes, so that every line is whole.
    bool mayWait = line.delivery == Delivery::kept;
    while (!rest.empty()) {
        ssize_t written;
        if (kind_ == Kind::socket) {
            written = ::send(fd, rest.data(), rest.size(), mayWait ? 0 : MSG_DONTWAIT);
        } else if (kind_ == Kind::other && !mayWait && !writableNow(fd)) {
            return true;
        } else {
            written = ::write(fd, rest.data(), rest.size());
        }
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!mayWait) return true;
                waitUntilWritable(fd);
                continue;
            }
            return false;
        }
        mayWait = true;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace vintrel
