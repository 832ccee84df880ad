// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>

#include "common/Utf8.hpp"

namespace vintrel {
namespace {

const std::string r = "\xef\xbf\xbd"; // U+FFFD

TEST(Utf8, IllFormedSequencesBecomeOneReplacementPerMaximalSubpart) {
    const struct {
        const char* name;
        std::string bytes;
        std::string text;
    } cases[] = {
        // Well formed, at every length and at the edges of each range.
        {"empty", "", ""},
        {"ascii with nul", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"two bytes", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"three bytes", "\xe9\x9f\xb3", "\xe9\x9f\xb3"},
        {"four bytes", "\xf0\x9f\x8e\xa4", "\xf0\x9f\x8e\xa4"},
        {"lowest of each length", "\xc2\x80\xe0\xa0\x80\xf0\x90\x80\x80",
         "\xc2\x80\xe0\xa0\x80\xf0\x90\x80\x80"},
        {"around the surrogates", "\xed\x9f\xbf\xee\x80\x80", "\xed\x9f\xbf\xee\x80\x80"},
        {"U+FFFD itself", r, r},
        {"highest scalar", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        // Lone bytes: continuation bytes and bytes no sequence begins with.
        {"lone continuation", "a\x80z", "a" + r + "z"},
        {"two continuations", "\x80\xbf", r + r},
        {"Latin-1 letter", "caf\xe9", "caf" + r},
        {"C0 and C1", "\xc0\xc1", r + r},
        {"F5 to FF", "\xf5\xf8\xfc\xfe\xff", r + r + r + r + r},
        // Truncated: one replacement for the bytes that were on course.
        {"two-byte cut at end", "a\xc3", "a" + r},
        {"three-byte cut after one", "\xe9z", r + "z"},
        {"three-byte cut after two", "\xe9\x9fz", r + "z"},
        {"four-byte cut after three", "\xf0\x9f\x8e", r},
        {"four-byte cut then ascii", "\xf0\x9f\x8ez", r + "z"},
        {"cut sequence before a whole one", "\xe9\x9f\xc3\xa9", r + "\xc3\xa9"},
        {"lead after lead", "\xc3\xc3\xa9", r + "\xc3\xa9"},
        // Overlong forms: the lead cannot begin them, so each byte is one.
        {"overlong slash", "\xc0\xaf", r + r},
        {"overlong three", "\xe0\x80\xaf", r + r + r},
        {"overlong four", "\xf0\x80\x80\xaf", r + r + r + r},
        {"overlong four cut", "\xf0\x8f\xbf", r + r + r},
        // Encoded surrogates and values above U+10FFFF.
        {"high surrogate", "\xed\xa0\x80", r + r + r},
        {"low surrogate", "\xed\xbf\xbf", r + r + r},
        {"surrogate pair", "\xed\xa0\xbd\xed\xb2\xa9", r + r + r + r + r + r},
        {"above U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
        // The example of the Unicode standard's practice (U+FFFD substitution).
        {"standard example", "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
         "a" + r + r + r + "b" + r + "c" + r + r + "d"},
    };
    for (const auto& c : cases) EXPECT_EQ(wellFormedUtf8(c.bytes), c.text) << c.name;
}

} // namespace
} // namespace vintrel
