// SPDX-License-Identifier: Apache-2.0
// The echo cancellers: speexdsp's adaptive filter, and WebRTC's audio
// processing module, the engine behind the sound servers' own echo-cancel
// modules.

#include "platform/audio/EchoCanceller.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <vector>

#include <speex/speex_echo.h>
#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "common/Error.hpp"
#include "common/Samples.hpp"

namespace vintrel {

namespace {

Error engineFailure(const char* what, int status) {
    return Error(Error::vintrelDomain, status,
                 std::string(what) + " failed (" + std::to_string(status) + ")");
}

// The filter spans this much of the room behind the reference it is handed:
// what the caller's delay finding leaves of the path, and the room's early
// reverberation (its suppressor takes the rest). A longer one leaves less
// of a long reverberation but learns a changed path more slowly: measured
// against a quarter of a second, a fifth leaves the near end over the echo
// in double talk 0.3 to 0.6 dB lower and takes the echo 1 to 7 dB further
// down 2 to 4 s after the path changed.
constexpr double filterSeconds = 0.2;

struct SpeexEchoDeleter {
    void operator()(SpeexEchoState* state) const { speex_echo_state_destroy(state); }
};

std::unique_ptr<webrtc::AudioProcessing> makeWebrtc(int rate) {
    webrtc::Config config;
    // The filter covers 128 ms of room and the engine finds the delay in
    // front of it by itself, since what the two signals share is known
    // only from their own content: the timeline aligns them to the moment
    // of playing, and the rest is the room, the device and the transport.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    std::unique_ptr<webrtc::AudioProcessing> processing(webrtc::AudioProcessing::Create(config));
    if (!processing) throw engineFailure("setting up the echo canceller", -1);
    const webrtc::StreamConfig stream(rate, 1);
    const webrtc::ProcessingConfig layout{{stream, stream, stream, stream}};
    if (const int status = processing->Initialize(layout); status != 0) {
        throw engineFailure("setting up the echo canceller", status);
    }
    // Echo removal only: no noise suppression, gain control or filtering
    // that would change the near end's own sound.
    processing->high_pass_filter()->Enable(false);
    processing->noise_suppression()->Enable(false);
    processing->gain_control()->Enable(false);
    processing->echo_cancellation()->enable_drift_compensation(false);
    // Its suppressor takes out what its filter leaves, and in double talk
    // some of the near end with it; the high level comes out ahead of the
    // others measured as the near end over what is left of the echo.
    processing->echo_cancellation()->set_suppression_level(
        webrtc::EchoCancellation::kHighSuppression);
    if (const int status = processing->echo_cancellation()->Enable(true); status != 0) {
        throw engineFailure("starting the echo canceller", status);
    }
    return processing;
}

} // namespace

struct EchoCanceller::Engines {
    Engine kind;
    std::unique_ptr<SpeexEchoState, SpeexEchoDeleter> filter;
    // The filter takes the lowest frequencies out of the microphone before
    // it looks for the echo. What it took out as echo is its output less
    // the microphone filtered alike: the output of a second one that never
    // hears the speakers.
    std::unique_ptr<SpeexEchoState, SpeexEchoDeleter> plain;
    std::vector<std::int16_t> heard, played, left, silence, heardAsFiltered;
    std::unique_ptr<webrtc::AudioProcessing> webrtc;
    webrtc::StreamConfig stream;
    std::vector<float> reference;
};

EchoCanceller::EchoCanceller(int rate, Engine engine)
    : frameSamples_(static_cast<std::size_t>(rate / 100)), engines_(std::make_unique<Engines>()) {
    Engines& engines = *engines_;
    engines.kind = engine;
    if (engine == Engine::webrtc) {
        engines.webrtc = makeWebrtc(rate);
        engines.stream = webrtc::StreamConfig(rate, 1);
        engines.reference.resize(frameSamples_);
        return;
    }
    const auto frame = static_cast<int>(frameSamples_);
    engines.filter.reset(speex_echo_state_init(frame, static_cast<int>(filterSeconds * rate)));
    if (!engines.filter) throw engineFailure("setting up the echo canceller", -1);
    engines.plain.reset(speex_echo_state_init(frame, frame));
    if (!engines.plain) throw engineFailure("setting up the echo canceller", -1);
    for (SpeexEchoState* state : {engines.filter.get(), engines.plain.get()}) {
        int sampleRate = rate;
        speex_echo_ctl(state, SPEEX_ECHO_SET_SAMPLING_RATE, &sampleRate);
    }
    engines.silence.resize(frameSamples_);
    engines.heardAsFiltered.resize(frameSamples_);
    engines.heard.resize(frameSamples_);
    engines.played.resize(frameSamples_);
    engines.left.resize(frameSamples_);
}

EchoCanceller::~EchoCanceller() = default;

bool EchoCanceller::tellsEcho() const noexcept { return engines_->kind == Engine::filter; }

void EchoCanceller::process(std::span<const float> microphone, std::span<const float> reference,
                            std::span<float> out, std::span<float> echo) {
    assert(microphone.size() == frameSamples_ && reference.size() == frameSamples_ &&
           out.size() == frameSamples_);
    Engines& engines = *engines_;
    if (engines.kind == Engine::filter) {
        assert(echo.size() == frameSamples_);
        std::transform(microphone.begin(), microphone.end(), engines.heard.begin(),
                       sampleFromFloat);
        std::transform(reference.begin(), reference.end(), engines.played.begin(), sampleFromFloat);
        speex_echo_cancellation(engines.filter.get(), engines.heard.data(), engines.played.data(),
                                engines.left.data());
        speex_echo_cancellation(engines.plain.get(), engines.heard.data(), engines.silence.data(),
                                engines.heardAsFiltered.data());
        for (std::size_t k = 0; k < frameSamples_; ++k) {
            const float left = toFloat(engines.left[k]);
            echo[k] = toFloat(engines.heardAsFiltered[k]) - left;
            out[k] = left;
        }
        return;
    }
    webrtc::AudioProcessing& processing = *engines.webrtc;
    std::copy(reference.begin(), reference.end(), engines.reference.begin());
    const float* reverseIn[] = {engines.reference.data()};
    float* reverseOut[] = {engines.reference.data()};
    processing.ProcessReverseStream(reverseIn, engines.stream, engines.stream, reverseOut);
    // Both signals come from one timeline: nothing lies between handing
    // over the reference and the microphone's frame but the echo path.
    processing.set_stream_delay_ms(0);
    if (out.data() != microphone.data())
        std::copy(microphone.begin(), microphone.end(), out.begin());
    float* streamData[] = {out.data()};
    processing.ProcessStream(streamData, engines.stream, engines.stream, streamData);
}

} // namespace vintrel
