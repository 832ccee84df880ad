// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>

namespace vintrel {

// Status code as text for messages: 'abcd' when all four bytes are printable
// ASCII, otherwise the signed decimal number.
std::string fourCC(std::int32_t status);

// The status whose bytes spell the four characters, most significant first.
constexpr std::int32_t statusCode(const char (&text)[5]) {
    return static_cast<std::int32_t>(
        (static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) << 24) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 16) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 8) |
        static_cast<std::uint32_t>(static_cast<unsigned char>(text[3])));
}

} // namespace vintrel
