// SPDX-License-Identifier: Apache-2.0
// The one lifecycle of the capture sources, driven through a scripted sound
// server for every source in turn (the microphone, what the output plays,
// the computer's sound): what it opens and stops, in which order, the line
// of a loss, the silent return, the level while it is gone, and opens that
// run off the main queue and are cancelled by a stop.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "ScriptedSoundServer.hpp"
#include "SourceTesting.hpp"
#include "common/EventStream.hpp"
#include "common/HostClock.hpp"
#include "record/Track.hpp"
#include "sources/ComputerAudio.hpp"
#include "sources/Microphone.hpp"

namespace vintrel {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;
using Lines = std::vector<std::string>;

const AudioFormat mono16k{SampleType::float32, 16000, 1, true};
const Error noMicrophone(Error::vintrelDomain, 1, "there is no microphone to record from");
const Error refused(Error::vintrelDomain, 6, "Connection refused");
const std::string lostReason = "the connection to the sound server was lost";

using Maker = std::function<std::shared_ptr<SourceLifecycle>(std::shared_ptr<AudioSink>, Executor,
                                                             std::shared_ptr<SoundServer>)>;

// A source as the tests see it.
struct Source {
    const char* name;
    // What the scripted server calls its streams.
    const char* stream;
    std::string stoppedMessage;
    // Its stream tells when it is no longer the one to record.
    bool followsChanges;
    Maker make;
};

const Source sources[] = {
    {"microphone", "microphone", "the microphone stopped after the audio devices changed: ", true,
     [](std::shared_ptr<AudioSink> sink, Executor home, std::shared_ptr<SoundServer> server) {
         return std::make_shared<Microphone>(std::move(sink), emitError, std::move(home),
                                             std::move(server));
     }},
    // What the output plays, for the echo's removal: its line says that
    // the echo stays, and why.
    {"output", "microphone", "the echo of the computer's audio is not removed: ", true,
     [](std::shared_ptr<AudioSink> sink, Executor home, std::shared_ptr<SoundServer> server) {
         return std::make_shared<Microphone>(std::move(sink), emitError, std::move(home),
                                             std::move(server), Microphone::Input::defaultOutput);
     }},
    {"computer", "capture", "the computer's audio stopped and could not be started again: ", false,
     [](std::shared_ptr<AudioSink> sink, Executor home, std::shared_ptr<SoundServer> server) {
         return std::make_shared<ComputerAudio>(std::move(sink), std::nullopt, emitError,
                                                std::move(home), std::move(server));
     }},
};

void PrintTo(const Source& source, std::ostream* out) { *out << source.name; }

std::shared_ptr<PcmBuffer> loudBuffer(std::uint32_t frames, float value = 0.25f) {
    auto buffer = PcmBuffer::make(mono16k, frames);
    buffer->setFrameLength(frames);
    std::fill_n(buffer->samples<float>(), frames, value);
    return buffer;
}

class SourceLifecycleTest : public ::testing::TestWithParam<Source> {
protected:
    std::shared_ptr<SourceLifecycle> make() {
        track = std::make_shared<Track>(folder.file("track.wav"), zero, "track");
        return GetParam().make(track, test::executorOf(main), server);
    }
    // The outcomes of the source's next opens.
    std::deque<std::optional<Error>>& opens() {
        return std::string(GetParam().stream) == "capture" ? server->captures : server->microphones;
    }
    std::string call(const std::string& what, int number) {
        return what + " " + GetParam().stream + " " + std::to_string(number);
    }
    std::string lostLine(const std::string& reason) {
        return test::errorLine(GetParam().stoppedMessage + reason);
    }
    void start(SourceLifecycle& source) { test::startOn(main, source); }
    void stop(SourceLifecycle& source) {
        main.sync([&] { source.stop(hostTime()); });
    }
    bool recording(SourceLifecycle& source) {
        return main.sync([&] { return source.recording(); });
    }
    void settle(SourceLifecycle& source) {
        server->settle();
        test::settle(main, source);
    }
    // Until the server has been asked for `count` streams in all.
    void waitForOpens(int count) {
        for (int tries = 0; tries < 500 && server->opensBegun() < count; ++tries) {
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_EQ(server->opensBegun(), count);
    }
    double level() {
        track->frames(); // everything handed over has been appended
        return track->queue().sync([&] { return track->takeLevel(); });
    }
    // One loud buffer of 0.1 s at `at` seconds after zero, or without a time.
    void sound(std::optional<double> at) {
        std::optional<std::uint64_t> time;
        if (at) time = zero + static_cast<std::uint64_t>(*at * 1e9);
        if (std::string(GetParam().stream) == "capture") {
            server->playbackAudio(*loudBuffer(1600), time);
        } else {
            server->microphoneAudio(*loudBuffer(1600), time);
        }
    }

    test::TempFolder folder;
    SerialQueue main{"test.main"};
    std::shared_ptr<test::ScriptedSoundServer> server =
        std::make_shared<test::ScriptedSoundServer>();
    std::uint64_t zero = hostTime();
    std::shared_ptr<Track> track;
};

TEST_P(SourceLifecycleTest, AStartErrorReachesTheCallerUnchangedAndNothingIsWatched) {
    for (const Error& expected : {noMicrophone, refused}) {
        SCOPED_TRACE(expected.description());
        server = std::make_shared<test::ScriptedSoundServer>();
        opens() = {expected};
        auto source = make();
        try {
            start(*source);
            FAIL() << "the start reported no error";
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), expected.code());
            EXPECT_EQ(error.description(), expected.description());
        }
        EXPECT_EQ(server->watcherCount(), 0);
        stop(*source);
        EXPECT_EQ(server->calls(), Calls{call("open", 1)});
    }
}

