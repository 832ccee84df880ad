// SPDX-License-Identifier: Apache-2.0
#include "platform/dispatch/LineReader.hpp"

#include <array>
#include <cerrno>
#include <pthread.h>
#include <unistd.h>

namespace vintrel {

namespace {

// Lines longer than this are not commands; their excess is not kept, so a
// parent that never sends a line feed cannot make the recorder grow.
constexpr std::size_t longestLine = 4096;

bool readUntilLast(int fd, const std::function<bool(std::string_view)>& isLast) {
    std::string line;
    bool overlong = false;
    std::array<char, 4096> chunk{};
    // Hands over one complete line; true when it was the last one wanted.
    const auto deliver = [&] {
        std::string_view text(line);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        const bool last = !overlong && isLast(text);
        line.clear();
        overlong = false;
        return last;
    };
    for (;;) {
        const ssize_t count = read(fd, chunk.data(), chunk.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return !line.empty() && deliver();
        for (ssize_t i = 0; i < count; ++i) {
            const char c = chunk[static_cast<std::size_t>(i)];
            if (c == '\n') {
                if (deliver()) return true;
            } else if (line.size() < longestLine) {
                line.push_back(c);
            } else {
                overlong = true;
            }
        }
    }
}

} // namespace

std::thread startLineReader(int fd, std::string label,
                            std::function<bool(std::string_view line)> isLast,
                            std::function<void()> finished) {
    return std::thread([fd, label = std::move(label), isLast = std::move(isLast),
                        finished = std::move(finished)] {
        pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
        readUntilLast(fd, isLast);
        finished();
    });
}

} // namespace vintrel
