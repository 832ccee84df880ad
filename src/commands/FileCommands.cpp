#include "commands/FileCommands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "cli/Fail.hpp"

namespace vintrel {

void requireReadable(const std::string& path) {
    if (access(path.c_str(), R_OK) != 0) fail("cannot read " + path + ": no such file");
}

void removeOutput(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) unlink(path.c_str());
}

} // namespace vintrel
