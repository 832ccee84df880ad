// SPDX-License-Identifier: Apache-2.0
// check as a parent meets it, against a real private sound server, a server
// that refuses access, a socket that never answers, and no server at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "commands/Check.hpp"
#include "PrivateServer.hpp"
#include "Subprocess.hpp"

namespace vintrel {
namespace {

// Runs the recorder's check command as a child process and compares the one JSON line it prints.
// Each test prepares a sound server address, check() hands it over in PULSE_SERVER, and
// expectedLine() builds the text to compare with, taking the system's name from osName() so that
// it holds on any kernel. A refused or absent server is an answer and not a failure, so the exit
// status is 0 throughout. The last test needs no process: it calls the functions that turn codes
// and kernel releases into text.
std::string expectedLine(const std::string& microphone, const std::string& computer) {
    return "{\"microphone\":\"" + microphone + "\",\"computer\":\"" + computer + "\",\"os\":\"" +
           osName() + "\"}\n";
}

// With a wrapper, setpriv becomes the program and the recorder's path follows the wrapper's
// options, as in "setpriv --reuid=nobody <recorder> check". HOME names a folder that does not
// exist, so that no settings from the user's home sway the answer.
test::RunResult check(const std::string& server, const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> arguments = wrapper;
    std::string program = test::recorderPath();
    if (!wrapper.empty()) {
        arguments.push_back(program);
        program = "/usr/bin/setpriv";
    }
    arguments.push_back("check");
    return test::runProgram(program, arguments, "", std::chrono::seconds(10),
                            {"PULSE_SERVER=" + server, "HOME=/nonexistent"});
}

TEST(Check, WithAServerTheMicrophoneIsGrantedAndComputerAudioPossible) {
    test::PrivateServer server;
    ASSERT_TRUE(server.running());
    const auto result = check(server.address());
    EXPECT_EQ(result.exitStatus, 0);
    // With a server to ask, computer audio is "undetermined"; the tests without a usable one
    // expect "unsupported".
    EXPECT_EQ(result.out, expectedLine("granted", "undetermined"));
    EXPECT_EQ(result.err, "");
}

TEST(Check, AServerThatRefusesAccessDeniesTheMicrophone) {
    // Only root may switch to another user through setpriv.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to ask as another user";
    if (const char* kind = std::getenv("VINTREL_SOUND_SERVER");
        kind && std::string(kind) == "pipewire") {
        GTEST_SKIP() << "PipeWire's PulseAudio service cannot open a second socket that "
                        "refuses other users";
    }
    test::PrivateServer server;
    ASSERT_TRUE(server.running());
    // A second socket that only lets in the server's own user.
    const std::string strict = server.folder() + "/strict";
    ASSERT_EQ(server.run("pactl", {"load-module", "module-native-protocol-unix",
                                   "auth-anonymous=0", "socket=" + strict}),
              0);
    // The other user must be able to pass through the folder to the socket. Otherwise the file
    // system would stop the connection before the server could refuse it.
    chmod(server.folder().c_str(), 0755);
    const auto result =
        check("unix:" + strict, {"--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    // These are the customary statuses for a program that could not be executed or was not found,
    // so check itself never ran.
    if (result.exitStatus == 126 || result.exitStatus == 127) {
        GTEST_SKIP() << "the other user cannot run the binary from here: " << result.err;
    }
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, expectedLine("denied", "unsupported"));
}

TEST(Check, WithoutAServerNothingIsGrantedAndItAnswersPromptly) {
    const auto result = check("unix:/nonexistent/vintrel/native");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, expectedLine("undetermined", "unsupported"));
    EXPECT_EQ(result.err, "");
    // Bounds against hanging, with room for sanitizer builds on a busy machine;
    // the time itself is measured by benchmarks.
    EXPECT_LT(result.elapsed, std::chrono::milliseconds(3000));
}

TEST(Check, ASilentServerIsTreatedAsNoServerWithinTheBound) {
    // A socket that accepts connections into its backlog and never speaks.
    char folder[] = "/tmp/vintrel-silent.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/native";
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() adds no terminator; the zeroed address and the byte held back provide it.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // No accept() follows, yet the kernel completes the client's connection. The client then waits
    // for a reply, unlike the test above, where connecting fails at once.
    ASSERT_EQ(listen(listener, 4), 0);

    const auto result = check("unix:" + path);
    // The listener stays open until check has ended, as closing it sooner would break the
    // connection and end the silence. The socket file goes before the folder, because rmdir
    // removes only empty ones.
    close(listener);
    unlink(path.c_str());
    rmdir(folder);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, expectedLine("undetermined", "unsupported"));
    EXPECT_LT(result.elapsed, std::chrono::milliseconds(4000));
}

TEST(Check, AnswerTables) {
    // Only 3 grants access, 1 and 2 both deny it, and values outside the known ones, such as 4 and
    // -1, fall back to "undetermined".
    const struct {
        int status;
        const char* text;
    } statuses[] = {{0, "undetermined"}, {1, "denied"},        {2, "denied"},
                    {3, "granted"},      {4, "undetermined"}, {-1, "undetermined"}};
    for (const auto& c : statuses) EXPECT_EQ(microphoneAccessText(c.status), c.text) << c.status;

    const struct {
        const char* release;
        const char* text;
    } releases[] = {
        {"6.1.0-18-amd64", "Linux 6.1.0"},
        {"5.15.153.1-microsoft-standard-WSL2", "Linux 5.15.153"},
        {"6.8", "Linux 6.8.0"},
        {"4", "Linux 4.0.0"},
        {"6.10-rc1", "Linux 6.10.0"},
        {"", "Linux 0.0.0"},
        {"abc", "Linux 0.0.0"},
    };
    for (const auto& c : releases) {
        EXPECT_EQ(osText(parseKernelRelease(c.release)), c.text) << c.release;
    }
}

} // namespace
} // namespace vintrel
