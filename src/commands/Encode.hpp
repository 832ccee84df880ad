// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/media/AacFileWriter.hpp"

namespace vintrel {

// Highest bit rate encode asks for, in bits per second.
inline constexpr std::uint32_t bitRateCeiling = 32000;

// Encodes any readable audio file to AAC-LC in an MPEG-4 audio file.
// Throws an Error whose description is the message for every failure.
void encode(const std::string& input, const std::string& output);

// The bit rate to set among the encoder's applicable ranges: the largest
// range maximum (fraction dropped) at or below the ceiling, or nothing, which
// leaves the encoder's default. Only the maxima count.
std::optional<std::uint32_t> chooseBitRate(std::span<const BitRateRange> ranges);

} // namespace vintrel
