// SPDX-License-Identifier: Apache-2.0
#include "platform/system/Output.hpp"

#include <cerrno>
#include <unistd.h>

namespace vintrel {

void writeWhole(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace vintrel
