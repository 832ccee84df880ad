// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace vintrel {

// Removes from a microphone's signal the echo of what the speakers played:
// an adaptive filter learns the path from the played sound (the reference)
// to the microphone, which may delay it by up to half a second, and a
// suppressor takes out what the filter leaves. It follows a path that
// changes. Mono float samples (full scale 1.0) at `rate`, ten milliseconds
// at a time. Not for concurrent use.
class EchoCanceller {
public:
    // Throws an Error when the engine cannot be set up.
    explicit EchoCanceller(int rate);
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    // Samples in one call: ten milliseconds.
    std::size_t frameSamples() const noexcept { return frameSamples_; }

    // `reference` is what the speakers played during the same ten
    // milliseconds as `microphone` was captured, both taken from one
    // timeline; `out` gets the microphone without the echo (it may be
    // `microphone` itself). Each span holds frameSamples().
    void process(std::span<const float> microphone, std::span<const float> reference,
                 std::span<float> out);

private:
    struct Engine;
    std::size_t frameSamples_;
    std::unique_ptr<Engine> engine_;
};

} // namespace vintrel
