// SPDX-License-Identifier: Apache-2.0
// The command line as a parent process meets it: exact bytes on standard
// error, the exit status, and nothing at all on standard output.
#include <gtest/gtest.h>

#include "cli/CommandLine.hpp"
#include "Subprocess.hpp"

namespace vintrel {
namespace {

// Built on use: `usage` is a global of another translation unit.
const std::string prefix = "vintrel-recorder: ";
// Here the usage text follows the prefix directly. The other three name the fault on the first
// line and put the usage text below it.
std::string usageError() { return prefix + usage + "\n"; }
std::string needsDir() { return prefix + "record needs --dir <folder>\n" + usage + "\n"; }
std::string badPid() { return prefix + "--exclude-pid takes a process id\n" + usage + "\n"; }
// The entry is given as it should be printed, which differs from the argument passed when that was
// not valid UTF-8.
std::string unknown(const std::string& entry) {
    return prefix + "unknown option " + entry + "\n" + usage + "\n";
}

TEST(CommandLine, UsageIsFourAlignedLinesOf227Characters) {
    EXPECT_EQ(usage.size(), 227u);
    // The text ends without a line break, which is why the helpers above add one.
    EXPECT_EQ(usage.back(), '>');
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 3);
}

// One command line that must be refused, with the message expected for it. The message is a
// function pointer, so its text is not built until the test calls it; the table's lambdas capture
// nothing and therefore convert to it.
struct UsageCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string (*err)();
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// UsageCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class CommandLineFailure : public testing::TestWithParam<UsageCase> {};

TEST_P(CommandLineFailure, WritesOneDiagnosticAndExitsWithOne) {
    const auto& c = GetParam();
    const auto result = test::runProgram(test::recorderPath(), c.arguments);
    EXPECT_EQ(result.exitStatus, 1);
    // The whole of standard error is compared, so a second message or a missing line break fails
    // as well.
    EXPECT_EQ(result.err, c.err());
    EXPECT_EQ(result.out, "");
}

// Options are read from left to right and the first fault wins: "--bogus --exclude-pid 0" reports
// the unknown option, the reverse order the process id. A missing --dir is reported only once all
// options have passed, so "--exclude-pid x" alone still complains about the id. An option at the
// end without its value counts as unknown. 2147483648 is one more than a signed 32-bit number
// holds. The names from the last argument become part of the test names, so they must be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineFailure,
    testing::Values(
        UsageCase{"NoArguments", {}, usageError},
        UsageCase{"EmptyWord", {""}, usageError},
        UsageCase{"UpperCaseCheck", {"CHECK"}, usageError},
        UsageCase{"CapitalRecord", {"Record", "--dir", "/tmp"}, usageError},
        UsageCase{"HelpOption", {"--help"}, usageError},
        UsageCase{"EncodeOnePath", {"encode", "a.wav"}, usageError},
        UsageCase{"EncodeThreePaths", {"encode", "a", "b", "c"}, usageError},
        UsageCase{"ConvertOnePath", {"convert", "a.wav"}, usageError},
        UsageCase{"ConvertNoPath", {"convert"}, usageError},
        UsageCase{"RecordAlone", {"record"}, needsDir},
        UsageCase{"RecordOnlyComputer", {"record", "--computer", "--computer"}, needsDir},
        UsageCase{"RecordOnlyCancelEcho", {"record", "--cancel-echo"}, needsDir},
        UsageCase{"DirWithoutValue", {"record", "--dir"}, [] { return unknown("--dir"); }},
        UsageCase{"ExcludeWithoutValue", {"record", "--dir", "/tmp", "--exclude-pid"},
                  [] { return unknown("--exclude-pid"); }},
        UsageCase{"UnknownOption", {"record", "--dir", "/tmp", "--verbose"}, [] { return unknown("--verbose"); }},
        UsageCase{"PositionalFolder", {"record", "/tmp"}, [] { return unknown("/tmp"); }},
        // Arguments need not be UTF-8; what reaches standard error always is.
        UsageCase{"Latin1Option", {"record", "--caf\xe9"}, [] { return unknown("--caf\uFFFD"); }},
        UsageCase{"CutCharacterOption", {"record", "--\xe9\x9f"},
                  [] { return unknown("--\uFFFD"); }},
        UsageCase{"NonAsciiOption", {"record", "--größe"}, [] { return unknown("--größe"); }},
        UsageCase{"PidZero", {"record", "--dir", "/tmp", "--exclude-pid", "0"}, badPid},
        UsageCase{"PidNegative", {"record", "--dir", "/tmp", "--exclude-pid", "-5"}, badPid},
        UsageCase{"PidTooLarge", {"record", "--dir", "/tmp", "--exclude-pid", "2147483648"}, badPid},
        UsageCase{"PidHuge", {"record", "--dir", "/tmp", "--exclude-pid", "99999999999999999999999"},
                  badPid},
        UsageCase{"PidTrailingLetter", {"record", "--dir", "/tmp", "--exclude-pid", "42a"}, badPid},
        UsageCase{"PidLeadingSpace", {"record", "--dir", "/tmp", "--exclude-pid", " 42"}, badPid},
        UsageCase{"PidEmpty", {"record", "--dir", "/tmp", "--exclude-pid", ""}, badPid},
        UsageCase{"PidSignAlone", {"record", "--dir", "/tmp", "--exclude-pid", "+"}, badPid},
        UsageCase{"PidHex", {"record", "--dir", "/tmp", "--exclude-pid", "0x10"}, badPid},
        UsageCase{"UnknownBeforeBadPid", {"record", "--bogus", "--exclude-pid", "0"},
                  [] { return unknown("--bogus"); }},
        UsageCase{"BadPidBeforeUnknown", {"record", "--exclude-pid", "0", "--bogus"}, badPid},
        UsageCase{"BadPidWithoutDir", {"record", "--exclude-pid", "x"}, badPid}),
    [](const auto& info) { return std::string(info.param.name); });

// The parser takes one optional sign and then ASCII digits to the very end, within the signed
// 32-bit range; leading zeros do not make a number octal. It accepts 0 and -7, although the table
// above has the command line refuse 0 and -5, so the demand for a positive id is applied outside
// this function.
TEST(CommandLine, ProcessIdGrammar) {
    const struct {
        const char* text;
        std::optional<std::int32_t> value;
    } cases[] = {
        {"42", 42},
        {"+42", 42},
        {"007", 7},
        {"-7", -7},
        {"0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"1 ", std::nullopt},
        {"1_000", std::nullopt},
        {"١٢", std::nullopt}, // digits, but not ASCII ones
    };
    for (const auto& c : cases) EXPECT_EQ(parseProcessId(c.text), c.value) << c.text;
}

TEST(CommandLine, CheckIgnoresFurtherWords) {
    const auto plain = test::runProgram(test::recorderPath(), {"check"});
    const auto extra = test::runProgram(test::recorderPath(), {"check", "--bogus", "more"});
    EXPECT_EQ(plain.exitStatus, 0);
    EXPECT_EQ(extra.exitStatus, 0);
    EXPECT_EQ(extra.err, "");
    // The first 15 characters are {"microphone":" and stop just before the answer. The answers may
    // differ between two runs, so only the shape is compared.
    EXPECT_EQ(extra.out.substr(0, 15), plain.out.substr(0, 15));
}

} // namespace
} // namespace vintrel
