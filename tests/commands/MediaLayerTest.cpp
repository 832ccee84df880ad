/*
 * Exercises the audio file reader and the AAC writer directly, without starting the recorder
 * program. ffmpeg makes the input files in a temporary folder, and tests that depend on it skip
 * themselves when it cannot deliver. The reading tests mostly go through one loop that drains a
 * reader and checks how the end is reported, while failures are turned into status codes that can
 * be compared. Client formats are set before the first read, because buffers are made to match
 * them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "MediaFixtures.hpp"
#include "audio/TempFolder.hpp"
#include "common/Error.hpp"
#include "platform/media/AacFileWriter.hpp"
#include "platform/media/AudioFileReader.hpp"
#include "platform/media/MediaStatus.hpp"

namespace vintrel {
namespace {

using testing::TempFolder;

// Reads the whole stream in blocks of `capacity` frames, checking on the way
// that the end is reported exactly at the read that delivers the last frames
// and never before.
std::int64_t readToEnd(AudioFileReader& reader, std::uint32_t capacity, int& reads) {
    // The buffer takes the client format in force now, so a caller who wants another one must set
    // it before this call.
    const auto buffer = PcmBuffer::make(reader.clientFormat(), capacity);
    reads = 0;
    for (;;) {
        reader.read(*buffer);
        ++reads;
        // An empty read also ends the loop, so a reader that notices the end one read late still
        // gets out, but with a higher count in `reads`. Either way the length must by then equal
        // the position.
        const bool last =
            buffer->frameLength() == 0 || reader.framePosition() >= reader.length();
        if (last) {
            EXPECT_EQ(reader.length(), reader.framePosition());
            return reader.framePosition();
        }
        // Only the last read may come up short; a partly filled block earlier is reported as a
        // failure, though the loop goes on.
        EXPECT_EQ(buffer->frameLength(), capacity) << "a short read before the end";
    }
}

// Returns the code of the Error that `action` throws, after checking that it belongs to the media
// domain and has a description. 0 means nothing was thrown, so comparing with a failure status
// also catches a missing error. Other exception types pass through and fail the test.
std::int32_t statusOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), mediaDomain);
        EXPECT_FALSE(error.description().empty());
        return static_cast<std::int32_t>(error.code());
    }
    return 0;
}

TEST(AudioFileReader, TheReadThatDeliversTheLastFramesSeesTheEnd) {
    TempFolder folder;
    const std::string exact = folder.file("exact.wav");
    // The file fills the buffer exactly, the case in which a full read does not by itself show
    // that the stream is over. A reader that found out only from a following empty read would need
    // two reads, not one.
    std::vector<std::string> arguments = testing::toneFrames(48000, "stereo", 16384);
    arguments.insert(arguments.end(), {"-c:a", "pcm_s16le"});
    if (!testing::makeMedia(arguments, exact)) GTEST_SKIP() << "ffmpeg is missing";

    AudioFileReader reader(exact);
    // The length counts as unknown after opening even though a WAV header states one. The file
    // without frames below is the exception: its length is known to be 0 at once.
    EXPECT_EQ(reader.length(), AudioFileReader::unknownLength);
    int reads = 0;
    EXPECT_EQ(readToEnd(reader, 16384, reads), 16384);
    EXPECT_EQ(reads, 1);

    const std::string empty = folder.file("empty.wav");
    ASSERT_TRUE(testing::makeMedia(
        {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-frames:a", "0", "-c:a", "pcm_s16le"}, empty));
    AudioFileReader emptyReader(empty);
    EXPECT_EQ(emptyReader.length(), 0);
    EXPECT_EQ(readToEnd(emptyReader, 16384, reads), 0);
}

// A VBR MP3 without an index: the container guesses its length from the
// first frames' bit rate, loud noise then silence, so it guesses 4 s of 6.
// Trusting the guess would cut the conversion short.
TEST(AudioFileReader, AnEstimatedLengthNeverEndsTheStreamEarly) {
    TempFolder folder;
    const std::string mp3 = folder.file("vbr.mp3");
    if (!testing::makeMedia({"-f", "lavfi", "-i", "anoisesrc=d=3:a=0.5:r=44100", "-f", "lavfi", "-i",
                             "anullsrc=r=44100:cl=mono", "-filter_complex",
                             "[0][1]concat=n=2:v=0:a=1,atrim=duration=6", "-c:a", "libmp3lame",
                             "-q:a", "2", "-write_xing", "0"},
                            mp3)) {
        GTEST_SKIP() << "ffmpeg cannot make MP3";
    }
    AudioFileReader reader(mp3);
    int reads = 0;
    // Stopping at the 4 s guess would give about 176400 frames, well short of the 264600 that 6 s
    // hold. The upper bound allows two MP3 frames of 1152 samples and 529 more, 267433 in all.
    const std::int64_t frames = readToEnd(reader, 16384, reads);
    // Without an index the decoder's delay and padding stay in.
    EXPECT_GE(frames, 6 * 44100);
    EXPECT_LE(frames, 6 * 44100 + 2 * 1152 + 529);
}

TEST(AudioFileReader, AFileCutOffMidFrameEndsAtItsLastWholeFrame) {
    TempFolder folder;
    const std::string wav = folder.file("cut.wav");
    std::vector<std::string> arguments = testing::toneFrames(48000, "stereo", 16385);
    arguments.insert(arguments.end(), {"-c:a", "pcm_s16le"});
    if (!testing::makeMedia(arguments, wav)) GTEST_SKIP() << "ffmpeg is missing";
    // Three bytes into the last frame's four, which then makes a block of its
    // own that the decoder cannot use; the header still claims all.
    std::filesystem::resize_file(wav, std::filesystem::file_size(wav) - 1);

    AudioFileReader reader(wav);
    int reads = 0;
    // Four full reads of 4096 make up the 16384 whole frames. readToEnd also compares length and
    // position at the end, so the reader must have given up the header's claim of 16385.
    EXPECT_EQ(readToEnd(reader, 4096, reads), 16384);
}

TEST(AudioFileReader, EveryLayoutOfTheClientFormatCarriesTheSameSamples) {
    TempFolder folder;
    const struct {
        const char* name;
        const char* file;
        std::vector<std::string> codec;
    } cases[] = {
        {"interleaved decoder", "in.wav", {"-c:a", "pcm_s16le"}},
        {"planar decoder", "in.mp3", {"-c:a", "libmp3lame"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.file(c.file);
        // The channels differ in pitch and level, so swapped or duplicated channels cannot pass
        // the peak checks at the end.
        std::vector<std::string> arguments = {"-f", "lavfi", "-i",
                                              "aevalsrc=sin(2*PI*440*t)|0.25*sin(2*PI*660*t):s=44100:d=0.5"};
        arguments.insert(arguments.end(), c.codec.begin(), c.codec.end());
        if (!testing::makeMedia(arguments, path)) GTEST_SKIP() << "ffmpeg is missing";

        AudioFileReader planarReader(path);
        AudioFileReader interleavedReader(path);
        AudioFormat planar = planarReader.processingFormat();
        ASSERT_EQ(planar.channelCount, 2u);
        // Both formats come from the reader's own and differ only in the interleaved flag, so any
        // difference in the samples must come from the layout.
        planar.interleaved = false;
        AudioFormat interleaved = planar;
        interleaved.interleaved = true;
        planarReader.setClientFormat(planar);
        interleavedReader.setClientFormat(interleaved);

        const auto a = PcmBuffer::make(planar, 5000);
        const auto b = PcmBuffer::make(interleaved, 5000);
        planarReader.read(*a);
        interleavedReader.read(*b);
        ASSERT_EQ(a->frameLength(), 5000u);
        ASSERT_EQ(b->frameLength(), 5000u);
        float peaks[2] = {0, 0};
        for (std::uint32_t i = 0; i < 5000; ++i) {
            for (std::uint32_t ch = 0; ch < 2; ++ch) {
                const float value = a->samples<float>(ch)[i];
                // Interleaved frames lie one after another, so channel 1 of frame 3 is at index 7.
                // The values must match exactly, since both readers decode the same file and only
                // the arrangement differs.
                ASSERT_EQ(value, b->samples<float>()[i * 2 + ch]) << "frame " << i << " channel " << ch;
                peaks[ch] = std::max(peaks[ch], std::abs(value));
            }
        }
        // Two silent buffers would also have matched above; the peaks show that the real signal
        // came through. The tolerances leave room for the loss in MP3.
        EXPECT_NEAR(peaks[0], 1.0, 0.05);
        EXPECT_NEAR(peaks[1], 0.25, 0.02);
    }
}

TEST(AudioFileReader, FailuresNameTheirCause) {
    TempFolder folder;
    const std::string text = folder.file("notes.txt");
    std::ofstream(text) << "these are notes, not sound\n";
    EXPECT_EQ(statusOf([&] { AudioFileReader reader(text); }), unreadableTypeStatus);

    const std::string picture = folder.file("picture.mp4");
    if (!testing::makeMedia({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.5", "-c:v", "mpeg4"},
                            picture)) {
        GTEST_SKIP() << "ffmpeg is missing";
    }
    // Caught by hand instead of through statusOf because the description matters here as well as
    // the code. Without ADD_FAILURE, a file that opened would pass unnoticed.
    try {
        AudioFileReader reader(picture);
        ADD_FAILURE() << "a file without audio opened";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), unreadableTypeStatus);
        EXPECT_EQ(error.description(), "no audio stream");
    }

    const std::string damaged = folder.file("damaged.m4a");
    // The picture above has already shown that ffmpeg works, so a failure here is an error and no
    // reason to skip.
    ASSERT_TRUE(testing::makeDamagedMedia(damaged));
    // The reader lives outside the lambda so that its position can still be read after the
    // exception has cut readToEnd short.
    AudioFileReader reader(damaged);
    std::int64_t before = -1;
    EXPECT_EQ(statusOf([&] {
                  int reads = 0;
                  readToEnd(reader, 1024, reads);
              }),
              damagedDataStatus);
    before = reader.framePosition();
    EXPECT_GT(before, 0) << "the good frames before the damage came out";

    // The damaged file holds 16000 Hz audio, so 44100 Hz would call for a rate conversion, which a
    // client format may not ask for.
    AudioFormat wrongRate = reader.processingFormat();
    wrongRate.sampleRate = 44100;
    EXPECT_EQ(statusOf([&] { reader.setClientFormat(wrongRate); }), unsupportedFormatStatus);
}

TEST(AacFileWriter, OffersStandardRatesAsPointsAndRefusesWhatItCannotEncode) {
    TempFolder folder;
    const std::string output = folder.file("out.m4a");
    {
        AacFileWriter writer(output, 16000, 1);
        const std::vector<BitRateRange> ranges = writer.applicableBitRates();
        ASSERT_FALSE(ranges.empty());
        bool has32k = false;
        for (const BitRateRange& range : ranges) {
            // Each rate is offered as a range whose ends are equal, so code that picks a rate must
            // choose from the list and cannot take a value in between.
            EXPECT_EQ(range.minimum, range.maximum);
            has32k = has32k || range.maximum == 32000;
        }
        EXPECT_TRUE(has32k);
        // Finishing without having written any audio is allowed and must still leave a file, which
        // is checked once the writer is gone.
        writer.finish();
    }
    EXPECT_TRUE(std::filesystem::exists(output));

    // Refused before the file is touched.
    const std::string refused = folder.file("refused.m4a");
    // Each call is wrong in one respect only: 37000 Hz with a single channel, then nine channels
    // at the 16000 Hz accepted above. Neither refusal can hide behind the other.
    EXPECT_EQ(statusOf([&] { AacFileWriter writer(refused, 37000, 1); }), unsupportedFormatStatus);
    EXPECT_EQ(statusOf([&] { AacFileWriter writer(refused, 16000, 9); }), unsupportedFormatStatus);
    EXPECT_FALSE(std::filesystem::exists(refused));
}

} // namespace
} // namespace vintrel
