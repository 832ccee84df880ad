// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as the input file of `convert`.
#include <cstddef>
#include <cstdint>

#include "commands/Convert.hpp"
#include "FuzzHarness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vintrel::fuzz::runFileCommand(data, size, "output.wav", vintrel::convert,
                                  vintrel::fuzz::isWholeOutputWav);
    return 0;
}
