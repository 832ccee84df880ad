// SPDX-License-Identifier: Apache-2.0
// The sound server on the user's PulseAudio (or PipeWire's PulseAudio
// service) through libpulse.

#include <atomic>
#include <map>

#include "platform/pulse/PulseConnection.hpp"
#include "platform/pulse/PulseMicrophone.hpp"
#include "platform/pulse/PulsePlaybackCapture.hpp"
#include "platform/sound/SoundServer.hpp"

namespace vintrel {

namespace {

using pulse::Connection;

// Tells each watcher, through its queue, what became of the connection and
// the sources and outputs on it. Under the loop's lock.
class Watchers final : public pulse::ServerWatcher {
public:
    // A call handed to a queue can still be waiting when unwatch erases its entry. The flag is
    // shared between the two, so such a call finds it false and does nothing.
    struct Entry {
        Executor queue;
        SoundServer::Watcher watcher;
        std::shared_ptr<std::atomic<bool>> active;
    };

    // Tokens are handed out in rising order, so watchers are told in the order they came.
    std::map<SoundServer::WatchToken, Entry> entries;

    void connectionLost(std::uint64_t, const Error& reason) override {
        // The domain and code stay those of the cause, so a watcher can still tell causes apart;
        // only the text is wrapped, "timed out" becoming "the connection to the sound server was
        // lost (timed out)". The calls may run after this returns, so they hold a copy instead of
        // the reference.
        const Error lost(reason.domain(), reason.code(),
                         "the connection to the sound server was lost (" + reason.description() +
                             ")");
        tell([lost](const SoundServer::Watcher& watcher) {
            if (watcher.lost) watcher.lost(lost);
        });
    }
    void connectionBack(std::uint64_t) override {
        tell([](const SoundServer::Watcher& watcher) {
            if (watcher.back) watcher.back();
        });
    }
    void serverEvent(pa_subscription_event_type_t type, std::uint32_t) override {
        // One value packs both: the low bits name the kind of object, the bits above them what
        // happened to it. A removed output comes as 0x20 and is told; a volume change on it comes
        // as 0x10 and is not; a change of the server itself, such as another default output, comes
        // as 0x17 and is told.
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        const bool layout =
            (facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_SINK) &&
            kind != PA_SUBSCRIPTION_EVENT_CHANGE;
        if (!layout && facility != PA_SUBSCRIPTION_EVENT_SERVER) return;
        tell([](const SoundServer::Watcher& watcher) {
            if (watcher.sourcesChanged) watcher.sourcesChanged();
        });
    }

private:
    // Each queued call owns copies of the watcher and of `what`, so nothing in it points into
    // `entries`, which may have changed by the time it runs.
    void tell(const std::function<void(const SoundServer::Watcher&)>& what) {
        for (const auto& [token, entry] : entries) {
            entry.queue([active = entry.active, watcher = entry.watcher, what] {
                if (active->load()) what(watcher);
            });
        }
    }
};

class PulseSoundServer final : public SoundServer {
public:
    // The connection gets the address of watchers_ and calls it from then on, so this object has
    // to live as long as the connection does; soundServer() sees to that.
    explicit PulseSoundServer(Connection& connection) : connection_(connection) {
        Connection::Lock lock(connection_);
        connection_.addWatcher(&watchers_);
    }

    std::unique_ptr<MicrophoneStream> openMicrophone(AudioHandler audio, Executor queue,
                                                     std::function<void()> changed,
                                                     Deadline deadline) override {
        return std::make_unique<pulse::Microphone>(connection_, std::move(audio), std::move(queue),
                                                   std::move(changed), deadline);
    }

    // A monitor source delivers what an output plays as if it were an input, so the microphone's
    // class serves here too. Only the last argument differs; openMicrophone leaves it at its
    // default.
    std::unique_ptr<MicrophoneStream> openOutputSound(AudioHandler audio, Executor queue,
                                                      std::function<void()> changed,
                                                      Deadline deadline) override {
        return std::make_unique<pulse::Microphone>(connection_, std::move(audio), std::move(queue),
                                                   std::move(changed), deadline,
                                                   pulse::Microphone::Input::defaultOutputMonitor);
    }

    std::unique_ptr<PlaybackCapture>
    capturePlayback(std::function<bool(const PlaybackStream&)> keep, bool everyProgram,
                    Executor decisions, AudioHandler audio, Deadline deadline) override {
        return std::make_unique<pulse::PlaybackCapture>(connection_, std::move(keep), everyProgram,
                                                        std::move(decisions), std::move(audio),
                                                        deadline);
    }

    WatchToken watch(Executor queue, Watcher watcher) override {
        Connection::Lock lock(connection_);
        const WatchToken token = nextToken_++;
        // The entry is in place before the connection is told to keep connecting, all under one
        // hold of the lock, so the new watcher misses no event that this sets off.
        watchers_.entries.emplace(token,
                                  Watchers::Entry{std::move(queue), std::move(watcher),
                                                  std::make_shared<std::atomic<bool>>(true)});
        connection_.keepConnecting(true);
        return token;
    }

    // An unknown or already removed token is ignored. It does not wait for a call that is already
    // running on the watcher's queue. The connection is kept up for as long as one watcher is
    // left: with two, the first to leave changes nothing and the second ends it.
    void unwatch(WatchToken token) override {
        Connection::Lock lock(connection_);
        const auto found = watchers_.entries.find(token);
        if (found == watchers_.entries.end()) return;
        found->second.active->store(false);
        watchers_.entries.erase(found);
        if (watchers_.entries.empty()) connection_.keepConnecting(false);
    }

    void finishing() override { connection_.finishing(); }

private:
    Connection& connection_;
    Watchers watchers_; // under the loop's lock
    WatchToken nextToken_ = 1;
};

} // namespace

// The first call makes the server, and the language lets only one thread do so while others wait.
// Callers get copies of a pointer that is itself kept, so the count never falls to zero.
std::shared_ptr<SoundServer> soundServer() {
    // Never destroyed, like the connection that calls into it: sources may
    // still be torn down while the process ends.
    static const auto* server =
        new std::shared_ptr<SoundServer>(std::make_shared<PulseSoundServer>(Connection::shared()));
    return *server;
}

} // namespace vintrel
