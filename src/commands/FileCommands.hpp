// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "common/Error.hpp"

namespace vintrel {

// What encode and convert share about their files.

// A failed file command: its description is the whole message, which the
// command line writes out.
inline Error commandFailure(const std::string& message) {
    return Error(Error::vintrelDomain, 1, message);
}

// Throws "cannot read <path>: no such file" unless `path` names an
// existing, readable file.
void requireReadable(const std::string& path);

// Throws "cannot write <output>: it is the input file" when `output` names
// the same file as `input`: creating the output would destroy the input
// before it was read.
void refuseOverwritingInput(const std::string& input, const std::string& output);

} // namespace vintrel
