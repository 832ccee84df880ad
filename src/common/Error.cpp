// SPDX-License-Identifier: Apache-2.0
#include "common/Error.hpp"

#include <utility>

namespace vintrel {

// Keeps the description in the runtime_error base, where what() and so description() read it.
Error::Error(std::string domain, std::int64_t code, const std::string& description)
    : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}

} // namespace vintrel
