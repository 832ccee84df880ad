// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "audio/TempFolder.hpp"
#include "commands/MediaFixtures.hpp"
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
    // The buffer takes the client format the reader has at this moment, so a caller that wants
    // another layout must set it before calling. One buffer serves all reads.
    const auto buffer = PcmBuffer::make(reader.clientFormat(), capacity);
    reads = 0;
    for (;;) {
        reader.read(*buffer);
        ++reads;
        // An empty read is the fallback. Normally the position reaches the length in the same read
        // that brings the last frames, so 16384 frames read in blocks of 16384 finish after one
        // read, not after a second, empty one.
        const bool last = buffer->frameLength() == 0 || reader.framePosition() >= reader.length();
        if (last) {
            // A length that was unknown or only estimated while reading must have settled on the
            // number of frames really delivered.
            EXPECT_EQ(reader.length(), reader.framePosition());
            return reader.framePosition();
        }
        EXPECT_EQ(buffer->frameLength(), capacity) << "a short read before the end";
    }
}

// Runs the action and turns a thrown Error into its code, with 0 standing for no error. It also
// checks that the error belongs to the media domain and has a description. Exceptions of other
// types pass through and fail the test.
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
    std::vector<std::string> arguments = testing::toneFrames(48000, "stereo", 16384);
    arguments.insert(arguments.end(), {"-c:a", "pcm_s16le"});
    if (!testing::makeMedia(arguments, exact)) GTEST_SKIP() << "ffmpeg is missing";

    AudioFileReader reader(exact);
    // Opening alone does not settle the length of a file that holds audio; it becomes known by the
    // time the end is reached.
    EXPECT_EQ(reader.length(), AudioFileReader::unknownLength);
    int reads = 0;
    EXPECT_EQ(readToEnd(reader, 16384, reads), 16384);
    // A reader that noticed the end only through an empty read would need two reads here.
    EXPECT_EQ(reads, 1);

    const std::string empty = folder.file("empty.wav");
    // ffmpeg has already made one file above, so a failure here is a real one and does not skip
    // the test.
    ASSERT_TRUE(testing::makeMedia(
        {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-frames:a", "0", "-c:a", "pcm_s16le"},
        empty));
    AudioFileReader emptyReader(empty);
    // With no audio at all the length is known as 0 right after opening. The first read then comes
    // back empty and ends the loop at position 0.
    EXPECT_EQ(emptyReader.length(), 0);
    EXPECT_EQ(readToEnd(emptyReader, 16384, reads), 0);
}

// A VBR MP3 without an index: the container guesses its length from the
// first frames' bit rate, loud noise then silence, so it guesses 4 s of 6.
// Trusting the guess would cut the conversion short.
TEST(AudioFileReader, AnEstimatedLengthNeverEndsTheStreamEarly) {
    TempFolder folder;
    const std::string mp3 = folder.file("vbr.mp3");
    // The silent source has no end of its own, so atrim closes the joined stream at 6 s. Leaving
    // out the Xing header removes the index that would give the true length.
    if (!testing::makeMedia({"-f", "lavfi", "-i", "anoisesrc=d=3:a=0.5:r=44100", "-f", "lavfi",
                             "-i", "anullsrc=r=44100:cl=mono", "-filter_complex",
                             "[0][1]concat=n=2:v=0:a=1,atrim=duration=6", "-c:a", "libmp3lame",
                             "-q:a", "2", "-write_xing", "0"},
                            mp3)) {
        GTEST_SKIP() << "ffmpeg cannot make MP3";
    }
    AudioFileReader reader(mp3);
    int reads = 0;
    // Stopping at the guessed 4 s would return about 176400 frames instead of at least 264600. The
    // helper also checks that the reported length matches the position at the end.
    const std::int64_t frames = readToEnd(reader, 16384, reads);
    // Without an index the decoder's delay and padding stay in.
    EXPECT_GE(frames, 6 * 44100);
    // The allowance is 2833 frames, so the result must lie between 264600 and 267433.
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
    // 16385 frames are four blocks of 4096 and one frame more, and that last frame is the broken
    // one. The count of reads is not checked, so the end may come with the fourth full block or
    // with an empty fifth read.
    EXPECT_EQ(readToEnd(reader, 4096, reads), 16384);
}

