#include "cli/Fail.hpp"

#include <cstdlib>

#include "platform/system/Output.hpp"

namespace vintrel {

void fail(const std::string& message) {
    writeWhole(2, "vintrel-recorder: " + message + "\n");
    // _Exit: threads of the failed command may still be running, and static
    // destructors must not race them.
    std::_Exit(1);
}

} // namespace vintrel
