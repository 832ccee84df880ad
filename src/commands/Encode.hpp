#pragma once

#include <string>

namespace vintrel {

// Encodes any readable audio file to AAC-LC in an MPEG-4 audio file.
// Failures end the process through fail().
void encode(const std::string& input, const std::string& output);

} // namespace vintrel
