// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/PcmBuffer.hpp"

namespace vintrel {

// Where a capture source hands its audio: the recording's track of it.
class AudioSink {
public:
    virtual ~AudioSink() = default;
    // A captured buffer and the host time of its first frame. Returns at
    // once; buffers are taken in the order they are handed over.
    virtual void deliver(std::shared_ptr<const PcmBuffer> buffer, std::uint64_t hostTime) = 0;
    // The source records nothing for now: its loudness reads 0 until audio
    // comes again, and the timeline's gap becomes silence.
    virtual void interrupted() = 0;
};

// How a source reports a failure the recording survives: one message text.
using ErrorReport = std::function<void(const std::string& message)>;

} // namespace vintrel
