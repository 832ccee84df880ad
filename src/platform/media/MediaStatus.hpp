// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

#include "common/FourCC.hpp"

namespace vintrel {

// Errors of the media-file layer carry one of these as their code, so that a
// message can name the cause through fourCC(), and the library's own text as
// their description.
inline constexpr const char* mediaDomain = "media";

inline constexpr std::int32_t unreadableTypeStatus = statusCode("typ?");
inline constexpr std::int32_t unsupportedFormatStatus = statusCode("fmt?");
inline constexpr std::int32_t damagedDataStatus = statusCode("dta?");
inline constexpr std::int32_t noPermissionStatus = statusCode("prm?");
inline constexpr std::int32_t otherFailureStatus = statusCode("wht?");

} // namespace vintrel
