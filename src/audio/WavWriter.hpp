// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace vintrel {

inline constexpr std::size_t wavHeaderSize = 44;

// The header of a 16-bit mono 16 kHz PCM WAV file holding `frames` samples.
// The data size is clamped to 0...4294967295, and so is the RIFF size.
std::array<std::uint8_t, wavHeaderSize> wavHeader(std::int64_t frames) noexcept;

// The system's text for an errno value.
std::string systemErrorText(int code);

// Writes one growing 16-bit mono 16 kHz WAV file. The file always starts
// with a complete header, which updateHeader() brings up to date, so the file
// on disk is a valid WAV file of everything written up to the last refresh.
//
// The first write, seek, flush or close that fails is remembered
// (writeError()); the writer then stops writing samples and cuts the file to
// the whole samples that reached it, with a header that says so. frames()
// goes on counting, since callers place later audio by it. Not for
// concurrent use.
class WavWriter {
public:
    // Opens (creating or truncating) `path`. Throws Error(posix, errno,
    // "cannot write <path>: <system text>") when it cannot. Samples reach the
    // file in pieces of `bufferBytes` (the C library's own size when 0): a
    // writer that writes as fast as it can needs far fewer system calls with
    // large ones.
    explicit WavWriter(const std::string& path, std::size_t bufferBytes = 0);
    // Releases the file without rewriting its header; close() first to keep
    // everything.
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Samples handed to the writer since it was opened.
    std::int64_t frames() const noexcept { return frames_; }

    // No effect for a count that is not positive, a null pointer, or a
    // closed writer.
    void write(const std::int16_t* samples, std::int64_t count);
    void write(std::span<const std::int16_t> samples) {
        write(samples.data(), static_cast<std::int64_t>(samples.size()));
    }
    void writeSilence(std::int64_t count);

    // Rewrites the header for frames() and hands everything to the file;
    // later writes continue where they would have.
    void updateHeader();
    // updateHeader(), then closes the file. Later calls do nothing.
    void close();

    // errno of the first operation on the file that failed.
    std::optional<int> writeError() const noexcept { return writeError_; }

private:
    void refresh();
    bool writeHeader();
    void fail(int code);

    std::unique_ptr<char[]> buffer_; // outlives file_, which uses it
    std::FILE* file_ = nullptr;
    std::int64_t frames_ = 0;
    bool closed_ = false;
    std::optional<int> writeError_;
};

} // namespace vintrel
