// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel {

extern const std::string usage;

// A process id as the command line accepts it: an optional sign, then one or
// more ASCII digits, within the signed 32-bit range. Positivity is the
// caller's test.
std::optional<std::int32_t> parseProcessId(std::string_view text);

// Runs the command named by `arguments` (the process arguments without the
// program path) and returns its exit status; failures end the process. The
// commands report their failures as errors; this is where they become a
// message and an exit status.
int runCommandLine(const std::vector<std::string>& arguments);

} // namespace vintrel
