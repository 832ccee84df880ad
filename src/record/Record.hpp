#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vintrel {

class SignalSource;

// Records the microphone (and, with `computer`, the computer's audio) into
// `dir` until told to stop. Never returns: it ends the process.
[[noreturn]] void runRecord(const std::string& dir, bool computer,
                            std::optional<std::int32_t> exclude);

// The stop-signal watches of the recording, kept for the rest of the process.
std::vector<std::shared_ptr<SignalSource>>& signalSources();

} // namespace vintrel
