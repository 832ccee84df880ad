// SPDX-License-Identifier: Apache-2.0
// Arbitrary bytes as the input file of `encode`.
#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "commands/Encode.hpp"
#include "FuzzHarness.hpp"

namespace {

// A finished MPEG-4 file opens with its file-type box.
bool holdsAnMpeg4File(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::array<char, 8> start{};
    file.read(start.data(), start.size());
    return file && std::string_view(start.data() + 4, 4) == "ftyp";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vintrel::fuzz::runFileCommand(data, size, "output.m4a", vintrel::encode, holdsAnMpeg4File);
    return 0;
}
