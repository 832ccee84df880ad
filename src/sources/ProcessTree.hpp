// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>

namespace vintrel {

// Where the walk up a process's ancestry looks.
class ParentTable {
public:
    virtual ~ParentTable() = default;
    // Nothing when the process does not exist (any more) or cannot be read.
    virtual std::optional<std::int32_t> parentOf(std::int32_t pid) = 0;
};

// The kernel's process table of this machine.
class KernelParentTable final : public ParentTable {
public:
    std::optional<std::int32_t> parentOf(std::int32_t pid) override;
};

// Whether process `pid` is `under` or one of its descendants, walking at
// most 63 parent steps up from `pid`. Browsers play from a child process and
// sandboxes may hide the direct parent, so the whole chain is walked.
// Failures (a process that exited, a loop in the table) only answer no.
bool inProcessTree(std::int32_t under, std::int32_t pid, ParentTable& table);

} // namespace vintrel
