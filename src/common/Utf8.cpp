// SPDX-License-Identifier: Apache-2.0
#include "common/Utf8.hpp"

namespace vintrel {

namespace {

constexpr std::string_view replacement = "\xef\xbf\xbd";

struct Lead {
    int length;                      // of the whole sequence; 0: cannot begin one
    unsigned char secondLow = 0x80;  // the second byte's range narrows for some
    unsigned char secondHigh = 0xbf; // leads, shutting out overlong forms,
};                                   // surrogates and values above U+10FFFF

Lead leadOf(unsigned char byte) {
    if (byte < 0x80) return {1};
    if (byte < 0xc2) return {0};
    if (byte < 0xe0) return {2};
    if (byte == 0xe0) return {3, 0xa0, 0xbf};
    if (byte == 0xed) return {3, 0x80, 0x9f};
    if (byte < 0xf0) return {3};
    if (byte == 0xf0) return {4, 0x90, 0xbf};
    if (byte < 0xf4) return {4};
    if (byte == 0xf4) return {4, 0x80, 0x8f};
    return {0};
}

} // namespace

std::string wellFormedUtf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Lead lead = leadOf(static_cast<unsigned char>(bytes[i]));
        // How many bytes from i belong to a sequence that is still on course.
        std::size_t taken = lead.length > 0 ? 1 : 0;
        while (taken > 0 && taken < static_cast<std::size_t>(lead.length) &&
               i + taken < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + taken]);
            const unsigned char low = taken == 1 ? lead.secondLow : 0x80;
            const unsigned char high = taken == 1 ? lead.secondHigh : 0xbf;
            if (next < low || next > high) break;
            ++taken;
        }
        if (taken > 0 && taken == static_cast<std::size_t>(lead.length)) {
            text.append(bytes.substr(i, taken));
        } else {
            text.append(replacement);
            // The byte that broke the sequence may begin the next one.
            if (taken == 0) taken = 1;
        }
        i += taken;
    }
    return text;
}

} // namespace vintrel
