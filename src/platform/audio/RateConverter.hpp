// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>

struct SwrContext;

namespace vintrel {

// Band-limited sample-rate conversion of one channel of float samples. The
// filter keeps its state from call to call, so consecutive pieces of one
// stream join without a gap or a repeat; what the filter still holds comes
// out with the next call, or with drain() at the end of the stream.
class RateConverter {
public:
    enum class Output { int16, float32 };

    struct Settings {
        int inputRate = 0;
        int outputRate = 0;
        Output output = Output::int16;
        // Filter precision in bits; 20 keeps aliasing and ripple well below
        // what 16-bit samples can show.
        double precisionBits = 20;
    };

    // Throws an Error when the conversion cannot be set up (rates out of
    // range, or the library refuses).
    static std::unique_ptr<RateConverter> make(const Settings& settings);

    ~RateConverter();
    RateConverter(const RateConverter&) = delete;
    RateConverter& operator=(const RateConverter&) = delete;

    const Settings& settings() const noexcept { return settings_; }

    // At most how many samples the next convert() of `count` samples writes,
    // counting what the filter holds now; convert() and a drain() right
    // after it write no more than this together. Throws an Error when the
    // library cannot tell.
    std::int64_t outputBound(std::int64_t count) const;

    // Feeds `count` samples and writes the converted samples (std::int16_t
    // or float, as settings().output says) to `out`. Returns how many were
    // written; throws an Error when the conversion failed. Refuses (throws,
    // nothing consumed) when `capacity` is below outputBound(count): the
    // library keeps back input it has no room for, and mishandles it later.
    std::int64_t convert(const float* input, std::int64_t count, void* out, std::int64_t capacity);

    // Ends the stream: writes everything the filter still holds. Returns how
    // many were written; throws an Error on failure or when `capacity` is
    // below outputBound(0).
    std::int64_t drain(void* out, std::int64_t capacity);

private:
    struct ContextDeleter {
        void operator()(SwrContext* context) const noexcept;
    };

    RateConverter(const Settings& settings, SwrContext* context) noexcept;

    Settings settings_;
    std::unique_ptr<SwrContext, ContextDeleter> context_;
};

} // namespace vintrel