// Reads the whole stream in one buffer; the error that ended it, if any,
// is left in `status`.
std::vector<float> readAll(AudioFileReader& reader, std::int32_t& status) {
    const auto buffer = PcmBuffer::make(reader.clientFormat(), 4096);
    std::vector<float> samples;
    status = 0;
    try {
        for (;;) {
            reader.read(*buffer);
            const float* data = buffer->samples<float>();
            // The samples are taken as interleaved, so a full stereo block adds 4096 * 2 = 8192
            // floats from one pointer. A planar client format with several channels would not fit
            // this. Copying comes before the check for the end, so the last block is kept.
            samples.insert(samples.end(), data,
                           data + buffer->frameLength() * buffer->format().channelCount);
            if (buffer->frameLength() == 0 || reader.framePosition() >= reader.length()) break;
        }
    } catch (const Error& error) {
        // Whatever was read before the error stays in the result, which lets a caller measure how
        // far a damaged file got. The read that threw adds nothing.
        status = static_cast<std::int32_t>(error.code());
    }
    return samples;
}

// Damage as real files meet it. A damaged stretch is skipped and given back
// as silence where the container tells its length, so the stream keeps its
// length and what follows keeps its place; a file fails only when its index
// is gone or nothing decodable follows the damage. Lengths are fractions of
// what the undamaged file gives.
TEST(AudioFileReader, DamagedFilesGiveWhatCanBeDecodedInItsPlace) {
    enum class Kind { middle, firstFrames, flipTwo, cut, toTheEnd };
    const struct {
        const char* name;
        // The extension makes ffmpeg choose the container. The exact comparison further down also
        // picks out the FLAC case by this name, so renaming it there alone would silently drop
        // that check.
        const char* file;
        std::vector<std::string> codec;
        Kind kind;
        std::int32_t status; // 0: read to the end
        // Both bounds are inclusive and apply to the damaged file's sample count divided by the
        // whole file's. An upper bound of 1.0 means that silence put in for lost audio may not
        // lengthen the stream.
        double shortest;
        double longest;
    } cases[] = {
        {"FLAC, 3000 bytes damaged mid-file",
         "in.flac",
         {"-c:a", "flac"},
         Kind::middle,
         0,
         0.999,
         1.0},
        {"MP3, 3000 bytes damaged mid-file",
         "in.mp3",
         {"-c:a", "libmp3lame", "-b:a", "128k"},
         Kind::middle,
         0,
         0.95,
         1.0},
        {"Ogg Vorbis, 3000 bytes damaged mid-file",
         "in.ogg",
         {"-c:a", "libvorbis"},
         Kind::middle,
         0,
         0.99,
         1.0},
        {"M4A, 3000 bytes damaged mid-file",
         "in.m4a",
         {"-c:a", "aac", "-b:a", "64k"},
         Kind::middle,
         0,
         0.99,
         1.0},
        {"M4A with its index first, its first frames damaged",
         "in.m4a",
         {"-c:a", "aac", "-b:a", "64k", "-movflags", "+faststart"},
         Kind::firstFrames,
         0,
         0.99,
         1.0},
        {"M4A, two bytes flipped mid-file",
         "in.m4a",
         {"-c:a", "aac", "-b:a", "64k"},
         Kind::flipTwo,
         0,
         0.99,
         1.0},
        {"MP3 cut off at 60 %",
         "in.mp3",
         {"-c:a", "libmp3lame", "-b:a", "128k"},
         Kind::cut,
         0,
         0.55,
         0.65},
        {"M4A with its index first, cut off at 60 %",
         "in.m4a",
         {"-c:a", "aac", "-b:a", "64k", "-movflags", "+faststart"},
         Kind::cut,
         0,
         0.5,
         0.65},
        {"M4A with its index last, cut off (the index lost)",
         "in.m4a",
         {"-c:a", "aac", "-b:a", "64k"},
         Kind::cut,
         unreadableTypeStatus,
         0,
         0},
        {"M4A damaged from the middle to the end",
         "in.m4a",
         {"-c:a", "aac", "-b:a", "64k", "-movflags", "+faststart"},
         Kind::toTheEnd,
         damagedDataStatus,
         0.4,
         0.6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps the repeated names, such as in.m4a, from meeting files
        // of an earlier case.
        TempFolder folder;
        const std::string whole = folder.file(c.file);
        std::vector<std::string> arguments = testing::tone(44100, "stereo", 8);
        arguments.insert(arguments.end(), c.codec.begin(), c.codec.end());
        // Skipping returns from the whole test, so the cases after this one do not run either.
        if (!testing::makeMedia(arguments, whole)) GTEST_SKIP() << "ffmpeg is missing";
        std::int32_t status = 0;
        AudioFileReader wholeReader(whole);
        // The measure is the same encoding read undamaged, not the nominal duration, so any
        // padding the codec adds counts on both sides of the fraction.
        const std::vector<float> expected = readAll(wholeReader, status);
        ASSERT_EQ(status, 0);

        const std::string damaged = folder.file(std::string("damaged-") + c.file);
        std::filesystem::copy_file(whole, damaged);
        const auto size = static_cast<std::streamoff>(std::filesystem::file_size(damaged));
        switch (c.kind) {
        case Kind::middle:
            ASSERT_TRUE(testing::overwrite(damaged, size / 2, 3000, testing::Damage::random));
            break;
        case Kind::firstFrames: {
            // The audio data begins right after the header of its box.
            std::ifstream file(damaged, std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(file), {}};
            // Adding 4 steps over the four letters of the box type to the first byte of audio.
            // With the letters at 5000, the damage covers bytes 5004 to 7003. The index lies
            // before this box because of +faststart, so it stays whole.
            const std::size_t data = bytes.find("mdat");
            ASSERT_NE(data, std::string::npos);
            ASSERT_TRUE(testing::overwrite(damaged, static_cast<std::streamoff>(data + 4), 2000,
                                           testing::Damage::random));
            break;
        }
        case Kind::flipTwo: {
            // Opening for both reading and writing keeps the contents; opening for writing alone
            // would empty the file.
            std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
            file.seekg(size / 2);
            char bytes[2];
            file.read(bytes, 2);
            // Inverting the bits changes a byte whatever it held, while a fixed replacement might
            // equal the old value.
            bytes[0] = static_cast<char>(~bytes[0]);
            bytes[1] = static_cast<char>(~bytes[1]);
            // A file stream has one position for reading and writing, and the read moved it on by
            // two. Seeking back puts the bytes where they came from, and the standard asks for a
            // seek between reading and writing anyway.
            file.seekp(size / 2);
            file.write(bytes, 2);
            // This covers the seeks, the read and the write together. Leaving the block closes the
            // stream, so the bytes are in the file before the reader opens it.
            ASSERT_TRUE(file);
            break;
        }
        case Kind::cut:
            // Multiplying first keeps the integer division exact enough: 1005 bytes give 6030 / 10
            // = 603.
            std::filesystem::resize_file(damaged, static_cast<std::uintmax_t>(size * 6 / 10));
            break;
        case Kind::toTheEnd:
            // Taking the rest as size - size / 2 also fits odd sizes: of 1001 bytes, 501 are
            // overwritten from offset 500, which ends exactly at the end of the file.
            ASSERT_TRUE(
                testing::overwrite(damaged, size / 2, size - size / 2, testing::Damage::constant));
            break;
        }

        // Declared outside the try block so that a file that fails to open leaves it empty. The
        // fraction is then 0, as the case with the lost index expects.
        std::vector<float> samples;
        try {
            AudioFileReader reader(damaged);
            // Errors while reading are caught inside readAll and arrive through the status. The
            // handler below therefore sees only errors from opening the file, and only those have
            // their description checked.
            samples = readAll(reader, status);
        } catch (const Error& error) {
            status = static_cast<std::int32_t>(error.code());
            EXPECT_EQ(error.description().find("Invalid data"), std::string::npos)
                << "a plain reason: " << error.description();
        }
        EXPECT_EQ(status, c.status);
        const double fraction =
            static_cast<double>(samples.size()) / static_cast<double>(expected.size());
        EXPECT_GE(fraction, c.shortest);
        EXPECT_LE(fraction, c.longest);
        // Lossless audio after the damage is exactly where it was.
        if (c.kind == Kind::middle && std::string(c.file) == "in.flac") {
            // The comparison below counts back from both ends, so it means the same place in time
            // only if the sizes agree. It covers 88200 samples, the last second of stereo.
            ASSERT_EQ(samples.size(), expected.size());
            EXPECT_TRUE(
                std::equal(samples.end() - 44100 * 2, samples.end(), expected.end() - 44100 * 2));
        }
    }
}

// Gaps in the timestamps come back as silence, but never much more silence
// than there is audio: ten blocks of 0.1 s, each 50 s after the one before,
// are not eight minutes of output.
TEST(AudioFileReader, SilenceForGapsStaysInProportion) {
    TempFolder folder;
    const std::string path = folder.file("jumps.mkv");
    // Block k starts at k * 50.1 s: the first ends at 0.1 s and the second starts at 50.1 s,
    // leaving a gap of exactly 50 s.
    if (!testing::makeMedia({"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*1000*t):s=16000:d=1",
                             "-af", "asetnsamples=n=1600,asetpts=PTS+floor(N/1600)*50/TB", "-c:a",
                             "pcm_s16le"},
                            path)) {
        GTEST_SKIP() << "ffmpeg is missing";
    }
    AudioFileReader reader(path);
    std::int32_t status = 0;
    // The stream is mono, so samples are frames: 1 s of audio and one filled gap of 50 s make 51 *
    // 16000 = 816000.
    const std::vector<float> samples = readAll(reader, status);
    ASSERT_EQ(status, 0);
    // The first gap is filled; the next would outgrow the audio by more
    // than a minute, so from there on the blocks follow one another.
    EXPECT_EQ(samples.size(), 16000u * 51);
}

// In a file with several audio tracks the default one is taken, as players
// do, not the first.
TEST(AudioFileReader, TakesTheDefaultTrack) {
    TempFolder folder;
    const std::string path = folder.file("two.mkv");
    // The default flag is taken from the first track and given to the second, so the 440 Hz and
    // 1000 Hz tones tell which one was read.
    if (!testing::makeMedia({"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t):s=16000:d=1", "-f",
                             "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*1000*t):s=16000:d=1", "-map",
                             "0", "-map", "1", "-c:a", "pcm_s16le", "-disposition:a:0", "0",
                             "-disposition:a:1", "default"},
                            path)) {
        GTEST_SKIP() << "ffmpeg is missing";
    }
    AudioFileReader reader(path);
    std::int32_t status = 0;
    const std::vector<float> samples = readAll(reader, status);
    ASSERT_EQ(status, 0);
    std::vector<std::int16_t> pcm;
    for (const float sample : samples) pcm.push_back(static_cast<std::int16_t>(sample * 32767));
    EXPECT_NEAR(testing::readTone(pcm, 16000).frequency, 1000, 10);
}

// Opens each file twice, once per layout, and compares the two results sample by sample. The two
// codecs cover decoders that deliver interleaved and planar samples, so every combination of
// decoder and client layout is read.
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
        // The channels differ in pitch and level. Two readers that swapped or doubled the channels
        // in the same way would still agree with each other, but not with the peaks checked at the
        // end.
        std::vector<std::string> arguments = {
            "-f", "lavfi", "-i", "aevalsrc=sin(2*PI*440*t)|0.25*sin(2*PI*660*t):s=44100:d=0.5"};
        arguments.insert(arguments.end(), c.codec.begin(), c.codec.end());
        if (!testing::makeMedia(arguments, path)) GTEST_SKIP() << "ffmpeg is missing";

        AudioFileReader planarReader(path);
        AudioFileReader interleavedReader(path);
        AudioFormat planar = planarReader.processingFormat();
        ASSERT_EQ(planar.channelCount, 2u);
        planar.interleaved = false;
        AudioFormat interleaved = planar;
        interleaved.interleaved = true;
        planarReader.setClientFormat(planar);
        interleavedReader.setClientFormat(interleaved);

        // Half a second holds 22050 frames, so 5000 can be filled completely. It is no multiple of
        // an MP3 frame's 1152, so the read also ends inside a decoded block.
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
                // Frame 3 of channel 1 is element 3 of the second plane and element 3 * 2 + 1 = 7
                // of the interleaved buffer. Changing the layout must not alter a value, so the
                // comparison is exact even for MP3.
                ASSERT_EQ(value, b->samples<float>()[i * 2 + ch])
                    << "frame " << i << " channel " << ch;
                peaks[ch] = std::max(peaks[ch], std::abs(value));
            }
        }
        EXPECT_NEAR(peaks[0], 1.0, 0.05);
        EXPECT_NEAR(peaks[1], 0.25, 0.02);
    }
}

