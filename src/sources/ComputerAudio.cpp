#include "sources/ComputerAudio.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "cli/EventStream.hpp"
#include "common/FourCC.hpp"
#include "platform/audio/HostClock.hpp"
#include "record/Track.hpp"
#include "sources/ProcessObjects.hpp"

namespace vintrel {

namespace {

const std::string restartFailedMessage =
    "the computer's audio stopped and could not be started again: ";

// Runs work on `queue` for as long as the queue exists.
Executor onQueue(const std::shared_ptr<SerialQueue>& queue) {
    return [weak = std::weak_ptr<SerialQueue>(queue)](std::function<void()> work) {
        if (const auto queue = weak.lock()) queue->async(std::move(work));
    };
}

bool isSubset(const std::vector<ObjectId>& fresh, const std::vector<ObjectId>& excluded) {
    const std::set<ObjectId> known(excluded.begin(), excluded.end());
    return std::all_of(fresh.begin(), fresh.end(),
                       [&](ObjectId object) { return known.count(object) != 0; });
}

} // namespace

ComputerAudio::ComputerAudio(std::shared_ptr<Track> track, std::optional<std::int32_t> exclude,
                             std::shared_ptr<SoundSystem> system)
    : track_(std::move(track)),
      exclude_(exclude),
      queue_(std::make_shared<SerialQueue>("vintrel.tap")),
      system_(std::move(system)) {}

std::vector<ObjectId> ComputerAudio::currentProcessObjects() {
    SystemProcessTable table(*system_);
    return processObjects(exclude_, table);
}

void ComputerAudio::start() {
    queue_->sync([&] {
        excluded_ = currentProcessObjects();
        open();
    });
    std::uint64_t token = 0;
    const Status status = system_->addProcessListListener(
        onQueue(queue_),
        [weak = weak_from_this()] {
            if (const auto self = weak.lock()) self->processListChanged();
        },
        token);
    // Without the listener the first tap records the whole recording.
    if (status == 0) listener_ = token;
}

void ComputerAudio::stop() {
    if (listener_) {
        system_->removeProcessListListener(*listener_);
        listener_.reset();
    }
    queue_->sync([&] {
        stopped_ = true;
        close();
    });
}

Error ComputerAudio::failure(const std::string& what, Status status) {
    return Error(Error::vintrelDomain, status, what + " failed (" + fourCC(status) + ")");
}

void ComputerAudio::open() {
    TapDescription description;
    description.name = "Vintrel";
    description.processes = excluded_;
    description.exclusive = true;
    description.mono = true;
    description.mixdown = true;
    description.isPrivate = true;
    description.uuid = makeUuid();
    Status status = system_->createProcessTap(description, tap_);
    if (status != 0) {
        close();
        throw failure("creating the process tap", status);
    }

    StreamDescription record;
    status = system_->readTapFormat(tap_, record);
    const auto format = status == 0 ? formatFromDescription(record) : std::nullopt;
    if (!format) {
        close();
        throw failure("reading the tap's format", statusCode("what"));
    }

    DeviceDescription device;
    device.name = "Vintrel";
    device.uid = "corvane.vintrel." + makeUuid();
    device.isPrivate = true;
    device.stacked = false;
    device.tapAutoStart = true;
    device.taps = {DeviceTap{description.uuid, true}};
    status = system_->createTapDevice(device, aggregate_);
    if (status != 0) {
        close();
        throw failure("creating the capture device", status);
    }

    // The IO callback holds the track, never the source.
    IOCallback callback = [bytesPerFrame = record.bytesPerFrame, format = *format,
                           track = track_](std::span<const IOBuffer> input, const AudioTime& time) {
        if (input.empty()) return;
        const IOBuffer& first = input.front();
        if (!first.data || bytesPerFrame == 0) return;
        const std::uint32_t frames = first.byteSize / bytesPerFrame;
        if (frames == 0) return;
        auto buffer = PcmBuffer::make(format, frames);
        if (!buffer) return;
        buffer->setFrameLength(frames);
        std::memcpy(buffer->data(0), first.data, static_cast<std::size_t>(frames) * bytesPerFrame);
        const std::uint64_t stamp = time.hostTime ? *time.hostTime : hostTime();
        // Never waits: the IO thread must keep its pace.
        track->queue().async([track, buffer, stamp] { track->append(*buffer, stamp); });
    };
    DeviceLostCallback lost = [weak = weak_from_this(), queue = onQueue(queue_),
                               device = aggregate_](const Error& reason) {
        queue([weak, device, reason] {
            if (const auto self = weak.lock()) self->deviceLost(device, reason);
        });
    };
    IOProcId ioProc = 0;
    status = system_->createIOProc(aggregate_, std::move(callback), std::move(lost), ioProc);
    if (status != 0) {
        close();
        throw failure("reading the capture device", status);
    }
    ioProc_ = ioProc;

    status = system_->startDevice(aggregate_, *ioProc_);
    if (status != 0) {
        close();
        throw failure("starting the capture device", status);
    }
}

void ComputerAudio::close() {
    if (aggregate_ != 0) {
        if (ioProc_) {
            system_->stopDevice(aggregate_, *ioProc_);
            system_->destroyIOProc(aggregate_, *ioProc_);
            ioProc_.reset();
        }
        system_->destroyTapDevice(aggregate_);
        aggregate_ = 0;
    }
    if (tap_ != 0) {
        system_->destroyProcessTap(tap_);
        tap_ = 0;
    }
}

void ComputerAudio::processListChanged() {
    if (stopped_) return;
    std::vector<ObjectId> fresh = currentProcessObjects();
    // Objects that went away never call for a rebuild.
    if (isSubset(fresh, excluded_)) return;
    excluded_ = std::move(fresh);
    close();
    try {
        open();
    } catch (const Error& error) {
        emitError(restartFailedMessage + error.description());
    }
}

void ComputerAudio::deviceLost(ObjectId device, const Error& reason) {
    // A notice from a device that was since replaced or torn down is old news.
    if (stopped_ || device == 0 || device != aggregate_) return;
    close();
    emitError(restartFailedMessage + reason.description());
}

} // namespace vintrel
