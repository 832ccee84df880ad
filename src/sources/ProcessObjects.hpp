#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/pulse/SoundSystem.hpp"

namespace vintrel {

// Where processObjects looks: the sound system's audio process objects with
// their process ids, and the kernel's process table.
class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    // Nothing when the list could not be read.
    virtual std::optional<std::vector<ObjectId>> audioProcessObjects() = 0;
    virtual std::optional<std::int32_t> processId(ObjectId object) = 0;
    // Nothing when the process does not exist (any more) or cannot be read.
    virtual std::optional<std::int32_t> parentProcessId(std::int32_t pid) = 0;
};

// The sound system's objects and the kernel's table of this machine.
class SystemProcessTable final : public ProcessTable {
public:
    explicit SystemProcessTable(SoundSystem& system) : system_(system) {}
    std::optional<std::vector<ObjectId>> audioProcessObjects() override;
    std::optional<std::int32_t> processId(ObjectId object) override;
    std::optional<std::int32_t> parentProcessId(std::int32_t pid) override;

private:
    SoundSystem& system_;
};

// The audio process objects of process `under` and its descendants, in
// ascending order; empty when `under` is absent. Failures only shorten the
// list: nothing is thrown or reported.
std::vector<ObjectId> processObjects(std::optional<std::int32_t> under, ProcessTable& table);
// The same on the user's sound server.
std::vector<ObjectId> processObjects(std::optional<std::int32_t> under);

} // namespace vintrel
