// SPDX-License-Identifier: Apache-2.0
#include "platform/audio/RateConverter.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <string>

#include "common/Error.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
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

// An Error with the library's text for `libraryError`.
Error conversionError(const std::string& what, int libraryError) {
    // av_strerror returns nonzero when it has no description for the code; the message is then
    // `what` alone, and the code still travels in the Error.
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(libraryError, text, sizeof text) != 0) {
        return Error(Error::vintrelDomain, libraryError, what);
    }
    return Error(Error::vintrelDomain, libraryError, what + " (" + text + ")");
}

Error noRoom() {
    return Error(Error::vintrelDomain, AVERROR(ENOSPC),
                 "the converted samples do not fit in the space given");
}

} // namespace

// swr_free wants the address of a pointer so that it can null it; here that is only the
// parameter's own copy.
void RateConverter::ContextDeleter::operator()(SwrContext* context) const noexcept {
    swr_free(&context);
}

// Allocates a context, sets its options and initializes it, in that order, since swr_init is what
// puts the options into effect. Failure at any step throws, so a converter that is returned is
// ready for convert().
std::unique_ptr<RateConverter> RateConverter::make(const Settings& settings) {
    if (settings.inputRate <= 0 || settings.outputRate <= 0) {
        throw conversionError("the sample rate cannot be converted", AVERROR(EINVAL));
    }

    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    const AVSampleFormat outputFormat =
        settings.output == Output::int16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLT;
    SwrContext* raw = nullptr;
    // The output's layout, format and rate come before the input's. Input is float whatever the
    // output setting.
    const int allocated = swr_alloc_set_opts2(&raw, &mono, outputFormat, settings.outputRate, &mono,
                                              AV_SAMPLE_FMT_FLT, settings.inputRate, 0, nullptr);
    // Owned before the result is looked at, so each throw below frees the context.
    std::unique_ptr<SwrContext, ContextDeleter> context(raw);
    if (allocated < 0) {
        throw conversionError("the sample rate converter could not be set up", allocated);
    }
    // The library's own engine leaves audible aliasing near the output's
    // Nyquist frequency; the SoX engine does not.
    int status = av_opt_set_int(context.get(), "resampler", SWR_ENGINE_SOXR, 0);
    // Each step runs only if the one before succeeded, so `status` keeps the first failure for the
    // message.
    if (status >= 0)
        status = av_opt_set_double(context.get(), "precision", settings.precisionBits, 0);
    if (status >= 0) status = swr_init(context.get());
    if (status < 0) {
        throw conversionError("the sample rate converter could not be set up", status);
    }
    // The constructor is private, which rules out std::make_unique; it is noexcept, so the
    // released context cannot leak.
    return std::unique_ptr<RateConverter>(new RateConverter(settings, context.release()));
}

RateConverter::RateConverter(const Settings& settings, SwrContext* context) noexcept
    : settings_(settings), context_(context) {}

RateConverter::~RateConverter() = default;

std::int64_t RateConverter::outputBound(std::int64_t count) const {
    if (count < 0) throw conversionError("a negative sample count", AVERROR(EINVAL));
    SwrContext* const context = context_.get();
    // The library takes the count as int. A larger one is worked out below from what the filter
    // holds plus the converted length.
    if (count <= INT_MAX) {
        const int bound = swr_get_out_samples(context, static_cast<int>(count));
        if (bound < 0) throw conversionError("the sample rate conversion failed", bound);
        return bound;
    }
    const int held = swr_get_out_samples(context, 0);
    if (held < 0) throw conversionError("the sample rate conversion failed", held);
    // Computed in double, where the product cannot overflow. For 3,000,000,000 samples from 48000
    // to 16000 Hz this gives 1,000,000,000; the sum below adds the held samples and one to spare.
    const double converted =
        std::ceil(static_cast<double>(count) * settings_.outputRate / settings_.inputRate);
    return held + static_cast<std::int64_t>(converted) + 1;
}

std::int64_t RateConverter::convert(const float* input, std::int64_t count, void* out,
                                    std::int64_t capacity) {
    if (count <= 0) return 0;
    // Checked before the first piece goes in, so a refusal leaves the filter's state as it was.
    if (capacity < outputBound(count)) throw noRoom();
    auto* outBytes = static_cast<std::uint8_t*>(out);
    const std::size_t sampleBytes = outputSampleBytes(settings_.output);
    std::int64_t written = 0;
    for (std::int64_t consumed = 0; consumed < count;) {
        // For 40,000,000 samples the pieces are 16,777,216, again 16,777,216, and 6,445,568.
        const std::int64_t piece = std::min(count - consumed, largestPiece);
        const std::int64_t room = std::min<std::int64_t>(capacity - written, INT_MAX);
        // `written` counts samples, the pointer bytes: after 1000 samples the next piece starts at
        // byte 2000 for int16 and 4000 for float.
        std::uint8_t* outPlane = outBytes + static_cast<std::size_t>(written) * sampleBytes;
        const auto* inPlane = reinterpret_cast<const std::uint8_t*>(input + consumed);
        const int produced = swr_convert(context_.get(), &outPlane, static_cast<int>(room),
                                         &inPlane, static_cast<int>(piece));
        if (produced < 0) throw conversionError("the sample rate conversion failed", produced);
        written += produced;
        // The whole piece counts as consumed even when little or nothing came out, because the
        // filter holds the rest for later calls.
        consumed += piece;
    }
    return written;
}

// Each call without input hands out held samples, until one returns none.
std::int64_t RateConverter::drain(void* out, std::int64_t capacity) {
    // Zero new samples makes this the bound for what is held now.
    if (capacity < outputBound(0)) throw noRoom();
    auto* outBytes = static_cast<std::uint8_t*>(out);
    const std::size_t sampleBytes = outputSampleBytes(settings_.output);
    std::int64_t written = 0;
    while (written < capacity) {
        const std::int64_t room = std::min<std::int64_t>(capacity - written, INT_MAX);
        std::uint8_t* outPlane = outBytes + static_cast<std::size_t>(written) * sampleBytes;
        // A null input with count 0 tells swr_convert to flush.
        const int produced =
            swr_convert(context_.get(), &outPlane, static_cast<int>(room), nullptr, 0);
        if (produced < 0) throw conversionError("the sample rate conversion failed", produced);
        if (produced == 0) break;
        written += produced;
    }
    return written;
}

} // namespace vintrel
