// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "audio/TempFolder.hpp"
#include "common/Error.hpp"
#include "platform/system/ReplacingFile.hpp"

namespace vintrel {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// A file that cannot be opened reads as an empty string, so a missing output shows up as a
// mismatch with the expected text.
std::string contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// The stream is a temporary, destroyed at the end of the statement: the text has left its buffer
// and the file is closed before the caller goes on to read or commit.
void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Hidden names are listed too, so a temporary file left behind is seen. Directory order is
// unspecified, hence the sort before comparing.
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The mask drops the file type bits: a regular file's 0100640 comes back as 0640.
mode_t modeOf(const std::string& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 0777;
}

TEST(ReplacingFile, TheOutputAppearsWholeOnlyOnCommit) {
    TempFolder folder;
    const std::string output = folder.file("out.wav");
    put(output, "earlier");
    // Differs from the 0644 that a new file gets under the common umask of 022, so a mode that was
    // not carried over is noticed.
    chmod(output.c_str(), 0640);
    {
        ReplacingFile file(output);
        EXPECT_NE(file.writePath(), output);
        // In the same folder the temporary file can be renamed onto the output in one step, which
        // does not work across file systems.
        EXPECT_EQ(fs::path(file.writePath()).parent_path(), fs::path(output).parent_path());
        EXPECT_EQ(fs::path(file.writePath()).filename().string().front(), '.') << "hidden";
        put(file.writePath(), "new");
        EXPECT_EQ(contents(output), "earlier");
        file.commit();
    }
    EXPECT_EQ(contents(output), "new");
    EXPECT_EQ(modeOf(output), 0640u) << "the replaced file's permissions";
    EXPECT_EQ(entries(folder.file("")), std::vector<std::string>{"out.wav"});

    // Given up: the earlier file stays, the temporary one goes.
    {
        // Leaving the scope without a commit is what gives the file up; the destructor has to
        // clean up.
        ReplacingFile file(output);
        put(file.writePath(), "unfinished");
    }
    EXPECT_EQ(contents(output), "new");
    EXPECT_EQ(entries(folder.file("")), std::vector<std::string>{"out.wav"});

    // A new file gets the mode open() would give it.
    const mode_t mask = umask(022);
    {
        ReplacingFile file(folder.file("fresh.wav"));
        // Committed with nothing written, the file still appears, with mode 0666 less the mask
        // 022, which is 0644.
        file.commit();
    }
    // The umask belongs to the whole process, so it is put back before other tests create files.
    umask(mask);
    EXPECT_EQ(modeOf(folder.file("fresh.wav")), 0644u);
}

// Flushes in the background overlap the writing that goes on, and commit
// waits for the one under way before its own.
TEST(ReplacingFile, BackgroundFlushesLeaveTheOutputWhole) {
    TempFolder folder;
    const std::string output = folder.file("out.wav");
    std::string expected;
    {
        ReplacingFile file(output);
        std::ofstream stream(file.writePath(), std::ios::binary);
        // 64 pieces of 64 KiB make 4 MiB. Neighbouring pieces hold different letters, so one
        // dropped or swapped with the next changes the contents.
        for (int piece = 0; piece < 64; ++piece) {
            const std::string bytes(65536, static_cast<char>('a' + piece % 26));
            // Without the flush, bytes could still sit in the stream's own buffer, out of reach of
            // a background flush of the file.
            stream << bytes << std::flush;
            expected += bytes;
            file.flushInBackground();
        }
        stream.close();
        file.commit();
    }
    EXPECT_EQ(contents(output), expected);
    EXPECT_EQ(entries(folder.file("")), std::vector<std::string>{"out.wav"});

    // Given up while a flush may still be under way: nothing is left.
    {
        ReplacingFile file(folder.file("given-up.wav"));
        put(file.writePath(), std::string(1 << 20, 'x'));
        // The scope ends right after this, so the destructor may run with the flush still going.
        file.flushInBackground();
    }
    EXPECT_EQ(entries(folder.file("")), std::vector<std::string>{"out.wav"});
}

// Renaming onto the link itself would turn it into a regular file and leave the target with its
// earlier contents. The temporary file therefore has to sit beside the target, in the other
// folder.
TEST(ReplacingFile, ALinkKeepsPointingAtTheReplacedFile) {
    TempFolder folder;
    fs::create_directory(folder.file("elsewhere"));
    const std::string target = folder.file("elsewhere/real.wav");
    put(target, "earlier");
    const std::string link = folder.file("link.wav");
    fs::create_symlink(target, link);
    {
        ReplacingFile file(link);
        EXPECT_EQ(fs::path(file.writePath()).parent_path(), fs::path(target).parent_path());
        put(file.writePath(), "new");
        file.commit();
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(contents(target), "new");
}

// Nothing may ever be renamed over a device.
TEST(ReplacingFile, ADeviceIsWrittenInPlace) {
    ReplacingFile file("/dev/null");
    // The path written to is the device itself, so commit has no temporary file to move.
    EXPECT_EQ(file.writePath(), "/dev/null");
    file.commit();
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(ReplacingFile, AMissingFolderIsTheSystemsError) {
    TempFolder folder;
    try {
        ReplacingFile file(folder.file("missing/out.wav"));
        // Reached only if the constructor does not throw: the error must come at once, not at
        // commit.
        ADD_FAILURE() << "made a file in a missing folder";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), Error::posixDomain);
        EXPECT_EQ(error.code(), ENOENT);
    }
    EXPECT_FALSE(fs::exists(folder.file("missing")));
}

} // namespace
} // namespace vintrel
