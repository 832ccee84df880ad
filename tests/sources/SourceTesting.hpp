// SPDX-License-Identifier: Apache-2.0
#pragma once

// Small fixtures shared by the tests of the capture sources.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/EventStream.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/sound/SoundServer.hpp"
#include "sources/SourceLifecycle.hpp"

namespace vintrel::test {

// A folder of its own, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/vintrel-sources.XXXXXX";
        if (mkdtemp(pattern)) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Standard output, where event lines go, diverted into a file while the
// object lives.
class CapturedOutput {
public:
    CapturedOutput() {
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = dup(1);
        if (file_) dup2(fileno(file_), 1);
    }
    ~CapturedOutput() {
        waitForEvents();
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        // What was held back (test failures among it) is shown after all.
        if (file_) {
            std::rewind(file_);
            char chunk[4096];
            for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file_)) > 0;) {
                std::fwrite(chunk, 1, got, stderr);
            }
            std::fclose(file_);
        }
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        if (!file_) return result;
        // Lines are written by the event stream's own thread.
        waitForEvents();
        std::string text;
        char chunk[4096];
        std::size_t offset = 0;
        for (;;) {
            const ssize_t got =
                pread(fileno(file_), chunk, sizeof chunk, static_cast<off_t>(offset));
            if (got <= 0) break;
            text.append(chunk, static_cast<std::size_t>(got));
            offset += static_cast<std::size_t>(got);
        }
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);) {
            // Event lines only: a failing assertion prints here too.
            if (!line.empty() && line.front() == '{') result.push_back(line);
        }
        return result;
    }

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

inline std::string errorLine(const std::string& message) {
    return "{\"event\":\"error\",\"message\":\"" + message + "\"}";
}

// Posts work on a serial queue standing in for the main queue.
inline Executor executorOf(SerialQueue& queue) {
    return [&queue](std::function<void()> work) { queue.async(std::move(work)); };
}

// Starts `source` on `home`, as the record command does on the main queue,
// and waits for its report: throws the Error its start reports.
inline void startOn(SerialQueue& home, SourceLifecycle& source) {
    auto outcome = std::make_shared<std::promise<std::optional<Error>>>();
    home.sync([&] {
        source.start([outcome](std::optional<Error> failure) { outcome->set_value(failure); });
    });
    const std::optional<Error> failure = outcome->get_future().get();
    // The report's work is over, and with it the hold it took of the source.
    home.sync([] {});
    if (failure) throw *failure;
}

// Until every notice on `home`, and every open and report they bring, has
// run: each may bring the next.
inline void settle(SerialQueue& home, SourceLifecycle& source) {
    for (int round = 0; round < 3; ++round) {
        home.sync([] {});
        source.queue().sync([] {});
    }
    home.sync([] {});
}

} // namespace vintrel::test
