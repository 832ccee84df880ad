// SPDX-License-Identifier: Apache-2.0
#include "common/EventStream.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "common/Utf8.hpp"

namespace vintrel {

namespace {

LineOutput& standardOutput() {
    // Deliberately never destroyed: threads may still emit while the
    // process is ending.
    static LineOutput* output = [] {
        auto* created = new LineOutput(STDOUT_FILENO, "vintrel.output");
        std::atexit(waitForEvents);
        return created;
    }();
    return *output;
}

std::string levelText(double value) {
    // NaN is not a JSON number; no track produces one, but a line must stay
    // parseable, so it reads as silence.
    const double clamped = std::isnan(value) ? 0.0 : std::min(std::max(value, 0.0), 1.0);
    // to_chars ignores the locale, so the separator is always a full stop,
    // and it rounds the exact binary value as printf's "%.4f" does.
    std::array<char, 16> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), clamped,
                                      std::chars_format::fixed, 4);
    return std::string(digits.data(), result.ptr);
}

} // namespace

std::string JSONValue::text() const {
    if (const auto* text = std::get_if<std::string>(&value_)) return jsonString(*text);
    if (const auto* number = std::get_if<std::int64_t>(&value_)) return std::to_string(*number);
    return levelText(std::get<Level>(value_).value);
}

std::string jsonString(std::string_view raw) {
    const std::string text = wellFormedUtf8(raw);
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.push_back('"');
    for (const char c : text) {
        switch (c) {
        case '\t': quoted += "\\t"; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '"': quoted += "\\\""; break;
        case '\\': quoted += "\\\\"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                std::array<char, 7> escape{};
                std::snprintf(escape.data(), escape.size(), "\\u%04x",
                              static_cast<unsigned>(static_cast<unsigned char>(c)));
                quoted += escape.data();
            } else {
                // Bytes of multi-byte characters are all 0x80 or above and
                // pass through unchanged, so UTF-8 stays UTF-8.
                quoted.push_back(c);
            }
        }
    }
    quoted.push_back('"');
    return quoted;
}

std::string eventLine(const std::vector<EventPair>& pairs) {
    std::string line = "{";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) line.push_back(',');
        line += jsonString(pairs[i].first);
        line.push_back(':');
        line += pairs[i].second.text();
    }
    line += "}\n";
    return line;
}

void emit(const std::vector<EventPair>& pairs, Delivery delivery) {
    standardOutput().send(eventLine(pairs), delivery);
}

void waitForEvents() { standardOutput().drain(); }

void emitError(const std::string& message) {
    emit({{"event", JSONValue::string("error")}, {"message", JSONValue::string(message)}});
}

std::int64_t unixMilliseconds() {
    using namespace std::chrono;
    const double secondsSinceEpoch =
        duration<double>(system_clock::now().time_since_epoch()).count();
    return static_cast<std::int64_t>(std::round(secondsSinceEpoch * 1000.0));
}

} // namespace vintrel
