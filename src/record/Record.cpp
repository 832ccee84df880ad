// SPDX-License-Identifier: Apache-2.0
#include "record/Record.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "audio/Resampler.hpp"
#include "common/Error.hpp"
#include "common/EventStream.hpp"
#include "common/HostClock.hpp"
#include "platform/dispatch/LineReader.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/pulse/ServerProbe.hpp"
#include "platform/sound/SoundServer.hpp"
#include "record/ComputerTrack.hpp"
#include "record/Track.hpp"
#include "sources/Microphone.hpp"

namespace vintrel {

std::vector<std::shared_ptr<SignalSource>>& signalSources() {
    static auto* sources = new std::vector<std::shared_ptr<SignalSource>>();
    return *sources;
}

namespace {

using namespace std::chrono_literals;

const char* const microphoneFile = "microphone.wav";
const char* const microphoneName = "microphone";
const char* const computerFile = "computer.wav";
constexpr auto levelInterval = 100ms;
constexpr auto headerInterval = 1s;
constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};
const char* const stopWord = "stop";

// Microphone authorization status values.
constexpr int notDetermined = 0;
constexpr int denied = 2;
constexpr int authorized = 3;

const char* const permissionMessage =
    "Corvane may not use the microphone. Allow it in System Settings, Privacy & Security, "
    "Microphone.";

// Ends the process once its last line has reached the parent (or the
// parent has closed our output). Every file is closed by now; running static
// destructors would only race the threads of the sources and queues that are
// still alive.
[[noreturn]] void endProcess(int status) {
    std::fflush(nullptr);
    waitForEvents();
    std::_Exit(status);
}

[[noreturn]] void failRecording(const std::string& message) {
    emitError(message);
    endProcess(1);
}

bool isFolder(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string appendingComponent(const std::string& dir, const std::string& name) {
    std::string path = dir;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) return name;
    if (path.back() != '/') path.push_back('/');
    return path + name;
}

// The sound server stands in for the permission: one that takes the
// connection is "authorized", one that refuses access is "denied", and none
// at all is "not determined", so the request below settles it.
int microphoneAuthorization(const ServerProbe& probe) {
    switch (probe.answer) {
    case ServerAnswer::accepted: return authorized;
    case ServerAnswer::refused: return denied;
    case ServerAnswer::none: return notDetermined;
    }
    return notDetermined;
}

// There is nobody to ask: the answer is "granted", so that a missing server
// is reported by the microphone's start with the real reason.
bool requestMicrophone() { return true; }

// Stands in for the system version test: a fact of the machine, so the
// answer of the permission's probe serves. A second connection while the
// microphone's runs would tell nothing new.
bool computerAudioSupported(const ServerProbe& probe) {
    return probe.answer == ServerAnswer::accepted && probe.capturesPlayback;
}

// Unicode space separators as UTF-8, plus the tab: what is trimmed from both
// ends of an input line.
bool takeSpace(std::string_view& text, bool fromFront) {
    static const std::string_view spaces[] = {"\t",           " ",
                                              "\xc2\xa0",     "\xe1\x9a\x80",
                                              "\xe2\x80\x80", "\xe2\x80\x81",
                                              "\xe2\x80\x82", "\xe2\x80\x83",
                                              "\xe2\x80\x84", "\xe2\x80\x85",
                                              "\xe2\x80\x86", "\xe2\x80\x87",
                                              "\xe2\x80\x88", "\xe2\x80\x89",
                                              "\xe2\x80\x8a", "\xe2\x80\xaf",
                                              "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (const auto space : spaces) {
        if (fromFront ? text.starts_with(space) : text.ends_with(space)) {
            fromFront ? text.remove_prefix(space.size()) : text.remove_suffix(space.size());
            return true;
        }
    }
    return false;
}

bool isStopLine(std::string_view line) {
    while (takeSpace(line, true)) {}
    while (takeSpace(line, false)) {}
    return line == stopWord;
}

// What the recording keeps until the process ends. Touched only on the
// main queue once start-up is over.
struct Recording {
    std::shared_ptr<Track> microphoneTrack;
    std::shared_ptr<Microphone> microphone;
    // What the output plays, with --cancel-echo.
    std::shared_ptr<Microphone> playedSound;
    std::shared_ptr<Track> computerTrack;
    std::function<void(std::uint64_t until)> stopComputer = [](std::uint64_t) {};
    std::uint64_t zero = 0;
    std::vector<std::shared_ptr<Track>> tracks;
    std::shared_ptr<TimerSource> levelTimer;
    std::shared_ptr<TimerSource> headerTimer;
    bool stopped = false;
};

void emitLevels(const Recording& recording) {
    const double microphone = recording.microphoneTrack->takeLevel();
    const double computer = recording.computerTrack ? recording.computerTrack->takeLevel() : 0.0;
    // A meter wants the newest value: a parent that is not reading gets no
    // backlog of these, and the main queue never waits for it.
    emit({{"event", JSONValue::string("level")},
          {"microphone", JSONValue::level(microphone)},
          {"computer", JSONValue::level(computer)}},
         Delivery::droppable);
}

void refreshHeaders(const Recording& recording) {
    for (const auto& track : recording.tracks) track->updateHeader();
}

[[noreturn]] void stopRecording(Recording& recording) {
    const std::uint64_t stopInstant = hostTime();
    recording.levelTimer->cancel();
    recording.headerTimer->cancel();
    // Each source hands over what the server has already captured.
    soundServer()->finishing();
    recording.microphone->stop(stopInstant);
    if (recording.playedSound) recording.playedSound->stop(stopInstant);
    recording.stopComputer(stopInstant);
    // Every file runs to the stop instant, silence where no source
    // delivered (a microphone that went away early, say).
    auto length = static_cast<std::int64_t>(seconds(recording.zero, stopInstant) * outputRate);
    for (const auto& track : recording.tracks) track->endOfInput();
    for (const auto& track : recording.tracks) length = std::max(length, track->frames());
    for (const auto& track : recording.tracks) track->finish(length);
    const auto rate = static_cast<std::int64_t>(outputRate);
    emit({{"event", JSONValue::string("stopped")},
          {"length", JSONValue::integer(length * 1000 / rate)}});
    endProcess(0);
}

// Starts capturing what the output plays, whose echo the microphone's track
// removes; without it the microphone is recorded as it is. `next` runs once
// it is settled either way.
void startPlayedSound(const std::shared_ptr<Recording>& recording, std::function<void()> next) {
    const std::shared_ptr<AudioSink> sink = recording->microphoneTrack->referenceSink();
    auto source = std::make_shared<Microphone>(sink, emitError, mainQueueExecutor(), soundServer(),
                                               Microphone::Input::defaultOutput);
    // The source holds this until it reports, and lets go of it then.
    source->start([recording, source, sink, next](std::optional<Error> failure) {
        if (failure) {
            sink->interrupted();
            emitError(echoKeptMessage + failure->description());
        } else {
            recording->playedSound = source;
        }
        next();
    });
}

void startComputer(const std::shared_ptr<Recording>& recording, const std::string& dir,
                   std::optional<std::int32_t> exclude, const ServerProbe& server,
                   std::function<void()> next) {
    // On failure the recording goes on with the microphone alone.
    startComputerTrack(appendingComponent(dir, computerFile), recording->zero, exclude,
                       computerAudioSupported(server), mainQueueExecutor(), soundServer(),
                       [recording, next](std::optional<ComputerTrack> computer) {
                           if (computer) {
                               recording->tracks.push_back(computer->track);
                               recording->computerTrack = computer->track;
                               recording->stopComputer =
                                   [source = computer->source](std::uint64_t until) {
                                       source->stop(until);
                                   };
                           }
                           next();
                       });
}

// Everything is started: the level and header timers run, and the stop
// signals and standard input are watched.
void recordUntilStopped(const std::shared_ptr<Recording>& recording) {
    MainQueue& main = MainQueue::shared();
    recording->levelTimer = main.repeat(levelInterval, [recording] { emitLevels(*recording); });
    recording->headerTimer =
        main.repeat(headerInterval, [recording] { refreshHeaders(*recording); });

    const std::function<void()> stopHandler = [recording] {
        if (recording->stopped) return;
        recording->stopped = true;
        stopRecording(*recording);
    };
    for (const int signal : stopSignals) {
        signalSources().push_back(main.watchSignal(signal, stopHandler));
    }

    startLineReader(STDIN_FILENO, "vintrel.input", isStopLine, [stopHandler] {
        MainQueue::shared().async(stopHandler);
    }).detach();
}

} // namespace

