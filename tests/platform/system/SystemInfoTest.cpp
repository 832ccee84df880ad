// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/system/SystemInfo.hpp"

namespace vintrel {
namespace {

// A process name may itself hold spaces and parentheses, so fields are counted from the last
// closing one: after "78 (a) b (c))" come the state R and the parent 43. Without that parenthesis
// or a parent field there is no result.
TEST(SystemInfo, ParentIdComesAfterTheLastParenthesis) {
    const struct {
        const char* line;
        std::optional<std::int32_t> parent;
    } cases[] = {
        {"1234 (bash) S 1000 1234 1234 0 -1", 1000},
        {"77 (Web Content) S 42 77 77 0 -1", 42},
        {"78 (a) b (c)) R 43 78 78 0 -1", 43},
        {"79 ((sd-pam)) S 1 79 79 0 -1", 1},
        {"80 () Z 0 80 80", 0},
        {"81 (no close S 5", std::nullopt},
        {"82 (x) S", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseParentFromStat(c.line), c.parent) << c.line;
}

TEST(SystemInfo, ParentOfThisProcessAndOfNone) {
    EXPECT_EQ(parentProcessId(getpid()), getppid());
    // Ids that name no process give no parent, rather than 0.
    EXPECT_EQ(parentProcessId(0), std::nullopt);
    EXPECT_EQ(parentProcessId(-1), std::nullopt);
}

} // namespace
} // namespace vintrel
