// SPDX-License-Identifier: Apache-2.0
// The echo canceller on WebRTC's audio processing module, the engine behind
// the sound servers' own echo-cancel modules.

#include "platform/audio/EchoCanceller.hpp"

#include <algorithm>
#include <cassert>
#include <vector>

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "common/Error.hpp"

namespace vintrel {

struct EchoCanceller::Engine {
    std::unique_ptr<webrtc::AudioProcessing> processing;
    webrtc::StreamConfig stream;
    std::vector<float> reference;
};

namespace {

Error engineFailure(const char* what, int status) {
    return Error(Error::vintrelDomain, status,
                 std::string(what) + " failed (" + std::to_string(status) + ")");
}

} // namespace

EchoCanceller::EchoCanceller(int rate)
    : frameSamples_(static_cast<std::size_t>(rate / 100)), engine_(std::make_unique<Engine>()) {
    webrtc::Config config;
    // The filter covers 128 ms of room and the engine finds the delay in
    // front of it by itself, since what the two signals share is known
    // only from their own content: the timeline aligns them to the moment
    // of playing, and the rest is the room, the device and the transport.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    engine_->processing.reset(webrtc::AudioProcessing::Create(config));
    if (!engine_->processing) throw engineFailure("setting up the echo canceller", -1);
    webrtc::AudioProcessing& processing = *engine_->processing;
    engine_->stream = webrtc::StreamConfig(rate, 1);
    const webrtc::ProcessingConfig layout{
        {engine_->stream, engine_->stream, engine_->stream, engine_->stream}};
    if (const int status = processing.Initialize(layout); status != 0) {
        throw engineFailure("setting up the echo canceller", status);
    }
    // Echo removal only: no noise suppression, gain control or filtering
    // that would change the near end's own sound.
    processing.high_pass_filter()->Enable(false);
    processing.noise_suppression()->Enable(false);
    processing.gain_control()->Enable(false);
    processing.echo_cancellation()->enable_drift_compensation(false);
    // The suppressor takes out what the filter leaves, and in double talk
    // some of the near end with it. The high level turns the near end down
    // further there, but the echo more so: measured as the near end over
    // what is left of the echo, it comes out 1 to 2 dB ahead of the
    // moderate and 2 to 3 dB ahead of the low level, and it takes out 5 to
    // 10 dB more where only the far end speaks. Where only the near end
    // speaks it is left as it is at every level.
    processing.echo_cancellation()->set_suppression_level(
        webrtc::EchoCancellation::kHighSuppression);
    if (const int status = processing.echo_cancellation()->Enable(true); status != 0) {
        throw engineFailure("starting the echo canceller", status);
    }
    engine_->reference.resize(frameSamples_);
}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::process(std::span<const float> microphone, std::span<const float> reference,
                            std::span<float> out) {
    assert(microphone.size() == frameSamples_ && reference.size() == frameSamples_ &&
           out.size() == frameSamples_);
    webrtc::AudioProcessing& processing = *engine_->processing;
    std::copy(reference.begin(), reference.end(), engine_->reference.begin());
    const float* reverseIn[] = {engine_->reference.data()};
    float* reverseOut[] = {engine_->reference.data()};
    processing.ProcessReverseStream(reverseIn, engine_->stream, engine_->stream, reverseOut);
    // Both signals come from one timeline: nothing lies between handing
    // over the reference and the microphone's frame but the echo path.
    processing.set_stream_delay_ms(0);
    if (out.data() != microphone.data())
        std::copy(microphone.begin(), microphone.end(), out.begin());
    float* streamData[] = {out.data()};
    processing.ProcessStream(streamData, engine_->stream, engine_->stream, streamData);
}

} // namespace vintrel
