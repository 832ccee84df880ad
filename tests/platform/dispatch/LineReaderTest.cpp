// SPDX-License-Identifier: Apache-2.0
#include "platform/dispatch/LineReader.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace vintrel {
namespace {

// Checks how a reader thread splits a descriptor's input into lines and when it ends. readAll
// starts the reader on a pipe, writes the input, closes the write end and joins, so the Reading it
// returns is complete. The tests expect the end callback exactly once, whether reading stops at
// the last line, at the end of input or on a bad descriptor.
struct Reading {
    std::vector<std::string> lines;
    int finished = 0;
};

// Feeds `input` through a pipe that is then closed, with `last` as the line
// that ends reading.
Reading readAll(const std::string& input, const std::string& last) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    Reading reading;
    std::thread reader = startLineReader(
        fds[0], "test.reader",
        [&](std::string_view line) {
            reading.lines.emplace_back(line);
            return line == last;
        },
        [&] { ++reading.finished; });
    // The reader must already be running: the 100005 bytes of the overlong test exceed a pipe's
    // usual 64 kB, and the write would block.
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // Unless the last line has come, only this ends the reader's wait for input and lets the join
    // return.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    return reading;
}

TEST(LineReader, HandsOverLinesWithoutTheirEndings) {
    const struct {
        std::string input;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"one\ntwo\n", {"one", "two"}},
        {"crlf\r\nlf\n", {"crlf", "lf"}},
        {"\n\n", {"", ""}},
        {"no line feed at the end", {"no line feed at the end"}},
        {"inner\rcarriage return\n", {"inner\rcarriage return"}},
        {"  spaces\tkept \n", {"  spaces\tkept "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const Reading reading = readAll(c.input, "never");
        EXPECT_EQ(reading.lines, c.lines);
        EXPECT_EQ(reading.finished, 1);
    }
}

TEST(LineReader, StopsReadingAtTheLastLine) {
    const Reading reading = readAll("a\nend\nafter\n", "end");
    EXPECT_EQ(reading.lines, (std::vector<std::string>{"a", "end"}));
    EXPECT_EQ(reading.finished, 1);
}

TEST(LineReader, AnOverlongLineIsNeverTheLast) {
    const std::string huge(100000, 'x');
    // The last line is set to the first 4096 characters of the long one, so a reader that handed
    // over a cut piece of that length would stop there and miss "end".
    const Reading reading = readAll(huge + "\nend\n", huge.substr(0, 4096));
    EXPECT_EQ(reading.lines, (std::vector<std::string>{"end"}));
    EXPECT_EQ(reading.finished, 1);
}

TEST(LineReader, InputThatCannotBeReadEndsLikeItsEnd) {
    std::atomic<int> finished{0};
    std::thread reader = startLineReader(
        -1, "test.reader", [](std::string_view) { return false; }, [&] { ++finished; });
    reader.join();
    EXPECT_EQ(finished, 1);
}

} // namespace
} // namespace vintrel
