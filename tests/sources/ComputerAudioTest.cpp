// The computer-audio source's state machine, driven through a scripted
// sound system: the build of open() and its tear-down at every failing
// step, the process-list listener's rebuilds, the IO callback, stop, and
// the loss of the server under the device.
#include <gtest/gtest.h>

#include <unistd.h>

#include "ScriptedSoundSystem.hpp"
#include "SourceTesting.hpp"
#include "common/FourCC.hpp"
#include "platform/audio/HostClock.hpp"
#include "record/Track.hpp"
#include "sources/ComputerAudio.hpp"

namespace vintrel {
namespace {

using Calls = std::vector<std::string>;

// Ids the script hands out on the first open(): tap 10, device 11, IO proc 1.
const Calls builtOnce = {"createProcessTap", "readTapFormat 10", "createTapDevice",
                         "createIOProc 11", "startDevice 11 1"};
const Calls tornDownOnce = {"stopDevice 11 1", "destroyIOProc 11 1", "destroyTapDevice 11",
                            "destroyProcessTap 10"};

Calls joined(std::initializer_list<Calls> parts) {
    Calls all;
    for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

class ComputerAudioTest : public ::testing::Test {
protected:
    std::shared_ptr<ComputerAudio> make(std::optional<std::int32_t> exclude) {
        track = std::make_shared<Track>(folder.file("computer.wav"), zero, "computer");
        return std::make_shared<ComputerAudio>(track, exclude, system);
    }
    // Waits until the source's queue has run everything posted so far, by
    // sending one more item through the queue its listener was given.
    void settle() {
        std::mutex mutex;
        std::condition_variable done;
        bool ran = false;
        system->throughListenerQueues([&] {
            std::lock_guard lock(mutex);
            ran = true;
            done.notify_all();
        });
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return ran; });
    }

    test::TempFolder folder;
    std::shared_ptr<test::ScriptedSoundSystem> system =
        std::make_shared<test::ScriptedSoundSystem>();
    std::uint64_t zero = hostTime();
    std::shared_ptr<Track> track;
    const std::int32_t self = getpid();
};

struct FailingStep {
    const char* step;
    Status status;
    const char* message;
    std::int64_t code;
    Calls calls;
};

TEST_F(ComputerAudioTest, EachFailingStepOfOpenTearsDownWhatWasBuiltAndThrowsItsError) {
    const FailingStep cases[] = {
        {"createProcessTap", statusCode("what"), "creating the process tap failed ('what')",
         2003329396, {"createProcessTap"}},
        {"readTapFormat", -50, "reading the tap's format failed ('what')", 2003329396,
         {"createProcessTap", "readTapFormat 10", "destroyProcessTap 10"}},
        {"createTapDevice", statusCode("nope"), "creating the capture device failed ('nope')",
         statusCode("nope"),
         {"createProcessTap", "readTapFormat 10", "createTapDevice", "destroyProcessTap 10"}},
        {"createIOProc", 1, "reading the capture device failed (1)", 1,
         {"createProcessTap", "readTapFormat 10", "createTapDevice", "createIOProc 11",
          "destroyTapDevice 11", "destroyProcessTap 10"}},
        {"startDevice", -50, "starting the capture device failed (-50)", -50,
         joined({builtOnce, tornDownOnce})},
    };
    for (const FailingStep& failing : cases) {
        SCOPED_TRACE(failing.step);
        system = std::make_shared<test::ScriptedSoundSystem>();
        system->failures[failing.step] = failing.status;
        auto source = make(std::nullopt);
        try {
            source->start();
            FAIL() << "start() did not throw";
        } catch (const Error& error) {
            EXPECT_EQ(error.domain(), "vintrel");
            EXPECT_EQ(error.code(), failing.code);
            EXPECT_EQ(error.description(), failing.message);
        }
        // No listener either.
        EXPECT_EQ(system->calls(), failing.calls);
        EXPECT_EQ(system->listenerCount(), 0);
        system->clearCalls();
        source->stop();
        EXPECT_EQ(system->calls(), Calls{});
    }
}

TEST_F(ComputerAudioTest, ATapFormatThatDescribesNoBufferFormatIsAFormatFailure) {
    system->tapFormat.formatId = statusCode("aac ");
    auto source = make(std::nullopt);
    try {
        source->start();
        FAIL() << "start() did not throw";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), 2003329396);
        EXPECT_EQ(error.description(), "reading the tap's format failed ('what')");
    }
}

