// SPDX-License-Identifier: Apache-2.0
#include "platform/system/SystemInfo.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace vintrel {

KernelVersion parseKernelRelease(std::string_view release) {
    std::int64_t parts[3] = {0, 0, 0};
    const char* cursor = release.data();
    const char* const end = release.data() + release.size();
    for (int i = 0; i < 3 && cursor < end; ++i) {
        std::int64_t value = 0;
        const auto [next, error] = std::from_chars(cursor, end, value);
        if (error != std::errc{}) break;
        parts[i] = value;
        cursor = next;
        if (cursor == end || *cursor != '.') break;
        ++cursor;
    }
    return {parts[0], parts[1], parts[2]};
}

KernelVersion kernelVersion() {
    utsname names{};
    if (uname(&names) != 0) return {};
    return parseKernelRelease(names.release);
}

std::optional<std::int32_t> parseParentFromStat(std::string_view statLine) {
    // "pid (comm) state ppid ...": the command name may itself hold spaces
    // and parentheses, so everything up to the last ')' belongs to it.
    const auto close = statLine.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = statLine.substr(close + 1);
    // Skip " S " (the state) to reach the parent id.
    const auto stateStart = rest.find_first_not_of(' ');
    if (stateStart == std::string_view::npos) return std::nullopt;
    rest = rest.substr(stateStart);
    const auto stateEnd = rest.find(' ');
    if (stateEnd == std::string_view::npos) return std::nullopt;
    rest = rest.substr(stateEnd + 1);
    std::int32_t parent = 0;
    const auto [next, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    if (error != std::errc{}) return std::nullopt;
    return parent;
}

std::optional<std::int32_t> parentProcessId(std::int32_t pid) {
    // Plain reads: a process that exits mid-read makes read() fail, which
    // the standard streams would turn into an exception.
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string line;
    char chunk[512];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            break;
        }
        line.append(chunk, static_cast<std::size_t>(n));
    }
    return parseParentFromStat(line);
}

} // namespace vintrel
