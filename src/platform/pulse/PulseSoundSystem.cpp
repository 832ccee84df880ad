// The sound system on the user's PulseAudio (or PipeWire's PulseAudio
// service) through libpulse.

#include <map>
#include <mutex>
#include <set>

#include "common/FourCC.hpp"
#include "platform/pulse/PulseCaptureEngine.hpp"
#include "platform/pulse/PulseConnection.hpp"
#include "platform/pulse/PulseTapDevice.hpp"
#include "platform/pulse/SoundSystem.hpp"

namespace vintrel {

namespace {

using pulse::Connection;

// The answer for requests outside what is offered here and for a connection without a context;
// badObject is the one for ids or tap uids not found in the tables below.
const Status unspecified = statusCode("wht?");
const Status badObject = statusCode("!obj");

// Playback streams appearing and disappearing, told to every listener
// through its queue.
class ProcessListWatch final : public pulse::ServerWatcher {
public:
    void add(std::uint64_t token, Executor queue, std::function<void()> listener) {
        listeners_.emplace(token, Listener{std::move(queue), std::move(listener)});
    }
    void remove(std::uint64_t token) { listeners_.erase(token); }

    void serverEvent(pa_subscription_event_type_t type, std::uint32_t) override {
        // A sink input is one playback stream. Changes to a stream, such as its volume, leave the
        // list as it was and are dropped. The index is not passed on: a listener asks
        // processObjectList again.
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (kind != PA_SUBSCRIPTION_EVENT_NEW && kind != PA_SUBSCRIPTION_EVENT_REMOVE) return;
        for (const auto& [token, listener] : listeners_) listener.queue(listener.call);
    }

private:
    struct Listener {
        Executor queue;
        std::function<void()> call;
    };
    std::map<std::uint64_t, Listener> listeners_;
};

// Two locks are in use: the loop's lock guards watch_ and nextToken_, mutex_ the tables and the
// other counters. createTapDevice holds mutex_ while the TapDevice constructor takes the loop's
// lock, so that is the order; taking mutex_ with the loop's lock held could deadlock.
class PulseSoundSystem final : public SoundSystem {
public:
    explicit PulseSoundSystem(Connection& connection) : connection_(connection) {
        Connection::Lock lock(connection_);
        connection_.addWatcher(&watch_);
    }

    std::unique_ptr<CaptureEngine> makeCaptureEngine() override {
        return std::make_unique<pulse::CaptureEngine>(connection_);
    }

    std::optional<std::vector<ObjectId>> processObjectList() override {
        // The server is asked before mutex_ is taken, so a slow answer does not hold up the other
        // methods. On failure the process ids of the previous listing stay.
        const auto streams = connection_.playbackStreams(pulse::deadlineFromNow());
        if (!streams) return std::nullopt;
        std::vector<ObjectId> objects;
        std::lock_guard lock(mutex_);
        processIds_.clear();
        for (const auto& stream : *streams) {
            // Object 0 means none, so ids are the stream's index plus one.
            objects.push_back(stream.index + 1);
            // A stream without a process id is listed all the same, and processIdOf then has
            // nothing for it. Stream 41 becomes object 42.
            if (stream.processId) processIds_[stream.index + 1] = *stream.processId;
        }
        return objects;
    }

    // Answers from the last processObjectList without asking the server, so a stream that appeared
    // since then is unknown until the next listing.
    std::optional<std::int32_t> processIdOf(ObjectId object) override {
        std::lock_guard lock(mutex_);
        const auto found = processIds_.find(object);
        if (found == processIds_.end()) return std::nullopt;
        return found->second;
    }

    Status addProcessListListener(Executor queue, std::function<void()> listener,
                                  std::uint64_t& token) override {
        Status status = 0;
        // Without a connection no events would come, so it is made first; on failure `token` is
        // left untouched.
        if (!connection_.connect(pulse::deadlineFromNow(), status)) return status;
        Connection::Lock lock(connection_);
        token = nextToken_++;
        watch_.add(token, std::move(queue), std::move(listener));
        return 0;
    }

    void removeProcessListListener(std::uint64_t token) override {
        Connection::Lock lock(connection_);
        watch_.remove(token);
    }

    Status createProcessTap(const TapDescription& description, ObjectId& tap) override {
        // Only what this program asks for is offered: a mono mix of all but
        // the listed processes.
        if (!description.exclusive || !description.mono || !description.mixdown) {
            return unspecified;
        }
        Status status = 0;
        if (!connection_.connect(pulse::deadlineFromNow(), status)) return status;
        {
            Connection::Lock lock(connection_);
            pa_context* context = connection_.context();
            // The lock was not held since connect returned, so the context can be gone again by
            // now.
            if (!context) return unspecified;
            // Capturing one playback stream came with protocol 13.
            if (pa_context_get_server_protocol_version(context) < 13) return unspecified;
        }
        std::lock_guard lock(mutex_);
        // A tap is only a stored description; capture starts with a device made from it. Taps and
        // devices share this counter, while process objects are numbered apart: object 1 can be
        // both stream 0 and the first tap, so each method looks only in its own table.
        tap = nextObject_++;
        taps_[tap] = description;
        return 0;
    }

