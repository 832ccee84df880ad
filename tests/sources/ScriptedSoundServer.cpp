// SPDX-License-Identifier: Apache-2.0
#include "ScriptedSoundServer.hpp"

#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "common/HostClock.hpp"

namespace vintrel::test {

namespace {

// A copy that shares nothing with the script's: copies of an Error share
// their text, which the thread that threw it would then free unseen.
Error fresh(const Error& error) { return Error(error.domain(), error.code(), error.description()); }

const AudioFormat mono16k{SampleType::float32, 16000, 1, true};

// Both kinds of stream: they differ only in their names.
template <class Base>
class ScriptedStream final : public Base {
public:
    // Takes the start time from the caller, so that the stream and the flush in stop agree on
    // where the sound begins. The server is held by reference and must outlive the stream, whose
    // destructor still locks the server's mutex.
    ScriptedStream(ScriptedSoundServer& server, std::shared_ptr<ScriptedSoundServer::Stream> stream,
                   std::string kind, std::uint64_t started)
        : server_(server), stream_(std::move(stream)), kind_(std::move(kind)), started_(started) {}
    // A stop at instant 0 is never later than started_, so dropping a stream that was not stopped
    // logs the stop but flushes no sound. After an explicit stop this does nothing.
    ~ScriptedStream() override { stop(0); }
    AudioFormat format() const override { return mono16k; }
    // The stopped flag is set under the server's mutex, so a second stop returns early and each
    // stream is logged as stopped at most once.
    void stop(std::uint64_t until) override {
        // Filled under the lock but called after it is released: a handler that calls back into
        // the server would otherwise deadlock on its mutex. It stays empty unless flushAtStop is
        // set.
        AudioHandler audio;
        {
            std::lock_guard lock(server_.mutex);
            if (stream_->stopped) return;
            stream_->stopped = true;
            server_.note("stop " + kind_ + " " + std::to_string(stream_->number));
            if (server_.flushAtStop) audio = stream_->audio;
        }
        // Silence from where the stream began to the stop instant.
        if (!audio || until <= started_) return;
        // Whole frames only, the fraction being cut off: a stop half a second after the start
        // gives 0.5 * 16000 = 8000 frames.
        const auto frames = static_cast<std::uint32_t>(seconds(started_, until) * 16000);
        auto buffer = PcmBuffer::make(mono16k, frames);
        if (!buffer) return;
        std::fill_n(buffer->samples<float>(), frames, 0.0f);
        buffer->setFrameLength(frames);
        audio(std::move(buffer), started_);
    }

private:
    ScriptedSoundServer& server_;
    std::shared_ptr<ScriptedSoundServer::Stream> stream_;
    std::string kind_;
    std::uint64_t started_;
};

} // namespace

// Takes no lock of its own: the caller must hold mutex, as stop and the two opens do, and locking
// it again here would deadlock them.
void ScriptedSoundServer::note(const std::string& call) { calls_.push_back(call); }

std::vector<std::string> ScriptedSoundServer::calls() {
    std::lock_guard lock(mutex);
    return calls_;
}

// Only the log is emptied. The attempt counters run on, so the next stream's number continues from
// the earlier ones.
void ScriptedSoundServer::clearCalls() {
    std::lock_guard lock(mutex);
    calls_.clear();
}

int ScriptedSoundServer::watcherCount() {
    std::lock_guard lock(mutex);
    return static_cast<int>(watchers_.size());
}

void ScriptedSoundServer::holdOpens() {
    std::lock_guard lock(mutex);
    holding_ = true;
}

void ScriptedSoundServer::releaseOpens() {
    {
        std::lock_guard lock(mutex);
        holding_ = false;
    }
    // Wakes every waiter, since several opens on different threads may be held at once.
    opensChanged_.notify_all();
}

int ScriptedSoundServer::opensBegun() {
    std::lock_guard lock(mutex);
    return opensBegun_;
}

// Counts the open before it waits, so opensBegun() includes opens still held. The wait lets go of
// mutex, which is what allows the test to call opensBegun() and releaseOpens() meanwhile, and has
// it again on return.
void ScriptedSoundServer::waitToOpen(std::unique_lock<std::mutex>& lock) {
    ++opensBegun_;
    opensChanged_.wait(lock, [&] { return !holding_; });
}

// Reads soundAtOpen while the lock is held, then unlocks before calling the handler, which may
// itself call the server. The lock is released on both paths, so callers must touch no guarded
// state afterwards.
void ScriptedSoundServer::opened(std::unique_lock<std::mutex>& lock, const AudioHandler& audio) {
    const bool sound = soundAtOpen;
    lock.unlock();
    if (!sound) return;
    // 1600 frames at 16000 a second are the tenth of a second promised by soundAtOpen.
    auto buffer = PcmBuffer::make(mono16k, 1600);
    buffer->setFrameLength(1600);
    std::fill_n(buffer->samples<float>(), 1600, 0.25f);
    audio(std::move(buffer), hostTime());
}

std::unique_ptr<MicrophoneStream> ScriptedSoundServer::openMicrophone(AudioHandler audio,
                                                                      Executor queue,
                                                                      std::function<void()> changed,
                                                                      Deadline) {
    std::unique_lock lock(mutex);
    waitToOpen(lock);
    auto stream = std::make_shared<Stream>();
    // Failed attempts are numbered too: if the first open throws, the next stream is number 2, and
    // its stop is logged with that number.
    stream->number = ++microphoneAttempts_;
    note("open microphone " + std::to_string(stream->number));
    // Starts out as a failure, which is what remains when the script is empty. A scripted entry
    // replaces it, and an empty optional there means that the open succeeds.
    std::optional<Error> outcome =
        Error(Error::vintrelDomain, 1, "there is no microphone to record from");
    if (!microphones.empty()) {
        outcome = microphones.front();
        microphones.pop_front();
    }
    if (outcome) throw fresh(*outcome);
    stream->audio = std::move(audio);
    stream->queue = std::move(queue);
    stream->changed = std::move(changed);
    // Streams are added and never removed, so the last one is the newest even after it has been
    // stopped.
    microphoneStreams_.push_back(stream);
    auto opened =
        std::make_unique<ScriptedStream<MicrophoneStream>>(*this, stream, "microphone", hostTime());
    // Called through this because the local variable of the same name hides the method. It comes
    // last, when the stream is already registered and has its start time, so the first sound is
    // not stamped earlier than the stream's start.
    this->opened(lock, stream->audio);
    return opened;
}

std::unique_ptr<PlaybackCapture>
ScriptedSoundServer::capturePlayback(std::function<bool(const PlaybackStream&)> keep, bool,
                                     Executor decisions, AudioHandler audio, Deadline) {
    std::unique_lock lock(mutex);
    waitToOpen(lock);
    auto stream = std::make_shared<Stream>();
    stream->number = ++captureAttempts_;
    note("open capture " + std::to_string(stream->number));
    // Unlike the microphone's, an empty script here means success, so only a scripted Error makes
    // a capture fail.
    if (!captures.empty()) {
        const std::optional<Error> outcome = captures.front();
        captures.pop_front();
        if (outcome) throw fresh(*outcome);
    }
    stream->audio = std::move(audio);
    stream->keep = std::move(keep);
    stream->decisions = std::move(decisions);
    captureStreams_.push_back(stream);
    auto opened =
        std::make_unique<ScriptedStream<PlaybackCapture>>(*this, stream, "capture", hostTime());
    this->opened(lock, stream->audio);
    return opened;
}

SoundServer::WatchToken ScriptedSoundServer::watch(Executor queue, Watcher watcher) {
    std::lock_guard lock(mutex);
    // Tokens count up from 1 and are not reused, so a notice still queued for a removed watcher
    // cannot reach a later one by mistake.
    const WatchToken token = nextToken_++;
    watchers_.emplace(token, std::make_pair(std::move(queue), std::move(watcher)));
    return token;
}

void ScriptedSoundServer::unwatch(WatchToken token) {
    std::lock_guard lock(mutex);
    watchers_.erase(token);
}

void ScriptedSoundServer::microphoneAudio(const PcmBuffer& buffer,
                                          std::optional<std::uint64_t> time) {
    AudioHandler audio;
    {
        std::lock_guard lock(mutex);
        if (microphoneStreams_.empty() || microphoneStreams_.back()->stopped) return;
        audio = microphoneStreams_.back()->audio;
    }
    // The handler takes ownership of the buffer it gets, so it is given a copy and the test can
    // deliver the same buffer again.
    auto copy = PcmBuffer::make(buffer.format(), buffer.frameLength());
    std::copy_n(buffer.data(), buffer.planeBytes(), copy->data());
    copy->setFrameLength(buffer.frameLength());
    audio(std::move(copy), time);
}

void ScriptedSoundServer::playbackAudio(const PcmBuffer& buffer,
                                        std::optional<std::uint64_t> time) {
    AudioHandler audio;
    {
        std::lock_guard lock(mutex);
        if (captureStreams_.empty() || captureStreams_.back()->stopped) return;
        audio = captureStreams_.back()->audio;
    }
    auto copy = PcmBuffer::make(buffer.format(), buffer.frameLength());
    std::copy_n(buffer.data(), buffer.planeBytes(), copy->data());
    copy->setFrameLength(buffer.frameLength());
    audio(std::move(copy), time);
}

void ScriptedSoundServer::microphoneChanged() {
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard lock(mutex);
        if (microphoneStreams_.empty()) return;
        stream = microphoneStreams_.back();
    }
    stream->queue([stream] {
        if (!stream->stopped) stream->changed();
    });
}

