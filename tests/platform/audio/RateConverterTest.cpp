// SPDX-License-Identifier: Apache-2.0
#include "platform/audio/RateConverter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/Error.hpp"

namespace vintrel {
namespace {

RateConverter::Settings settings(int inputRate, int outputRate) {
    RateConverter::Settings result;
    result.inputRate = inputRate;
    result.outputRate = outputRate;
    return result;
}

// Every failure is an Error with a reason, never a null converter or a
// count of -1 that a caller could take for samples.
TEST(RateConverter, FailuresThrowWithAReason) {
    const RateConverter::Settings unusable[] = {
        settings(0, 16000), settings(48000, 0), settings(-44100, 16000), settings(48000, -1)};
    for (const auto& bad : unusable) {
        SCOPED_TRACE(::testing::Message() << bad.inputRate << " -> " << bad.outputRate);
        try {
            RateConverter::make(bad);
            ADD_FAILURE() << "made a converter";
        } catch (const Error& error) {
            EXPECT_FALSE(error.description().empty());
        }
    }

    const auto converter = RateConverter::make(settings(48000, 16000));
    ASSERT_NE(converter, nullptr);
    const std::vector<float> input(4800, 0.25f);
    std::vector<std::int16_t> out(4);
    // Too little room: nothing is taken, and the converter still works.
    EXPECT_THROW(converter->convert(input.data(), 4800, out.data(), 4), Error);
    EXPECT_THROW(converter->outputBound(-1), Error);
    out.resize(static_cast<std::size_t>(converter->outputBound(4800)) + 64);
    const std::int64_t written =
        converter->convert(input.data(), 4800, out.data(), static_cast<std::int64_t>(out.size()));
    const std::int64_t tail =
        converter->drain(out.data() + written, static_cast<std::int64_t>(out.size()) - written);
    EXPECT_NEAR(static_cast<double>(written + tail), 1600.0, 2.0);
}

} // namespace
} // namespace vintrel
