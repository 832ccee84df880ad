#include "commands/Encode.hpp"

#include <cmath>
#include <memory>

#include "commands/FileCommands.hpp"
#include "common/Error.hpp"
#include "common/FourCC.hpp"
#include "platform/media/AudioFileReader.hpp"
#include "platform/media/MediaStatus.hpp"

namespace vintrel {

namespace {

constexpr std::uint32_t framesPerPass = 8192;

// The step and its code, then the plain reason.
Error failed(const std::string& step, const Error& error) {
    return commandFailure(step + " failed (" + fourCC(static_cast<std::int32_t>(error.code())) +
                          "): " + error.description());
}

// Failures here are no failures of the command: the encoder keeps its
// default bit rate.
void chooseEncoderBitRate(AacFileWriter& writer) {
    const std::vector<BitRateRange> ranges = writer.applicableBitRates();
    const std::optional<std::uint32_t> choice = chooseBitRate(ranges);
    if (!choice) return;
    try {
        writer.setBitRate(*choice);
    } catch (const Error&) {
    }
}

} // namespace

std::optional<std::uint32_t> chooseBitRate(std::span<const BitRateRange> ranges) {
    std::optional<std::uint32_t> best;
    for (const BitRateRange& range : ranges) {
        // Maxima that are no bit rate at all are passed over.
        if (!std::isfinite(range.maximum) || range.maximum < 0 || range.maximum >= 4294967296.0) {
            continue;
        }
        const auto maximum = static_cast<std::uint32_t>(range.maximum);
        if (maximum <= bitRateCeiling && (!best || maximum > *best)) best = maximum;
    }
    return best;
}

void encode(const std::string& input, const std::string& output) {
    requireReadable(input);

    std::unique_ptr<AudioFileReader> reader;
    try {
        reader = std::make_unique<AudioFileReader>(input);
    } catch (const Error& error) {
        throw failed("opening " + input, error);
    }

    const AudioFormat& fileFormat = reader->fileFormat();
    const AudioFormat client{SampleType::float32, fileFormat.sampleRate,
                             fileFormat.channelCount == 0 ? 1 : fileFormat.channelCount, true};
    try {
        reader->setClientFormat(client);
    } catch (const Error& error) {
        throw failed("reading " + input + " as PCM", error);
    }

    refuseOverwritingInput(input, output);
    std::unique_ptr<AacFileWriter> writer;
    try {
        writer = std::make_unique<AacFileWriter>(output, client.sampleRate, client.channelCount);
    } catch (const Error& error) {
        throw failed("creating " + output, error);
    }

    // From here on every failure closes and removes the output, so that no
    // empty or unfinished file is left behind.
    const auto failRemovingOutput = [&](const Error& failure) {
        writer.reset();
        removeOutput(output);
        throw failure;
    };

    try {
        writer->setClientFormat(client);
    } catch (const Error& error) {
        failRemovingOutput(failed("setting the encoder's input", error));
    }

    chooseEncoderBitRate(*writer);

    const std::shared_ptr<PcmBuffer> block = PcmBuffer::make(client, framesPerPass);
    if (!block) {
        failRemovingOutput(
            failed("reading " + input, Error(mediaDomain, otherFailureStatus, "out of memory")));
    }
    for (;;) {
        try {
            reader->read(*block);
        } catch (const Error& error) {
            failRemovingOutput(failed("reading " + input, error));
        }
        if (block->frameLength() == 0) break;
        try {
            writer->write(*block);
        } catch (const Error& error) {
            failRemovingOutput(failed("encoding " + output, error));
        }
    }

    try {
        writer->finish();
    } catch (const Error& error) {
        failRemovingOutput(failed("finishing " + output, error));
    }
}

} // namespace vintrel
