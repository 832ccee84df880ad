// SPDX-License-Identifier: Apache-2.0
#include "commands/Convert.hpp"

#include <cstdio>
#include <memory>
#include <optional>

#include "audio/Resampler.hpp"
#include "audio/WavWriter.hpp"
#include "commands/FileCommands.hpp"
#include "common/Error.hpp"
#include "platform/media/AudioFileReader.hpp"
#include "platform/system/ReplacingFile.hpp"

namespace vintrel {

namespace {

constexpr std::uint32_t readFrames = 16384;

// The output goes to the file in pieces of 64 kB rather than the C library's
// 4 kB: a twelfth of the system calls, which took writing from 8 % of a long
// conversion's time to 3 %.
constexpr std::size_t writeBufferBytes = 1 << 16;

// Every 4 MB of output what has been written is flushed to the disk in the
// background, so that the flush before the output takes its name, about a
// millisecond a megabyte, has only the last few megabytes to wait for.
constexpr std::int64_t backgroundFlushFrames = std::int64_t{1} << 21;

// No audio file comes near this rate; a header that claims less (1 Hz, say)
// would turn every input byte into thousands of output samples, so a few
// kilobytes could take minutes and fill a disk.
constexpr double lowestInputRate = 1000.0;

} // namespace

void convert(const std::string& input, const std::string& output) {
    requireReadable(input);

    std::unique_ptr<AudioFileReader> reader;
    try {
        reader = std::make_unique<AudioFileReader>(input);
    } catch (const Error& error) {
        throw commandFailure("cannot read " + input + " as audio: " + error.description());
    }
    if (const double rate = reader->processingFormat().sampleRate; !(rate >= lowestInputRate)) {
        char text[64];
        std::snprintf(text, sizeof text, "a sample rate of %g Hz is too low", rate);
        throw commandFailure("cannot read " + input + " as audio: " + text);
    }
    const std::shared_ptr<PcmBuffer> buffer =
        PcmBuffer::make(reader->processingFormat(), readFrames);
    if (!buffer) throw commandFailure("cannot read " + input);

    // Opened only now, so that an input that cannot be read leaves whatever
    // lies at the output path as it was. The output only takes its name once
    // it is complete; until then a file already there stays whole, and every
    // failure (or a stop signal) removes what was written.
    refuseOverwritingInput(input, output);
    const auto cannotWrite = [&](const Error& error) {
        return commandFailure("cannot write " + output + ": " +
                              systemErrorText(static_cast<int>(error.code())));
    };
    std::optional<ReplacingFile> file;
    std::optional<WavWriter> writer;
    try {
        file.emplace(output);
        writer.emplace(file->writePath(), writeBufferBytes);
    } catch (const Error& error) {
        throw cannotWrite(error);
    }

    // A file cut short by a full disk or an I/O error must not pass for a
    // finished conversion.
    const auto failIfWriteFailed = [&] {
        if (const std::optional<int> code = writer->writeError()) {
            throw commandFailure("cannot write " + output + ": " + systemErrorText(*code));
        }
    };

    Resampler resampler;
    std::int64_t flushedUpTo = 0;
    for (;;) {
        try {
            reader->read(*buffer);
        } catch (const Error& error) {
            throw commandFailure("reading " + input + " failed: " + error.description());
        }
        const bool last = buffer->frameLength() == 0 || reader->framePosition() >= reader->length();
        std::shared_ptr<PcmBuffer> converted;
        try {
            converted = resampler.convert(*buffer, last);
        } catch (const Error& error) {
            throw commandFailure("cannot read " + input + " as audio: " + error.description());
        }
        writer->write(converted->int16Samples());
        failIfWriteFailed();
        if (writer->frames() - flushedUpTo >= backgroundFlushFrames) {
            file->flushInBackground();
            flushedUpTo = writer->frames();
        }
        if (last) break;
    }
    writer->close();
    failIfWriteFailed();
    try {
        file->commit();
    } catch (const Error& error) {
        throw cannotWrite(error);
    }
}

} // namespace vintrel
