// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

namespace vintrel::test {

// A private headless PulseAudio for one test (scripts/pulse-server), with
// the outputs "speakers" (default) and "micfeed", and the default source
// "mic" that hears micfeed. Stopped, by its own process group, when the
// object goes.
class PrivateServer {
public:
    PrivateServer();
    ~PrivateServer();
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    bool running() const { return running_; }
    const std::string& folder() const { return folder_; }
    // "unix:<folder>/native"
    std::string address() const;
    // "PULSE_SERVER=unix:<folder>/native", for a child's environment.
    std::string environment() const;
    // Points this process's own libpulse clients at the server.
    void useInThisProcess() const;

    // Runs a command-line client (pactl, paplay, ...) against the server;
    // returns its exit status.
    int run(const std::string& program, const std::vector<std::string>& arguments) const;

    void stop();

private:
    std::string folder_;
    bool running_ = false;
};

} // namespace vintrel::test
