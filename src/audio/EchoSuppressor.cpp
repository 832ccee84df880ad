// SPDX-License-Identifier: Apache-2.0
#include "audio/EchoSuppressor.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>

namespace vintrel {

namespace {

// The echo the filter left in a frequency, as a share of the echo it found
// there. A filter that has learnt the path leaves a few per cent, one
// still learning it (at the start, after the path changed) as much as it
// found or more; the room's late reverberation comes on top. Taking it as
// twice what was found holds the echo back while the filter learns, and
// costs the near end little, since where the near end is the louder the
// gain stays near one. Measured on a room with a second of reverberation
// against half as much: the near end over what is left of the echo in
// double talk is as good (16 to 17 dB ahead of the microphone as it is),
// the echo where only the far end speaks 5 to 8 dB further down, and 2 to
// 4 s after the path grew by 50 ms 14 to 18 dB further down.
constexpr float leftShare = 2.0f;
// What is left fades by this much a frame (10 ms): a room's late
// reverberation outlasts what the filter spans.
constexpr float decay = 0.95f;
// A frequency is never held back by more than 40 dB...
constexpr float floorGain = 0.01f;
// ...and its gain moves halfway to the new one each frame, so that a frame
// of misjudged echo does not chop the near end.
constexpr float smoothing = 0.5f;

using Complex = std::complex<float>;

// A discrete Fourier transform of `n` values of `in` taken `stride` apart,
// into `out`: split in halves while `n` is even, directly for what is left
// (a small odd size). `twiddles` holds e^(-2 pi i m / N) for the full size
// N, of which this size is N / `step`.
void transform(const Complex* in, std::size_t stride, Complex* out, std::size_t n,
               const std::vector<Complex>& twiddles, std::size_t step) {
    if (n % 2 == 0) {
        const std::size_t half = n / 2;
        transform(in, 2 * stride, out, half, twiddles, 2 * step);
        transform(in + stride, 2 * stride, out + half, half, twiddles, 2 * step);
        for (std::size_t k = 0; k < half; ++k) {
            const Complex even = out[k];
            const Complex odd = twiddles[k * step] * out[half + k];
            out[k] = even + odd;
            out[half + k] = even - odd;
        }
        return;
    }
    for (std::size_t k = 0; k < n; ++k) {
        Complex sum = 0;
        for (std::size_t j = 0; j < n; ++j) sum += in[j * stride] * twiddles[(j * k % n) * step];
        out[k] = sum;
    }
}

} // namespace

EchoSuppressor::EchoSuppressor(std::size_t frameSamples)
    : frame_(frameSamples), window_(2 * frameSamples), lastRemainder_(frameSamples),
      lastEcho_(frameSamples), overlap_(frameSamples), residual_(frameSamples + 1),
      gain_(frameSamples + 1, 1.0f), remainderSpectrum_(2 * frameSamples),
      echoSpectrum_(2 * frameSamples), scratch_(2 * frameSamples), twiddles_(2 * frameSamples),
      block_(2 * frameSamples) {
    const std::size_t size = 2 * frame_;
    // Square roots of a periodic Hann window, on the way in and out: their
    // products overlap by half to exactly one.
    for (std::size_t n = 0; n < size; ++n) {
        const double phase =
            2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(size);
        window_[n] = static_cast<float>(std::sqrt(0.5 - 0.5 * std::cos(phase)));
        twiddles_[n] = std::polar(1.0f, static_cast<float>(-phase));
    }
}

void EchoSuppressor::analyse(std::span<const float> history, std::span<const float> frame,
                             Spectrum& spectrum) {
    for (std::size_t n = 0; n < frame_; ++n) {
        scratch_[n] = history[n] * window_[n];
        scratch_[frame_ + n] = frame[n] * window_[frame_ + n];
    }
    transform(scratch_.data(), 1, spectrum.data(), 2 * frame_, twiddles_, 1);
}

void EchoSuppressor::process(std::span<const float> remainder, std::span<const float> echo,
                             std::span<float> out) {
    assert(remainder.size() == frame_ && echo.size() == frame_ && out.size() == frame_);
    const std::size_t size = 2 * frame_;
    analyse(lastRemainder_, remainder, remainderSpectrum_);
    analyse(lastEcho_, echo, echoSpectrum_);
    std::copy(remainder.begin(), remainder.end(), lastRemainder_.begin());
    std::copy(echo.begin(), echo.end(), lastEcho_.begin());

    for (std::size_t k = 0; k <= frame_; ++k) {
        residual_[k] = std::max(leftShare * std::norm(echoSpectrum_[k]), decay * residual_[k]);
        const float heard = std::norm(remainderSpectrum_[k]);
        const float wanted = heard > 0 ? std::max(floorGain, 1.0f - residual_[k] / heard) : 1.0f;
        gain_[k] = std::clamp(smoothing * gain_[k] + (1.0f - smoothing) * wanted, floorGain, 1.0f);
        remainderSpectrum_[k] *= gain_[k];
        if (k > 0 && k < frame_) remainderSpectrum_[size - k] *= gain_[k];
    }

    // The inverse transform, through the forward one of the conjugate.
    for (Complex& value : remainderSpectrum_) value = std::conj(value);
    transform(remainderSpectrum_.data(), 1, scratch_.data(), size, twiddles_, 1);
    const float scale = 1.0f / static_cast<float>(size);
    for (std::size_t n = 0; n < size; ++n) block_[n] = scratch_[n].real() * scale * window_[n];
    for (std::size_t n = 0; n < frame_; ++n) {
        out[n] = overlap_[n] + block_[n];
        overlap_[n] = block_[frame_ + n];
    }
}

} // namespace vintrel
