// SPDX-License-Identifier: Apache-2.0
#include "audio/WavWriter.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Error.hpp"

namespace vintrel {

// Samples go from the caller's buffer to the file as they are, which is the
// file's byte order only on a little-endian machine.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr std::uint64_t largestChunkSize = 0xFFFFFFFFu;
constexpr std::int64_t silencePiece = 4096;

void putLittleEndian(std::uint8_t* at, std::uint32_t value, int bytes) noexcept {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// errno after a failed stream call; a failure that left it unset still
// counts as an I/O error.
int lastError() noexcept { return errno != 0 ? errno : EIO; }

} // namespace

std::array<std::uint8_t, wavHeaderSize> wavHeader(std::int64_t frames) noexcept {
    const std::uint64_t dataSize =
        frames > 0 ? std::min(static_cast<std::uint64_t>(frames) * 2, largestChunkSize) : 0;
    // Past about 37 hours the RIFF size no longer fits either; it is clamped
    // like the data size rather than left to wrap round to a tiny value.
    const std::uint64_t riffSize = std::min(dataSize + 36, largestChunkSize);

    std::array<std::uint8_t, wavHeaderSize> header{};
    std::uint8_t* h = header.data();
    std::memcpy(h + 0, "RIFF", 4);
    putLittleEndian(h + 4, static_cast<std::uint32_t>(riffSize), 4);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    putLittleEndian(h + 16, 16, 4);    // format chunk size
    putLittleEndian(h + 20, 1, 2);     // integer PCM
    putLittleEndian(h + 22, 1, 2);     // channels
    putLittleEndian(h + 24, 16000, 4); // frames per second
    putLittleEndian(h + 28, 32000, 4); // bytes per second
    putLittleEndian(h + 32, 2, 2);     // bytes per frame
    putLittleEndian(h + 34, 16, 2);    // bits per sample
    std::memcpy(h + 36, "data", 4);
    putLittleEndian(h + 40, static_cast<std::uint32_t>(dataSize), 4);
    return header;
}

std::string systemErrorText(int code) {
    char text[256];
    return strerror_r(code, text, sizeof text);
}

WavWriter::WavWriter(const std::string& path, std::size_t bufferBytes) {
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        const int code = errno;
        throw Error(Error::posixDomain, code,
                    "cannot write " + path + ": " + systemErrorText(code));
    }
    // Without room for a larger buffer the library's own serves.
    if (bufferBytes > 0) buffer_.reset(new (std::nothrow) char[bufferBytes]);
    if (buffer_) std::setvbuf(file_, buffer_.get(), _IOFBF, bufferBytes);
    writeHeader();
}

WavWriter::~WavWriter() {
    if (file_ != nullptr) std::fclose(file_);
}

void WavWriter::write(const std::int16_t* samples, std::int64_t count) {
    if (count <= 0 || samples == nullptr || closed_) return;
    frames_ += count;
    if (writeError_) return;
    errno = 0;
    const auto wanted = static_cast<std::size_t>(count);
    if (std::fwrite(samples, sizeof(std::int16_t), wanted, file_) != wanted) fail(lastError());
}

void WavWriter::writeSilence(std::int64_t count) {
    static constexpr std::array<std::int16_t, silencePiece> zeros{};
    while (count > 0 && !closed_) {
        const std::int64_t piece = std::min(count, silencePiece);
        write(zeros.data(), piece);
        count -= piece;
    }
}

void WavWriter::updateHeader() {
    if (closed_) return;
    refresh();
}

void WavWriter::close() {
    if (closed_) return;
    refresh();
    errno = 0;
    if (std::fclose(file_) != 0 && !writeError_) writeError_ = lastError();
    file_ = nullptr;
    closed_ = true;
}

// After a failure the header was settled once and for all by fail().
void WavWriter::refresh() {
    if (writeError_) return;
    errno = 0;
    const off_t position = ftello(file_);
    if (position < 0) return fail(lastError());
    if (!writeHeader()) return;
    errno = 0;
    if (fseeko(file_, position, SEEK_SET) != 0) return fail(lastError());
    errno = 0;
    if (std::fflush(file_) != 0) return fail(lastError());
}

bool WavWriter::writeHeader() {
    const auto header = wavHeader(frames_);
    errno = 0;
    if (fseeko(file_, 0, SEEK_SET) != 0 ||
        std::fwrite(header.data(), 1, header.size(), file_) != header.size()) {
        fail(lastError());
        return false;
    }
    return true;
}

// The stream cannot say how much of what it buffered reached the file, so
// the file itself is asked. Whatever the stream still holds is dropped: it
// could only land after a hole, or past the header's count. The file is cut
// to whole samples and its header made to count exactly those.
void WavWriter::fail(int code) {
    if (writeError_) return;
    writeError_ = code;
    __fpurge(file_);
    const int fd = fileno(file_);
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
    const std::int64_t dataBytes =
        std::max<std::int64_t>(0, status.st_size - static_cast<std::int64_t>(wavHeaderSize)) & ~1;
    if (status.st_size > static_cast<std::int64_t>(wavHeaderSize) + dataBytes) {
        [[maybe_unused]] const int cut = ftruncate(fd, wavHeaderSize + dataBytes);
    }
    const auto header = wavHeader(std::min(frames_, dataBytes / 2));
    [[maybe_unused]] const ssize_t rewritten = pwrite(fd, header.data(), header.size(), 0);
}

} // namespace vintrel
