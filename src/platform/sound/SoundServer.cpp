// SPDX-License-Identifier: Apache-2.0
#include "platform/sound/SoundServer.hpp"

namespace vintrel {

// The default for a server class that does not override this call: it throws at once and uses none
// of its arguments.
std::unique_ptr<MicrophoneStream> SoundServer::openOutputSound(AudioHandler, Executor,
                                                               std::function<void()>, Deadline) {
    throw Error(Error::vintrelDomain, 2, "the sound server cannot capture what its output plays");
}

} // namespace vintrel
