// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "platform/system/SystemInfo.hpp"

namespace vintrel {

// Platform authorization status of the microphone: 0 not determined,
// 1 restricted, 2 denied, 3 authorized.
int microphoneAuthorizationStatus();

std::string microphoneAccess();
std::string computerAccess();
std::string osName();

// The words for each answer, apart from how they are found.
std::string microphoneAccessText(int status);
std::string osText(const KernelVersion& version);

// Prints one line: microphone permission, computer-audio capability, OS.
void runCheck();

} // namespace vintrel
