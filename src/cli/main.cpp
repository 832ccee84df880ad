// SPDX-License-Identifier: Apache-2.0
#include <string>
#include <vector>

#include "cli/CommandLine.hpp"

// Hands runCommandLine the arguments after the program path; an argc of 0 gives an empty list.
int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return vintrel::runCommandLine(arguments);
}
