// SPDX-License-Identifier: Apache-2.0
// The writer of standard output against readers that misbehave, through a
// real pipe as small as a parent's can be made (one 4 kB page), and through a
// socket pair with a small buffer, which is what some parents (Node.js, and
// so Electron apps) give a child as its standard output.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/LineOutput.hpp"

namespace vintrel {
namespace {

using namespace std::chrono_literals;

struct Channel {
    const char* name;
    bool socket;
    // How many 60-byte lines at least fit before the writer must wait.
    std::size_t room;
};
void PrintTo(const Channel& c, std::ostream* os) { *os << c.name; }

const Channel pipeChannel{"Pipe", false, 40};
// A socket counts a few hundred bytes of bookkeeping against each send.
const Channel socketChannel{"SocketPair", true, 1};

class SmallPipe {
public:
    explicit SmallPipe(const Channel& channel = pipeChannel) {
        int ends[2];
        if (channel.socket) {
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
            const int size = 4096;
            EXPECT_EQ(setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
            EXPECT_EQ(setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
        } else {
            EXPECT_EQ(pipe(ends), 0);
            EXPECT_EQ(fcntl(ends[1], F_SETPIPE_SZ, 4096), 4096);
        }
        readEnd = ends[0];
        writeEnd = ends[1];
    }
    ~SmallPipe() {
        if (readEnd >= 0) close(readEnd);
        if (writeEnd >= 0) close(writeEnd);
    }
    void closeEnd(int& end) {
        close(end);
        end = -1;
    }
    int readEnd = -1;
    int writeEnd = -1;
};

// Reads the pipe on a thread of its own once `start()` is called.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}
    ~Reader() {
        if (thread_.joinable()) thread_.join();
    }
    void start() {
        thread_ = std::thread([this] {
            char chunk[4096];
            for (ssize_t n; (n = read(fd_, chunk, sizeof chunk)) > 0;) {
                std::lock_guard lock(mutex_);
                text_.append(chunk, static_cast<std::size_t>(n));
            }
        });
    }
    // Waits (a few seconds at most) until the text read ends with `tail`.
    bool waitForTail(const std::string& tail) {
        for (int i = 0; i < 500; ++i) {
            if (text().ends_with(tail)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void join() { thread_.join(); }

private:
    int fd_;
    std::mutex mutex_;
    std::string text_;
    std::thread thread_;
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// "k 12 xxxx..." or "d 13 xxxx...": kind, number in the order sent, padding.
std::string numbered(char kind, int number, std::size_t size = 60) {
    std::string line = std::string(1, kind) + " " + std::to_string(number) + " ";
    line.append(size - line.size() - 1, 'x');
    return line + "\n";
}

class LineOutputChannel : public testing::TestWithParam<Channel> {};

TEST_P(LineOutputChannel, AStalledReaderGetsEveryKeptLineInOrderAndNoBacklogOfTheRest) {
    SmallPipe pipe(GetParam());
    Reader reader(pipe.readEnd);
    std::vector<int> droppableRead;
    std::vector<int> keptRead;
    {
        LineOutput output(pipe.writeEnd, "test.output");
        // Nobody reads. Every call must still return: a blocking one would
        // hang the test.
        output.send(numbered('k', 0), Delivery::kept);
        output.drain();
        // Paced like level lines, each one alone: those that fit in the
        // pipe's 4 kB go out, the rest find it full and are dropped.
        for (int i = 1; i < 200; ++i) {
            output.send(numbered('d', i), Delivery::droppable);
            output.drain();
        }
        // This one waits in the writer for room; lines behind a waiting
        // one are dropped at once.
        output.send(numbered('k', 200), Delivery::kept);
        for (int i = 201; i < 300; ++i) output.send(numbered('d', i), Delivery::droppable);
        output.send(numbered('k', 300), Delivery::kept);

        reader.start();
        output.drain();
        ASSERT_TRUE(reader.waitForTail(numbered('k', 300)));
        // Caught up: a droppable line goes out again.
        output.send(numbered('d', 301), Delivery::droppable);
        output.drain();
        EXPECT_TRUE(reader.waitForTail(numbered('d', 301)));
        EXPECT_FALSE(output.isClosed());
    }
    pipe.closeEnd(pipe.writeEnd);
    reader.join();

    int previous = -1;
    for (const auto& line : linesOf(reader.text())) {
        ASSERT_EQ(line.size(), 59u) << line;
        const int number = std::stoi(line.substr(2));
        ASSERT_EQ(line + "\n", numbered(line[0], number));
        EXPECT_GT(number, previous) << "out of order";
        previous = number;
        (line[0] == 'k' ? keptRead : droppableRead).push_back(number);
    }
    EXPECT_EQ(keptRead, (std::vector<int>{0, 200, 300}));
    // Those that fit (in a pipe, some 65 lines fill 4 kB) went out unread,
    // the others were dropped, and none of them was held back to come later.
    ASSERT_GT(droppableRead.size(), GetParam().room);
    EXPECT_LT(droppableRead.size(), 100u);
    EXPECT_EQ(droppableRead.back(), 301);
    EXPECT_EQ(droppableRead[droppableRead.size() - 2], static_cast<int>(droppableRead.size() - 1))
        << "the lines that went out are the first ones, without a gap";
}

TEST_P(LineOutputChannel, AReaderThatClosesEndsTheWaitAtOnce) {
    std::signal(SIGPIPE, SIG_IGN);
    SmallPipe pipe(GetParam());
    LineOutput output(pipe.writeEnd, "test.output");
    // 20 kB of kept lines: the writer is blocked in the middle of them.
    for (int i = 0; i < 200; ++i) output.send(numbered('k', i, 100), Delivery::kept);
    pipe.closeEnd(pipe.readEnd);
    output.drain();
    EXPECT_TRUE(output.isClosed());
    output.send(numbered('k', 200), Delivery::kept);
    output.drain();
}

INSTANTIATE_TEST_SUITE_P(Kinds, LineOutputChannel, testing::Values(pipeChannel, socketChannel),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineOutput, LinesFromManyThreadsLeaveWholeAndInEachThreadsOrder) {
    constexpr int threads = 4;
    constexpr int linesEach = 100;
    SmallPipe pipe;
    Reader reader(pipe.readEnd);
    reader.start();
    {
        LineOutput output(pipe.writeEnd, "test.output");
        std::vector<std::thread> senders;
        for (int t = 0; t < threads; ++t) {
            senders.emplace_back([&output, t] {
                // Longer than the pipe: each is written in several pieces.
                for (int i = 0; i < linesEach; ++i) {
                    const bool kept = i % 3 != 0;
                    output.send(numbered(kept ? static_cast<char>('a' + t) : 'z', i, 6000),
                                kept ? Delivery::kept : Delivery::droppable);
                }
            });
        }
        for (auto& sender : senders) sender.join();
        output.drain();
    }
    pipe.closeEnd(pipe.writeEnd);
    reader.join();

    std::vector<int> last(threads, -1);
    std::vector<int> count(threads, 0);
    for (const auto& line : linesOf(reader.text())) {
        ASSERT_EQ(line.size(), 5999u);
        const int number = std::stoi(line.substr(2));
        ASSERT_EQ(line + "\n", numbered(line[0], number, 6000));
        if (line[0] == 'z') continue;
        const int t = line[0] - 'a';
        EXPECT_GT(number, last[t]);
        last[t] = number;
        ++count[t];
    }
    for (int t = 0; t < threads; ++t) EXPECT_EQ(count[t], linesEach - (linesEach + 2) / 3);
}

} // namespace
} // namespace vintrel
