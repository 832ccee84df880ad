// SPDX-License-Identifier: Apache-2.0
#include "audio/WavWriter.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <numeric>
#include <vector>

#include <sys/resource.h>

#include "TempFolder.hpp"
#include "common/Error.hpp"

namespace vintrel {
namespace {

using testing::littleEndian32;
using testing::readBytes;
using testing::TempFolder;
using testing::wavSamples;

// Checks the WAV header for given frame counts, then the writer through the files it leaves on
// disk. Most writer tests open a file in a fresh TempFolder, write ramp() samples or silence, and
// read the bytes back with the helpers of TempFolder.hpp. This table is the reference: a file
// without samples must equal it byte for byte, and the header test compares everything but the two
// sizes with it. The later tests make opening or writing fail and look at the error kept, the
// frame count and what remains in the file.
const std::vector<std::uint8_t> zeroFrameHeader = {
    0x52, 0x49, 0x46, 0x46, 0x24, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6d, 0x74,
    0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x80, 0x3e, 0x00, 0x00, 0x00, 0x7d,
    0x00, 0x00, 0x02, 0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0x00, 0x00, 0x00, 0x00};

// Neighbouring samples differ, so a lost, repeated or shifted one shows in a comparison. The
// remainder keeps values within 16 bits: with start 1, index 29998 gives 29999 and index 29999
// gives 0.
std::vector<std::int16_t> ramp(std::size_t count, int start = 1) {
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<std::int16_t>((start + static_cast<int>(i)) % 30000);
    return samples;
}

// Every field but the two sizes is a constant of the format.
TEST(WavHeader, SizesForFrameCounts) {
    struct Case {
        std::int64_t frames;
        std::uint32_t riffSize;
        std::uint32_t dataSize;
    };
    // The data size is two bytes a frame and the RIFF size 36 more, each held at 4294967295 on its
    // own. For 2147483630 frames the data size 4294967260 still fits, but 36 more makes
    // 4294967296, one too many. A negative count is taken as 0, and INT64_MAX shows that doubling
    // the count must not overflow.
    const Case cases[] = {
        {0, 36, 0},
        {-5, 36, 0},
        {16000, 32036, 32000},
        // The largest data size whose RIFF size still fits.
        {2147483629, 4294967294u, 4294967258u},
        // From here the RIFF size is clamped rather than wrapped.
        {2147483630, 4294967295u, 4294967260u},
        {2147483647, 4294967295u, 4294967294u},
        {2147483648, 4294967295u, 4294967295u},
        {INT64_MAX, 4294967295u, 4294967295u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        const auto header = wavHeader(c.frames);
        const std::vector<std::uint8_t> bytes(header.begin(), header.end());
        EXPECT_EQ(littleEndian32(bytes, 4), c.riffSize);
        EXPECT_EQ(littleEndian32(bytes, 40), c.dataSize);
        // Bytes 4 to 7 and 40 to 43 hold the sizes checked above; these two comparisons cover the
        // rest of the 44.
        EXPECT_TRUE(std::equal(bytes.begin() + 8, bytes.begin() + 40, zeroFrameHeader.begin() + 8));
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 4, zeroFrameHeader.begin()));
    }
}

TEST(WavWriter, OpenedAndClosedAtOnceHoldsTheZeroFrameHeader) {
    TempFolder folder;
    const std::string path = folder.file("empty.wav");
    WavWriter writer(path);
    writer.close();
    EXPECT_EQ(readBytes(path), zeroFrameHeader);
    EXPECT_EQ(writer.writeError(), std::nullopt);
}

TEST(WavWriter, UpdateHeaderCountsSamplesAndKeepsThePosition) {
    TempFolder folder;
    const std::string path = folder.file("second.wav");
    WavWriter writer(path);
    const auto samples = ramp(16000);
    writer.write(samples);
    writer.updateHeader();

    // The writer is still open here, so updateHeader() itself must have brought both the samples
    // and the sizes to the file: 44 + 2 * 16000 = 32044 bytes.
    auto bytes = readBytes(path);
    ASSERT_EQ(bytes.size(), 32044u);
    EXPECT_EQ(littleEndian32(bytes, 4), 32036u);
    EXPECT_EQ(littleEndian32(bytes, 40), 32000u);

    const std::int16_t next = 0x1234;
    // Had updateHeader() left the position inside the header, this sample would overwrite it
    // instead of landing at byte 32044. Its two bytes differ, so their order shows too.
    writer.write(&next, 1);
    writer.close();
    bytes = readBytes(path);
    ASSERT_EQ(bytes.size(), 32046u);
    EXPECT_EQ(bytes[32044], 0x34);
    EXPECT_EQ(bytes[32045], 0x12);
    EXPECT_EQ(littleEndian32(bytes, 40), 32002u);
    auto expected = samples;
    expected.push_back(next);
    EXPECT_EQ(wavSamples(bytes), expected);
    EXPECT_EQ(writer.frames(), 16001);
}

TEST(WavWriter, SilenceAndEmptyWrites) {
    TempFolder folder;
    const std::string path = folder.file("silence.wav");
    WavWriter writer(path);
    const std::int16_t first = 7, last = -9;
    // None of these four calls may add a frame: a zero or negative length, a zero count, and a
    // null pointer even with a count of 3.
    writer.writeSilence(0);
    writer.writeSilence(-5);
    writer.write(&first, 0);
    writer.write(nullptr, 3);
    EXPECT_EQ(writer.frames(), 0);

    // More than two pieces of the scratch buffer, ending in a partial one.
    writer.write(&first, 1);
    writer.writeSilence(10000);
    // The nonzero samples on either side pin the length of the silence: one frame more or less
    // would move this one away from index 10001.
    writer.write(&last, 1);
    EXPECT_EQ(writer.frames(), 10002);
    writer.close();

    std::vector<std::int16_t> expected(10002, 0);
    expected.front() = first;
    expected.back() = last;
    const auto bytes = readBytes(path);
    EXPECT_EQ(littleEndian32(bytes, 40), 20004u);
    EXPECT_EQ(wavSamples(bytes), expected);
}

TEST(WavWriter, ClosedWriterChangesNothing) {
    TempFolder folder;
    const std::string path = folder.file("closed.wav");
    WavWriter writer(path);
    const auto samples = ramp(100);
    writer.write(samples);
    writer.close();
    const auto closedBytes = readBytes(path);

    // After the first close() each further call must be a no-op, including a second close(): the
    // count stays at 100, the bytes stay as they were, and no error is recorded.
    writer.close();
    writer.write(samples);
    writer.writeSilence(50);
    writer.updateHeader();
    writer.close();
    EXPECT_EQ(writer.frames(), 100);
    EXPECT_EQ(readBytes(path), closedBytes);
    EXPECT_EQ(writer.writeError(), std::nullopt);
}

TEST(WavWriter, OpenErrorNamesThePathAndCarriesErrno) {
    TempFolder folder;
    struct Case {
        std::string path;
        int code;
    };
    // The first path lies in a folder that was never made. The empty name yields the folder's own
    // path with a slash at the end, and a directory cannot be opened for writing.
    const Case cases[] = {
        {folder.file("missing/out.wav"), ENOENT},
        {folder.file(""), EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            WavWriter writer(c.path);
            // Without this, a constructor that did not throw would let the case pass.
            ADD_FAILURE() << "opened";
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), Error::posixDomain);
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(error.description(), "cannot write " + c.path + ": " + std::strerror(c.code));
        }
    }
}

