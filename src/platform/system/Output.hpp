// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

namespace vintrel {

// Writes `bytes` to the descriptor with one write call (more only if the
// kernel takes part of it). Throws Error(posix, errno, system text) when the
// descriptor takes no more.
void writeWhole(int fd, std::string_view bytes);

} // namespace vintrel
