// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <limits>

#include "commands/Encode.hpp"

namespace vintrel {
namespace {

// Gives chooseBitRate() lists of ranges and checks which maximum it picks. Only maxima count: 8000
// to 64000 yields nothing, although lower rates lie inside it. The cases place the ceiling at
// 32000 or above but below 40000. NaN, infinity, negative values and 5e9, too large for 32 bits,
// are passed over without hiding the usable 12000 after them.
TEST(BitRateChoice, LargestMaximumAtOrBelowTheCeilingElseTheEncodersDefault) {
    const double infinity = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        std::vector<BitRateRange> ranges;
        std::optional<std::uint32_t> choice;
    } cases[] = {
        {"maxima around the ceiling", {{24000, 24000}, {32000, 32000}, {40000, 40000}}, 32000},
        {"order does not matter", {{40000, 40000}, {24000, 24000}, {32000, 32000}}, 32000},
        {"all above", {{40000, 40000}, {48000, 48000}}, std::nullopt},
        {"one range counts by its maximum", {{8000, 64000}}, std::nullopt},
        {"fraction dropped", {{31999.9, 31999.9}}, 31999},
        {"minimum not looked at", {{64000, 16000}}, 16000},
        {"none", {}, std::nullopt},
        {"maxima that are no bit rate", {{0, nan}, {0, infinity}, {0, -1}, {0, 5e9}, {0, 12000}}, 12000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chooseBitRate(c.ranges), c.choice) << c.name;
    }
}

} // namespace
} // namespace vintrel