    // The format is the same for every tap: the one mono float channel that TapDevice mixes at its
    // fixed rate.
    Status readTapFormat(ObjectId tap, StreamDescription& format) override {
        std::lock_guard lock(mutex_);
        if (!taps_.count(tap)) return badObject;
        format = descriptionOfFormat(
            AudioFormat{SampleType::float32, pulse::TapDevice::rate, 1, true});
        return 0;
    }

    Status createTapDevice(const DeviceDescription& description, ObjectId& device) override {
        std::lock_guard lock(mutex_);
        if (description.taps.size() != 1) return unspecified;
        const TapDescription* tap = nullptr;
        for (const auto& [id, candidate] : taps_) {
            // The device names its tap by uid, not by object id. The pointer into taps_ stays
            // valid because mutex_ is held to the end.
            if (candidate.uuid == description.taps.front().uid) tap = &candidate;
        }
        if (!tap) return badObject;
        std::set<std::uint32_t> excluded;
        for (const ObjectId object : tap->processes) {
            // Undoes the plus one of processObjectList: object 42 excludes stream 41. Object 0
            // would wrap round to 4294967295. The device keeps this set as its own, so the tap can
            // be destroyed before it.
            if (object != 0) excluded.insert(object - 1);
        }
        device = nextObject_++;
        devices_[device] = std::make_shared<pulse::TapDevice>(connection_, std::move(excluded),
                                                              description.uid);
        return 0;
    }

    // A device holds one callback, so a second call replaces the first. Call it before
    // startDevice: the cycle thread reads the callback without a lock.
    Status createIOProc(ObjectId device, IOCallback callback, DeviceLostCallback lost,
                        IOProcId& ioProc) override {
        const auto found = findDevice(device);
        if (!found) return badObject;
        found->setIOProc(std::move(callback), std::move(lost));
        std::lock_guard lock(mutex_);
        ioProc = nextIOProc_++;
        ioProcs_[ioProc] = device;
        return 0;
    }

    Status startDevice(ObjectId device, IOProcId ioProc) override {
        const auto found = findDevice(device);
        if (!found || !ownsIOProc(device, ioProc)) return badObject;
        // Runs without mutex_, since it may wait for the server. Starting a running device returns
        // 0 and changes nothing.
        return found->start();
    }

    // Waits for the cycle thread to end, so it must not be called from the device's own callback.
    void stopDevice(ObjectId device, IOProcId ioProc) override {
        const auto found = findDevice(device);
        if (found && ownsIOProc(device, ioProc)) found->stop();
    }

    void destroyIOProc(ObjectId device, IOProcId ioProc) override {
        const auto found = findDevice(device);
        if (!found || !ownsIOProc(device, ioProc)) return;
        // Stopping first joins the cycle thread, so the callback is not in use when it is cleared.
        found->stop();
        found->clearIOProc();
        std::lock_guard lock(mutex_);
        ioProcs_.erase(ioProc);
    }

    void destroyTapDevice(ObjectId device) override {
        std::shared_ptr<pulse::TapDevice> found;
        {
            std::lock_guard lock(mutex_);
            const auto entry = devices_.find(device);
            if (entry == devices_.end()) return;
            // Taken out of the table under the lock, so no later call finds it. Its destructor
            // joins the cycle thread, whose callback could be waiting for mutex_ if that were
            // still held.
            found = std::move(entry->second);
            devices_.erase(entry);
        }
        found.reset(); // stops it, outside the lock
    }

    void destroyProcessTap(ObjectId tap) override {
        std::lock_guard lock(mutex_);
        taps_.erase(tap);
    }

private:
    // Takes mutex_ itself, as ownsIOProc does, so call neither with it held. The shared pointer
    // keeps the device alive through the caller's work even if destroyTapDevice runs meanwhile.
    std::shared_ptr<pulse::TapDevice> findDevice(ObjectId device) {
        std::lock_guard lock(mutex_);
        const auto found = devices_.find(device);
        return found == devices_.end() ? nullptr : found->second;
    }

    bool ownsIOProc(ObjectId device, IOProcId ioProc) {
        std::lock_guard lock(mutex_);
        const auto found = ioProcs_.find(ioProc);
        return found != ioProcs_.end() && found->second == device;
    }

    Connection& connection_;
    ProcessListWatch watch_; // under the loop's lock
    std::uint64_t nextToken_ = 1;

    std::mutex mutex_;
    std::map<ObjectId, std::int32_t> processIds_;
    std::map<ObjectId, TapDescription> taps_;
    std::map<ObjectId, std::shared_ptr<pulse::TapDevice>> devices_;
    std::map<IOProcId, ObjectId> ioProcs_;
    // Starts at 1 because 0 stands for no object.
    ObjectId nextObject_ = 1;
    IOProcId nextIOProc_ = 1;
};

} // namespace

std::shared_ptr<SoundSystem> soundSystem() {
    // Never destroyed, like the connection that calls into it: sources may
    // still be torn down while the process ends.
    static const auto* system = new std::shared_ptr<SoundSystem>(
        std::make_shared<PulseSoundSystem>(Connection::shared()));
    return *system;
}

} // namespace vintrel
