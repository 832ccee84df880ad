// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "common/EventStream.hpp"

namespace vintrel {
namespace {

// Checks the exact text of JSON event lines, from single values up to the output of several
// threads at once. Table tests pin quoted strings, integers and levels, and another joins such
// values into whole lines. The last test swaps descriptor 1 for a pipe through CapturedOutput,
// emits from four threads, waits for the events and takes the captured text apart line by line.
// Locale and standard output are process-wide, so the tests that change them put them back.
TEST(EventStream, QuotingTable) {
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"", R"("")"},
        {"plain words", R"("plain words")"},
        {"tab\there", R"("tab\there")"},
        {"line\nfeed", R"("line\nfeed")"},
        {"carriage\rreturn", R"("carriage\rreturn")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
        {"\x01", R"("\u0001")"},
        {"\x08\x0c", R"("\u0008\u000c")"},
        {"\x1b[0m", R"("\u001b[0m")"},
        {"\x1f", R"("\u001f")"},
        {"a/b", R"("a/b")"},
        {"\x7f", "\"\x7f\""},
        {"Größe 音 🎤", "\"Größe 音 🎤\""},
        // A folder name in Latin-1, a cut character: still one valid line.
        {"/tmp/caf\xe9/x", "\"/tmp/caf\xef\xbf\xbd/x\""},
        {"\x01\xe9\x9f", "\"\\u0001\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.text), c.quoted) << c.text;
}

TEST(EventStream, LineKeepsMemberOrderWithoutSpaces) {
    EXPECT_EQ(eventLine({{"event", JSONValue::string("level")},
                         {"microphone", JSONValue::level(0.5)},
                         {"computer", JSONValue::level(0)}}),
              "{\"event\":\"level\",\"microphone\":0.5000,\"computer\":0.0000}\n");
    EXPECT_EQ(eventLine({{"event", JSONValue::string("started")},
                         {"at", JSONValue::integer(1700000000123)}}),
              "{\"event\":\"started\",\"at\":1700000000123}\n");
    EXPECT_EQ(eventLine({{"event", JSONValue::string("error")}, {"message", JSONValue::string("")}}),
              "{\"event\":\"error\",\"message\":\"\"}\n");
}

TEST(EventStream, IntegersTable) {
    const struct {
        std::int64_t value;
        const char* text;
    } cases[] = {{0, "0"}, {7, "7"}, {-42, "-42"}, {INT64_MAX, "9223372036854775807"},
                 {INT64_MIN, "-9223372036854775808"}};
    for (const auto& c : cases) EXPECT_EQ(JSONValue::integer(c.value).text(), c.text);
}

struct LevelCase {
    double value;
    const char* text;
};
const LevelCase levelCases[] = {
    {0.0, "0.0000"},     {1.0, "1.0000"},      {-0.25, "0.0000"},   {3.0, "1.0000"},
    {0.5, "0.5000"},     {0.12344, "0.1234"},  {0.12346, "0.1235"}, {0.99996, "1.0000"},
    {0.00004, "0.0000"}, {0.00005001, "0.0001"}, {1e-300, "0.0000"},
};

TEST(EventStream, LevelsClampAndRoundToFourDecimals) {
    for (const auto& c : levelCases) EXPECT_EQ(JSONValue::level(c.value).text(), c.text) << c.value;
}

TEST(EventStream, LevelsUseAFullStopInEveryLocale) {
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    // Shows that the locale really took effect; with a full stop here the loop below would prove
    // nothing.
    EXPECT_STREQ(probe, "0,5") << "the locale should use a decimal comma";
    for (const auto& c : levelCases) EXPECT_EQ(JSONValue::level(c.value).text(), c.text) << c.value;
    std::setlocale(LC_ALL, "C");
}

TEST(EventStream, UnixMillisecondsFollowsTheWallClock) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto now = unixMilliseconds();
    EXPECT_GE(now, before);
    EXPECT_LE(now, before + 1000);
}

// Standard output of this test process, redirected to a pipe for one test
// and read until `lines` lines have come. (The writer keeps a description of
// the pipe of its own, so the end of the output is never seen.)
class CapturedOutput {
public:
    // `lines` must not exceed the line feeds that will be written, or the reader blocks and
    // finish() hangs in its join. finish() must be called once, since destroying a joinable thread
    // ends the process.
    explicit CapturedOutput(int lines) {
        int ends[2];
        EXPECT_EQ(pipe(ends), 0);
        saved_ = dup(1);
        dup2(ends[1], 1);
        close(ends[1]);
        readEnd_ = ends[0];
        // Reads while the test writes: 800 lines of about 6 kB come to some 4.8 MB, far more than
        // a pipe holds.
        reader_ = std::thread([this, lines]() mutable {
            char chunk[65536];
            for (ssize_t n; lines > 0 && (n = read(readEnd_, chunk, sizeof chunk)) > 0;) {
                text_.append(chunk, n);
                lines -= static_cast<int>(std::count(chunk, chunk + n, '\n'));
            }
        });
    }
    std::string finish() {
        dup2(saved_, 1);
        close(saved_);
        // text_ has no lock, so this thread may read it only after the join.
        reader_.join();
        close(readEnd_);
        return text_;
    }

private:
    int saved_ = -1;
    int readEnd_ = -1;
    std::thread reader_;
    std::string text_;
};

TEST(EventStream, ConcurrentLinesNeverInterleave) {
    constexpr int threads = 4;
    constexpr int linesEach = 200;
    CapturedOutput captured(threads * linesEach);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            // Longer than a pipe's atomic write size, so only the
            // serialisation keeps lines whole.
            const std::string body(6000, static_cast<char>('a' + t));
            for (int i = 0; i < linesEach; ++i) emitError(body + std::to_string(i));
        });
    }
    for (auto& w : writers) w.join();
    waitForEvents();
    const std::string text = captured.finish();

    std::istringstream lines(text);
    std::set<std::string> seen;
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_EQ(line.rfind("{\"event\":\"error\",\"message\":\"", 0), 0u) << count;
        // The prefix takes 28 characters and the closing quote and brace 2, hence 30: a line of
        // 6031 leaves a message of 6001, 6000 letters and one digit.
        const std::string message = line.substr(28, line.size() - 30);
        ASSERT_EQ(line.substr(line.size() - 2), "\"}");
        const char letter = message.front();
        ASSERT_EQ(message.find_first_not_of(letter), 6000u) << "mixed line " << count;
        seen.insert(message);
    }
    EXPECT_EQ(count, threads * linesEach);
    // Letter plus number is unique to each call, so a line repeated in place of a lost one shows
    // here even when the count is right.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * linesEach));
    EXPECT_EQ(text.back(), '\n');
}

} // namespace
} // namespace vintrel
