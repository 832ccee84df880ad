// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace vintrel {

// Takes out what an adaptive echo filter leaves of the echo: the room's
// late reverberation beyond the filter's reach and what the filter has not
// learnt yet. Frequency by frequency, it weighs what the filter left (the
// remainder) against the echo the filter found there, and holds back a
// frequency only as far as a share of that echo, decaying as a room's does,
// explains the remainder. Where the near end's own voice is louder than
// that, it is left alone, so that both sides can talk at once; where the
// speakers were silent, nothing is changed.
//
// Frames of mono float samples; the result comes one frame late. Not for
// concurrent use.
class EchoSuppressor {
public:
    // `frameSamples`: samples in each call; twice that must be a power of
    // two times a small odd number (160 and 320 are).
    explicit EchoSuppressor(std::size_t frameSamples);

    std::size_t frameSamples() const noexcept { return frame_; }
    // How many samples late `out` comes: one frame.
    std::size_t latency() const noexcept { return frame_; }

    // `remainder` is what the filter left of the microphone and `echo` what
    // it took out of it, for the same samples; `out` gets the remainder of
    // the frame before this one with the echo left in it held back. Each
    // span holds frameSamples(); `out` may be `remainder` itself.
    void process(std::span<const float> remainder, std::span<const float> echo,
                 std::span<float> out);

private:
    using Spectrum = std::vector<std::complex<float>>;
    void analyse(std::span<const float> history, std::span<const float> frame, Spectrum& spectrum);

    std::size_t frame_;
    std::vector<float> window_;
    // The last frame of each input (analysis spans two frames) and the
    // second half of the last frame made (overlap-add).
    std::vector<float> lastRemainder_, lastEcho_, overlap_;
    std::vector<float> residual_, gain_;
    Spectrum remainderSpectrum_, echoSpectrum_, scratch_, twiddles_;
    std::vector<float> block_;
};

} // namespace vintrel
