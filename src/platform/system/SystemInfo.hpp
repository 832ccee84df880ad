// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vintrel {

struct KernelVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
};

// The leading numbers of a kernel release text ("6.1.0-18-amd64" gives
// 6.1.0); numbers that are missing are 0.
KernelVersion parseKernelRelease(std::string_view release);
KernelVersion kernelVersion();

// The parent of process `pid`, from the kernel's process table; nothing
// when the process does not exist or cannot be read.
std::optional<std::int32_t> parentProcessId(std::int32_t pid);
// The parent id field of a /proc/<pid>/stat line.
std::optional<std::int32_t> parseParentFromStat(std::string_view statLine);

} // namespace vintrel
