// SPDX-License-Identifier: Apache-2.0
#include "commands/Check.hpp"

#include "common/EventStream.hpp"
#include "platform/pulse/ServerProbe.hpp"

namespace vintrel {

namespace {

// Both answers come from one connection attempt, so that check costs one
// bounded wait, not two.
const ServerProbe& serverProbe() {
    // Probed on the first call and kept until the process ends, so a sound server that starts
    // later does not change the answer.
    static const ServerProbe probe = probeSoundServer();
    return probe;
}

} // namespace

int microphoneAuthorizationStatus() {
    // A server that refuses reads as "denied" in the end, one that gives no answer as
    // "undetermined".
    switch (serverProbe().answer) {
    case ServerAnswer::accepted: return 3;
    case ServerAnswer::refused: return 2;
    case ServerAnswer::none: return 0;
    }
    return 0;
}

std::string microphoneAccessText(int status) {
    switch (status) {
    // microphoneAuthorizationStatus() does not return 1; it is worded like a refusal for callers
    // that pass it.
    case 1:
    case 2: return "denied";
    case 3: return "granted";
    default: return "undetermined";
    }
}

std::string microphoneAccess() { return microphoneAccessText(microphoneAuthorizationStatus()); }

std::string computerAccess() {
    const ServerProbe& probe = serverProbe();
    // Even a server that can capture playback yields only "undetermined", never "granted"; a
    // refused or absent server yields "unsupported".
    return probe.answer == ServerAnswer::accepted && probe.capturesPlayback ? "undetermined"
                                                                            : "unsupported";
}

std::string osText(const KernelVersion& version) {
    return "Linux " + std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.patch);
}

std::string osName() { return osText(kernelVersion()); }

void runCheck() {
    // This call triggers the probe and may wait for it; computerAccess() then reuses the result.
    const std::string microphone = microphoneAccess();
    const std::string computer = computerAccess();
    const std::string os = osName();
    emit({{"microphone", JSONValue::string(microphone)},
          {"computer", JSONValue::string(computer)},
          {"os", JSONValue::string(os)}});
}

} // namespace vintrel
