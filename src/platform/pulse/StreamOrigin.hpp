// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <pulse/pulseaudio.h>
#include <string>
#include <vector>

#include "platform/pulse/PulseConnection.hpp"
#include "platform/sound/SoundServer.hpp"

namespace vintrel::pulse {

// Finds what a playback stream plays from the objects that belong with it
// on the server. What both servers tell (PulseAudio 16, PipeWire 0.3.65's
// PulseAudio service, for loopbacks and combined, remapped, echo-cancelled,
// LADSPA and filter-chain outputs):
//
// - A stream that a piece of the server plays belongs to that piece: on
//   PulseAudio it has no client and its owner module is the piece's; on
//   PipeWire it carries the piece's `node.link-group` (modules loaded
//   through the PulseAudio service carry an owner module as well, but
//   an echo canceller does not, nor do pieces PipeWire's own
//   configuration sets up). A program's stream has a client and no link
//   group.
// - The piece's other objects carry the same owner module or link group:
//   an output of its own (the stream then passes on what is played into
//   that output), and for a loopback a record stream, whose source is a
//   monitor (its monitor_of_sink names an output) or not.
//
// So a stream of a piece that has an output is StreamOrigin::output; else
// one whose piece records a monitor is ::monitor; else one whose piece
// records another source is ::source. Anything else, a stream the server
// cannot place, and a stream whose questions fail is ::program: heard, as
// any program's. That leaves heard: a program that records a monitor and
// plays it back through its own client stream, and a loopback from a
// source that itself is made from a monitor (a remapped monitor).
class OriginLookup {
public:
    using Done = std::function<void(StreamOrigin)>;

    // Nothing when the stream belongs to no piece of the server: it is a
    // program's. Otherwise asks the server, and calls `done` once, from
    // the server's thread, unless destroyed first (which cancels it). The
    // lookup may be destroyed from inside `done`.
    static std::unique_ptr<OriginLookup> start(pa_context* context, const pa_sink_input_info& info,
                                               Done done);

    OriginLookup(const OriginLookup&) = delete;
    OriginLookup& operator=(const OriginLookup&) = delete;

private:
    OriginLookup(pa_context* context, std::optional<std::uint32_t> module,
                 std::optional<std::string> group, Done done);

    bool sameBelonging(std::uint32_t ownerModule, std::uint32_t client,
                       const pa_proplist* properties) const;
    void next(pa_operation* operation);
    void finish(StreamOrigin origin);

    static void sinkListed(pa_context*, const pa_sink_info* info, int eol, void* data);
    static void recordListed(pa_context*, const pa_source_output_info* info, int eol, void* data);
    static void sourceFound(pa_context*, const pa_source_info* info, int eol, void* data);

    pa_context* context_;
    const std::optional<std::uint32_t> module_;
    const std::optional<std::string> group_;
    Done done_;
    bool hasOutput_ = false;
    std::vector<std::uint32_t> recorded_; // sources the piece records from
    bool recordsMonitor_ = false;
    std::size_t sourcesLeft_ = 0;
    Operation operation_;
};

} // namespace vintrel::pulse
