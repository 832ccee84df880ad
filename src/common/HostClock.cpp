// SPDX-License-Identifier: Apache-2.0
#include "common/HostClock.hpp"

#include <atomic>
#include <ctime>

namespace vintrel {

namespace {
// Reads the monotonic clock and converts tick differences to seconds through a process-wide ratio.
// Both halves of the ratio share one atomic word, numerator in the high 32 bits, so a reader never
// pairs the numerator of one store with the denominator of another.
std::atomic<std::uint64_t> packedTimebase{(std::uint64_t{1} << 32) | 1};
}

std::uint64_t hostTime() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

Timebase timebase() noexcept {
    const std::uint64_t packed = packedTimebase.load(std::memory_order_relaxed);
    return {static_cast<std::uint32_t>(packed >> 32), static_cast<std::uint32_t>(packed)};
}

void setTimebase(Timebase value) noexcept {
    packedTimebase.store((std::uint64_t{value.numerator} << 32) | value.denominator,
                         std::memory_order_relaxed);
}

double seconds(std::uint64_t from, std::uint64_t to) noexcept {
    // Subtracting the smaller time from the larger keeps the unsigned difference from wrapping.
    const double ticks =
        to >= from ? static_cast<double>(to - from) : -static_cast<double>(from - to);
    const Timebase base = timebase();
    // With a ratio of 125/3, 24,000,000 ticks give 1 second.
    return ticks * base.numerator / base.denominator / 1'000'000'000.0;
}

} // namespace vintrel
