// SPDX-License-Identifier: Apache-2.0
#include "platform/pulse/ServerProbe.hpp"

#include <cstdlib>
#include <memory>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/timeval.h>

#include "platform/pulse/PulseConnection.hpp"

namespace vintrel {

namespace {

// Per-stream monitor capture came with protocol version 13.
constexpr std::uint32_t monitorStreamProtocol = 13;

struct MainloopDeleter {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};

} // namespace

void keepLibraryLogOffStandardError() {
    // The library reads these once, at its first log line.
    if (std::getenv("PULSE_LOG_JOURNAL") || std::getenv("PULSE_LOG_SYSLOG")) return;
    // Presence is what the test above looks for, so a variable set to an empty string counts as
    // the user's choice too. The final 0 tells setenv to leave an existing value alone.
    setenv("PULSE_LOG_SYSLOG", "1", 0);
}

// Blocks the calling thread while it runs a private main loop until the connection is ready, has
// failed or runs out of time. An empty result stands for no answer and no per-stream capture.
ServerProbe probeSoundServer(std::chrono::milliseconds limit) {
    keepLibraryLogOffStandardError();
    std::unique_ptr<pa_mainloop, MainloopDeleter> loop(pa_mainloop_new());
    if (!loop) return {};
    // Declared after the loop so that it is released first, while the main loop API it was given
    // still exists.
    pulse::Context context(pa_context_new(pa_mainloop_get_api(loop.get()), "Vintrel"));
    if (!context) return {};
    // No autospawn: asking must never start a server as a side effect.
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return {pa_context_errno(context.get()) == PA_ERR_ACCESS ? ServerAnswer::refused
                                                                 : ServerAnswer::none,
                false};
    }
    // One fixed deadline is shared by all passes: with a limit of 1000 ms, a wake-up after 300 ms
    // leaves 700 ms for the next wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context.get());
        if (state == PA_CONTEXT_READY) {
            return {ServerAnswer::accepted,
                    pa_context_get_server_protocol_version(context.get()) >= monitorStreamProtocol};
        }
        // Only the failed, terminated and unconnected states end up here; the steps of a handshake
        // still under way count as good.
        if (!PA_CONTEXT_IS_GOOD(state)) {
            return {pa_context_errno(context.get()) == PA_ERR_ACCESS ? ServerAnswer::refused
                                                                     : ServerAnswer::none,
                    false};
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        // A negative timeout would make the poll below wait without end, so the check has to come
        // before it.
        if (left.count() <= 0) return {};
        if (pa_mainloop_prepare(loop.get(), static_cast<int>(left.count())) < 0 ||
            pa_mainloop_poll(loop.get()) < 0 || pa_mainloop_dispatch(loop.get()) < 0) {
            return {};
        }
    }
}

} // namespace vintrel
