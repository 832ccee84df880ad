// SPDX-License-Identifier: Apache-2.0
// Entry points of the library that the file commands are loaded from. They
// report a failure as its message rather than as an exception, so that
// nothing but plain data crosses the library's edge.
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/Convert.hpp"
#include "commands/Encode.hpp"
#include "common/Error.hpp"

namespace {

// Null when the command finished; otherwise its message, which the caller
// releases with free().
template <class Command>
char* run(Command command, const char* input, const char* output) {
    try {
        command(input, output);
        return nullptr;
    } catch (const vintrel::Error& error) {
        return strdup(error.description().c_str());
    } catch (const std::exception& error) {
        return strdup(error.what());
    }
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) char* vintrelEncode(const char* input, const char* output) {
    return run(vintrel::encode, input, output);
}

__attribute__((visibility("default"))) char* vintrelConvert(const char* input, const char* output) {
    return run(vintrel::convert, input, output);
}

} // extern "C"