TEST_F(ComputerAudioTest, StartBuildsAPrivateMonoTapOfAllButTheExcludedAndItsDevice) {
    system->objects = std::vector<ObjectId>{7, 3, 5};
    system->processIds = {{7, self}, {3, 1}, {5, self}};
    auto source = make(self);
    source->start();
    EXPECT_EQ(system->calls(), joined({builtOnce, {"addProcessListListener"}}));
    ASSERT_EQ(system->taps().size(), 1u);
    const TapDescription tap = system->taps().front();
    EXPECT_EQ(tap.name, "Vintrel");
    EXPECT_EQ(tap.processes, (std::vector<ObjectId>{5, 7}));
    EXPECT_TRUE(tap.exclusive && tap.mono && tap.mixdown && tap.isPrivate);
    ASSERT_EQ(system->devices().size(), 1u);
    const DeviceDescription device = system->devices().front();
    EXPECT_EQ(device.name, "Vintrel");
    EXPECT_EQ(device.uid.rfind("corvane.vintrel.", 0), 0u);
    EXPECT_EQ(device.uid.size(), 16u + 36u);
    EXPECT_TRUE(device.isPrivate);
    EXPECT_FALSE(device.stacked);
    EXPECT_TRUE(device.tapAutoStart);
    ASSERT_EQ(device.taps.size(), 1u);
    EXPECT_EQ(device.taps.front().uid, tap.uuid);
    EXPECT_TRUE(device.taps.front().drift);
    source->stop();
}

struct ListChange {
    const char* what;
    std::vector<ObjectId> objects;
    std::map<ObjectId, std::int32_t> processIds;
    bool rebuilds;
};

TEST_F(ComputerAudioTest, TheListenerRebuildsOnlyForObjectsNotYetExcluded) {
    // At start: object 5 is ours, object 3 belongs to process 1.
    const ListChange cases[] = {
        {"a new object under the excluded process", {3, 5, 9}, {{3, 1}, {5, 0}, {9, 0}}, true},
        {"an excluded object went away", {3}, {{3, 1}}, false},
        {"an unrelated object came", {3, 5, 4}, {{3, 1}, {5, 0}, {4, 1}}, false},
        {"nothing changed", {3, 5}, {{3, 1}, {5, 0}}, false},
    };
    for (const ListChange& change : cases) {
        SCOPED_TRACE(change.what);
        system = std::make_shared<test::ScriptedSoundSystem>();
        system->objects = std::vector<ObjectId>{3, 5};
        system->processIds = {{3, 1}, {5, self}};
        auto source = make(self);
        source->start();
        system->clearCalls();
        system->objects = change.objects;
        system->processIds.clear();
        for (const auto& [object, pid] : change.processIds) {
            system->processIds[object] = pid == 0 ? self : pid;
        }
        system->changeProcessList();
        settle();
        if (change.rebuilds) {
            // New ids: tap 12, device 13, IO proc 2.
            EXPECT_EQ(system->calls(),
                      joined({tornDownOnce,
                              {"createProcessTap", "readTapFormat 12", "createTapDevice",
                               "createIOProc 13", "startDevice 13 2"}}));
            ASSERT_EQ(system->taps().size(), 2u);
            EXPECT_EQ(system->taps().back().processes, (std::vector<ObjectId>{5, 9}));
            EXPECT_NE(system->devices().front().uid, system->devices().back().uid);
        } else {
            EXPECT_EQ(system->calls(), Calls{});
        }
        source->stop();
    }
}

TEST_F(ComputerAudioTest, WithoutAnExcludedProcessTheListNeverMatters) {
    system->objects = std::vector<ObjectId>{3};
    system->processIds = {{3, self}};
    auto source = make(std::nullopt);
    source->start();
    EXPECT_EQ(system->taps().front().processes, std::vector<ObjectId>{});
    system->clearCalls();
    system->objects = std::vector<ObjectId>{3, 4};
    system->processIds = {{3, self}, {4, self}};
    system->changeProcessList();
    settle();
    EXPECT_EQ(system->calls(), Calls{});
    source->stop();
}

TEST_F(ComputerAudioTest, AFailedRebuildIsReportedOnceAndALaterNewObjectTriesAgain) {
    system->objects = std::vector<ObjectId>{};
    auto source = make(self);
    test::CapturedOutput output;
    source->start();
    system->failures["createTapDevice"] = -50;
    system->objects = std::vector<ObjectId>{4};
    system->processIds = {{4, self}};
    system->changeProcessList();
    settle();
    EXPECT_EQ(output.lines(), std::vector<std::string>{test::errorLine(
                                  "the computer's audio stopped and could not be started "
                                  "again: creating the capture device failed (-50)")});
    // Down: a change without a new object does nothing, a new object retries.
    system->failures.clear();
    system->clearCalls();
    system->objects = std::vector<ObjectId>{};
    system->changeProcessList();
    settle();
    EXPECT_EQ(system->calls(), Calls{});
    system->objects = std::vector<ObjectId>{4, 6};
    system->processIds = {{4, self}, {6, self}};
    system->changeProcessList();
    settle();
    EXPECT_EQ(system->calls().front(), "createProcessTap");
    EXPECT_EQ(system->calls().back(), "startDevice 14 2");
    EXPECT_EQ(output.lines().size(), 1u);
    source->stop();
}

