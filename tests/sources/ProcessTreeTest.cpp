// SPDX-License-Identifier: Apache-2.0
// Whether a process belongs to a process tree: against a process table the
// test makes up, and once against real processes.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

#include "sources/ProcessTree.hpp"

namespace vintrel {
namespace {

class FakeTable final : public ParentTable {
public:
    std::map<std::int32_t, std::int32_t> parents; // a process missing here has exited
    int queries = 0;

    std::optional<std::int32_t> parentOf(std::int32_t pid) override {
        ++queries;
        const auto found = parents.find(pid);
        if (found == parents.end()) return std::nullopt;
        return found->second;
    }

    // A chain 1 <- start <- start+1 <- ... <- start+length-1.
    void chain(std::int32_t start, int length) {
        parents[start] = 1;
        for (int i = 1; i < length; ++i) parents[start + i] = start + i - 1;
    }
};

TEST(ProcessTree, DescendantsAreFoundAndOthersLeftOut) {
    // 1 <- 100 (shell) <- 101 (player) <- 102 (audio service)
    // 1 <- 200 (unrelated); 300 has exited; 400 is its own parent.
    FakeTable table;
    table.parents = {{100, 1}, {101, 100}, {102, 101}, {200, 1}, {400, 400}, {1, 0}};
    struct Case {
        const char* what;
        std::int32_t under;
        std::int32_t pid;
        bool inside;
    };
    const Case cases[] = {
        {"the process itself", 100, 100, true},
        {"its child", 100, 101, true},
        {"its grandchild", 100, 102, true},
        {"an unrelated process", 100, 200, false},
        {"a parent is not below its child", 101, 100, false},
        {"an exited process is still itself", 300, 300, true},
        {"an exited process is below nobody else", 100, 300, false},
        {"a process that is its own parent", 100, 400, false},
        {"process 1 holds everything that reaches it", 1, 102, true},
        {"process 0 is nobody's parent here", 0, 102, false},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        EXPECT_EQ(inProcessTree(entry.under, entry.pid, table), entry.inside);
    }
}

TEST(ProcessTree, TheWalkStopsAfter63Generations) {
    FakeTable table;
    table.chain(1000, 100); // 1000 is the oldest, 1099 the youngest
    // 63 generations above 1099 is 1036; 64 is 1035.
    EXPECT_TRUE(inProcessTree(1036, 1099, table));
    table.queries = 0;
    EXPECT_FALSE(inProcessTree(1035, 1099, table));
    EXPECT_EQ(table.queries, 64);
}

TEST(ProcessTree, RealProcessesAreWalkedThroughTheKernel) {
    // A shell that starts a child of its own: shell -> sleep.
    const pid_t shell = fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        // Nothing of the test's own output stays open in the children.
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execl("/bin/sh", "sh", "-c", "sleep 30 & wait", static_cast<char*>(nullptr));
        _exit(127);
    }
    KernelParentTable kernel;
    std::optional<std::int32_t> child;
    for (int attempt = 0; attempt < 200 && !child; ++attempt) {
        usleep(10'000);
        for (std::int32_t pid = shell + 1; pid < shell + 64; ++pid) {
            if (kernel.parentOf(pid) == shell) child = pid;
        }
    }
    ASSERT_TRUE(child) << "the shell's child did not show up";
    EXPECT_TRUE(inProcessTree(shell, *child, kernel));
    EXPECT_TRUE(inProcessTree(getpid(), *child, kernel));
    EXPECT_FALSE(inProcessTree(*child, shell, kernel));
    EXPECT_FALSE(inProcessTree(shell, getpid(), kernel));

    kill(*child, SIGKILL);
    kill(shell, SIGKILL);
    waitpid(shell, nullptr, 0);
    // The shell is gone and its orphan no longer descends from this process.
    EXPECT_FALSE(inProcessTree(getpid(), *child, kernel));
}

} // namespace
} // namespace vintrel
