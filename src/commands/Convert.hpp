// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace vintrel {

// Converts any readable audio file to a 16 kHz mono 16-bit WAV file.
// Throws an Error whose description is the message for every failure.
void convert(const std::string& input, const std::string& output);

} // namespace vintrel
