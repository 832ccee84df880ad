// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "MediaFixtures.hpp"
#include "Subprocess.hpp"
#include "audio/TempFolder.hpp"

namespace vintrel::testing {
namespace {

test::RunResult encode(const std::string& input, const std::string& output) {
    return test::runProgram(test::recorderPath(), {"encode", input, output});
}

// A 16-bit WAV file of the tone; 0 seconds makes one without frames.
std::string makeTone(const TempFolder& folder, const std::string& name, int rate,
                     const std::string& layout, double seconds) {
    const std::string path = folder.file(name);
    std::vector<std::string> arguments =
        seconds > 0 ? tone(rate, layout, seconds)
                    : std::vector<std::string>{
                          "-f",        "lavfi",
                          "-i",        "anullsrc=r=" + std::to_string(rate) + ":cl=" + layout,
                          "-frames:a", "0"};
    arguments.insert(arguments.end(), {"-c:a", "pcm_s16le"});
    return makeMedia(arguments, path) ? path : std::string();
}

TEST(Encode, WritesAacInAnM4aFileAtTheInputsRateChannelsAndLength) {
    const struct {
        int rate;
        const char* layout;
        int channels;
        double seconds;
    } cases[] = {
        {16000, "mono", 1, 3},
        {48000, "stereo", 2, 2.5},
        {44100, "mono", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz " + c.layout);
        TempFolder folder;
        const std::string input = makeTone(folder, "in.wav", c.rate, c.layout, c.seconds);
        if (input.empty()) GTEST_SKIP() << "ffmpeg is missing";
        const std::string output = folder.file("out.m4a");
        std::ofstream(output) << "an older file, to be replaced";

        const test::RunResult result = encode(input, output);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");

        auto facts = probe(output);
        if (facts.empty()) GTEST_SKIP() << "ffprobe is missing";
        EXPECT_EQ(facts["TAG:major_brand"], "M4A ");
        if (c.seconds == 0) continue;
        EXPECT_EQ(facts["codec_name"], "aac");
        EXPECT_EQ(facts["profile"], "LC");
        EXPECT_EQ(facts["sample_rate"], std::to_string(c.rate));
        EXPECT_EQ(facts["channels"], std::to_string(c.channels));
        // Within one AAC frame plus the encoder's priming.
        EXPECT_NEAR(std::stod(facts["duration"]), c.seconds, 2048.0 / c.rate);
        // 32 kbit/s is the highest standard rate at or below the ceiling
        // (the encoder's own default would be about twice that).
        EXPECT_NEAR(std::stod(facts["bit_rate"]), 32000, 4000);
    }
}

// Float files can hold samples far past full scale; the encoder once
// searched without end on one such spike.
TEST(Encode, ClipsFloatSamplesPastFullScale) {
    TempFolder folder;
    const std::string input = folder.file("loud.wav");
    if (!makeMedia({"-f", "lavfi", "-i",
                    "aevalsrc=if(eq(n\\,4000)\\,1e9\\,0.5*sin(2*PI*440*t)):s=22050:d=1", "-c:a",
                    "pcm_f64le"},
                   input)) {
        GTEST_SKIP() << "ffmpeg is missing";
    }
    const std::string output = folder.file("out.m4a");
    const test::RunResult result = test::runProgram(test::recorderPath(), {"encode", input, output},
                                                    "", std::chrono::seconds(20));
    ASSERT_EQ(result.exitStatus, 0) << result.err << (result.signal ? " (killed)" : "");
    auto facts = probe(output);
    if (facts.empty()) GTEST_SKIP() << "ffprobe is missing";
    EXPECT_EQ(facts["codec_name"], "aac");
    EXPECT_NEAR(std::stod(facts["duration"]), 1.0, 2048.0 / 22050);
}

TEST(Encode, FailuresLeaveNoOutputFile) {
    TempFolder folder;
    const std::string output = folder.file("out.m4a");

    const std::string missing = folder.file("missing.wav");
    test::RunResult result = encode(missing, output);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "vintrel-recorder: cannot read " + missing + ": no such file\n");
    EXPECT_FALSE(std::filesystem::exists(output));

    const std::string text = folder.file("notes.txt");
    std::ofstream(text) << "these are notes, not sound\n";
    result = encode(text, output);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "vintrel-recorder: opening " + text +
                              " failed ('typ?'): the file is not in a known media format, or is "
                              "damaged beyond reading\n");
    EXPECT_FALSE(std::filesystem::exists(output));

    // Reading fails part-way, after the output was made.
    const std::string damaged = folder.file("damaged.m4a");
    if (!makeDamagedMedia(damaged)) GTEST_SKIP() << "ffmpeg is missing";
    result = encode(damaged, output);
    EXPECT_EQ(result.exitStatus, 1);
    // The second half of the file is junk; the time is where the last good
    // audio ends, give or take the container's packing.
    const std::string prefix = "vintrel-recorder: reading " + damaged +
                               " failed ('dta?'): the audio data is damaged after ";
    EXPECT_EQ(result.err.substr(0, prefix.size()), prefix) << result.err;
    EXPECT_TRUE(result.err.ends_with(" s and nothing decodable follows\n")) << result.err;
    EXPECT_FALSE(std::filesystem::exists(output));

    // Writing fails part-way: 80 s at 32 kbit/s is 320 kB against a 64 kB
    // limit, and the writes go out in blocks of 256 kB.
    const std::string input = makeTone(folder, "in.wav", 16000, "mono", 80);
    ASSERT_FALSE(input.empty());
    result = runWithFileSizeLimit(64, {"encode", input, output});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err,
              "vintrel-recorder: encoding " + output + " failed ('wht?'): File too large\n");
    EXPECT_FALSE(std::filesystem::exists(output));

    // A rate AAC has no place for: refused before anything is written.
    const std::string odd = makeTone(folder, "odd.wav", 11000, "mono", 0.5);
    ASSERT_FALSE(odd.empty());
    result = encode(odd, output);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "vintrel-recorder: creating " + output +
                              " failed ('fmt?'): AAC cannot store audio at 11000 Hz\n");
    EXPECT_FALSE(std::filesystem::exists(output));
}

} // namespace
} // namespace vintrel::testing
