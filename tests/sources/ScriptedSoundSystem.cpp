/*
 * Answers the calls of a sound system from values the test sets beforehand, and logs the building
 * and tearing down as text. Each engine made is kept by the system, while the source gets only a
 * handle that forwards to it, and engines log through the system under their number. The steps
 * that build a tap and its device log themselves first, then look up a scripted failure, and
 * otherwise hand out ids and keep what they were given. The test fetches the kept callbacks to
 * play the server's part. No mutex is held while a tap, observer or listener is called, so these
 * may call back in.
 */
#include "ScriptedSoundSystem.hpp"

namespace vintrel::test {

namespace {

// What the source owns: a handle on an engine that the script keeps, so
// that tests can still look at an engine the source let go.
class EngineHandle final : public CaptureEngine {
public:
    // Destroying the handle neither stops the engine nor logs anything, so the log shows only the
    // teardown calls the source made itself. The engine, and so the system that owns it, must
    // outlive the handle.
    explicit EngineHandle(ScriptedEngine& engine) : engine_(engine) {}
    AudioFormat inputFormat() override { return engine_.inputFormat(); }
    void installTap(std::uint32_t size, const AudioFormat& format, Tap tap) override {
        engine_.installTap(size, format, std::move(tap));
    }
    void removeTap() override { engine_.removeTap(); }
    Token addChangeObserver(Executor queue, std::function<void()> handler) override {
        return engine_.addChangeObserver(std::move(queue), std::move(handler));
    }
    void removeChangeObserver(Token token) override { engine_.removeChangeObserver(token); }
    void prepare() override { engine_.prepare(); }
    std::optional<Error> start() override { return engine_.start(); }
    void stop() override { engine_.stop(); }

private:
    ScriptedEngine& engine_;
};

} // namespace

// Appends the engine's number, so the second engine's start reads "start 2" and the calls of
// several engines can be told apart in one log.
void ScriptedEngine::note(const std::string& call) {
    system_.note(call + " " + std::to_string(number_));
}

AudioFormat ScriptedEngine::inputFormat() {
    note("inputFormat");
    return format_;
}

// The requested format is ignored, and deliver passes on buffers in whatever format the test made
// them. A second tap replaces the first.
void ScriptedEngine::installTap(std::uint32_t bufferSize, const AudioFormat&, Tap tap) {
    note("installTap");
    std::lock_guard lock(mutex_);
    bufferSize_ = bufferSize;
    tap_ = std::move(tap);
}

void ScriptedEngine::removeTap() {
    note("removeTap");
    std::lock_guard lock(mutex_);
    tap_ = nullptr;
}

CaptureEngine::Token ScriptedEngine::addChangeObserver(Executor queue,
                                                       std::function<void()> handler) {
    note("addChangeObserver");
    std::lock_guard lock(mutex_);
    const Token token = nextToken_++;
    observers_[token] = {std::move(queue), std::move(handler)};
    return token;
}

void ScriptedEngine::removeChangeObserver(Token token) {
    note("removeChangeObserver");
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

void ScriptedEngine::prepare() { note("prepare"); }

// The error is fixed when the engine is made, so starting the same engine again gives the same
// answer. A retry that should succeed needs a new engine.
std::optional<Error> ScriptedEngine::start() {
    note("start");
    return startError_;
}

void ScriptedEngine::stop() { note("stop"); }

// Calls a copy of the tap outside the lock, so the tap may remove itself without deadlock. With no
// tap installed the buffer is dropped.
void ScriptedEngine::deliver(const PcmBuffer& buffer, const AudioTime& time) {
    Tap tap;
    {
        std::lock_guard lock(mutex_);
        tap = tap_;
    }
    if (tap) tap(buffer, time);
}

// Works from a snapshot, so an observer removed after it was taken still has its handler queued.
void ScriptedEngine::postChange() {
    std::vector<std::pair<Executor, std::function<void()>>> observers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, observer] : observers_) observers.push_back(observer);
    }
    for (const auto& [queue, handler] : observers) queue(handler);
}

// Locks mutex_ itself, so the system's methods must call it before they take that lock: the mutex
// is not recursive.
void ScriptedSoundSystem::note(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
}

std::vector<std::string> ScriptedSoundSystem::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

void ScriptedSoundSystem::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// Numbers start at 1, so engine(1) is the first one made, and a number without an engine throws
// std::out_of_range. The reference stays good for the system's lifetime, because engines are not
// removed.
ScriptedEngine& ScriptedSoundSystem::engine(int number) {
    std::lock_guard lock(mutex_);
    return *engines_.at(static_cast<std::size_t>(number - 1));
}

int ScriptedSoundSystem::engineCount() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(engines_.size());
}

std::vector<TapDescription> ScriptedSoundSystem::taps() {
    std::lock_guard lock(mutex_);
    return taps_;
}

std::vector<DeviceDescription> ScriptedSoundSystem::devices() {
    std::lock_guard lock(mutex_);
    return devices_;
}

int ScriptedSoundSystem::listenerCount() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(listeners_.size());
}

void ScriptedSoundSystem::changeProcessList() {
    std::vector<std::pair<Executor, std::function<void()>>> listeners;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, listener] : listeners_) listeners.push_back(listener);
    }
    for (const auto& [queue, listener] : listeners) queue(listener);
}

// The work runs once for each listener, so with two listeners it must stand being run twice.
void ScriptedSoundSystem::throughListenerQueues(const std::function<void()>& work) {
    std::vector<Executor> queues;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, listener] : listeners_) queues.push_back(listener.first);
    }
    if (queues.empty()) work();
    for (const Executor& queue : queues) queue(work);
}

