// SPDX-License-Identifier: Apache-2.0
#include "platform/media/LibraryErrors.hpp"

#include <cerrno>
#include <cstdarg>
#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "platform/media/MediaStatus.hpp"

namespace vintrel::media {

// AVERROR negates an errno value, so the system codes and the library's own codes can share one
// switch. A number not listed here is not an error in itself: it ends up as otherFailureStatus.
std::int32_t statusOf(int libraryError) {
    switch (libraryError) {
    case AVERROR(EACCES):
    case AVERROR(EPERM): return noPermissionStatus;
    case AVERROR_INVALIDDATA: return damagedDataStatus;
    case AVERROR_DECODER_NOT_FOUND:
    case AVERROR_ENCODER_NOT_FOUND:
    case AVERROR_DEMUXER_NOT_FOUND:
    case AVERROR_MUXER_NOT_FOUND:
    // The library returns this for a feature it recognises but has not implemented, so it counts
    // as unsupported rather than damaged.
    case AVERROR_PATCHWELCOME:
    case AVERROR(ENOSYS): return unsupportedFormatStatus;
    default: return otherFailureStatus;
    }
}

std::string describe(int libraryError, std::int32_t status) {
    // The return value decides, not the buffer: for an unknown number av_strerror still writes a
    // generic text but returns a negative value.
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    // Codecs also return private numbers that have no text of their own.
    if (av_strerror(libraryError, text, sizeof text) == 0) return text;
    switch (status) {
    case damagedDataStatus: return "the audio data is damaged";
    case unsupportedFormatStatus: return "the audio format is not supported";
    case noPermissionStatus: return "permission denied";
    default: return "the media library failed (" + std::to_string(libraryError) + ")";
    }
}

// The status comes separately, so a caller can refine the cause while the text still follows the
// library's number.
Error error(int libraryError, std::int32_t status) {
    return Error(mediaDomain, status, describe(libraryError, status));
}

Error error(std::int32_t status, const std::string& description) {
    return Error(mediaDomain, status, description);
}

void silenceLibraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_QUIET);
        av_log_set_callback([](void*, int, const char*, va_list) {});
    });
}

} // namespace vintrel::media
