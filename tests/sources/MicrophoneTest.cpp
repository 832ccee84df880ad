// The microphone source's state machine, driven through a scripted sound
// system: what it builds and tears down, in which order, and the error
// lines of its restart.
#include <gtest/gtest.h>

#include "ScriptedSoundSystem.hpp"
#include "SourceTesting.hpp"
#include "platform/audio/HostClock.hpp"
#include "record/Track.hpp"
#include "sources/Microphone.hpp"

namespace vintrel {
namespace {

using Calls = std::vector<std::string>;

AudioFormat floatFormat(double rate, std::uint32_t channels) {
    return AudioFormat{SampleType::float32, rate, channels, true};
}

const Calls installOn1 = {"inputFormat 1", "installTap 1", "addChangeObserver 1", "prepare 1",
                          "start 1"};
const Calls releaseOf1 = {"removeChangeObserver 1", "stop 1", "removeTap 1"};
const Calls installOn2 = {"inputFormat 2", "installTap 2", "addChangeObserver 2", "prepare 2",
                          "start 2"};

class MicrophoneTest : public ::testing::Test {
protected:
    std::shared_ptr<Microphone> make() {
        track = std::make_shared<Track>(folder.file("microphone.wav"), zero, "microphone");
        return std::make_shared<Microphone>(track, test::executorOf(main), system);
    }
    // start() and stop() run on the main queue, as the record command runs them.
    void start(Microphone& microphone) { main.sync([&] { microphone.start(); }); }
    void stop(Microphone& microphone) { main.sync([&] { microphone.stop(); }); }
    // Lets the main queue run what a change notice posted.
    void settle() { main.sync([] {}); }

    test::TempFolder folder;
    SerialQueue main{"test.main"};
    std::shared_ptr<test::ScriptedSoundSystem> system =
        std::make_shared<test::ScriptedSoundSystem>();
    std::uint64_t zero = hostTime();
    std::shared_ptr<Track> track;
};

TEST_F(MicrophoneTest, WithoutAUsableInputStartThrowsBeforeInstallingAnything) {
    for (const AudioFormat& format : {floatFormat(0, 0), floatFormat(0, 2), floatFormat(48000, 0)}) {
        SCOPED_TRACE(std::to_string(format.sampleRate) + " Hz, " +
                     std::to_string(format.channelCount) + " channels");
        system = std::make_shared<test::ScriptedSoundSystem>();
        system->engineFormats = {format};
        auto microphone = make();
        try {
            start(*microphone);
            FAIL() << "start() did not throw";
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), "vintrel");
            EXPECT_EQ(error.code(), 1);
            EXPECT_EQ(error.description(), "there is no microphone to record from");
        }
        EXPECT_EQ(system->calls(), Calls{"inputFormat 1"});
        stop(*microphone);
    }
}

TEST_F(MicrophoneTest, TheTapTakesATenthOfASecond) {
    const std::pair<double, std::uint32_t> cases[] = {
        {48000, 4800}, {44100, 4410}, {22050, 2205}, {16000, 1600}, {11025.5, 1102}};
    for (const auto& [rate, frames] : cases) {
        SCOPED_TRACE(rate);
        system = std::make_shared<test::ScriptedSoundSystem>();
        system->engineFormats = {floatFormat(rate, 1)};
        auto microphone = make();
        start(*microphone);
        EXPECT_EQ(system->engine(1).bufferSize(), frames);
        EXPECT_EQ(system->calls(), installOn1);
        stop(*microphone);
    }
}

