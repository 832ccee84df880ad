// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace vintrel {

// Removes from a microphone's signal the echo of what the speakers played:
// an adaptive filter learns the path from the played sound (the reference)
// to the microphone and follows it when it changes. Mono float samples
// (full scale 1.0) at `rate`, ten milliseconds at a time. Not for concurrent
// use.
class EchoCanceller {
public:
    enum class Engine {
        // speexdsp's adaptive filter alone, over a fifth of a second of
        // room behind the reference it is handed: it leaves the near end
        // as it is, and a late part of the echo (a room's reverberation
        // beyond its reach) for a suppressor to take out; it tells what it
        // took out.
        filter,
        // WebRTC's audio processing, filter and suppressor in one: it finds
        // a delay of its own within a quarter of a second or so, and turns
        // the near end down where both sides talk at once.
        webrtc,
    };

    // Throws an Error when the engine cannot be set up.
    explicit EchoCanceller(int rate, Engine engine = Engine::filter);
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    // Samples in one call: ten milliseconds.
    std::size_t frameSamples() const noexcept { return frameSamples_; }
    // Whether process() fills `echo`.
    bool tellsEcho() const noexcept;

    // `reference` is what the speakers played during the same ten
    // milliseconds as `microphone` was captured, both taken from one
    // timeline. `out` gets the microphone without the echo (it may be
    // `microphone` itself), and `echo`, when tellsEcho(), what was taken
    // out of it. Each span holds
    // frameSamples() (`echo` may be empty otherwise).
    void process(std::span<const float> microphone, std::span<const float> reference,
                 std::span<float> out, std::span<float> echo = {});

private:
    struct Engines;
    std::size_t frameSamples_;
    std::unique_ptr<Engines> engines_;
};

} // namespace vintrel