TEST_P(SourceLifecycleTest, BuffersReachTheTrackAtTheirHostTimeOrTheSourcesClock) {
    zero = hostTime() - 2'000'000'000;
    opens() = {std::nullopt};
    auto source = make();
    start(*source);
    const auto position = [&](std::uint64_t time) {
        return static_cast<std::int64_t>(seconds(zero, time) * 16000);
    };
    // No host time: the source reads the clock, some two seconds after zero.
    const std::int64_t earliest = position(hostTime());
    sound(std::nullopt);
    const std::int64_t latest = position(hostTime());
    EXPECT_GE(track->frames(), earliest + 1500);
    EXPECT_LE(track->frames(), latest + 1600 + 1);
    // Four seconds after zero: the track fills the gap with silence.
    sound(4.0);
    EXPECT_GE(track->frames(), 64000 + 1500);
    EXPECT_LE(track->frames(), 64000 + 3200);
    stop(*source);
}

TEST_P(SourceLifecycleTest, AStopHandsOverWhatTheStreamHasUpToTheStopInstant) {
    server->flushAtStop = true;
    opens() = {std::nullopt};
    auto source = make();
    start(*source);
    main.sync([&] { source->stop(zero + 1'500'000'000); });
    // Everything the stream handed over while stopping is on the track.
    EXPECT_NEAR(static_cast<double>(track->frames()), 24000, 200);
    EXPECT_EQ(server->calls(), (Calls{call("open", 1), call("stop", 1)}));
    EXPECT_EQ(server->watcherCount(), 0);
}

// The sources whose stream tells of a change under it (the computer's
// capture follows every output by itself).
class SourceChangeTest : public SourceLifecycleTest {};

TEST_P(SourceChangeTest, AChangeUnderTheStreamOpensANewOneSilently) {
    opens() = {std::nullopt, std::nullopt};
    auto source = make();
    test::CapturedOutput output;
    start(*source);
    server->microphoneChanged();
    settle(*source);
    EXPECT_TRUE(recording(*source));
    EXPECT_EQ(server->calls(), (Calls{call("open", 1), call("stop", 1), call("open", 2)}));
    stop(*source);
    EXPECT_EQ(server->calls().back(), call("stop", 2));
    EXPECT_EQ(output.lines(), Lines{});
}

// Gone, by a change that finds nothing usable or by the connection's loss:
// one line, silence on the level, a first try again that fails silently,
// and a return at the true time.
TEST_P(SourceLifecycleTest, ASourceThatGoesAwayIsOneLineReadsSilentAndComesBackAtTheTrueTime) {
    struct Case {
        const char* what;
        bool byChange;
        std::string reason;
        Calls calls; // as "open"/"stop" and the stream's number
    };
    const Case cases[] = {
        {"the change finds none",
         true,
         noMicrophone.description(),
         {"open 1", "stop 1", "open 2", "open 3", "open 4", "stop 4"}},
        {"the connection is lost",
         false,
         lostReason,
         {"open 1", "stop 1", "open 2", "open 3", "stop 3"}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        if (entry.byChange && !GetParam().followsChanges) continue;
        server = std::make_shared<test::ScriptedSoundServer>();
        if (entry.byChange) {
            opens() = {std::nullopt, noMicrophone, noMicrophone, std::nullopt};
        } else {
            opens() = {std::nullopt, refused, std::nullopt};
        }
        auto source = make();
        test::CapturedOutput output;
        start(*source);
        sound(0.0);
        EXPECT_GT(level(), 0.2);
        for (int twice = 0; twice < 2; ++twice) {
            if (entry.byChange) {
                server->microphoneChanged();
            } else {
                server->loseConnection(lostReason);
            }
        }
        settle(*source);
        EXPECT_FALSE(recording(*source));
        EXPECT_EQ(level(), 0.0) << "the level showed sound that is not being recorded";
        // The first try again fails; the next notice's holds.
        if (entry.byChange) {
            server->sourcesChanged();
        } else {
            server->connectionBack();
        }
        settle(*source);
        EXPECT_FALSE(recording(*source));
        EXPECT_EQ(level(), 0.0);
        server->sourcesChanged();
        settle(*source);
        EXPECT_TRUE(recording(*source));
        // Back at its true time: silence covers the gap.
        sound(3.0);
        EXPECT_NEAR(static_cast<double>(track->frames()), 48000 + 1600, 100);
        EXPECT_GT(level(), 0.2);
        stop(*source);
        Calls expected;
        for (const std::string& step : entry.calls) {
            const auto space = step.find(' ');
            expected.push_back(call(step.substr(0, space), std::stoi(step.substr(space + 1))));
        }
        EXPECT_EQ(server->calls(), expected);
        EXPECT_EQ(output.lines(), Lines{lostLine(entry.reason)});
    }
}

TEST_P(SourceLifecycleTest, AStopWhileGoneEndsAtOnceAndLaterNoticesDoNothing) {
    opens() = {std::nullopt};
    auto source = make();
    test::CapturedOutput output;
    start(*source);
    server->loseConnection("lost");
    settle(*source);
    stop(*source);
    stop(*source);
    EXPECT_EQ(server->watcherCount(), 0);
    opens() = {std::nullopt};
    server->connectionBack();
    server->microphoneChanged();
    settle(*source);
    EXPECT_EQ(server->calls(), (Calls{call("open", 1), call("stop", 1)}));
    EXPECT_EQ(output.lines(), Lines{lostLine("lost")});
}

TEST_P(SourceLifecycleTest, TheNoticesDoNotKeepTheSourceAlive) {
    opens() = {std::nullopt};
    auto source = make();
    start(*source);
    std::weak_ptr<SourceLifecycle> weak = source;
    source.reset();
    EXPECT_TRUE(weak.expired());
    // Gone with the source: its stream and its watch.
    EXPECT_EQ(server->calls(), (Calls{call("open", 1), call("stop", 1)}));
    EXPECT_EQ(server->watcherCount(), 0);
    server->microphoneChanged();
    server->loseConnection("lost");
    server->settle();
    main.sync([] {});
}

// Where an open is under way when the stop comes: the main queue goes on at
// once, and the stream that opens afterwards is closed and never heard.
TEST_P(SourceLifecycleTest, AStopCancelsAnOpenUnderWay) {
    struct Case {
        const char* what;
        bool changeFirst; // the open follows a change, not a loss
        bool atStart;
    };
    const Case cases[] = {{"the first open", false, true},
                          {"an open after a loss", false, false},
                          {"an open after a change", true, false}};
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        if (entry.changeFirst && !GetParam().followsChanges) continue;
        server = std::make_shared<test::ScriptedSoundServer>();
        opens() = {std::nullopt, std::nullopt};
        server->soundAtOpen = true;
        auto source = make();
        test::CapturedOutput output;
        bool reported = false;
        if (entry.atStart) {
            server->holdOpens();
            main.sync([&] { source->start([&](std::optional<Error>) { reported = true; }); });
            waitForOpens(1);
        } else {
            start(*source);
            server->holdOpens();
            if (entry.changeFirst) {
                server->microphoneChanged();
            } else {
                server->loseConnection(lostReason);
                server->settle();
                main.sync([] {});
                server->connectionBack();
            }
            waitForOpens(2);
        }
        // The open waits for the server; the stop does not wait for it.
        auto stopped = std::async(std::launch::async, [&] { stop(*source); });
        EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
        const std::int64_t frames = track->frames();
        server->releaseOpens();
        stopped.wait();
        // The opened stream is closed where it opened; what it hands over
        // until then never reaches the track.
        const int opened = entry.atStart ? 1 : 2;
        for (int tries = 0; tries < 500; ++tries) {
            sound(5.0);
            const Calls calls = server->calls();
            if (!calls.empty() && calls.back() == call("stop", opened)) break;
            std::this_thread::sleep_for(2ms);
        }
        settle(*source);
        sound(5.0);
        EXPECT_EQ(server->calls().back(), call("stop", opened));
        EXPECT_EQ(track->frames(), frames) << "a stream opened after the stop was heard";
        EXPECT_FALSE(reported);
        EXPECT_EQ(server->watcherCount(), 0);
        EXPECT_EQ(output.lines(),
                  entry.atStart || entry.changeFirst ? Lines{} : Lines{lostLine(lostReason)});
    }
}

// What the server says while an open is under way is taken up once the
// open has reported, in order, as if the open had never let go of the queue.
TEST_P(SourceLifecycleTest, NoticesDuringAnOpenAreTakenUpAfterIt) {
    opens() = {std::nullopt, std::nullopt, std::nullopt};
    auto source = make();
    test::CapturedOutput output;
    start(*source);
    server->loseConnection(lostReason);
    settle(*source);
    server->holdOpens();
    server->connectionBack();
    waitForOpens(2);
    // Lost again while the second stream opens, and back again.
    server->loseConnection("lost again");
    server->connectionBack();
    server->settle();
    main.sync([] {});
    server->releaseOpens();
    settle(*source);
    EXPECT_TRUE(recording(*source));
    stop(*source);
    EXPECT_EQ(server->calls(), (Calls{call("open", 1), call("stop", 1), call("open", 2),
                                      call("stop", 2), call("open", 3), call("stop", 3)}));
    EXPECT_EQ(output.lines(), (Lines{lostLine(lostReason), lostLine("lost again")}));
}

std::string nameOf(const ::testing::TestParamInfo<Source>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(EverySource, SourceLifecycleTest, ::testing::ValuesIn(sources), nameOf);
INSTANTIATE_TEST_SUITE_P(FollowingChanges, SourceChangeTest,
                         ::testing::Values(sources[0], sources[1]), nameOf);

} // namespace
} // namespace vintrel
