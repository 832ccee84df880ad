// SPDX-License-Identifier: Apache-2.0
#pragma once

// A sound server whose every answer the test decides, and which writes down
// every stream it opens and stops, in order. Used only to drive the sources
// through what a real server cannot be made to do on demand.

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
    // What a capture hands over when it is stopped: the mix up to `until`.
    bool flushAtStop = true;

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
    // The newest capture's decision on a stream.
    bool keeps(const PlaybackStream& stream);
    // Notices to every watcher, through its queue.
    void loseConnection(const std::string& reason);
    void connectionBack();
    void sourcesChanged();
    // Runs `work` through every watcher's queue and waits until all ran.
    void settle();

    // ---- SoundServer

    std::unique_ptr<MicrophoneStream> openMicrophone(AudioHandler audio, Executor queue,
                                                     std::function<void()> changed) override;
    // What the output plays follows the same script as the microphone.
    std::unique_ptr<MicrophoneStream> openOutputSound(AudioHandler audio, Executor queue,
                                                      std::function<void()> changed) override {
        return openMicrophone(std::move(audio), std::move(queue), std::move(changed));
    }
    std::unique_ptr<PlaybackCapture>
    capturePlayback(std::function<bool(const PlaybackStream&)> keep, AudioHandler audio) override;
    WatchToken watch(Executor queue, Watcher watcher) override;
    void unwatch(WatchToken token) override;

    struct Stream {
        int number = 0;
        AudioHandler audio;
        Executor queue;
        std::function<void()> changed;
        std::function<bool(const PlaybackStream&)> keep;
        bool stopped = false;
    };
    void note(const std::string& call);
    std::mutex mutex;

private:
    void tell(const std::function<void(const Watcher&)>& what);

    std::vector<std::string> calls_;
    std::vector<std::shared_ptr<Stream>> microphoneStreams_;
    std::vector<std::shared_ptr<Stream>> captureStreams_;
    std::map<WatchToken, std::pair<Executor, Watcher>> watchers_;
    WatchToken nextToken_ = 1;
    int microphoneAttempts_ = 0;
    int captureAttempts_ = 0;
};

} // namespace vintrel::test
