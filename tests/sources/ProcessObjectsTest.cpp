// Which audio process objects belong to a process tree: against a process
// table the test makes up, and once against real processes.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/system/SystemInfo.hpp"
#include "sources/ProcessObjects.hpp"

namespace vintrel {
namespace {

class FakeTable final : public ProcessTable {
public:
    std::optional<std::vector<ObjectId>> objects = std::vector<ObjectId>{};
    std::map<ObjectId, std::int32_t> pids;
    std::map<std::int32_t, std::int32_t> parents; // a process missing here has exited
    int listReads = 0;
    int parentQueries = 0;

    std::optional<std::vector<ObjectId>> audioProcessObjects() override {
        ++listReads;
        return objects;
    }
    std::optional<std::int32_t> processId(ObjectId object) override {
        const auto found = pids.find(object);
        if (found == pids.end()) return std::nullopt;
        return found->second;
    }
    std::optional<std::int32_t> parentProcessId(std::int32_t pid) override {
        ++parentQueries;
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

using Ids = std::vector<ObjectId>;

TEST(ProcessObjects, WithoutAProcessNothingIsAsked) {
    FakeTable table;
    table.objects = Ids{1, 2};
    EXPECT_EQ(processObjects(std::nullopt, table), Ids{});
    EXPECT_EQ(table.listReads, 0);
}

TEST(ProcessObjects, AnUnreadableOrEmptyListGivesNothing) {
    FakeTable table;
    table.objects = std::nullopt;
    EXPECT_EQ(processObjects(100, table), Ids{});
    table.objects = Ids{};
    EXPECT_EQ(processObjects(100, table), Ids{});
}

struct TreeCase {
    const char* what;
    std::int32_t under;
    Ids expected;
};

TEST(ProcessObjects, DescendantsAreFoundAndOthersLeftOut) {
    // 1 <- 100 (shell) <- 101 (player) <- 102 (audio service)
    // 1 <- 200 (unrelated); 300 has exited; 400 is its own parent;
    // object 8 has no process id.
    FakeTable table;
    table.parents = {{100, 1}, {101, 100}, {102, 101}, {200, 1}, {400, 400}, {1, 0}};
    table.objects = Ids{300, 120, 250, 6, 7, 8, 9};
    table.pids = {{300, 102}, {120, 101}, {250, 100}, {6, 200}, {7, 300}, {9, 400}};
    const TreeCase cases[] = {
        {"the shell: itself, child and grandchild, sorted", 100, {120, 250, 300}},
        {"the player: itself and its child", 101, {120, 300}},
        {"the unrelated process", 200, {6}},
        {"an exited process is still its own object", 300, {7}},
        {"a process that is its own parent", 400, {9}},
        {"process 1 matches everything that reaches it", 1, {6, 120, 250, 300}},
        {"a process with no objects", 999, {}},
    };
    for (const TreeCase& tree : cases) {
        SCOPED_TRACE(tree.what);
        EXPECT_EQ(processObjects(tree.under, table), tree.expected);
    }
}

TEST(ProcessObjects, TheWalkStopsAfter63Generations) {
    FakeTable table;
    table.chain(1000, 100); // 1000 is the oldest, 1099 the youngest
    table.objects = Ids{5};
    table.pids = {{5, 1099}};
    // 63 generations above 1099 is 1036; 64 is 1035.
    EXPECT_EQ(processObjects(1036, table), Ids{5});
    table.parentQueries = 0;
    EXPECT_EQ(processObjects(1035, table), Ids{});
    EXPECT_EQ(table.parentQueries, 64);
}

TEST(ProcessObjects, RealProcessesAreWalkedThroughTheKernel) {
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
    std::optional<std::int32_t> child;
    for (int attempt = 0; attempt < 200 && !child; ++attempt) {
        usleep(10'000);
        // Other processes come and go meanwhile; the table's own reading
        // copes with them.
        SystemProcessTable kernel(*soundSystem());
        for (std::int32_t pid = shell + 1; pid < shell + 64; ++pid) {
            if (kernel.parentProcessId(pid) == shell) child = pid;
        }
    }
    ASSERT_TRUE(child) << "the shell's child did not show up";

    // Audio objects made up, processes real: the kernel's table as the
    // sources use it.
    struct RealTable final : ProcessTable {
        std::map<ObjectId, std::int32_t> pids;
        std::optional<std::vector<ObjectId>> audioProcessObjects() override {
            return Ids{30, 20, 10};
        }
        std::optional<std::int32_t> processId(ObjectId object) override { return pids[object]; }
        std::optional<std::int32_t> parentProcessId(std::int32_t pid) override {
            return kernel.parentProcessId(pid);
        }
        SystemProcessTable kernel{*soundSystem()};
    } table;
    table.pids = {{10, *child}, {20, getpid()}, {30, shell}};
    EXPECT_EQ(processObjects(shell, table), (Ids{10, 30}));
    EXPECT_EQ(processObjects(getpid(), table), (Ids{10, 20, 30}));
    EXPECT_EQ(processObjects(*child, table), Ids{10});

    kill(*child, SIGKILL);
    kill(shell, SIGKILL);
    waitpid(shell, nullptr, 0);
    // The shell is gone and its orphan no longer descends from this process.
    EXPECT_EQ(processObjects(getpid(), table), Ids{20});
}

} // namespace
} // namespace vintrel
