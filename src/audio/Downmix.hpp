// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <span>

#include "common/PcmBuffer.hpp"

namespace vintrel {

// Writes the first `frames` frames of `buffer`, of any sample type and layout,
// to `mono` as float samples in -1...1, each the plain average of all
// channels. `mono` must hold at least `frames` samples and `frames` must not
// exceed the buffer's capacity.
void averageChannels(const PcmBuffer& buffer, std::uint32_t frames, std::span<float> mono) noexcept;

} // namespace vintrel
