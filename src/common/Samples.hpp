// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vintrel {

// 16-bit samples and floats with full scale at 1.0, both ways: rounded to
// the nearest step and held at the ends of the range going back.
inline float floatFromSample(std::int16_t sample) noexcept {
    return static_cast<float>(sample) / 32768.0f;
}

inline std::int16_t sampleFromFloat(float value) noexcept {
    return static_cast<std::int16_t>(std::clamp(std::round(value * 32768.0f), -32768.0f, 32767.0f));
}

} // namespace vintrel
