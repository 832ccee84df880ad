/*
 * Defines convert as a call to fail, ignoring both paths.
 */
#include "cli/Fail.hpp"
#include "commands/Convert.hpp"

namespace vintrel {

void convert(const std::string&, const std::string&) { fail("convert is not available yet"); }

} // namespace vintrel
