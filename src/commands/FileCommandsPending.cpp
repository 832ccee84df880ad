#include "cli/Fail.hpp"
#include "commands/Convert.hpp"
#include "commands/Encode.hpp"

namespace vintrel {

void encode(const std::string&, const std::string&) { fail("encode is not available yet"); }
void convert(const std::string&, const std::string&) { fail("convert is not available yet"); }

} // namespace vintrel
