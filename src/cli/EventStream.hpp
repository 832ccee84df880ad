#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vintrel {

// The value of one member of an event line.
class JSONValue {
public:
    struct Level {
        double value;
    };

    static JSONValue string(std::string text) { return JSONValue(std::move(text)); }
    static JSONValue integer(std::int64_t number) { return JSONValue(number); }
    // Written with four decimals after clamping to 0...1.
    static JSONValue level(double value) { return JSONValue(Level{value}); }

    std::string text() const;

private:
    using Storage = std::variant<std::string, std::int64_t, Level>;
    template <class T>
    explicit JSONValue(T value) : value_(std::move(value)) {}
    Storage value_;
};

using EventPair = std::pair<std::string, JSONValue>;

// The JSON string literal for `text`, quotes included.
std::string jsonString(std::string_view text);

// The whole line for `pairs`, line feed included.
std::string eventLine(const std::vector<EventPair>& pairs);

// Writes one line to standard output in one write. Lines from different
// threads never interleave. Must not be called from the output queue.
void emit(const std::vector<EventPair>& pairs);
void emitError(const std::string& message);

// Wall-clock milliseconds since 1970-01-01 00:00:00 UTC.
std::int64_t unixMilliseconds();

} // namespace vintrel