TEST(WavWriter, FailedWritesAreRememberedAndFramesStillCount) {
    // On Linux this device opens normally and fails each write with ENOSPC, so the constructor
    // succeeds and the error comes later.
    WavWriter writer("/dev/full");
    const auto samples = ramp(5000);
    writer.write(samples);
    writer.updateHeader();
    EXPECT_EQ(writer.writeError(), ENOSPC);
    writer.write(samples);
    writer.writeSilence(10);
    writer.close();
    // Frames count what was handed over, not what was stored: 5000 + 5000 + 10.
    EXPECT_EQ(writer.frames(), 10010);
    EXPECT_EQ(writer.writeError(), ENOSPC);
}

// Lowers the process's file size limit for its lifetime, so that writes
// beyond it fail as on a full disk (SIGXFSZ ignored, EFBIG instead).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process, so it is ignored before the limit drops.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        // Only the soft limit changes. An unprivileged process may raise that again up to the hard
        // limit, which the destructor relies on.
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        // The limit goes back first, so that it is never low while the signal can still kill.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit saved_{};
    void (*previousHandler_)(int) = SIG_DFL;
};

// Whether or not the header was refreshed before the disk filled up, the
// file ends as a valid WAV file of exactly the whole samples that reached it.
TEST(WavWriter, FullDiskLeavesAHeaderThatMatchesTheFile) {
    // An odd limit: the last sample reaches the file only in part.
    constexpr rlim_t limit = 44 + 10001;
    for (const bool refreshEachPiece : {false, true}) {
        SCOPED_TRACE(refreshEachPiece ? "refreshed after each piece" : "refreshed at close");
        TempFolder folder;
        const std::string path = folder.file("full.wav");
        const auto samples = ramp(16000);
        {
            // Declared before the writer and so destroyed after it: everything the writer does
            // falls under the limit, while reading back and the next round do not.
            FileSizeLimit fileSizeLimit(limit);
            WavWriter writer(path);
            for (std::size_t at = 0; at < samples.size(); at += 1000) {
                // A piece is 2000 bytes, so five fit whole and the sixth crosses the limit after a
                // single byte.
                writer.write(samples.data() + at, 1000);
                if (refreshEachPiece) writer.updateHeader();
            }
            writer.close();
            EXPECT_EQ(writer.writeError(), EFBIG);
            EXPECT_EQ(writer.frames(), 16000);
        }
        const auto bytes = readBytes(path);
        ASSERT_GE(bytes.size(), 44u);
        const std::uint32_t dataSize = littleEndian32(bytes, 40);
        // The limit leaves room for 5000 samples and one odd byte. That byte must be cut off
        // again, which makes the file 10044 bytes long.
        EXPECT_EQ(dataSize, 10000u);
        EXPECT_EQ(bytes.size(), 44u + dataSize);
        EXPECT_EQ(littleEndian32(bytes, 4), dataSize + 36);
        EXPECT_EQ(wavSamples(bytes), std::vector<std::int16_t>(samples.begin(), samples.begin() + 5000));
    }
}

} // namespace
} // namespace vintrel
