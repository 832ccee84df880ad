// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vintrel::testing {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vintrel-test.XXXXXX").string();
        // mkdtemp fills in the six X's in place, hence the writable data(). If it fails, path_
        // stays empty and the destructor removes nothing.
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        // With an error_code a failed removal is dropped; an exception leaving a destructor would
        // end the test program.
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    // Two copies would own one folder, and the first to go would remove it under the other.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::vector<std::uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators skip no whitespace. A file that cannot be opened gives an empty
    // vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::uint32_t littleEndian32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    // The top byte is widened before its shift, as 0x80 << 24 does not fit an int.
    return bytes.at(at) | bytes.at(at + 1) << 8 | bytes.at(at + 2) << 16 |
           static_cast<std::uint32_t>(bytes.at(at + 3)) << 24;
}

// The 16-bit samples after a 44-byte WAV header.
inline std::vector<std::int16_t> wavSamples(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::int16_t> samples;
    // An odd last byte is left out.
    for (std::size_t at = 44; at + 1 < bytes.size(); at += 2)
        samples.push_back(static_cast<std::int16_t>(bytes[at] | bytes[at + 1] << 8));
    return samples;
}

} // namespace vintrel::testing
