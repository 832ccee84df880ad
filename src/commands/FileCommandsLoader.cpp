// SPDX-License-Identifier: Apache-2.0
// encode and convert as the executable sees them: they run from a library
// loaded on first use, so that the other commands never load FFmpeg.
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

#include "commands/Convert.hpp"
#include "commands/Encode.hpp"
#include "commands/FileCommands.hpp"

namespace vintrel {

namespace {

// Gives back null, or the failure's message to be released with free().
using FileCommand = char* (*)(const char* input, const char* output);

// In a build folder the library lies beside the executable; installed, it
// lies in a private folder at a fixed place relative to the executable's
// (VINTREL_FILE_COMMANDS_FROM_EXECUTABLE, "../lib/vintrel-recorder" or the
// like), so any installation prefix works. /proc/self/exe is the real file,
// so a symbolic link to the executable elsewhere finds it too.
std::string libraryPath() {
    const std::string name = "libvintrel-file-commands.so";
    char executable[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    std::string folder = length > 0 ? std::string(executable, static_cast<std::size_t>(length)) : "";
    folder.erase(folder.rfind('/') + 1);
    if (access((folder + name).c_str(), F_OK) == 0) return folder + name;
    // Resolved by hand, so that a failure names a plain path.
    std::string relative = VINTREL_FILE_COMMANDS_FROM_EXECUTABLE;
    while (relative.starts_with("../") && folder.size() > 1) {
        folder.erase(folder.rfind('/', folder.size() - 2) + 1);
        relative.erase(0, 3);
    }
    return folder + relative + "/" + name;
}

FileCommand loadFileCommand(const char* name) {
    void* library = dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        throw commandFailure(std::string("cannot load the file commands: ") + dlerror());
    auto* command = reinterpret_cast<FileCommand>(dlsym(library, name));
    if (command == nullptr)
        throw commandFailure(std::string("cannot load the file commands: ") + dlerror());
    return command;
}

void runFileCommand(const char* name, const std::string& input, const std::string& output) {
    char* failure = loadFileCommand(name)(input.c_str(), output.c_str());
    if (failure == nullptr) return;
    const std::string message = failure;
    std::free(failure);
    throw commandFailure(message);
}

} // namespace

void encode(const std::string& input, const std::string& output) {
    runFileCommand("vintrelEncode", input, output);
}

void convert(const std::string& input, const std::string& output) {
    runFileCommand("vintrelConvert", input, output);
}

} // namespace vintrel
