// SPDX-License-Identifier: Apache-2.0
// The computer-audio source's state machine, driven through a scripted
// sound server: which streams it keeps (by process and by what they play), its loss and return, and
// the flush to the stop instant.
#include <gtest/gtest.h>

#include <map>
#include <unistd.h>

#include "ScriptedSoundServer.hpp"
#include "SourceTesting.hpp"
#include "common/EventStream.hpp"
#include "common/HostClock.hpp"
#include "record/Track.hpp"
#include "sources/ComputerAudio.hpp"

namespace vintrel {
namespace {

using Calls = std::vector<std::string>;
using Lines = std::vector<std::string>;

const AudioFormat mono16k{SampleType::float32, 16000, 1, true};
const std::string stoppedMessage = "the computer's audio stopped and could not be started again: ";

// 1 <- 100 (shell) <- 101 (browser) <- 102 (its audio service, born later)
// 1 <- 200 (a player nobody excluded)
class MadeUpTable final : public ParentTable {
public:
    std::map<std::int32_t, std::int32_t> parents{{100, 1}, {101, 100}, {102, 101}, {200, 1}};
    std::optional<std::int32_t> parentOf(std::int32_t pid) override {
        const auto found = parents.find(pid);
        if (found == parents.end()) return std::nullopt;
        return found->second;
    }
};

class ComputerAudioTest : public ::testing::Test {
protected:
    std::shared_ptr<ComputerAudio> make(std::optional<std::int32_t> exclude) {
        track = std::make_shared<Track>(folder.file("computer.wav"), zero, "computer");
        return std::make_shared<ComputerAudio>(track, exclude, emitError, server, table);
    }
    double level() {
        track->frames();
        return track->queue().sync([&] { return track->takeLevel(); });
    }
    void play(double at, float value = 0.25f) {
        auto buffer = PcmBuffer::make(mono16k, 1600);
        buffer->setFrameLength(1600);
        std::fill_n(buffer->samples<float>(), 1600, value);
        server->playbackAudio(*buffer, zero + static_cast<std::uint64_t>(at * 1e9));
    }

    test::TempFolder folder;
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
        StreamOrigin origin = StreamOrigin::program;
    };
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
        server = std::make_shared<test::ScriptedSoundServer>();
        auto source = make(entry.exclude);
        source->start();
        EXPECT_EQ(server->keeps(PlaybackStream{7, entry.pid, entry.origin}), entry.kept);
        source->stop(hostTime());
    }
}

TEST_F(ComputerAudioTest, AFailedStartThrowsAndWatchesNothing) {
    server->captures = {Error(Error::vintrelDomain, 6, "Connection refused")};
    auto source = make(100);
    try {
        source->start();
        FAIL() << "start() did not throw";
    } catch (const Error& error) {
        EXPECT_EQ(error.description(), "Connection refused");
    }
    EXPECT_EQ(server->watcherCount(), 0);
    source->stop(hostTime());
    EXPECT_EQ(server->calls(), Calls{"open capture 1"});
}

TEST_F(ComputerAudioTest, StopFlushesTheMixToTheStopInstant) {
    auto source = make(std::nullopt);
    source->start();
    const std::uint64_t until = zero + 1'500'000'000;
    source->stop(until);
    // Everything the capture handed over while stopping is on the track.
    EXPECT_NEAR(static_cast<double>(track->frames()), 24000, 200);
    EXPECT_EQ(server->calls(), (Calls{"open capture 1", "stop capture 1"}));
    EXPECT_EQ(server->watcherCount(), 0);
}

TEST_F(ComputerAudioTest, ALostConnectionIsOneLineSilenceAndTheReturnRecordsAtTheTrueTime) {
    server->flushAtStop = false;
    server->captures = {std::nullopt, Error(Error::vintrelDomain, 6, "Connection refused")};
    auto source = make(100);
    test::CapturedOutput output;
    source->start();
    play(0.0);
    EXPECT_GT(level(), 0.2);
    server->loseConnection("the connection to the sound server was lost");
    server->loseConnection("the connection to the sound server was lost");
    server->settle();
    EXPECT_EQ(level(), 0.0) << "the level showed sound that is not being recorded";
    // The first try after the return fails, the next one holds.
    server->connectionBack();
    server->settle();
    EXPECT_EQ(level(), 0.0);
    server->sourcesChanged();
    server->settle();
    play(3.0);
    EXPECT_NEAR(static_cast<double>(track->frames()), 48000 + 1600, 100);
    EXPECT_GT(level(), 0.2);
    // The new capture decides streams as the first did.
    EXPECT_FALSE(server->keeps(PlaybackStream{9, 102}));
    source->stop(hostTime());
    EXPECT_EQ(server->calls(), (Calls{"open capture 1", "stop capture 1", "open capture 2",
                                      "open capture 3", "stop capture 3"}));
    EXPECT_EQ(output.lines(), Lines{test::errorLine(
                                  stoppedMessage + "the connection to the sound server was lost")});
}

TEST_F(ComputerAudioTest, AStopWhileGoneEndsAtOnceAndLaterNoticesDoNothing) {
    auto source = make(std::nullopt);
    test::CapturedOutput output;
    source->start();
    server->loseConnection("lost");
    server->settle();
    source->stop(hostTime());
    source->stop(hostTime());
    EXPECT_EQ(server->watcherCount(), 0);
    server->connectionBack();
    server->settle();
    EXPECT_EQ(server->calls(), (Calls{"open capture 1", "stop capture 1"}));
    EXPECT_EQ(output.lines(), Lines{test::errorLine(stoppedMessage + "lost")});
}

} // namespace
} // namespace vintrel
