#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/pulse/SoundSystem.hpp"

namespace vintrel {

class Track;

// What the computer plays, all processes but an excluded process tree,
// through a process tap inside a capture device of its own. When a process
// of the excluded tree starts playing, the tap is built again without it.
//
// Held by std::shared_ptr: the process-list listener and the device's loss
// notice hold the source weakly.
class ComputerAudio : public std::enable_shared_from_this<ComputerAudio> {
public:
    ComputerAudio(std::shared_ptr<Track> track, std::optional<std::int32_t> exclude,
                  std::shared_ptr<SoundSystem> system = soundSystem());

    ComputerAudio(const ComputerAudio&) = delete;
    ComputerAudio& operator=(const ComputerAudio&) = delete;

    // Throws the Error of the step of open() that failed, after tearing
    // down what it built.
    void start();
    void stop();

private:
    void open();
    void close();
    static Error failure(const std::string& what, Status status);
    void processListChanged();
    void deviceLost(ObjectId device, const Error& reason);
    std::vector<ObjectId> currentProcessObjects();

    std::shared_ptr<Track> track_;
    std::optional<std::int32_t> exclude_;
    std::vector<ObjectId> excluded_;
    ObjectId tap_ = 0;
    ObjectId aggregate_ = 0;
    std::optional<IOProcId> ioProc_;
    std::optional<std::uint64_t> listener_;
    std::shared_ptr<SerialQueue> queue_;
    bool stopped_ = false;
    std::shared_ptr<SoundSystem> system_;
};

} // namespace vintrel
