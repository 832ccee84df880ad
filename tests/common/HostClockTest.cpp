// SPDX-License-Identifier: Apache-2.0
#include "common/HostClock.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace vintrel {
namespace {

// Differences are taken in unsigned arithmetic before they become signed
// seconds, so readings far apart, in either order, keep their size.
TEST(HostClock, SecondsBetweenReadings) {
    constexpr std::uint64_t last = UINT64_MAX;
    struct Case {
        Timebase timebase;
        std::uint64_t from;
        std::uint64_t to;
        double seconds;
    };
    const Case cases[] = {
        {{1, 1}, 0, 1'000'000'000, 1.0},
        {{1, 1}, 1'000'000'000, 0, -1.0},
        {{1, 1}, 5, 5, 0.0},
        {{1, 1}, 0, last, 18446744073.709552},
        {{1, 1}, last, 0, -18446744073.709552},
        {{125, 3}, 1'000, 12'001'000, 0.5},
        {{125, 3}, 12'001'000, 1'000, -0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.from << " -> " << c.to << " at "
                                          << c.timebase.numerator << "/" << c.timebase.denominator);
        setTimebase(c.timebase);
        EXPECT_DOUBLE_EQ(seconds(c.from, c.to), c.seconds);
    }
    setTimebase({1, 1});
}

} // namespace
} // namespace vintrel