TEST(AudioFileReader, FailuresNameTheirCause) {
    TempFolder folder;
    const std::string text = folder.file("notes.txt");
    // The temporary stream is destroyed at the end of this statement, which writes the text out
    // before the reader opens the file.
    std::ofstream(text) << "these are notes, not sound\n";
    EXPECT_EQ(statusOf([&] { AudioFileReader reader(text); }), unreadableTypeStatus);

    const std::string picture = folder.file("picture.mp4");
    if (!testing::makeMedia(
            {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.5", "-c:v", "mpeg4"},
            picture)) {
        GTEST_SKIP() << "ffmpeg is missing";
    }
    // Written out instead of using statusOf because the exact description matters here too.
    try {
        AudioFileReader reader(picture);
        ADD_FAILURE() << "a file without audio opened";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), unreadableTypeStatus);
        EXPECT_EQ(error.description(), "no audio stream");
    }

    const std::string damaged = folder.file("damaged.m4a");
    ASSERT_TRUE(testing::makeDamagedMedia(damaged));
    // Opening succeeds, since the damage shows only while reading. The reader lives outside the
    // lambda so that its position can still be asked for after the error.
    AudioFileReader reader(damaged);
    std::int64_t before = -1;
    EXPECT_EQ(statusOf([&] {
                  int reads = 0;
                  readToEnd(reader, 1024, reads);
              }),
              damagedDataStatus);
    before = reader.framePosition();
    EXPECT_GT(before, 0) << "the good frames before the damage came out";

    AudioFormat wrongRate = reader.processingFormat();
    // Only the rate differs from what the reader offers, so the refusal must come from the rate.
    // This relies on the damaged file having a rate other than 44100.
    wrongRate.sampleRate = 44100;
    EXPECT_EQ(statusOf([&] { reader.setClientFormat(wrongRate); }), unsupportedFormatStatus);
}

