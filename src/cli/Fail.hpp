// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace vintrel {

// Writes "vintrel-recorder: " + message + line feed to standard error in one
// write and ends the process with exit status 1.
[[noreturn]] void fail(const std::string& message);

} // namespace vintrel
