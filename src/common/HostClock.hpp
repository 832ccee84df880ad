// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>

namespace vintrel {

// Host time: ticks of the monotonic clock. On Linux a tick is a nanosecond,
// but the ratio stays a variable so that other clocks can be modelled.
struct Timebase {
    std::uint32_t numerator = 1;
    std::uint32_t denominator = 1;
};

std::uint64_t hostTime() noexcept;

Timebase timebase() noexcept;
// For tests of other clocks; not for use while a recording runs.
void setTimebase(Timebase value) noexcept;

// Seconds from host time `from` to host time `to`, negative when `to` is earlier.
double seconds(std::uint64_t from, std::uint64_t to) noexcept;

} // namespace vintrel
