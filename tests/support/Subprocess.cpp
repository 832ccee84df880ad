// SPDX-License-Identifier: Apache-2.0
#include "Subprocess.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a child program to its end with its three standard streams on pipes. The input is written
// first, then both outputs are read side by side until each has ended, and only then is the child
// reaped. The time limit counts from just before the spawn, and a child that outlasts it while its
// output is being read is killed.
extern char** environ;

namespace vintrel::test {

std::string recorderPath() { return VINTREL_RECORDER_PATH; }

RunResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& input, std::chrono::milliseconds limit,
                     const std::vector<std::string>& extraEnvironment) {
    RunResult result;
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec leaves the child only the copies made by dup2 below. If it inherited the write
    // end of its own input, it would never see that input end.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    std::vector<std::string> argvStorage{program};
    argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into argvStorage, which must not change until the spawn.
    for (auto& a : argvStorage) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Entries of extraEnvironment replace inherited ones of the same name:
    // with duplicates, getenv() would see the inherited one first.
    const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> envStorage;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // Whole names are compared: an extra "PULSE_SERVER=..." drops the inherited PULSE_SERVER
        // but keeps a PULSE_SERVER_X.
        const bool replaced = std::any_of(extraEnvironment.begin(), extraEnvironment.end(),
                                          [&](const auto& extra) { return nameOf(extra) == nameOf(entry); });
        if (!replaced) envStorage.push_back(entry);
    }
    envStorage.insert(envStorage.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    for (auto& e : envStorage) envp.push_back(e.data());
    envp.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(inPipe[0]);
    // While this process held a write end, the reads below would never see the output's end.
    close(outPipe[1]);
    close(errPipe[1]);
    if (spawned != 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }

    // Write the input, then close it so the child sees its end.
    signal(SIGPIPE, SIG_IGN);
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = write(inPipe[1], input.data() + written, input.size() - written);
        // With SIGPIPE ignored, a child that has stopped reading makes the write fail instead of
        // ending this process. The rest of the input is dropped and the output is still collected.
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    close(inPipe[1]);

    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    bool killed = false;
    while (open > 0) {
        const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start);
        if (left.count() <= 0 && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        // With a limit of 10 s and 4 s gone, this waits at most 6000 ms. After the kill the time
        // left is no longer positive, and a negative timeout would wait forever, hence the fixed
        // second.
        const int ready = poll(fds, 2, killed ? 1000 : static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char chunk[4096];
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, and so does the closing loop below.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    // A child killed at the limit ends up here with SIGKILL, and its exitStatus keeps its initial
    // value.
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

} // namespace vintrel::test
