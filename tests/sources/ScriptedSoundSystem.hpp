#pragma once

// A sound system whose every answer the test decides, and which writes down
// every call that builds or tears down something, in order. Used only to
// drive the sources through what a real server cannot be made to do on
// demand.

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pulse/SoundSystem.hpp"

namespace vintrel::test {

class ScriptedSoundSystem;

class ScriptedEngine final : public CaptureEngine {
public:
    ScriptedEngine(ScriptedSoundSystem& system, int number, AudioFormat format,
                   std::optional<Error> startError)
        : system_(system), number_(number), format_(format), startError_(std::move(startError)) {}

    AudioFormat inputFormat() override;
    void installTap(std::uint32_t bufferSize, const AudioFormat& format, Tap tap) override;
    void removeTap() override;
    Token addChangeObserver(Executor queue, std::function<void()> handler) override;
    void removeChangeObserver(Token token) override;
    void prepare() override;
    std::optional<Error> start() override;
    void stop() override;

    // What the engine would do on a thread of its own.
    void deliver(const PcmBuffer& buffer, const AudioTime& time);
    void postChange();

    int number() const { return number_; }
    std::uint32_t bufferSize() {
        std::lock_guard lock(mutex_);
        return bufferSize_;
    }

private:
    void note(const std::string& call);

    ScriptedSoundSystem& system_;
    const int number_;
    const AudioFormat format_;
    const std::optional<Error> startError_;
    std::mutex mutex_; // the engine is driven from the test's thread too
    std::uint32_t bufferSize_ = 0;
    Tap tap_;
    std::map<Token, std::pair<Executor, std::function<void()>>> observers_;
    Token nextToken_ = 1;
};

class ScriptedSoundSystem final : public SoundSystem {
public:
    // ---- the script

    // Formats of the engines made from now on, one each, in order; once
    // they run out, engines have no microphone.
    std::deque<AudioFormat> engineFormats;
    // Start errors of those engines, in the same order (none when short).
    std::deque<std::optional<Error>> engineStartErrors;

    std::optional<std::vector<ObjectId>> objects = std::vector<ObjectId>{};
    std::map<ObjectId, std::int32_t> processIds;
    Status listenerStatus = 0;

    // Status returned by one of the building steps: "createProcessTap",
    // "readTapFormat", "createTapDevice", "createIOProc", "startDevice".
    std::map<std::string, Status> failures;
    // The record readTapFormat hands back.
    StreamDescription tapFormat =
        descriptionOfFormat(AudioFormat{SampleType::float32, 16000, 1, true});

    // ---- what happened

    std::vector<std::string> calls();
    void clearCalls();
    ScriptedEngine& engine(int number);
    int engineCount();
    std::vector<TapDescription> taps();
    std::vector<DeviceDescription> devices();
    int listenerCount();

    // Tells the listeners that the process list changed.
    void changeProcessList();
    // Runs `work` through the queue of every listener (at once when there
    // is none).
    void throughListenerQueues(const std::function<void()>& work);
    // The IO callback and loss notice of the most recent IO procedure.
    IOCallback ioCallback();
    DeviceLostCallback lostCallback();

    // ---- SoundSystem

    std::unique_ptr<CaptureEngine> makeCaptureEngine() override;
    std::optional<std::vector<ObjectId>> processObjectList() override;
    std::optional<std::int32_t> processIdOf(ObjectId object) override;
    Status addProcessListListener(Executor queue, std::function<void()> listener,
                                  std::uint64_t& token) override;
    void removeProcessListListener(std::uint64_t token) override;
    Status createProcessTap(const TapDescription& description, ObjectId& tap) override;
    Status readTapFormat(ObjectId tap, StreamDescription& format) override;
    Status createTapDevice(const DeviceDescription& description, ObjectId& device) override;
    Status createIOProc(ObjectId device, IOCallback callback, DeviceLostCallback lost,
                        IOProcId& ioProc) override;
    Status startDevice(ObjectId device, IOProcId ioProc) override;
    void stopDevice(ObjectId device, IOProcId ioProc) override;
    void destroyIOProc(ObjectId device, IOProcId ioProc) override;
    void destroyTapDevice(ObjectId device) override;
    void destroyProcessTap(ObjectId tap) override;

    void note(const std::string& call);

private:
    Status failure(const std::string& step);

    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::unique_ptr<ScriptedEngine>> ownedEngines_; // kept for inspection
    std::vector<ScriptedEngine*> engines_;
    std::map<std::uint64_t, std::pair<Executor, std::function<void()>>> listeners_;
    std::uint64_t nextListener_ = 1;
    std::vector<TapDescription> taps_;
    std::vector<DeviceDescription> devices_;
    IOCallback ioCallback_;
    DeviceLostCallback lostCallback_;
    ObjectId nextObject_ = 10;
    IOProcId nextIOProc_ = 1;
};

} // namespace vintrel::test
