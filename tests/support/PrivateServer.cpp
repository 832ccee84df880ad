// SPDX-License-Identifier: Apache-2.0
#include "PrivateServer.hpp"

#include <cstdlib>
#include <filesystem>

#include "Subprocess.hpp"

namespace vintrel::test {

namespace {
// Each step of the server's life is one run of the script with the temporary folder as its
// argument, so that path is all that ties the start, the stop and the clients together. The folder
// goes last, because stopping still needs it.
std::string script() { return std::string(VINTREL_SOURCE_DIR) + "/scripts/pulse-server"; }
} // namespace

PrivateServer::PrivateServer() {
    char pattern[] = "/tmp/vintrel-server.XXXXXX";
    if (!mkdtemp(pattern)) return;
    folder_ = pattern;
    const auto started = runProgram(script(), {"start", folder_}, "", std::chrono::seconds(20));
    running_ = started.exitStatus == 0;
}

PrivateServer::~PrivateServer() {
    stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

void PrivateServer::stop() {
    // No folder was made, so nothing was started. After an explicit stop the destructor comes here
    // again and runs the script once more.
    if (folder_.empty()) return;
    runProgram(script(), {"stop", folder_}, "", std::chrono::seconds(10));
    running_ = false;
}

std::string PrivateServer::address() const { return "unix:" + folder_ + "/native"; }

std::string PrivateServer::environment() const { return "PULSE_SERVER=" + address(); }

void PrivateServer::useInThisProcess() const { setenv("PULSE_SERVER", address().c_str(), 1); }

int PrivateServer::run(const std::string& program, const std::vector<std::string>& arguments) const {
    // runProgram does not search PATH: "pactl" becomes "/usr/bin/pactl", while a name with a slash
    // stays as given.
    const std::string path = program.find('/') == std::string::npos ? "/usr/bin/" + program : program;
    return runProgram(path, arguments, "", std::chrono::seconds(30), {environment()}).exitStatus;
}

} // namespace vintrel::test
