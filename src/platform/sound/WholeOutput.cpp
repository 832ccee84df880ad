// SPDX-License-Identifier: Apache-2.0
#include "platform/sound/WholeOutput.hpp"

#include <set>

namespace vintrel {

namespace {

// Answers from the caller's maps alone and keeps no state between calls. Both public functions
// read the monitors through this one lookup, so they agree on which outputs are plain.
bool plain(const std::map<std::uint32_t, bool>& plainMonitors, std::uint32_t output) {
    const auto found = plainMonitors.find(output);
    return found != plainMonitors.end() && found->second;
}

} // namespace

std::optional<std::uint32_t>
chooseWholeOutput(const std::map<std::uint32_t, PlayingStream>& streams,
                  const std::map<std::uint32_t, bool>& plainMonitors,
                  std::optional<std::uint32_t> current) {
    std::map<std::uint32_t, int> programs;
    std::set<std::uint32_t> relayed;
    for (const auto& [stream, playing] : streams) {
        if (playing.program) {
            ++programs[playing.output];
        } else {
            relayed.insert(playing.output);
        }
    }
    const auto qualifies = [&](std::uint32_t output) {
        const auto found = programs.find(output);
        return found != programs.end() && found->second >= 2 && !relayed.count(output) &&
               plain(plainMonitors, output);
    };
    // Comes before any comparison of counts: with 2 programs here and 5 on another output, the
    // current one still stays.
    if (current && qualifies(*current)) return current;
    std::optional<std::uint32_t> best;
    // Starting at 1 with a strict comparison demands two programs. The map runs in key order, so a
    // tie goes to the lowest output: 3 programs each on outputs 4 and 7 give 4.
    int most = 1;
    for (const auto& [output, count] : programs) {
        if (count > most && qualifies(output)) {
            best = output;
            most = count;
        }
    }
    return best;
}

// Ignores how many programs are left: an output down to one is not spoilt, though
// chooseWholeOutput no longer picks it.
bool wholeOutputSpoilt(std::uint32_t output, const std::map<std::uint32_t, PlayingStream>& streams,
                       const std::map<std::uint32_t, bool>& plainMonitors) {
    if (!plain(plainMonitors, output)) return true;
    for (const auto& [stream, playing] : streams) {
        if (!playing.program && playing.output == output) return true;
    }
    return false;
}

} // namespace vintrel
