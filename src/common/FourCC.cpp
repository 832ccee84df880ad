// SPDX-License-Identifier: Apache-2.0
#include "common/FourCC.hpp"

namespace vintrel {

// Turns a status into quoted text, most significant byte first, or into decimal at the first
// unprintable byte: 0x61626364 gives 'abcd', 7 gives 7.
std::string fourCC(std::int32_t status) {
    const auto bits = static_cast<std::uint32_t>(status);
    std::string chars;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<unsigned char>((bits >> shift) & 0xFF);
        if (byte < 32 || byte > 126) return std::to_string(status);
        chars.push_back(static_cast<char>(byte));
    }
    return "'" + chars + "'";
}

} // namespace vintrel
