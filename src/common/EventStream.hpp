// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/LineOutput.hpp"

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

// The JSON string literal for `text`, quotes included. Text from outside
// (paths, arguments) need not be UTF-8: it is read as UTF-8 with each
// ill-formed sequence replaced by U+FFFD, so every line stays valid UTF-8.
std::string jsonString(std::string_view text);

// The whole line for `pairs`, line feed included.
std::string eventLine(const std::vector<EventPair>& pairs);

// Hands one line to the writer of standard output (the thread
// "vintrel.output") and returns without waiting for the parent to read.
// Lines from different threads never interleave, and the lines of one thread
// leave in the order it emitted them. Level lines are `droppable`: a parent
// that stops reading gets no backlog of them; every other line is `kept`.
// Callable from any thread.
void emit(const std::vector<EventPair>& pairs, Delivery delivery = Delivery::kept);
void emitError(const std::string& message);

// Returns once every line emitted before the call has been written to
// standard output, or at once when the parent closed it. The process waits
// here before it ends, so that its last line is not lost; a normal exit
// (returning from main, or exit) does so by itself.
void waitForEvents();

// Wall-clock milliseconds since 1970-01-01 00:00:00 UTC.
std::int64_t unixMilliseconds();

} // namespace vintrel
