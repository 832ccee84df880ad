// SPDX-License-Identifier: Apache-2.0
// The microphone source's state machine, driven through a scripted sound
// server: what it opens and stops, in which order, the error line of a
// loss, the silent return, and the level while it is gone.
#include <gtest/gtest.h>

#include "ScriptedSoundServer.hpp"
#include "SourceTesting.hpp"
#include "common/EventStream.hpp"
#include "common/HostClock.hpp"
#include "record/Track.hpp"
#include "sources/Microphone.hpp"

namespace vintrel {
namespace {

using Calls = std::vector<std::string>;
using Lines = std::vector<std::string>;

const AudioFormat mono16k{SampleType::float32, 16000, 1, true};
const std::string stoppedMessage = "the microphone stopped after the audio devices changed: ";

std::shared_ptr<PcmBuffer> loudBuffer(std::uint32_t frames, float value = 0.25f) {
    auto buffer = PcmBuffer::make(mono16k, frames);
    buffer->setFrameLength(frames);
    std::fill_n(buffer->samples<float>(), frames, value);
    return buffer;
}

class MicrophoneTest : public ::testing::Test {
protected:
    std::shared_ptr<Microphone> make() {
        track = std::make_shared<Track>(folder.file("microphone.wav"), zero, "microphone");
        return std::make_shared<Microphone>(track, emitError, test::executorOf(main), server);
    }
    // start() and stop() run on the main queue, as the record command runs them.
    void start(Microphone& microphone) {
        main.sync([&] { microphone.start(); });
    }
    void stop(Microphone& microphone) {
        main.sync([&] { microphone.stop(hostTime()); });
    }
    void settle() {
        server->settle();
        main.sync([] {});
    }
    double level() {
        track->frames(); // everything handed over has been appended
        return track->queue().sync([&] { return track->takeLevel(); });
    }
    // One buffer of 0.1 s at `at` seconds after zero.
    void speak(double at) {
        server->microphoneAudio(*loudBuffer(1600), zero + static_cast<std::uint64_t>(at * 1e9));
    }

    test::TempFolder folder;
    SerialQueue main{"test.main"};
    std::shared_ptr<test::ScriptedSoundServer> server =
        std::make_shared<test::ScriptedSoundServer>();
    std::uint64_t zero = hostTime();
    std::shared_ptr<Track> track;
};

TEST_F(MicrophoneTest, AStartErrorReachesTheCallerUnchangedAndNothingIsWatched) {
    const Error cases[] = {Error(Error::vintrelDomain, 1, "there is no microphone to record from"),
                           Error(Error::vintrelDomain, 6, "Connection refused")};
    for (const Error& expected : cases) {
        SCOPED_TRACE(expected.description());
        server = std::make_shared<test::ScriptedSoundServer>();
        server->microphones = {expected};
        auto microphone = make();
        try {
            start(*microphone);
            FAIL() << "start() did not throw";
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), expected.code());
            EXPECT_EQ(error.description(), expected.description());
        }
        EXPECT_EQ(server->watcherCount(), 0);
        stop(*microphone);
        EXPECT_EQ(server->calls(), Calls{"open microphone 1"});
    }
}

TEST_F(MicrophoneTest, BuffersReachTheTrackAtTheirHostTimeOrTheSourcesClock) {
    zero = hostTime() - 2'000'000'000;
    server->microphones = {std::nullopt};
    auto microphone = make();
    start(*microphone);
    const auto position = [&](std::uint64_t time) {
        return static_cast<std::int64_t>(seconds(zero, time) * 16000);
    };
    // No host time: the source reads the clock, some two seconds after zero.
    const std::int64_t earliest = position(hostTime());
    server->microphoneAudio(*loudBuffer(1600), std::nullopt);
    const std::int64_t latest = position(hostTime());
    EXPECT_GE(track->frames(), earliest + 1500);
    EXPECT_LE(track->frames(), latest + 1600 + 1);
    // Four seconds after zero: the track fills the gap with silence.
    speak(4.0);
    EXPECT_GE(track->frames(), 64000 + 1500);
    EXPECT_LE(track->frames(), 64000 + 3200);
    stop(*microphone);
}

TEST_F(MicrophoneTest, ADeviceChangeOpensTheNewDefaultSilently) {
    server->microphones = {std::nullopt, std::nullopt};
    auto microphone = make();
    test::CapturedOutput output;
    start(*microphone);
    server->microphoneChanged();
    settle();
    EXPECT_EQ(server->calls(),
              (Calls{"open microphone 1", "stop microphone 1", "open microphone 2"}));
    stop(*microphone);
    EXPECT_EQ(server->calls().back(), "stop microphone 2");
    EXPECT_EQ(output.lines(), Lines{});
}

