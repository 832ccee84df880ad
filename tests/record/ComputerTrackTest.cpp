// SPDX-License-Identifier: Apache-2.0
// The computer's track as a recording with --computer starts it: its line
// when the computer's sound cannot be recorded, and a computer.wav of an
// earlier recording gone then, so that it never stands beside this
// recording's microphone.wav.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

#include "ScriptedSoundServer.hpp"
#include "SourceTesting.hpp"
#include "common/HostClock.hpp"
#include "record/ComputerTrack.hpp"

namespace vintrel {
namespace {

// Reads the whole file in binary, so no byte is translated. A file that cannot be opened yields an
// empty string, which makes the RIFF check below fail instead of throwing.
std::string contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(ComputerTrackTest, AComputerWavOfAnEarlierRecordingNeverStaysBesideThisOne) {
    struct Case {
        const char* what;
        bool supported;
        // Scripted into the server below as the outcome of its single capture; nullopt lets the
        // open succeed.
        std::optional<Error> capture; // how the capture's open ends
        std::string line;             // the error line; none when it records
    };
    const Case cases[] = {
        {"the server cannot capture what is played", false, std::nullopt,
         "recording the computer's audio needs a sound server that can capture what is played, "
         "so only the microphone is recorded"},
        {"the capture does not start", true, Error(Error::vintrelDomain, 6, "Connection refused"),
         "the computer's audio could not be recorded, so only the microphone is: Connection "
         "refused"},
        {"it records", true, std::nullopt, ""},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        test::TempFolder folder;
        const std::string path = folder.file("computer.wav");
        // The temporary stream closes at the end of this statement, so the old text is on disk
        // before the track starts.
        std::ofstream(path) << "an earlier recording's sound";
        SerialQueue main("test.main");
        auto server = std::make_shared<test::ScriptedSoundServer>();
        server->captures = {entry.capture};
        std::optional<ComputerTrack> started;
        {
            test::CapturedOutput output;
            std::promise<void> done;
            // The start is made on the main queue, whose executor it is also given. The callback
            // holds references to locals, so this block must not be left before it has run.
            main.sync([&] {
                startComputerTrack(path, hostTime(), std::nullopt, entry.supported,
                                   test::executorOf(main), server,
                                   [&](std::optional<ComputerTrack> computer) {
                                       started = std::move(computer);
                                       // A promise can be set only once, so a second completion
                                       // would throw here.
                                       done.set_value();
                                   });
            });
            // Waited for outside the sync block, which would otherwise hold the serial queue a
            // completion may need.
            done.get_future().wait();
            // The promise is set inside the callback, so this empty block lets work already queued
            // on main finish before the output is read.
            main.sync([] {});
            EXPECT_EQ(output.lines(), entry.line.empty()
                                          ? std::vector<std::string>{}
                                          : std::vector{test::errorLine(entry.line)});
        }
        if (entry.line.empty()) {
            ASSERT_TRUE(started);
            main.sync([&] { started->source->stop(hostTime()); });
            started->track->finish(1600);
            // The old text begins with "an e", so the four bytes tell a rewritten file from a
            // leftover one.
            EXPECT_EQ(contents(path).substr(0, 4), "RIFF") << "the recording's own file";
        } else {
            EXPECT_FALSE(started);
            EXPECT_FALSE(std::filesystem::exists(path))
                << "the earlier computer.wav is still there";
        }
    }
}

} // namespace
} // namespace vintrel