TEST(AacFileWriter, OffersStandardRatesAsPointsAndRefusesWhatItCannotEncode) {
    TempFolder folder;
    const std::string output = folder.file("out.m4a");
    {
        AacFileWriter writer(output, 16000, 1);
        const std::vector<BitRateRange> ranges = writer.applicableBitRates();
        // Without this an empty list would pass through the loop below unchecked.
        ASSERT_FALSE(ranges.empty());
        bool has32k = false;
        for (const BitRateRange& range : ranges) {
            EXPECT_EQ(range.minimum, range.maximum);
            has32k = has32k || range.maximum == 32000;
        }
        EXPECT_TRUE(has32k);
        // No audio was written, yet finishing must still leave a file behind.
        writer.finish();
    }
    EXPECT_TRUE(std::filesystem::exists(output));

    // Refused before the file is touched.
    const std::string refused = folder.file("refused.m4a");
    EXPECT_EQ(statusOf([&] { AacFileWriter writer(refused, 37000, 1); }), unsupportedFormatStatus);
    // Both refusals use the same path, so the check below that no file exists covers the bad rate
    // and the bad channel count.
    EXPECT_EQ(statusOf([&] { AacFileWriter writer(refused, 16000, 9); }), unsupportedFormatStatus);
    EXPECT_FALSE(std::filesystem::exists(refused));
}

} // namespace
} // namespace vintrel
