// SPDX-License-Identifier: Apache-2.0
// Which output is captured whole: on made-up sets of streams and outputs,
// the choice and when an output captured whole must hand over at once.
#include <gtest/gtest.h>

#include "platform/sound/WholeOutput.hpp"

namespace vintrel {
namespace {

// Output ids made up for the tests, which need them only to differ.
constexpr std::uint32_t speakers = 1;
constexpr std::uint32_t headset = 2;

// The flag tells the two kinds of stream apart: true for a program, false for a relay. The id is
// the output it plays into.
PlayingStream program(std::uint32_t output) { return {true, output}; }
PlayingStream relay(std::uint32_t output) { return {false, output}; }

// The streams are keyed by stream id, the plain flags by output id. An empty `current` means that
// no output is captured whole yet, an empty `chosen` that none may be.
struct ChoiceCase {
    const char* what;
    std::map<std::uint32_t, PlayingStream> streams;
    std::map<std::uint32_t, bool> plain;
    std::optional<std::uint32_t> current;
    std::optional<std::uint32_t> chosen;
};

TEST(WholeOutput, TheOutputWithTheMostProgramsAndNothingElseIsChosen) {
    const std::map<std::uint32_t, bool> bothPlain{{speakers, true}, {headset, true}};
    // Two programs on the speakers, three on the headset. Two rows below share this set and differ
    // only in the current output: without one the headset wins 3 to 2, with the speakers current
    // their 2 are enough to stay.
    const std::map<std::uint32_t, PlayingStream> twoAndThree{{10, program(speakers)},
                                                             {11, program(speakers)},
                                                             {12, program(headset)},
                                                             {13, program(headset)},
                                                             {14, program(headset)}};
    // Two programs are the least that make an output worth choosing. In the last row the speakers
    // are current but down to one, so they no longer qualify and the headset takes over with two.
    const ChoiceCase cases[] = {
        {"nothing plays", {}, bothPlain, std::nullopt, std::nullopt},
        {"one program costs one capture either way",
         {{10, program(speakers)}},
         bothPlain,
         std::nullopt,
         std::nullopt},
        {"two programs",
         {{10, program(speakers)}, {11, program(speakers)}},
         bothPlain,
         std::nullopt,
         speakers},
        {"a relay into it would be heard twice",
         {{10, program(speakers)}, {11, program(speakers)}, {12, relay(speakers)}},
         bothPlain,
         std::nullopt,
         std::nullopt},
        {"a relay elsewhere changes nothing",
         {{10, program(speakers)}, {11, program(speakers)}, {12, relay(headset)}},
         bothPlain,
         std::nullopt,
         speakers},
        {"its monitor follows its own volume",
         {{10, program(speakers)}, {11, program(speakers)}},
         {{speakers, false}, {headset, true}},
         std::nullopt,
         std::nullopt},
        {"an output not looked at is not plain",
         {{10, program(speakers)}, {11, program(speakers)}},
         {},
         std::nullopt,
         std::nullopt},
        {"the most programs win", twoAndThree, bothPlain, std::nullopt, headset},
        {"the current one stays while it qualifies", twoAndThree, bothPlain, speakers, speakers},
        {"and gives way once it does not",
         {{10, program(speakers)}, {12, program(headset)}, {13, program(headset)}},
         bothPlain,
         speakers,
         headset},
    };
    // A failed expectation does not end the loop, so one run names each row that went wrong.
    for (const auto& c : cases) {
        EXPECT_EQ(chooseWholeOutput(c.streams, c.plain, c.current), c.chosen) << c.what;
    }
}

// Each call changes one thing from a set that passes: two programs on plain speakers.
TEST(WholeOutput, ARelayOrAMonitorThatChangedSpoilsTheOutputCapturedWhole) {
    const std::map<std::uint32_t, PlayingStream> programs{{10, program(speakers)},
                                                          {11, program(speakers)}};
    EXPECT_FALSE(wholeOutputSpoilt(speakers, programs, {{speakers, true}}));
    EXPECT_TRUE(wholeOutputSpoilt(speakers, programs, {{speakers, false}}));
    // An output missing from the map counts as not plain, just as it does for the choice.
    EXPECT_TRUE(wholeOutputSpoilt(speakers, programs, {}));
    auto relayed = programs;
    relayed.emplace(12, relay(speakers));
    EXPECT_TRUE(wholeOutputSpoilt(speakers, relayed, {{speakers, true}}));
    // Assigning through the key replaces the relay already stored under 12; a second emplace would
    // leave it on the speakers.
    relayed[12] = relay(headset);
    EXPECT_FALSE(wholeOutputSpoilt(speakers, relayed, {{speakers, true}}));
}

} // namespace
} // namespace vintrel
