// SPDX-License-Identifier: Apache-2.0
#include "platform/system/ReplacingFile.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Error.hpp"

namespace vintrel {

namespace {

// Longest name the temporary file may take from the output's name: the whole
// has to stay within a file name's 255 bytes.
constexpr std::size_t longestNamePart = 200;

std::string systemText(int code) {
    char text[256];
    return strerror_r(code, text, sizeof text);
}

Error systemError(int code) { return Error(Error::posixDomain, code, systemText(code)); }

// The temporary files that exist, for the signal thread to remove. Its mutex
// also orders a commit's rename against a signal: whichever takes it first
// finishes before the other starts, and a signal never gives it back.
struct Temporaries {
    std::mutex mutex;
    std::vector<std::string> paths;
};

// Never destroyed: the signal thread may use it while the process ends.
Temporaries& temporaries() {
    static Temporaries* const all = new Temporaries;
    return *all;
}

// Owned by the process: started once, it lives until the process ends.
void watchStopSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        sigset_t signals;
        sigemptyset(&signals);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction current {};
            if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
                sigaddset(&signals, signal);
            }
        }
        if (sigisemptyset(&signals)) return;
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        std::thread([signals] {
            pthread_setname_np(pthread_self(), "vintrel.signals");
            int signal = 0;
            while (sigwait(&signals, &signal) != 0) {}
            Temporaries& all = temporaries();
            // Held until the process has ended, so no commit follows.
            all.mutex.lock();
            for (const std::string& path : all.paths) unlink(path.c_str());
            // The signal's own ending, with its usual exit status.
            std::signal(signal, SIG_DFL);
            sigset_t just;
            sigemptyset(&just);
            sigaddset(&just, signal);
            pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
            raise(signal);
            std::_Exit(128 + signal);
        }).detach();
    });
}

// The mode a new file gets from open(): 0666 less the umask.
mode_t newFileMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

} // namespace

ReplacingFile::ReplacingFile(const std::string& path) : target_(path), writePath_(path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        if (char* resolved = realpath(path.c_str(), nullptr)) {
            target_ = resolved;
            std::free(resolved);
        }
    }
    const bool exists = stat(target_.c_str(), &status) == 0;
    if (exists && !S_ISREG(status.st_mode)) return;

    watchStopSignals();
    const std::size_t slash = target_.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    std::string temporary = folder + "." + name.substr(0, longestNamePart) + ".XXXXXX";

    {
        std::lock_guard lock(temporaries().mutex);
        descriptor_ = mkostemp(temporary.data(), O_CLOEXEC);
        if (descriptor_ < 0) throw systemError(errno);
        temporaries().paths.push_back(temporary);
    }
    writePath_ = temporary;
    // As the file would have been had it been written in place: an existing
    // one's mode and owner, or a new file's.
    if (exists) {
        fchmod(descriptor_, status.st_mode & 0777);
        [[maybe_unused]] const int owned = fchown(descriptor_, status.st_uid, status.st_gid);
    } else {
        fchmod(descriptor_, newFileMode());
    }
}

ReplacingFile::~ReplacingFile() {
    // A flush still under way ends before its descriptor closes.
    flusher_.reset();
    if (descriptor_ < 0) return;
    close(descriptor_);
    if (committed_) return;
    std::lock_guard lock(temporaries().mutex);
    unlink(writePath_.c_str());
    std::erase(temporaries().paths, writePath_);
}

void ReplacingFile::flushInBackground() noexcept {
    if (descriptor_ < 0 || committed_ || flushing_.exchange(true)) return;
    try {
        if (!flusher_) flusher_ = std::make_unique<SerialQueue>("vintrel.flush");
        flusher_->async([this] {
            // The first failure is kept: commit() reports it.
            if (fdatasync(descriptor_) != 0 && !flushError_) flushError_ = systemError(errno);
            flushing_ = false;
        });
    } catch (...) {
        // Without a queue, commit() flushes everything itself.
        flushing_ = false;
    }
}

void ReplacingFile::commit() {
    if (descriptor_ < 0 || committed_) return;
    flusher_.reset();
    if (flushError_) throw *flushError_;
    if (fsync(descriptor_) != 0) throw systemError(errno);
    {
        std::lock_guard lock(temporaries().mutex);
        if (rename(writePath_.c_str(), target_.c_str()) != 0) throw systemError(errno);
        std::erase(temporaries().paths, writePath_);
        committed_ = true;
    }
    // The rename itself reaches the disk with the folder.
    const std::size_t slash = target_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
    const int folderDescriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderDescriptor >= 0) {
        fsync(folderDescriptor);
        close(folderDescriptor);
    }
}

} // namespace vintrel
