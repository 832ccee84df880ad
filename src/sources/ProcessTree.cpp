// SPDX-License-Identifier: Apache-2.0
#include "sources/ProcessTree.hpp"

#include <exception>

#include "platform/system/SystemInfo.hpp"

namespace vintrel {

namespace {
// Parent steps above a process: the process and 63 generations of
// ancestors are compared.
constexpr int walkLimit = 63;
} // namespace

std::optional<std::int32_t> KernelParentTable::parentOf(std::int32_t pid) {
    // A process that exits while its record is read makes the read fail
    // with an exception of the stream library; to the walk it is gone.
    try {
        return vintrel::parentProcessId(pid);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool inProcessTree(std::int32_t under, std::int32_t pid, ParentTable& table) {
    std::int32_t current = pid;
    for (int remaining = walkLimit;; --remaining) {
        // Tested before the id's range, so that an excluded id of 1 matches
        // everything that descends from process 1.
        if (current == under) return true;
        if (current < 2) return false;
        const auto parent = table.parentOf(current);
        if (!parent) return false;
        // A process that is its own parent would make the walk run on.
        if (*parent == current) return false;
        if (remaining == 0) return false;
        current = *parent;
    }
}

} // namespace vintrel
