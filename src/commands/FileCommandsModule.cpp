// Entry points of the library that the file commands are loaded from.
#include "commands/Convert.hpp"
#include "commands/Encode.hpp"

extern "C" {

__attribute__((visibility("default"))) void vintrelEncode(const char* input, const char* output) {
    vintrel::encode(input, output);
}

__attribute__((visibility("default"))) void vintrelConvert(const char* input, const char* output) {
    vintrel::convert(input, output);
}

} // extern "C"
