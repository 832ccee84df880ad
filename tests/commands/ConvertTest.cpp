// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "MediaFixtures.hpp"
#include "Subprocess.hpp"
#include "audio/TempFolder.hpp"

namespace vintrel::testing {
namespace {

constexpr double toneRms = 0.5 / std::numbers::sqrt2 * 32768;

test::RunResult convert(const std::string& input, const std::string& output) {
    return test::runProgram(test::recorderPath(), {"convert", input, output});
}

// The 44-byte header of a 16 kHz mono 16-bit file, checked field by field
// against the file's real size.
void expectOutputHeader(const std::vector<std::uint8_t>& bytes) {
    ASSERT_GE(bytes.size(), 44u);
    const auto text = [&](std::size_t at) {
        return std::string(bytes.begin() + at, bytes.begin() + at + 4);
    };
    const auto u16 = [&](std::size_t at) { return bytes[at] | bytes[at + 1] << 8; };
    EXPECT_EQ(text(0), "RIFF");
    EXPECT_EQ(littleEndian32(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(text(8), "WAVE");
    EXPECT_EQ(text(12), "fmt ");
    EXPECT_EQ(littleEndian32(bytes, 16), 16u);
    EXPECT_EQ(u16(20), 1);
    EXPECT_EQ(u16(22), 1);
    EXPECT_EQ(littleEndian32(bytes, 24), 16000u);
    EXPECT_EQ(littleEndian32(bytes, 28), 32000u);
    EXPECT_EQ(u16(32), 2);
    EXPECT_EQ(u16(34), 16);
    EXPECT_EQ(text(36), "data");
    EXPECT_EQ(littleEndian32(bytes, 40), bytes.size() - 44);
}

struct Input {
    const char* name;
    const char* file;
    std::vector<std::string> arguments; // for ffmpeg, before the file name
    double seconds;                     // of audio in the file
    double slack = 4;                   // output frames more or less
};

// Every input carries a 1 kHz tone of amplitude 0.5 on every channel.
std::vector<Input> inputs() {
    const auto with = [](std::vector<std::string> source, std::vector<std::string> codec) {
        source.insert(source.end(), codec.begin(), codec.end());
        return source;
    };
    return {
        {"48 kHz stereo 16-bit WAV", "in.wav",
         with(tone(48000, "stereo", 1.5), {"-c:a", "pcm_s16le"}), 1.5},
        {"44.1 kHz MP3", "in.mp3",
         with(tone(44100, "stereo", 1.5), {"-c:a", "libmp3lame", "-b:a", "128k"}), 1.5},
        {"8-channel float WAV", "in.wav", with(tone(48000, "7.1", 1), {"-c:a", "pcm_f32le"}), 1},
        {"96 kHz 24-bit FLAC", "in.flac",
         with(tone(96000, "stereo", 1), {"-c:a", "flac", "-sample_fmt", "s32"}), 1},
        {"8 kHz 8-bit WAV", "in.wav", with(tone(8000, "mono", 1), {"-c:a", "pcm_u8"}), 1},
        {"0-frame WAV",
         "in.wav",
         {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-frames:a", "0", "-c:a", "pcm_s16le"},
         0},
        {"exactly 16384 frames", "in.wav",
         with(toneFrames(48000, "stereo", 16384), {"-c:a", "pcm_s16le"}), 16384 / 48000.0},
        {"Ogg Opus", "in.opus",
         with(tone(48000, "stereo", 1.5), {"-c:a", "libopus", "-b:a", "96k"}), 1.5},
        {"video with an audio track", "in.mp4",
         with({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1.5"},
              with(tone(44100, "stereo", 1.5), {"-c:v", "mpeg4", "-c:a", "aac", "-b:a", "128k"})),
         1.5,
         // The container's reader keeps the padding of the last AAC frame.
         1024 * 16000 / 44100.0},
    };
}

TEST(Convert, EveryKindOfInputBecomesTheOutputFormatWithItsToneIntact) {
    if (findProgram("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is missing";
    for (const Input& input : inputs()) {
        SCOPED_TRACE(input.name);
        TempFolder folder;
        const std::string source = folder.file(input.file);
        if (!makeMedia(input.arguments, source)) {
            ADD_FAILURE() << "ffmpeg could not make the input";
            continue;
        }
        const std::string output = folder.file("out.wav");

        const test::RunResult result = convert(source, output);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");

        const std::vector<std::uint8_t> bytes = readBytes(output);
        expectOutputHeader(bytes);
        const std::vector<std::int16_t> samples = wavSamples(bytes);
        EXPECT_NEAR(static_cast<double>(samples.size()), input.seconds * 16000, input.slack);
        if (input.seconds < 0.5) continue;
        const ToneReading reading = readTone(samples, 16000);
        EXPECT_NEAR(reading.frequency, 1000, 10);
        EXPECT_NEAR(20 * std::log10(reading.rms / toneRms), 0, 0.5);
    }
}

// Lossy files as people have them, some made from others as conversions
// chain, come out as ffmpeg converts them with the same resampler: as long
// within a packet, and the same below 7 kHz, where both resamplers' filters
// are flat. Vorbis in Ogg misplaces a block's timestamp now and then, and
// files made from it keep the wobble; none of that is a gap.
TEST(Convert, LossyFilesComeOutAsFfmpegConvertsThem) {
    if (findProgram("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is missing";
    TempFolder folder;
    // Tone bursts, whose onsets make Vorbis switch between long and short
    // blocks, over a quiet noise bed, so that no stretch is silent and a
    // shift anywhere shows.
    const std::vector<std::string> signal = {
        "-f",
        "lavfi",
        "-i",
        "aevalsrc='0.4*sin(2*PI*440*t)*gt(mod(t,0.37),0.2)+"
        "0.4*sin(2*PI*1250*t)*lt(mod(t,0.53),0.1)':s=44100:d=6",
        "-f",
        "lavfi",
        "-i",
        "anoisesrc=color=pink:amplitude=0.01:sample_rate=44100:duration=6:seed=7",
        "-filter_complex",
        "[0][1]amix=inputs=2:normalize=0"};
    const auto with = [](std::vector<std::string> source, std::vector<std::string> codec) {
        source.insert(source.end(), codec.begin(), codec.end());
        return source;
    };
    const std::string vorbis = folder.file("source.ogg");
    ASSERT_TRUE(makeMedia(with(signal, {"-c:a", "libvorbis"}), vorbis));
    const std::vector<std::string> fromVorbis = {"-i", vorbis};

    const struct {
        const char* name;
        const char* file;
        std::vector<std::string> arguments; // for ffmpeg; none: the Vorbis source
        double packetSeconds;               // of the longest packet
    } cases[] = {
        {"Vorbis in Ogg, 44.1 kHz mono", "source.ogg", {}, 1024 / 44100.0},
        {"the same stream copied into WebM", "copy.webm", with(fromVorbis, {"-c", "copy"}),
         1024 / 44100.0},
        {"AAC in MPEG-4, 44.1 kHz stereo, made from the Vorbis file", "from-vorbis.m4a",
         with(fromVorbis, {"-ac", "2", "-c:a", "aac", "-b:a", "128k"}), 1024 / 44100.0},
        {"AAC in MPEG-4, 44.1 kHz stereo", "direct.m4a",
         with(signal, {"-ac", "2", "-c:a", "aac", "-b:a", "128k"}), 1024 / 44100.0},
        {"Vorbis in Ogg, 44.1 kHz stereo", "stereo.oga",
         with(signal, {"-ac", "2", "-c:a", "libvorbis"}), 1024 / 44100.0},
        {"Opus in Ogg, 48 kHz stereo", "stereo.opus",
         with(signal, {"-ac", "2", "-ar", "48000", "-c:a", "libopus", "-b:a", "96k"}), 0.02},
        {"MP3, 44.1 kHz stereo", "stereo.mp3",
         with(signal, {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k"}), 1152 / 44100.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = folder.file(c.file);
        if (!c.arguments.empty() && !makeMedia(c.arguments, input)) {
            ADD_FAILURE() << "ffmpeg could not make the input";
            continue;
        }
        const std::string reference = folder.file("reference.raw");
        ASSERT_TRUE(makeMedia({"-i", input, "-af", "aresample=resampler=soxr", "-ac", "1", "-ar",
                               "16000", "-f", "s16le"},
                              reference));
        const std::string output = folder.file("out.wav");
        const test::RunResult result = convert(input, output);
        ASSERT_EQ(result.exitStatus, 0) << result.err;

        const std::vector<std::int16_t> ours = wavSamples(readBytes(output));
        const std::vector<std::int16_t> theirs = rawSamples(reference);
        EXPECT_NEAR(static_cast<double>(ours.size()), static_cast<double>(theirs.size()),
                    c.packetSeconds * 16000);
        const Agreement agreement = compareBelow(ours, theirs, 16000, 7000, 400);
        EXPECT_GE(agreement.snr, 40) << "lined up " << agreement.lag << " samples late";
    }
}

TEST(Convert, InputErrorsLeaveTheOutputPathAlone) {
    TempFolder folder;
    const std::string text = folder.file("notes.txt");
    std::ofstream(text) << "these are notes, not sound\n";
    const std::string output = folder.file("out.wav");
    const std::string keep = "bytes that were here before";
    std::ofstream(output) << keep;
    const std::string missing = folder.file("missing.wav");

    test::RunResult result = convert(missing, output);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "vintrel-recorder: cannot read " + missing + ": no such file\n");

    result = convert(text, output);
    EXPECT_EQ(result.exitStatus, 1);
    const std::string prefix = "vintrel-recorder: cannot read " + text + " as audio: ";
    EXPECT_EQ(result.err.substr(0, prefix.size()), prefix) << result.err;
    EXPECT_GT(result.err.size(), prefix.size() + 1) << "the cause is named";
    EXPECT_EQ(result.out, "");

    const std::vector<std::uint8_t> after = readBytes(output);
    EXPECT_EQ(std::string(after.begin(), after.end()), keep);

    const std::string noAudio = folder.file("picture.mp4");
    if (makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.5", "-c:v", "mpeg4"},
                  noAudio)) {
        result = convert(noAudio, output);
        EXPECT_EQ(result.err,
                  "vintrel-recorder: cannot read " + noAudio + " as audio: no audio stream\n");
    }
}

TEST(Convert, OutputErrorsLeaveNothingBehind) {
    TempFolder folder;
    const std::string input = folder.file("in.wav");
    std::vector<std::string> arguments = tone(48000, "stereo", 1.5);
    arguments.insert(arguments.end(), {"-c:a", "pcm_s16le"});
    if (!makeMedia(arguments, input)) GTEST_SKIP() << "ffmpeg is missing";

    // A folder that does not exist: the writer's message, and nothing made.
    const std::string inMissingFolder = folder.file("missing/out.wav");
    test::RunResult result = convert(input, inMissingFolder);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "vintrel-recorder: cannot write " + inMissingFolder +
                              ": No such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(folder.file("missing")));

    // A write that fails part-way (48 kB of output against a 16 kB limit)
    // must not pass for a finished conversion.
    const std::string output = folder.file("out.wav");
    result = runWithFileSizeLimit(16, {"convert", input, output});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "vintrel-recorder: cannot write " + output + ": File too large\n");
    EXPECT_FALSE(std::filesystem::exists(output));

    // A read that fails part-way.
    const std::string damaged = folder.file("damaged.m4a");
    ASSERT_TRUE(makeDamagedMedia(damaged));
    result = convert(damaged, output);
    EXPECT_EQ(result.exitStatus, 1);
    const std::string prefix = "vintrel-recorder: reading " + damaged + " failed: ";
    EXPECT_EQ(result.err.substr(0, prefix.size()), prefix) << result.err;
    EXPECT_FALSE(std::filesystem::exists(output));
}

// Opening the output truncates it, so an output that is the input itself
// would destroy the recording before it was read.
TEST(FileCommands, AnOutputThatIsTheInputIsRefusedAndTheInputKept) {
    TempFolder folder;
    const std::string input = folder.file("in.wav");
    std::vector<std::string> arguments = tone(16000, "mono", 0.5);
    arguments.insert(arguments.end(), {"-c:a", "pcm_s16le"});
    if (!makeMedia(arguments, input)) GTEST_SKIP() << "ffmpeg is missing";
    const std::vector<std::uint8_t> before = readBytes(input);
    // The same file under another spelling of its path.
    const std::string sameFile = folder.file(".") + "/in.wav";
    for (const char* command : {"convert", "encode"}) {
        for (const std::string& output : {input, sameFile}) {
            const auto result = test::runProgram(test::recorderPath(), {command, input, output});
            EXPECT_EQ(result.exitStatus, 1) << command;
            EXPECT_EQ(result.err,
                      "vintrel-recorder: cannot write " + output + ": it is the input file\n");
            EXPECT_EQ(readBytes(input), before) << command;
        }
    }
}

} // namespace
} // namespace vintrel::testing