TEST_F(ComputerAudioTest, AFailedListenerRegistrationIsSilentAndStopUnregistersNothing) {
    system->listenerStatus = -1;
    auto source = make(self);
    test::CapturedOutput output;
    source->start();
    system->clearCalls();
    source->stop();
    EXPECT_EQ(system->calls(), tornDownOnce);
    EXPECT_EQ(output.lines(), std::vector<std::string>{});
}

TEST_F(ComputerAudioTest, StopTwiceIsHarmlessAndAQueuedListenerCallFindsItStopped) {
    auto source = make(self);
    source->start();
    system->clearCalls();
    source->stop();
    source->stop();
    EXPECT_EQ(system->calls(), joined({{"removeProcessListListener"}, tornDownOnce}));
    EXPECT_EQ(system->listenerCount(), 0);
}

TEST_F(ComputerAudioTest, TheIOCallbackCopiesWholeFramesAndStampsThem) {
    // A 16 kHz float tap, so the track's conversion keeps the frame count.
    zero = hostTime() - 2'000'000'000;
    auto source = make(std::nullopt);
    source->start();
    const IOCallback io = system->ioCallback();
    std::vector<float> samples(300, 0.5f);
    auto run = [&](std::uint32_t bytes, std::optional<std::uint64_t> time) {
        const IOBuffer buffer{bytes, samples.data()};
        io(std::span<const IOBuffer>(&buffer, 1), AudioTime{time});
        return track->frames();
    };
    // Less than one frame, no data, no buffers: skipped.
    EXPECT_EQ(run(3, zero), 0);
    const IOBuffer empty{1000, nullptr};
    io(std::span<const IOBuffer>(&empty, 1), AudioTime{zero});
    io(std::span<const IOBuffer>(), AudioTime{zero});
    EXPECT_EQ(track->frames(), 0);
    // 1000 bytes at 4 bytes a frame: 250 frames, at frame 0.
    EXPECT_EQ(run(1000, zero), 250);
    // 1002 bytes: still 250; the two trailing bytes are not copied.
    EXPECT_EQ(run(1002, zero + 250 * 62'500), 500);
    // No host time: stamped with the clock read during the call.
    const auto position = [&](std::uint64_t time) {
        return static_cast<std::int64_t>(seconds(zero, time) * 16000);
    };
    const std::int64_t earliest = position(hostTime());
    const std::int64_t frames = run(1000, std::nullopt);
    const std::int64_t latest = position(hostTime());
    EXPECT_GE(frames, earliest + 250);
    EXPECT_LE(frames, latest + 250 + 1);
    source->stop();
}

TEST_F(ComputerAudioTest, LosingTheServerUnderTheDeviceIsReportedOnceAndLeavesNoDevice) {
    auto source = make(self);
    test::CapturedOutput output;
    source->start();
    const DeviceLostCallback lost = system->lostCallback();
    system->clearCalls();
    const Error reason(Error::vintrelDomain, statusCode("wht?"),
                       "the connection to the sound server was lost");
    lost(reason);
    settle();
    lost(reason);
    settle();
    EXPECT_EQ(system->calls(), tornDownOnce);
    EXPECT_EQ(output.lines(), std::vector<std::string>{test::errorLine(
                                  "the computer's audio stopped and could not be started "
                                  "again: the connection to the sound server was lost")});
    system->clearCalls();
    source->stop();
    EXPECT_EQ(system->calls(), Calls{"removeProcessListListener"});
}

TEST_F(ComputerAudioTest, ALossNoticeOfAReplacedDeviceIsIgnored) {
    system->objects = std::vector<ObjectId>{};
    auto source = make(self);
    test::CapturedOutput output;
    source->start();
    const DeviceLostCallback first = system->lostCallback();
    system->objects = std::vector<ObjectId>{4};
    system->processIds = {{4, self}};
    system->changeProcessList();
    settle();
    system->clearCalls();
    first(Error(Error::vintrelDomain, 1, "gone"));
    settle();
    EXPECT_EQ(system->calls(), Calls{});
    EXPECT_EQ(output.lines(), std::vector<std::string>{});
    source->stop();
}

} // namespace
} // namespace vintrel
