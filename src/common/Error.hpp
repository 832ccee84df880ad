// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vintrel {

// The one error object every component throws: a domain, an integer code and
// a description meant for people. Callers quote only the description.
class Error : public std::runtime_error {
public:
    Error(std::string domain, std::int64_t code, const std::string& description);

    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }
    std::string description() const { return what(); }

    static inline const char* const vintrelDomain = "vintrel";
    static inline const char* const posixDomain = "posix";

private:
    std::string domain_;
    std::int64_t code_;
};

} // namespace vintrel
