// SPDX-License-Identifier: Apache-2.0
#pragma once

// Private to the media layer: turns the media libraries' error numbers into
// the layer's errors.

#include <cstdint>
#include <string>

#include "common/Error.hpp"

namespace vintrel::media {

// The status that names the cause of a library error met while reading or
// writing data. Opening and probing refine it themselves.
std::int32_t statusOf(int libraryError);

// The library's text for the error, or a plain one when it has none.
std::string describe(int libraryError, std::int32_t status);

Error error(int libraryError, std::int32_t status);
inline Error error(int libraryError) { return error(libraryError, statusOf(libraryError)); }
Error error(std::int32_t status, const std::string& description);

// Standard error belongs to the command's own diagnostics, so the libraries
// must not print there. Safe to call any number of times.
void silenceLibraries();

} // namespace vintrel::media
