// SPDX-License-Identifier: Apache-2.0
#include "commands/Encode.hpp"

#include <cerrno>
#include <cmath>
#include <memory>
#include <optional>

#include "commands/FileCommands.hpp"
#include "common/Error.hpp"
#include "common/FourCC.hpp"
#include "platform/media/AudioFileReader.hpp"
#include "platform/media/MediaStatus.hpp"
#include "platform/system/ReplacingFile.hpp"

namespace vintrel {

namespace {

constexpr std::uint32_t framesPerPass = 8192;

// The step and its code, then the plain reason. A system error (from the
// output file itself) is named by the code that fits it.
Error failed(const std::string& step, const Error& error) {
    std::int32_t status = static_cast<std::int32_t>(error.code());
    if (error.domain() == Error::posixDomain) {
        status = error.code() == EACCES || error.code() == EPERM ? noPermissionStatus
                                                                 : otherFailureStatus;
    }
    return commandFailure(step + " failed (" + fourCC(status) + "): " + error.description());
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

    // The output only takes its name once it is finished; until then a file
    // already there stays whole, and every failure (or a stop signal)
    // removes what was written.
    refuseOverwritingInput(input, output);
    std::optional<ReplacingFile> file;
    std::unique_ptr<AacFileWriter> writer;
    try {
        file.emplace(output);
        writer = std::make_unique<AacFileWriter>(file->writePath(), client.sampleRate,
                                                 client.channelCount);
    } catch (const Error& error) {
        throw failed("creating " + output, error);
    }

    try {
        writer->setClientFormat(client);
    } catch (const Error& error) {
        throw failed("setting the encoder's input", error);
    }

    chooseEncoderBitRate(*writer);

    const std::shared_ptr<PcmBuffer> block = PcmBuffer::make(client, framesPerPass);
    if (!block) {
        throw failed("reading " + input, Error(mediaDomain, otherFailureStatus, "out of memory"));
    }
    for (;;) {
        try {
            reader->read(*block);
        } catch (const Error& error) {
            throw failed("reading " + input, error);
        }
        if (block->frameLength() == 0) break;
        try {
            writer->write(*block);
        } catch (const Error& error) {
            throw failed("encoding " + output, error);
        }
    }

    try {
        writer->finish();
        writer.reset();
        file->commit();
    } catch (const Error& error) {
        throw failed("finishing " + output, error);
    }
}

} // namespace vintrel
