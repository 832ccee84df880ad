// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vintrel::test {

struct RunResult {
    int exitStatus = -1; // -1 when ended by a signal or not started
    int signal = 0;
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
};

// Runs `program` with `arguments`, feeding `input` on standard input, and
// collects both output channels. Kills the child after `limit`.
RunResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& input = "",
                     std::chrono::milliseconds limit = std::chrono::seconds(30),
                     const std::vector<std::string>& extraEnvironment = {});

// The recorder binary under test.
std::string recorderPath();

} // namespace vintrel::test