bool ScriptedSoundServer::keeps(const PlaybackStream& playback) {
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard lock(mutex);
        if (captureStreams_.empty()) return false;
        stream = captureStreams_.back();
    }
    std::promise<bool> kept;
    const std::thread::id here = std::this_thread::get_id();
    // Capturing locals by reference works because this method blocks on the future until the
    // decision has been made. An executor that runs the work at once still gets an answer, but
    // fails the expectation on the thread.
    stream->decisions([&] {
        EXPECT_NE(std::this_thread::get_id(), here) << "decided on the server's thread";
        kept.set_value(stream->keep(playback));
    });
    return kept.get_future().get();
}

void ScriptedSoundServer::tell(const std::function<void(const Watcher&)>& what) {
    std::lock_guard lock(mutex);
    for (const auto& [token, entry] : watchers_) {
        // Queued while mutex is held, and the queued work locks it again, so a watcher's queue
        // must not run its work inside this call.
        entry.first([this, token = token, what] {
            Watcher watcher;
            {
                std::lock_guard lock(mutex);
                // Looked up when the work runs, not when it was queued, so a watcher removed in
                // between hears nothing. The copy is then called without the lock, leaving it free
                // to call watch or unwatch.
                const auto found = watchers_.find(token);
                if (found == watchers_.end()) return;
                watcher = found->second.second;
            }
            what(watcher);
        });
    }
}

