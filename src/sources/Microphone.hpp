// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>

#include "platform/sound/SoundServer.hpp"
#include "sources/AudioSink.hpp"
#include "sources/SourceLifecycle.hpp"

namespace vintrel {

// The line that says the computer's sound stays in the microphone's file,
// before the reason.
extern const std::string echoKeptMessage;

// The default microphone, handed to its sink buffer by buffer. It never
// follows the server to another source by itself: when the sources change
// under it, it opens the new default (SourceLifecycle).
//
// The same source records what the default output plays, for removing its
// echo from the microphone: it follows the default output the same way, and
// its one line says that the echo is not removed, and why.
//
// start() reports "there is no microphone to record from" (code 1; for the
// output "there is no output to listen to"), or why the server could not be
// reached or the stream opened.
class Microphone final : public SourceLifecycle {
public:
    enum class Input { defaultMicrophone, defaultOutput };

    // `mainQueue` runs start(), stop() and every notice.
    Microphone(std::shared_ptr<AudioSink> sink, ErrorReport report,
               Executor mainQueue = mainQueueExecutor(),
               std::shared_ptr<SoundServer> server = soundServer(),
               Input input = Input::defaultMicrophone);
};

} // namespace vintrel