TEST_F(MicrophoneTest, AMicrophoneThatGoesAwayIsReportedOnceReadsSilentAndComesBack) {
    // Opened, then gone (the change finds none), then none again on the
    // next notices, then a usable one.
    server->microphones = {
        std::nullopt, Error(Error::vintrelDomain, 1, "there is no microphone to record from"),
        Error(Error::vintrelDomain, 1, "there is no microphone to record from"), std::nullopt};
    auto microphone = make();
    test::CapturedOutput output;
    start(*microphone);
    speak(0.0);
    EXPECT_GT(level(), 0.2);
    server->microphoneChanged();
    settle();
    EXPECT_FALSE(microphone->recording());
    EXPECT_EQ(level(), 0.0) << "the level showed sound that is not being recorded";
    server->sourcesChanged(); // still none
    settle();
    EXPECT_EQ(level(), 0.0);
    server->sourcesChanged(); // a usable default now
    settle();
    EXPECT_TRUE(microphone->recording());
    // Back at its true time: silence covers the gap.
    speak(2.0);
    EXPECT_NEAR(static_cast<double>(track->frames()), 32000 + 1600, 100);
    EXPECT_GT(level(), 0.2);
    stop(*microphone);
    EXPECT_EQ(output.lines(),
              Lines{test::errorLine(stoppedMessage + "there is no microphone to record from")});
}

TEST_F(MicrophoneTest, ALostConnectionIsOneLineAndTheServersReturnRecordsAgain) {
    server->microphones = {std::nullopt,
                           Error(Error::vintrelDomain, 1, "there is no microphone to record from"),
                           std::nullopt};
    auto microphone = make();
    test::CapturedOutput output;
    start(*microphone);
    server->loseConnection("the connection to the sound server was lost");
    server->loseConnection("the connection to the sound server was lost");
    settle();
    EXPECT_FALSE(microphone->recording());
    // Back, but its source is not there yet; then it is.
    server->connectionBack();
    settle();
    EXPECT_FALSE(microphone->recording());
    server->sourcesChanged();
    settle();
    EXPECT_TRUE(microphone->recording());
    EXPECT_EQ(server->calls(), (Calls{"open microphone 1", "stop microphone 1", "open microphone 2",
                                      "open microphone 3"}));
    stop(*microphone);
    EXPECT_EQ(output.lines(), Lines{test::errorLine(
                                  stoppedMessage + "the connection to the sound server was lost")});
}

// The same source on what the output plays, for the echo's removal: its
// line says that the echo stays, and why.
TEST_F(MicrophoneTest, TheOutputsSoundSaysTheEchoStaysWhenItIsLost) {
    server->microphones = {std::nullopt};
    track = std::make_shared<Track>(folder.file("microphone.wav"), zero, "microphone",
                                    Track::Echo::removed);
    auto output =
        std::make_shared<Microphone>(track->referenceSink(), emitError, test::executorOf(main),
                                     server, Microphone::Input::defaultOutput);
    test::CapturedOutput lines;
    start(*output);
    server->loseConnection("the connection to the sound server was lost");
    settle();
    EXPECT_FALSE(output->recording());
    stop(*output);
    EXPECT_EQ(lines.lines(), Lines{test::errorLine("the echo of the computer's audio is not "
                                                   "removed: the connection to the sound server "
                                                   "was lost")});
}

TEST_F(MicrophoneTest, AStopWhileGoneEndsAtOnceAndLaterNoticesDoNothing) {
    server->microphones = {std::nullopt};
    auto microphone = make();
    test::CapturedOutput output;
    start(*microphone);
    server->loseConnection("lost");
    settle();
    stop(*microphone);
    stop(*microphone);
    EXPECT_EQ(server->watcherCount(), 0);
    server->microphones = {std::nullopt};
    server->connectionBack();
    server->microphoneChanged();
    settle();
    EXPECT_EQ(server->calls(), (Calls{"open microphone 1", "stop microphone 1"}));
    EXPECT_EQ(output.lines(), Lines{test::errorLine(stoppedMessage + "lost")});
}

TEST_F(MicrophoneTest, TheNoticesDoNotKeepTheSourceAlive) {
    server->microphones = {std::nullopt};
    auto microphone = make();
    start(*microphone);
    std::weak_ptr<Microphone> weak = microphone;
    microphone.reset();
    EXPECT_TRUE(weak.expired());
    server->microphoneChanged();
    server->loseConnection("lost");
    settle();
}

} // namespace
} // namespace vintrel
