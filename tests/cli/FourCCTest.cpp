// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "common/FourCC.hpp"

namespace vintrel {
namespace {

// Checks that fourCC() prints a status as four quoted characters when all its bytes are printable
// ASCII, space included, and otherwise as a signed decimal. The highest byte comes first: "what"
// is 0x77686174, or 2003329396.
TEST(FourCC, PrintableCodesAreQuotedOthersAreDecimal) {
    const struct {
        std::int32_t status;
        const char* text;
    } cases[] = {
        {statusCode("what"), "'what'"},
        {2003329396, "'what'"},
        {statusCode("typ?"), "'typ?'"},
        {statusCode("aac "), "'aac '"},
        {-50, "-50"},
        {0, "0"},
        {0x77686100, "2003329280"},            // one byte below space
        {static_cast<std::int32_t>(0x7F686174), "2137547124"}, // DEL is not printable
        {INT32_MIN, "-2147483648"},
    };
    for (const auto& c : cases) EXPECT_EQ(fourCC(c.status), c.text) << c.status;
}

} // namespace
} // namespace vintrel
