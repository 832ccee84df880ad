// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "common/Error.hpp"
#include "platform/dispatch/SerialQueue.hpp"

namespace vintrel {

// A file that appears under its path only once it is complete. It is written
// under a hidden temporary name in the path's own folder (so that the rename
// stays on one file system) and renamed over the path by commit(); until
// then a file already at the path stays whole.
//
// While a temporary file exists, SIGINT, SIGTERM and SIGHUP remove it and
// then end the process by the same signal, as they would have ended it
// anyway. A signal the process was started with ignored (nohup) stays
// ignored. After SIGKILL, or a crash, a hidden temporary file is all that is
// left. The signals are taken by a thread of their own ("vintrel.signals"),
// never inside a signal handler; they are blocked in the thread that makes
// the first ReplacingFile and in the threads it starts after that, so make
// it before starting other threads.
//
// A path that already names something other than a regular file (a device
// such as /dev/null, a pipe, a folder) is written in place: nothing may be
// renamed over such a thing. A symbolic link to a file keeps the link and
// replaces the file it points to.
class ReplacingFile {
public:
    // Creates the temporary file. Throws Error(posix, errno, system text).
    explicit ReplacingFile(const std::string& path);
    // Removes the temporary file unless commit() has put it in place.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Where the writer writes: the temporary file (empty, with the mode the
    // output will have), or the path itself.
    const std::string& writePath() const noexcept { return writePath_; }

    // Has what was written so far flushed to the disk in the background, so
    // that commit() has only the rest to wait for; does nothing while an
    // earlier flush is still under way, or when writing in place. The flushes
    // run on a queue of their own ("vintrel.flush"), made on first use.
    void flushInBackground() noexcept;

    // Flushes the written file to the disk and renames it over the path.
    // Call once the writer has closed it. Throws Error(posix, errno, system
    // text); the temporary file is then still removed by the destructor.
    void commit();

private:
    std::string target_;
    std::string writePath_;
    int descriptor_ = -1; // of the temporary file; -1 when writing in place
    bool committed_ = false;
    // Background flushes: one under way at most; the first failure, which the
    // flush that met it took from the file, so that commit() reports it
    // (written by the flushing queue, read once commit() has ended it).
    std::unique_ptr<SerialQueue> flusher_;
    std::atomic<bool> flushing_{false};
    std::optional<Error> flushError_;
};

} // namespace vintrel
