// SPDX-License-Identifier: Apache-2.0
#include "commands/FileCommands.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace vintrel {

// Checks paths with system calls and reports a refusal by throwing.
void requireReadable(const std::string& path) {
    if (access(path.c_str(), R_OK) != 0)
        throw commandFailure("cannot read " + path + ": no such file");
}

void refuseOverwritingInput(const std::string& input, const std::string& output) {
    struct stat in {};
    struct stat out {};
    // An output that does not exist yet cannot be the input.
    if (stat(input.c_str(), &in) != 0 || stat(output.c_str(), &out) != 0) return;
    // Comparing device and inode also catches links to the input.
    if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
        throw commandFailure("cannot write " + output + ": it is the input file");
    }
}

} // namespace vintrel