// Still returns the callback after destroyIOProc, which only logs, so a test can also call it
// late. A newer createIOProc replaces it.
IOCallback ScriptedSoundSystem::ioCallback() {
    std::lock_guard lock(mutex_);
    return ioCallback_;
}

DeviceLostCallback ScriptedSoundSystem::lostCallback() {
    std::lock_guard lock(mutex_);
    return lostCallback_;
}

std::unique_ptr<CaptureEngine> ScriptedSoundSystem::makeCaptureEngine() {
    std::lock_guard lock(mutex_);
    // Zero rate and zero channels are how an engine without a microphone reports itself.
    AudioFormat format{SampleType::float32, 0, 0, true};
    if (!engineFormats.empty()) {
        format = engineFormats.front();
        engineFormats.pop_front();
    }
    // The two scripts are consumed separately, one entry of each per engine. With one format and
    // two errors queued, the second engine has no microphone but still gets the second error.
    std::optional<Error> startError;
    if (!engineStartErrors.empty()) {
        startError = engineStartErrors.front();
        engineStartErrors.pop_front();
    }
    // Taken before the engine is added, so the first is number 1 and matches what engine()
    // expects.
    const int number = static_cast<int>(engines_.size()) + 1;
    ownedEngines_.push_back(std::make_unique<ScriptedEngine>(*this, number, format, startError));
    engines_.push_back(ownedEngines_.back().get());
    return std::make_unique<EngineHandle>(*engines_.back());
}

std::optional<std::vector<ObjectId>> ScriptedSoundSystem::processObjectList() {
    std::lock_guard lock(mutex_);
    return objects;
}

std::optional<std::int32_t> ScriptedSoundSystem::processIdOf(ObjectId object) {
    std::lock_guard lock(mutex_);
    const auto found = processIds.find(object);
    if (found == processIds.end()) return std::nullopt;
    return found->second;
}

Status ScriptedSoundSystem::addProcessListListener(Executor queue, std::function<void()> listener,
                                                   std::uint64_t& token) {
    note("addProcessListListener");
    std::lock_guard lock(mutex_);
    // A refused listener is not kept and the token is left untouched, but the attempt is already
    // in the log.
    if (listenerStatus != 0) return listenerStatus;
    token = nextListener_++;
    listeners_[token] = {std::move(queue), std::move(listener)};
    return 0;
}

void ScriptedSoundSystem::removeProcessListListener(std::uint64_t token) {
    note("removeProcessListListener");
    std::lock_guard lock(mutex_);
    listeners_.erase(token);
}

// Returns 0, meaning success, for a step without an entry. Entries are not used up, so a step goes
// on failing until the test removes it. It takes the lock itself and must be called before the
// step does.
Status ScriptedSoundSystem::failure(const std::string& step) {
    std::lock_guard lock(mutex_);
    const auto found = failures.find(step);
    return found == failures.end() ? 0 : found->second;
}

Status ScriptedSoundSystem::createProcessTap(const TapDescription& description, ObjectId& tap) {
    note("createProcessTap");
    if (const Status status = failure("createProcessTap")) return status;
    std::lock_guard lock(mutex_);
    // Taps and devices draw on one counter that starts at 10: with one of each, the tap is 10 and
    // the device 11, so an id in the log cannot stand for both. A step that failed uses up no id.
    tap = nextObject_++;
    taps_.push_back(description);
    return 0;
}

Status ScriptedSoundSystem::readTapFormat(ObjectId tap, StreamDescription& format) {
    note("readTapFormat " + std::to_string(tap));
    if (const Status status = failure("readTapFormat")) return status;
    std::lock_guard lock(mutex_);
    format = tapFormat;
    return 0;
}

Status ScriptedSoundSystem::createTapDevice(const DeviceDescription& description,
                                            ObjectId& device) {
    note("createTapDevice");
    if (const Status status = failure("createTapDevice")) return status;
    std::lock_guard lock(mutex_);
    device = nextObject_++;
    devices_.push_back(description);
    return 0;
}

Status ScriptedSoundSystem::createIOProc(ObjectId device, IOCallback callback,
                                         DeviceLostCallback lost, IOProcId& ioProc) {
    note("createIOProc " + std::to_string(device));
    if (const Status status = failure("createIOProc")) return status;
    std::lock_guard lock(mutex_);
    // IO procedures have a counter of their own, starting at 1.
    ioProc = nextIOProc_++;
    ioCallback_ = std::move(callback);
    lostCallback_ = std::move(lost);
    return 0;
}

// Logs the device first and then the IO procedure: device 11 with procedure 1 reads "startDevice
// 11 1".
Status ScriptedSoundSystem::startDevice(ObjectId device, IOProcId ioProc) {
    note("startDevice " + std::to_string(device) + " " + std::to_string(ioProc));
    return failure("startDevice");
}

// Like the destroy calls below, this checks no id and changes no state. A wrong id, a repeated
// call or a wrong order shows only in the log, which is what tests should compare.
void ScriptedSoundSystem::stopDevice(ObjectId device, IOProcId ioProc) {
    note("stopDevice " + std::to_string(device) + " " + std::to_string(ioProc));
}

void ScriptedSoundSystem::destroyIOProc(ObjectId device, IOProcId ioProc) {
    note("destroyIOProc " + std::to_string(device) + " " + std::to_string(ioProc));
}

void ScriptedSoundSystem::destroyTapDevice(ObjectId device) {
    note("destroyTapDevice " + std::to_string(device));
}

void ScriptedSoundSystem::destroyProcessTap(ObjectId tap) {
    note("destroyProcessTap " + std::to_string(tap));
}

} // namespace vintrel::test
