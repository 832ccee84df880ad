// SPDX-License-Identifier: Apache-2.0
// The computer-audio source's own decision, driven through a scripted sound
// server: which streams it keeps, by process and by what they play, with
// the first capture and with one opened again after a loss. Its lifecycle
// is tested with the other sources' (SourceLifecycleTest).
#include <gtest/gtest.h>

#include <map>

#include "ScriptedSoundServer.hpp"
#include "SourceTesting.hpp"
#include "common/EventStream.hpp"
#include "common/HostClock.hpp"
#include "record/Track.hpp"
#include "sources/ComputerAudio.hpp"

namespace vintrel {
namespace {

// 1 <- 100 (shell) <- 101 (browser) <- 102 (its audio service, born later)
// 1 <- 200 (a player nobody excluded)
class MadeUpTable final : public ParentTable {
public:
    // A walk up from 102 goes 101, then 100, so excluding 100 covers it. A walk from 200 reaches
    // 1, which has no entry, and ends there without meeting 100. 300 is missing on purpose: it
    // plays the process that is gone.
    std::map<std::int32_t, std::int32_t> parents{{100, 1}, {101, 100}, {102, 101}, {200, 1}};
    // A pid without an entry gives nullopt, not 0. Looking it up with find leaves the map as it
    // was, where operator[] would add a parent of 0.
    std::optional<std::int32_t> parentOf(std::int32_t pid) override {
        const auto found = parents.find(pid);
        if (found == parents.end()) return std::nullopt;
        return found->second;
    }
};

class ComputerAudioTest : public ::testing::Test {
protected:
    // The source gets the server and table that the fixture holds at this moment, so a test that
    // wants another server has to replace it before this call. Each call also replaces the
    // fixture's track.
    std::shared_ptr<ComputerAudio> make(std::optional<std::int32_t> exclude) {
        track = std::make_shared<Track>(folder.file("computer.wav"), zero, "computer");
        return std::make_shared<ComputerAudio>(track, exclude, emitError, test::executorOf(main),
                                               server, table);
    }
    // Server first, then the main queue: what the server's side hands on to main has to be queued
    // there before main is drained.
    void settle(ComputerAudio& source) {
        server->settle();
        test::settle(main, source);
    }

    test::TempFolder folder;
    SerialQueue main{"test.main"};
    std::shared_ptr<test::ScriptedSoundServer> server =
        std::make_shared<test::ScriptedSoundServer>();
    std::shared_ptr<MadeUpTable> table = std::make_shared<MadeUpTable>();
    std::uint64_t zero = hostTime();
    std::shared_ptr<Track> track;
};

TEST_F(ComputerAudioTest, StreamsAreKeptOrLeftOutOneByOneByTheirProcess) {
    struct Case {
        const char* what;
        std::optional<std::int32_t> exclude;
        std::optional<std::int32_t> pid;
        bool kept;
        // Last and with a default, so that rows about ordinary programs can leave it out.
        StreamOrigin origin = StreamOrigin::program;
    };
    // The rows also fix which rule wins. An output or monitor relay is dropped whatever its
    // process: 200 is kept as a program but not as an output. A microphone loopback is judged by
    // process like a program, so 101 is dropped when 100 is excluded.
    const Case cases[] = {
        {"nothing excluded", std::nullopt, 101, true},
        {"the excluded process itself", 100, 100, false},
        {"its child", 100, 101, false},
        {"its grandchild, born later", 100, 102, false},
        {"an unrelated player", 100, 200, true},
        {"a process that is gone", 100, 300, true},
        {"a stream whose process is not known yet", 100, std::nullopt, true},
        {"below the browser, not above it", 101, 100, true},
        // Relays carry what other streams play, heard from those already.
        {"an output passing its sound on", std::nullopt, std::nullopt, false, StreamOrigin::output},
        {"a loopback from a monitor", 100, std::nullopt, false, StreamOrigin::monitor},
        {"a relay that names an unrelated process", 100, 200, false, StreamOrigin::output},
        {"a loopback from a microphone", std::nullopt, std::nullopt, true, StreamOrigin::source},
        {"a loopback from a microphone, a process excluded", 100, std::nullopt, true,
         StreamOrigin::source},
        {"a microphone loopback that the excluded tree started", 100, 101, false,
         StreamOrigin::source},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        // Must come before make(), which passes the current server on; each row then asks a
        // capture of its own.
        server = std::make_shared<test::ScriptedSoundServer>();
        auto source = make(entry.exclude);
        test::startOn(main, *source);
        EXPECT_EQ(server->keeps(PlaybackStream{7, entry.pid, entry.origin}), entry.kept);
        main.sync([&] { source->stop(hostTime()); });
    }
}

TEST_F(ComputerAudioTest, ACaptureOpenedAgainAfterALossDecidesAsTheFirstDid) {
    auto source = make(100);
    test::CapturedOutput output;
    test::startOn(main, *source);
    server->loseConnection("lost");
    // The loss is worked through before the connection returns, which gives the fixed order of
    // stop 1 before open 2 checked below.
    settle(*source);
    server->connectionBack();
    settle(*source);
    EXPECT_EQ(server->calls(),
              (std::vector<std::string>{"open capture 1", "stop capture 1", "open capture 2"}));
    // The second capture is the one asked now: 102 still leads up to the excluded 100, and 200
    // does not.
    EXPECT_FALSE(server->keeps(PlaybackStream{9, 102}));
    EXPECT_TRUE(server->keeps(PlaybackStream{9, 200}));
    main.sync([&] { source->stop(hostTime()); });
}

} // namespace
} // namespace vintrel
