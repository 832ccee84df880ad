#pragma once

#include <string>

namespace vintrel {

// Converts any readable audio file to a 16 kHz mono 16-bit WAV file.
// Failures end the process through fail().
void convert(const std::string& input, const std::string& output);

} // namespace vintrel
