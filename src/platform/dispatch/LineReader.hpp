// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace vintrel {

// Starts a thread named `label` that reads `fd` line by line. Each line
// reaches `isLast` without its line ending ("\n", or "\r\n"); a last line
// without a line feed counts too. When `isLast` returns true, or the input
// ends (or cannot be read any more), the thread calls `finished` once and
// ends. Both callbacks run on the reader's thread.
std::thread startLineReader(int fd, std::string label,
                            std::function<bool(std::string_view line)> isLast,
                            std::function<void()> finished);

} // namespace vintrel
