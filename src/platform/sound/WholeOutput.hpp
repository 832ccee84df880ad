// SPDX-License-Identifier: Apache-2.0
#pragma once

// Which output, if any, may be captured whole instead of program by
// program: its monitor is then the mix of exactly the programs that play
// into it. That needs every program to be kept (the caller's to know),
// nothing but programs playing into it (a relay would be heard twice), and
// a monitor that carries them as their own captures would (an output whose
// own volume or mute the server applies to its monitor does not).

#include <cstdint>
#include <map>
#include <optional>

namespace vintrel {

struct PlayingStream {
    bool program = true; // a program's own sound, not a relay's
    std::uint32_t output = 0;
};

// `streams` by stream, `plainMonitors` by output (an output not named is
// not plain). The output with the most programs is chosen, two at least:
// one program alone costs one capture either way. `current`, the output
// captured whole now, stays so while it qualifies, so that one program
// more elsewhere does not make the captures hand over back and forth.
std::optional<std::uint32_t>
chooseWholeOutput(const std::map<std::uint32_t, PlayingStream>& streams,
                  const std::map<std::uint32_t, bool>& plainMonitors,
                  std::optional<std::uint32_t> current);

// Whether an output captured whole must hand over at once: a relay plays
// into it, or its monitor no longer carries its programs as they are.
bool wholeOutputSpoilt(std::uint32_t output, const std::map<std::uint32_t, PlayingStream>& streams,
                       const std::map<std::uint32_t, bool>& plainMonitors);

} // namespace vintrel
