#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vintrel {

// Records the microphone (and, with `computer`, the computer's audio) into
// `dir` until told to stop. Never returns: it ends the process.
[[noreturn]] void runRecord(const std::string& dir, bool computer,
                            std::optional<std::int32_t> exclude);

} // namespace vintrel
