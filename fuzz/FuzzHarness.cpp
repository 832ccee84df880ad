// SPDX-License-Identifier: Apache-2.0
#include "FuzzHarness.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "audio/WavWriter.hpp"
#include "common/Error.hpp"

namespace vintrel {

namespace fuzz {

namespace {

// Outputs beyond this are cut off by the kernel (the write fails with EFBIG):
// a file that claims a tiny sample rate turns a few bytes into gigabytes, and
// the write-failure path deserves fuzzing as much as the others.
constexpr rlim_t outputLimitBytes = 32 << 20;

// The first call creates the folder, sets up the size limit and registers the cleanup. Later calls
// return the same string, so inputs run in one process share their paths.
const std::string& workFolder() {
    static const std::string folder = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vintrel-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        // Crossing the file size limit also raises SIGXFSZ, which ends the process by default.
        // Ignored, it leaves the command with a failed write it can report.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{outputLimitBytes, outputLimitBytes};
        setrlimit(RLIMIT_FSIZE, &limit);
        // The exit handler cannot capture, so it needs a static. It must not use `folder`, whose
        // construction ends after the handler is registered and which is therefore destroyed
        // before the handler runs; `removal` is built earlier and outlives it.
        static const std::string removal = pattern;
        std::atexit([] {
            for (const char* name : {"/input", "/output.wav", "/output.m4a"}) {
                unlink((removal + name).c_str());
            }
            // rmdir removes only an empty folder, so each output name given to runFileCommand must
            // be in the list above.
            rmdir(removal.c_str());
        });
        return pattern;
    }();
    return folder;
}

bool exists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

// Entries of the work folder besides the input and `output`: a temporary
// output that a command left behind.
std::vector<std::string> strayFiles(const std::string& output) {
    std::vector<std::string> stray;
    DIR* folder = opendir(workFolder().c_str());
    if (!folder) return stray;
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != "input" && workFolder() + "/" + name != output) {
            stray.push_back(name);
        }
    }
    closedir(folder);
    return stray;
}

// abort skips the exit handlers, so the work folder is not removed by them after a broken promise.
[[noreturn]] void broken(const std::string& promise, const std::string& detail) {
    std::fprintf(stderr, "broken promise: %s: %s\n", promise.c_str(), detail.c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace

// Rebuilds the header from the file's size and compares it byte for byte: 100 bytes after the
// header must be announced as 50 samples. With 101 the division would also give 50, hence the
// separate test for an even size.
bool isWholeOutputWav(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
    if (bytes.size() < wavHeaderSize) return false;
    const std::uint64_t dataSize = bytes.size() - wavHeaderSize;
    const auto header = wavHeader(static_cast<std::int64_t>(dataSize / 2));
    return dataSize % 2 == 0 && std::equal(header.begin(), header.end(), bytes.begin());
}

void runFileCommand(const std::uint8_t* data, std::size_t size, const std::string& outputName,
                    const std::function<void(const std::string&, const std::string&)>& command,
                    const std::function<bool(const std::string&)>& acceptOutput) {
    const std::string input = workFolder() + "/input";
    const std::string output = workFolder() + "/" + outputName;
    // The path is reused from input to input; an earlier output would otherwise count as this
    // command's.
    unlink(output.c_str());
    {
        std::FILE* file = std::fopen(input.c_str(), "wb");
        // Buffered bytes may reach the file only in fclose, so its result counts too. An empty
        // input passes, as zero bytes written equals `size`.
        if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
            std::abort();
        }
    }

    try {
        command(input, output);
    } catch (const Error& failure) {
        const std::string message = failure.description();
        if (message.empty() || message.find('\n') != std::string::npos) {
            broken("one diagnostic line", message);
        }
        // The whole path must appear in the message, not just the file's name.
        if (message.find(input) == std::string::npos && message.find(output) == std::string::npos) {
            broken("the diagnostic names the file concerned", message);
        }
        if (exists(output)) broken("no output left behind on failure", message);
        if (!strayFiles(output).empty())
            broken("no temporary file left behind", strayFiles(output)[0]);
        // A reported failure is a valid outcome, so `acceptOutput` is not asked.
        return;
    }
    if (!acceptOutput(output)) broken("a finished command leaves a whole output", output);
    if (!strayFiles(output).empty()) broken("no temporary file left behind", strayFiles(output)[0]);
}

} // namespace fuzz

} // namespace vintrel
