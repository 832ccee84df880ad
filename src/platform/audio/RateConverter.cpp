#include "platform/audio/RateConverter.hpp"

#include <algorithm>
#include <climits>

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

std::int64_t RateConverter::convert(const float* input, std::int64_t count, void* out,
                                    std::int64_t capacity) {
    if (count <= 0) return 0;
    return run(input, count, out, capacity);
}

std::int64_t RateConverter::drain(void* out, std::int64_t capacity) {
    return run(nullptr, 0, out, capacity);
}

std::int64_t RateConverter::pendingOutput() const {
    return std::max(0, swr_get_out_samples(context_.get(), 0));
}

// With no input, each swr_convert call hands out held samples until it
// returns 0; with input, each piece is pushed through in turn.
std::int64_t RateConverter::run(const float* input, std::int64_t count, void* out,
                                std::int64_t capacity) {
    auto* const outBytes = static_cast<std::uint8_t*>(out);
    const std::size_t sampleBytes = outputSampleBytes(settings_.output);
    std::int64_t written = 0;
    std::int64_t consumed = 0;
    for (;;) {
        const std::int64_t piece = std::min(count - consumed, largestPiece);
        const std::int64_t room = std::min<std::int64_t>(capacity - written, INT_MAX);
        if (input == nullptr && room <= 0) break;
        std::uint8_t* outPlane = outBytes + static_cast<std::size_t>(written) * sampleBytes;
        const auto* inPlane = reinterpret_cast<const std::uint8_t*>(input + consumed);
        const int produced =
            swr_convert(context_.get(), &outPlane, static_cast<int>(room),
                        input ? &inPlane : nullptr, static_cast<int>(piece));
        if (produced < 0) return -1;
        written += produced;
        if (input == nullptr) {
            if (produced == 0) break;
            continue;
        }
        consumed += piece;
        if (consumed >= count) break;
    }
    return written;
}

} // namespace vintrel
