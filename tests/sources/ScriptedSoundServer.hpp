// SPDX-License-Identifier: Apache-2.0
#pragma once

// A sound server whose every answer the test decides, and which writes down
// every stream it opens and stops, in order. Used only to drive the sources
// through what a real server cannot be made to do on demand.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sound/SoundServer.hpp"

namespace vintrel::test {

class ScriptedSoundServer final : public SoundServer {
public:
    // ---- the script

    // Outcomes of the next openMicrophone calls, in order: nothing opens
    // one, an Error is thrown. Once they run out, there is no microphone.
    std::deque<std::optional<Error>> microphones;
    // Outcomes of the next capturePlayback calls; once they run out, every
    // capture opens.
    std::deque<std::optional<Error>> captures;
    // What a stream hands over when it is stopped: silence from where it
    // began up to `until`, as a capture's mix or a microphone's last
    // buffers would.
    bool flushAtStop = false;
    // Every stream hands over a tenth of a second of sound as it opens,
    // before the open returns, as a stream that is quick to start can.
    bool soundAtOpen = false;
    // While set, every open waits before it answers, as on a server that
    // is slow to: opensBegun() tells how many have come that far.
    void holdOpens();
    void releaseOpens();
    int opensBegun();

    // ---- what happened

    std::vector<std::string> calls();
    void clearCalls();
    int watcherCount();

    // ---- the server's side, as its threads would do it

    // Audio of the newest microphone stream or capture (on this thread).
    void microphoneAudio(const PcmBuffer& buffer, std::optional<std::uint64_t> time);
    void playbackAudio(const PcmBuffer& buffer, std::optional<std::uint64_t> time);
    // The newest microphone stream's change notice, through its queue.
    void microphoneChanged();
    // The newest capture's decision on a stream, made where the capture
    // was told to make it; and whether it was made on the server's own
    // thread (this one), which it never should be.
    bool keeps(const PlaybackStream& stream);
    // Notices to every watcher, through its queue.
    void loseConnection(const std::string& reason);
    void connectionBack();
    void sourcesChanged();
    // Runs `work` through every watcher's queue and waits until all ran.
    void settle();

    // ---- SoundServer

    std::unique_ptr<MicrophoneStream> openMicrophone(AudioHandler audio, Executor queue,
                                                     std::function<void()> changed,
                                                     Deadline deadline) override;
    // What the output plays follows the same script as the microphone.
    std::unique_ptr<MicrophoneStream> openOutputSound(AudioHandler audio, Executor queue,
                                                      std::function<void()> changed,
                                                      Deadline deadline) override {
        return openMicrophone(std::move(audio), std::move(queue), std::move(changed), deadline);
    }
    std::unique_ptr<PlaybackCapture>
    capturePlayback(std::function<bool(const PlaybackStream&)> keep, bool everyProgram,
                    Executor decisions, AudioHandler audio, Deadline deadline) override;
    WatchToken watch(Executor queue, Watcher watcher) override;
    void unwatch(WatchToken token) override;

    struct Stream {
        int number = 0;
        AudioHandler audio;
        Executor queue;
        std::function<void()> changed;
        std::function<bool(const PlaybackStream&)> keep;
        Executor decisions;
        bool stopped = false;
    };
    void note(const std::string& call);
    std::mutex mutex;

private:
    void tell(const std::function<void(const Watcher&)>& what);
    // With `lock` of `mutex` held: waits while opens are held.
    void waitToOpen(std::unique_lock<std::mutex>& lock);
    // With `lock` held: lets it go, and hands over soundAtOpen's sound.
    void opened(std::unique_lock<std::mutex>& lock, const AudioHandler& audio);

    std::vector<std::string> calls_;
    std::vector<std::shared_ptr<Stream>> microphoneStreams_;
    std::vector<std::shared_ptr<Stream>> captureStreams_;
    std::map<WatchToken, std::pair<Executor, Watcher>> watchers_;
    WatchToken nextToken_ = 1;
    int microphoneAttempts_ = 0;
    int captureAttempts_ = 0;
    bool holding_ = false;
    int opensBegun_ = 0;
    std::condition_variable opensChanged_;
};

} // namespace vintrel::test
