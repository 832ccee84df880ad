// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vintrel::fuzz {

// Runs one file command on `size` bytes given as its input file and checks
// what the command promises whatever the input: it either finishes, leaving
// an output that `acceptOutput` approves, or fails with one diagnostic that
// names one of its files, leaving no output behind. A broken promise aborts,
// which the fuzzer reports as a crash.
//
// `command` is called with the input and output paths. Commands report a
// failure as an Error, so it ends only the command and the next input can
// run in the same process.
void runFileCommand(const std::uint8_t* data, std::size_t size, const std::string& outputName,
                    const std::function<void(const std::string&, const std::string&)>& command,
                    const std::function<bool(const std::string&)>& acceptOutput);

// Whether `path` is a WAV file in the recorder's output format whose header
// describes exactly the samples it holds.
bool isWholeOutputWav(const std::string& path);

} // namespace vintrel::fuzz
