// SPDX-License-Identifier: Apache-2.0
#include "platform/system/Output.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "common/Error.hpp"

namespace vintrel {

// Loops until the kernel has taken every byte, cutting what each call accepted off the front;
// empty input makes no call.
void writeWhole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            // Interrupted by a signal before anything was written, so the same bytes go again.
            if (errno == EINTR) continue;
            const int code = errno;
            char text[256];
            throw Error(Error::posixDomain, code, strerror_r(code, text, sizeof text));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace vintrel
