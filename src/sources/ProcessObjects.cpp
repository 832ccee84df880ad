#include "sources/ProcessObjects.hpp"

#include <algorithm>
#include <exception>

#include "platform/system/SystemInfo.hpp"

namespace vintrel {

namespace {
// Parent steps above an audio process: the process and 63 generations of
// ancestors are compared.
constexpr int walkLimit = 63;
} // namespace

std::optional<std::vector<ObjectId>> SystemProcessTable::audioProcessObjects() {
    return system_.processObjectList();
}

std::optional<std::int32_t> SystemProcessTable::processId(ObjectId object) {
    return system_.processIdOf(object);
}

std::optional<std::int32_t> SystemProcessTable::parentProcessId(std::int32_t pid) {
    // A process that exits while its record is read makes the read fail
    // with an exception of the stream library; to the walk it is gone.
    try {
        return vintrel::parentProcessId(pid);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<ObjectId> processObjects(std::optional<std::int32_t> under, ProcessTable& table) {
    std::vector<ObjectId> kept;
    if (!under) return kept;
    const auto objects = table.audioProcessObjects();
    if (!objects) return kept;
    for (const ObjectId object : *objects) {
        const auto pid = table.processId(object);
        if (!pid) continue;
        std::int32_t current = *pid;
        int remaining = walkLimit;
        for (;;) {
            // Tested before the id's range, so that an excluded id of 1
            // matches everything that descends from process 1.
            if (current == *under) {
                kept.push_back(object);
                break;
            }
            if (current < 2) break;
            const auto parent = table.parentProcessId(current);
            if (!parent) break;
            // A process that is its own parent would make the walk run on.
            if (*parent == current) break;
            if (remaining == 0) break;
            --remaining;
            current = *parent;
        }
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

std::vector<ObjectId> processObjects(std::optional<std::int32_t> under) {
    if (!under) return {};
    SystemProcessTable table(*soundSystem());
    return processObjects(under, table);
}

} // namespace vintrel
