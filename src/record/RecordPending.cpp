/*
 * Answers a record request with a failure message, whatever its arguments.
 */
#include "cli/Fail.hpp"
#include "record/Record.hpp"

namespace vintrel {

void runRecord(const std::string&, bool, std::optional<std::int32_t>) {
    fail("record is not available yet");
}

} // namespace vintrel