void runRecord(const std::string& dir, bool computer, std::optional<std::int32_t> exclude,
               bool cancelEcho) {
    std::signal(SIGPIPE, SIG_IGN);

    if (!isFolder(dir)) failRecording("the folder " + dir + " does not exist");

    const ServerProbe server = probeSoundServer();
    const int status = microphoneAuthorization(server);
    if (status != authorized && !(status == notDetermined && requestMicrophone())) {
        failRecording(permissionMessage);
    }

    const std::uint64_t zero = hostTime();

    auto recording = std::make_shared<Recording>();
    recording->zero = zero;
    const std::string microphonePath = appendingComponent(dir, microphoneFile);
    try {
        recording->microphoneTrack =
            std::make_shared<Track>(microphonePath, zero, microphoneName,
                                    cancelEcho ? Track::Echo::removed : Track::Echo::kept);
    } catch (const Error& error) {
        failRecording(error.description());
    }
    recording->microphone = std::make_shared<Microphone>(recording->microphoneTrack, emitError);
    // The sources open off the main queue and report back to it, one after
    // the other, so that the lines come in their order.
    recording->microphone->start([recording, microphonePath, dir, computer, exclude, cancelEcho,
                                  server](std::optional<Error> failure) {
        if (failure) {
            recording->microphoneTrack->finish(0);
            unlink(microphonePath.c_str());
            failRecording("the microphone could not be opened: " + failure->description());
        }
        const std::int64_t wall = unixMilliseconds();
        const std::uint64_t now = hostTime();
        const auto elapsed = static_cast<std::int64_t>(seconds(recording->zero, now) * 1000.0);
        emit({{"event", JSONValue::string("started")}, {"at", JSONValue::integer(wall - elapsed)}});

        recording->tracks = {recording->microphoneTrack};
        const std::function<void()> withComputer = [recording, dir, computer, exclude, server] {
            if (!computer) {
                recordUntilStopped(recording);
                return;
            }
            startComputer(recording, dir, exclude, server,
                          [recording] { recordUntilStopped(recording); });
        };
        if (cancelEcho) {
            startPlayedSound(recording, withComputer);
        } else {
            withComputer();
        }
    });

    dispatchMain();
}

} // namespace vintrel