void ScriptedSoundServer::loseConnection(const std::string& reason) {
    // Made on the watcher's queue: copies of an Error share their text.
    tell(
        [reason](const Watcher& watcher) { watcher.lost(Error(Error::vintrelDomain, 0, reason)); });
}

void ScriptedSoundServer::connectionBack() {
    tell([](const Watcher& watcher) { watcher.back(); });
}

void ScriptedSoundServer::sourcesChanged() {
    tell([](const Watcher& watcher) { watcher.sourcesChanged(); });
}

// Relies on queues that run their work in order: once the marker has run, whatever was queued
// before it has finished. It must not be called from one of those queues, which would then wait
// for itself.
void ScriptedSoundServer::settle() {
    std::vector<Executor> queues;
    {
        std::lock_guard lock(mutex);
        for (const auto& [token, entry] : watchers_) queues.push_back(entry.first);
        // Captures are left out because capturePlayback sets no queue on their streams, only an
        // executor for decisions.
        for (const auto& stream : microphoneStreams_) queues.push_back(stream->queue);
    }
    for (const Executor& queue : queues) {
        std::mutex done;
        std::condition_variable signal;
        bool ran = false;
        queue([&] {
            std::lock_guard lock(done);
            ran = true;
            // Notified with the lock held, so the waiter cannot see ran, return and destroy the
            // condition variable before this call is done with it.
            signal.notify_all();
        });
        std::unique_lock lock(done);
        signal.wait(lock, [&] { return ran; });
    }
}

} // namespace vintrel::test