TEST_F(MicrophoneTest, BuffersReachTheTrackAtTheirHostTimeOrTheTapsClock) {
    zero = hostTime() - 2'000'000'000;
    system->engineFormats = {floatFormat(16000, 1)};
    auto microphone = make();
    start(*microphone);
    auto buffer = PcmBuffer::make(floatFormat(16000, 1), 1600);
    buffer->setFrameLength(1600);
    std::fill_n(buffer->samples<float>(), 1600, 0.25f);

    // No host time: the tap reads the clock, some two seconds after zero.
    const auto position = [&](std::uint64_t time) {
        return static_cast<std::int64_t>(seconds(zero, time) * 16000);
    };
    const std::int64_t earliest = position(hostTime());
    system->engine(1).deliver(*buffer, AudioTime{});
    const std::int64_t latest = position(hostTime());
    EXPECT_GE(track->frames(), earliest + 1500);
    EXPECT_LE(track->frames(), latest + 1600 + 1);

    // Four seconds after zero: the track fills the gap with silence.
    system->engine(1).deliver(*buffer, AudioTime{zero + 4'000'000'000});
    EXPECT_GE(track->frames(), 64000 + 1500);
    EXPECT_LE(track->frames(), 64000 + 3200);
    stop(*microphone);
}

TEST_F(MicrophoneTest, ARestartBuildsANewEngineAndObservesOnlyThatOne) {
    system->engineFormats = {floatFormat(48000, 2), floatFormat(44100, 1)};
    auto microphone = make();
    test::CapturedOutput output;
    start(*microphone);
    system->engine(1).postChange();
    settle();
    Calls expected = installOn1;
    expected.insert(expected.end(), releaseOf1.begin(), releaseOf1.end());
    expected.insert(expected.end(), installOn2.begin(), installOn2.end());
    EXPECT_EQ(system->calls(), expected);
    EXPECT_EQ(system->engine(2).bufferSize(), 4410u);

    // The old engine is no longer listened to.
    system->clearCalls();
    system->engine(1).postChange();
    settle();
    EXPECT_EQ(system->calls(), Calls{});
    EXPECT_EQ(output.lines(), std::vector<std::string>{});
    stop(*microphone);
}

TEST_F(MicrophoneTest, ARestartIntoNoMicrophoneReportsOnceAndThenStaysSilent) {
    system->engineFormats = {floatFormat(48000, 1), floatFormat(0, 0)};
    auto microphone = make();
    test::CapturedOutput output;
    start(*microphone);
    system->engine(1).postChange();
    settle();
    for (int engine : {1, 2}) system->engine(engine).postChange();
    settle();
    EXPECT_EQ(output.lines(),
              std::vector<std::string>{test::errorLine(
                  "the microphone stopped after the audio devices changed: there is no "
                  "microphone to record from")});
    EXPECT_EQ(system->engineCount(), 2);
    stop(*microphone);
    stop(*microphone);
}

TEST_F(MicrophoneTest, AnEngineThatWillNotStartIsReportedAndStaysObserved) {
    system->engineFormats = {floatFormat(48000, 1), floatFormat(48000, 1), floatFormat(48000, 1)};
    system->engineStartErrors = {std::nullopt, Error("vintrel", 561017449, "the input is busy")};
    auto microphone = make();
    test::CapturedOutput output;
    start(*microphone);
    system->engine(1).postChange();
    settle();
    EXPECT_EQ(output.lines(),
              std::vector<std::string>{test::errorLine(
                  "the microphone stopped after the audio devices changed: the input is busy")});
    // Its registration stays, so its next change tries again, and succeeds.
    system->clearCalls();
    system->engine(2).postChange();
    settle();
    Calls expected = {"removeChangeObserver 2", "stop 2", "removeTap 2", "inputFormat 3",
                      "installTap 3", "addChangeObserver 3", "prepare 3", "start 3"};
    EXPECT_EQ(system->calls(), expected);
    EXPECT_EQ(output.lines().size(), 1u);
    stop(*microphone);
}

TEST_F(MicrophoneTest, AStartErrorReachesTheCallerUnchangedAndStopUndoesTheInstall) {
    system->engineFormats = {floatFormat(48000, 1)};
    system->engineStartErrors = {Error("vintrel", -10851, "the engine did not start")};
    auto microphone = make();
    try {
        start(*microphone);
        FAIL() << "start() did not throw";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), -10851);
        EXPECT_EQ(error.description(), "the engine did not start");
    }
    system->clearCalls();
    stop(*microphone);
    EXPECT_EQ(system->calls(), releaseOf1);
}

TEST_F(MicrophoneTest, StopTwiceIsHarmlessAndANoticeAfterStopDoesNothing) {
    system->engineFormats = {floatFormat(48000, 1), floatFormat(48000, 1)};
    auto microphone = make();
    test::CapturedOutput output;
    start(*microphone);
    system->clearCalls();
    stop(*microphone);
    stop(*microphone);
    EXPECT_EQ(system->calls(), (Calls{"removeChangeObserver 1", "stop 1", "removeTap 1",
                                      "stop 1", "removeTap 1"}));
    system->engine(1).postChange();
    settle();
    EXPECT_EQ(system->engineCount(), 1);
    EXPECT_EQ(output.lines(), std::vector<std::string>{});
}

TEST_F(MicrophoneTest, TheChangeHandlerDoesNotKeepTheSourceAlive) {
    system->engineFormats = {floatFormat(48000, 1)};
    auto microphone = make();
    start(*microphone);
    std::weak_ptr<Microphone> weak = microphone;
    microphone.reset();
    EXPECT_TRUE(weak.expired());
    system->engine(1).postChange();
    settle();
    EXPECT_EQ(system->engineCount(), 1);
}

} // namespace
} // namespace vintrel
