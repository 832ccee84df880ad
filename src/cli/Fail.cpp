// SPDX-License-Identifier: Apache-2.0
#include "cli/Fail.hpp"

#include <cstdlib>

#include "common/Error.hpp"
#include "common/Utf8.hpp"
#include "platform/system/Output.hpp"

namespace vintrel {

void fail(const std::string& message) {
    // Messages quote paths and arguments, which need not be UTF-8.
    try {
        writeWhole(2, "vintrel-recorder: " + wellFormedUtf8(message) + "\n");
    } catch (const Error&) {
        // Standard error is where failures are told: when it takes nothing,
        // the exit status is all that is left to tell it.
    }
    // _Exit: threads of the failed command may still be running, and static
    // destructors must not race them.
    std::_Exit(1);
}

} // namespace vintrel
