// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>

namespace vintrel {

enum class ServerAnswer {
    accepted, // a sound server took the connection
    refused,  // a sound server answered but denied access
    none,     // no sound server answered in time
};

struct ServerProbe {
    ServerAnswer answer = ServerAnswer::none;
    // The server can capture single playback streams (per-stream monitors).
    bool capturesPlayback = false;
};

// The sound server library writes its own warnings and errors on standard
// error, which the recorder keeps for its own messages (empty on success):
// they go to the system log instead, unless the user's environment already
// says where they go. Call it before the library's first use.
void keepLibraryLogOffStandardError();

// Connects to the user's sound server once, waiting at most `limit`.
ServerProbe probeSoundServer(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

} // namespace vintrel
