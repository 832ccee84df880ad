/*
 * Translates between the program's AudioFormat and the flat StreamDescription record, and makes
 * random identifiers as text. The two conversions mirror each other: one fills in a record from a
 * format, the other accepts a record only if its flags, bit depth and sizes agree with one
 * another. They share no state, while the identifier maker keeps a random generator for each
 * thread.
 */
#include "platform/pulse/SoundSystem.hpp"

#include <array>
#include <cstdio>
#include <random>

namespace vintrel {

std::optional<AudioFormat> formatFromDescription(const StreamDescription& description) {
    if (description.formatId != linearPcmFormatId) return std::nullopt;
    // Written as a negated comparison so that a rate that is not a number is rejected along with
    // zero and negative ones.
    if (!(description.sampleRate > 0) || description.channelsPerFrame == 0) return std::nullopt;
    if (description.framesPerPacket != 1) return std::nullopt;
    const bool isFloat = (description.formatFlags & streamFloat) != 0;
    const bool isSigned = (description.formatFlags & streamSignedInteger) != 0;
    // Each branch that goes on sets the type. Other pairings return nothing, such as 24-bit
    // integers, unsigned 16-bit or signed 8-bit samples.
    SampleType type;
    if (isFloat && description.bitsPerChannel == 32) {
        type = SampleType::float32;
    } else if (isFloat && description.bitsPerChannel == 64) {
        type = SampleType::float64;
    } else if (!isFloat && isSigned && description.bitsPerChannel == 16) {
        type = SampleType::int16;
    } else if (!isFloat && isSigned && description.bitsPerChannel == 32) {
        type = SampleType::int32;
    } else if (!isFloat && !isSigned && description.bitsPerChannel == 8) {
        type = SampleType::uint8;
    } else {
        return std::nullopt;
    }
    AudioFormat format{type, description.sampleRate, description.channelsPerFrame,
                       (description.formatFlags & streamNonInterleaved) == 0};
    // The record's frame size must equal the one worked out from the sample type, channels and
    // layout, so a record with padded frames is turned away. With one frame per packet, the packet
    // size must then be the same number.
    if (format.bytesPerFrame() != description.bytesPerFrame) return std::nullopt;
    if (description.bytesPerPacket != description.bytesPerFrame) return std::nullopt;
    return format;
}

// Checks nothing itself: a format with rate 0 or no channels gives a record that
// formatFromDescription rejects.
StreamDescription descriptionOfFormat(const AudioFormat& format) {
    StreamDescription description;
    description.sampleRate = format.sampleRate;
    description.formatId = linearPcmFormatId;
    switch (format.sampleType) {
    case SampleType::float32:
    case SampleType::float64: description.formatFlags = streamFloat; break;
    case SampleType::int16:
    case SampleType::int32: description.formatFlags = streamSignedInteger; break;
    case SampleType::uint8: description.formatFlags = 0; break;
    }
    // Has to follow the switch, whose cases assign the flags outright. Separate-channel float32
    // ends up with 1 | 32 = 33, interleaved int16 with 4, and interleaved uint8 with 0, being
    // known by the absence of both type flags.
    if (!format.interleaved) description.formatFlags |= streamNonInterleaved;
    description.bytesPerFrame = static_cast<std::uint32_t>(format.bytesPerFrame());
    description.bytesPerPacket = description.bytesPerFrame;
    description.framesPerPacket = 1;
    description.channelsPerFrame = format.channelCount;
    description.bitsPerChannel = static_cast<std::uint32_t>(bytesPerSample(format.sampleType) * 8);
    return description;
}

std::string makeUuid() {
    // Seeded at a thread's first call and kept for its later ones, so concurrent callers need no
    // lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        const std::uint64_t value = generator();
        // Spreads the value lowest byte first: 0x1122334455667788 puts 0x88 at i and 0x11 at i +
        // 7.
        for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<unsigned char>(value >> (8 * j));
    }
    // Keeps the low four random bits and fixes the high ones: 0xAB becomes 0x4B. The line below
    // fixes just the top two bits, so 0xFF becomes 0xBF there.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    // Holds 32 digits, 4 hyphens and the terminator that snprintf writes, which the returned
    // string leaves out.
    std::array<char, 37> text{};
    std::snprintf(text.data(), text.size(),
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return std::string(text.data(), 36);
}

} // namespace vintrel
