#pragma once

#include <string>

namespace vintrel {

// What encode and convert share about their files.

// Fails with "cannot read <path>: no such file" unless `path` names an
// existing, readable file.
void requireReadable(const std::string& path);

// Fails with "cannot write <output>: it is the input file" when `output`
// names the same file as `input`: creating the output would destroy the
// input before it was read.
void refuseOverwritingInput(const std::string& input, const std::string& output);

// Removes a failed command's output. Only a regular file is removed: an
// output such as /dev/null is a device the command must never delete.
void removeOutput(const std::string& path);

} // namespace vintrel
