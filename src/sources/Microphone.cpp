// SPDX-License-Identifier: Apache-2.0
#include "sources/Microphone.hpp"

namespace vintrel {

// Used for a failed start in Record.cpp and for a later loss here, so both read alike; the reason
// is appended to it.
const std::string echoKeptMessage = "the echo of the computer's audio is not removed: ";

namespace {

// Selects what sets the two inputs apart: the server call, the message prefix and the queue label.
// The rest is left to SourceLifecycle.
SourceLifecycle::Kind kindOf(Microphone::Input input) {
    const bool output = input == Microphone::Input::defaultOutput;
    // The unnamed executor is not needed here: both calls take `home` for their notices, along
    // with `changed`.
    return {[output](SoundServer& server, AudioHandler audio, Executor, Executor home,
                     std::function<void()> changed,
                     Deadline deadline) -> std::unique_ptr<CaptureStream> {
                if (output) {
                    return server.openOutputSound(std::move(audio), std::move(home),
                                                  std::move(changed), deadline);
                }
                return server.openMicrophone(std::move(audio), std::move(home), std::move(changed),
                                             deadline);
            },
            output ? echoKeptMessage : "the microphone stopped after the audio devices changed: ",
            output ? "vintrel.outsrc" : "vintrel.micsrc"};
}

} // namespace

// The input is used up in choosing the kind; nothing of it is stored in this class's constructor.
Microphone::Microphone(std::shared_ptr<AudioSink> sink, ErrorReport report, Executor mainQueue,
                       std::shared_ptr<SoundServer> server, Input input)
    : SourceLifecycle(kindOf(input), std::move(sink), std::move(report), std::move(mainQueue),
                      std::move(server)) {}

} // namespace vintrel
