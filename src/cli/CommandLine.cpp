// SPDX-License-Identifier: Apache-2.0
#include "cli/CommandLine.hpp"

#include <charconv>

#include "cli/Fail.hpp"
#include "commands/Check.hpp"
#include "commands/Convert.hpp"
#include "commands/Encode.hpp"
#include "common/Error.hpp"
#include "record/Record.hpp"

namespace vintrel {

// Turns the process arguments into one command run. The first argument picks the command; check,
// encode and convert return 0 when they succeed, while record goes through parseRecord and does
// not come back. Wrong usage, and an Error thrown by encode or convert, ends in fail(), which
// exits with status 1.
const std::string usage =
    "usage: vintrel-recorder check\n"
    "       vintrel-recorder record --dir <folder> [--computer] [--exclude-pid <pid>] "
    "[--cancel-echo]\n"
    "       vintrel-recorder encode <in.wav> <out.m4a>\n"
    "       vintrel-recorder convert <in.any> <out.wav>";

std::optional<std::int32_t> parseProcessId(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone sign is empty by now and is refused; a second sign, as in "+-5", fails the digit test
    // below.
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parse the magnitude wide enough for -2147483648, then range-check.
    std::uint64_t magnitude = 0;
    // Digits that overflow 64 bits set `error`, so they give no value rather than a wrapped one.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    const std::int64_t value =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    // 2147483648 passes the magnitude test, but without a minus sign it exceeds INT32_MAX and is
    // refused; -2147483648 is accepted.
    if (magnitude > 2147483648ULL || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

namespace {

// Options come in any order after the command name at index 0, and a repeated one overrides the
// earlier value.
[[noreturn]] void parseRecord(const std::vector<std::string>& arguments) {
    std::optional<std::string> directory;
    bool computer = false;
    bool cancelEcho = false;
    std::optional<std::int32_t> excluded;
    std::size_t i = 1;
    while (i < arguments.size()) {
        const std::string& entry = arguments[i];
        // An option that needs a value but stands last matches no branch and is reported as
        // unknown.
        const bool hasValue = i + 1 < arguments.size();
        if (entry == "--dir" && hasValue) {
            directory = arguments[i + 1];
            i += 2;
        } else if (entry == "--computer") {
            computer = true;
            i += 1;
        } else if (entry == "--cancel-echo") {
            cancelEcho = true;
            i += 1;
        } else if (entry == "--exclude-pid" && hasValue) {
            const auto pid = parseProcessId(arguments[i + 1]);
            // parseProcessId lets 0 and negative numbers through, so they are refused here.
            if (!pid || *pid <= 0) fail("--exclude-pid takes a process id\n" + usage);
            excluded = pid;
            i += 2;
        } else {
            fail("unknown option " + entry + "\n" + usage);
        }
    }
    if (!directory) fail("record needs --dir <folder>\n" + usage);
    runRecord(*directory, computer, excluded, cancelEcho);
}

} // namespace

int runCommandLine(const std::vector<std::string>& arguments) {
    if (arguments.empty()) fail(usage);
    const std::string& command = arguments[0];
    if (command == "check") {
        runCheck();
        return 0;
    }
    if (command == "record") parseRecord(arguments);
    if (command == "encode" || command == "convert") {
        // The command name counts too: three entries mean exactly one input and one output.
        if (arguments.size() != 3) fail(usage);
        try {
            if (command == "encode") {
                encode(arguments[1], arguments[2]);
            } else {
                convert(arguments[1], arguments[2]);
            }
        } catch (const Error& error) {
            fail(error.description());
        }
        return 0;
    }
    fail(usage);
}

} // namespace vintrel
