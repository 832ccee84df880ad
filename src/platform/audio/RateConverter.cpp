// SPDX-License-Identifier: Apache-2.0
#include "platform/audio/RateConverter.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace vintrel {

namespace {

// swr_convert counts in int; longer inputs go through in pieces.
constexpr std::int64_t largestPiece = 1 << 24;

std::size_t outputSampleBytes(RateConverter::Output output) {
    return output == RateConverter::Output::int16 ? sizeof(std::int16_t) : sizeof(float);
}

} // namespace

void RateConverter::ContextDeleter::operator()(SwrContext* context) const noexcept {
    swr_free(&context);
}

std::unique_ptr<RateConverter> RateConverter::make(const Settings& settings) {
    if (settings.inputRate <= 0 || settings.outputRate <= 0) return nullptr;

    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    const AVSampleFormat outputFormat =
        settings.output == Output::int16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLT;
    SwrContext* raw = nullptr;
    if (swr_alloc_set_opts2(&raw, &mono, outputFormat, settings.outputRate, &mono,
                            AV_SAMPLE_FMT_FLT, settings.inputRate, 0, nullptr) < 0) {
        swr_free(&raw);
        return nullptr;
    }
    std::unique_ptr<SwrContext, ContextDeleter> context(raw);
    // The library's own engine leaves audible aliasing near the output's
    // Nyquist frequency; the SoX engine does not.
    if (av_opt_set_int(context.get(), "resampler", SWR_ENGINE_SOXR, 0) < 0 ||
        av_opt_set_double(context.get(), "precision", settings.precisionBits, 0) < 0 ||
        swr_init(context.get()) < 0)
        return nullptr;
    return std::unique_ptr<RateConverter>(new RateConverter(settings, context.release()));
}

RateConverter::RateConverter(const Settings& settings, SwrContext* context) noexcept
    : settings_(settings), context_(context) {}

RateConverter::~RateConverter() = default;

std::int64_t RateConverter::outputBound(std::int64_t count) const {
    if (count < 0) return -1;
    SwrContext* const context = context_.get();
    if (count <= INT_MAX) {
        const int bound = swr_get_out_samples(context, static_cast<int>(count));
        return bound < 0 ? -1 : bound;
    }
    const int held = swr_get_out_samples(context, 0);
    if (held < 0) return -1;
    const double converted = std::ceil(static_cast<double>(count) * settings_.outputRate /
                                       settings_.inputRate);
    return held + static_cast<std::int64_t>(converted) + 1;
}

std::int64_t RateConverter::convert(const float* input, std::int64_t count, void* out,
                                    std::int64_t capacity) {
    if (count <= 0) return 0;
    const std::int64_t bound = outputBound(count);
    if (bound < 0 || capacity < bound) return -1;
    auto* outBytes = static_cast<std::uint8_t*>(out);
    const std::size_t sampleBytes = outputSampleBytes(settings_.output);
    std::int64_t written = 0;
    for (std::int64_t consumed = 0; consumed < count;) {
        const std::int64_t piece = std::min(count - consumed, largestPiece);
        const std::int64_t room = std::min<std::int64_t>(capacity - written, INT_MAX);
        std::uint8_t* outPlane = outBytes + static_cast<std::size_t>(written) * sampleBytes;
        const auto* inPlane = reinterpret_cast<const std::uint8_t*>(input + consumed);
        const int produced = swr_convert(context_.get(), &outPlane, static_cast<int>(room), &inPlane,
                                         static_cast<int>(piece));
        if (produced < 0) return -1;
        written += produced;
        consumed += piece;
    }
    return written;
}

// Each call without input hands out held samples, until one returns none.
std::int64_t RateConverter::drain(void* out, std::int64_t capacity) {
    const std::int64_t bound = outputBound(0);
    if (bound < 0 || capacity < bound) return -1;
    auto* outBytes = static_cast<std::uint8_t*>(out);
    const std::size_t sampleBytes = outputSampleBytes(settings_.output);
    std::int64_t written = 0;
    while (written < capacity) {
        const std::int64_t room = std::min<std::int64_t>(capacity - written, INT_MAX);
        std::uint8_t* outPlane = outBytes + static_cast<std::size_t>(written) * sampleBytes;
        const int produced = swr_convert(context_.get(), &outPlane, static_cast<int>(room), nullptr, 0);
        if (produced < 0) return -1;
        if (produced == 0) break;
        written += produced;
    }
    return written;
}

} // namespace vintrel
