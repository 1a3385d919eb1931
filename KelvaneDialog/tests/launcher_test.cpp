/*
 * Tests runDialogProgram end to end by writing small /bin/sh scripts into a private temporary
 * folder and running them as the dialog program. Each script reads or ignores the JSON request on
 * its standard input and may record what it saw in files beside itself. It then prints an answer,
 * which the launcher decodes into a DialogAnswer and a status. The checks cover the request round
 * trip, status pass-through, unusable answers, a program that never reads a large request,
 * timeouts, invalid requests, environment filtering, inherited descriptors and signal
 * dispositions, and shutdown. The shutdown test leaves the launcher refusing new dialogs, so it
 * runs last.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "kelvane_dialog/launcher.h"

using namespace kelvane::dialog;
using enum kelvane::Status;

namespace {

// Scripted stand-ins for the dialog program, in a private folder.
class LauncherTest : public ::testing::Test {
protected:
    // mkdtemp replaces the six X characters in place and creates the folder with owner-only
    // access. TMPDIR is used only when it is set and non-empty.
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") +
                              "/kelvane_dialog_launcher_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    // Removes the scripts and every file they wrote. Errors are ignored, so a half-removed folder
    // does not fail the test.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Writes body as a /bin/sh script named name in the folder, makes it executable by the owner
    // only, and returns its full path. A relative program path is refused, as checked in
    // NoUsableAnswerIsAFailedDialog.
    std::string responder(const std::string& name, const std::string& body) {
        std::string path = folder_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0700);
        return path;
    }

    std::string folder_;
};

// A minimal valid PinPad request. The round-trip test checks that language 1 and pinMode 2 arrive
// unchanged.
DialogRequest pinRequest() {
    DialogRequest r;
    r.kind = DialogKind::PinPad;
    r.language = 1;
    r.pinMode = 2;
    return r;
}

} // namespace

// The script saves its standard input beside itself and answers with a password that holds an
// escaped quote. This checks both directions: the answer is unescaped to 12"34, and the saved
// request decodes back to the same fields.
TEST_F(LauncherTest, TheProgramGetsTheRequestAndItsAnswerComesBack) {
    std::string program = responder(
        "answer", "cat > \"$(dirname \"$0\")/request.json\"\n"
                  "printf '%s\\n' "
                  "'{\"protocol\":1,\"kind\":\"pinPad\",\"status\":0,\"password\":\"12\\\"34\"}'");
    DialogAnswer answer;
    std::string error;
    ASSERT_EQ(runDialogProgram(program, pinRequest(), answer, &error), 0) << error;
    EXPECT_EQ(answer.password.str(), "12\"34");

    std::ifstream in(folder_ + "/request.json");
    std::string sent((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    DialogRequest received;
    ASSERT_EQ(decodeRequest(sent, received), 0) << sent;
    EXPECT_EQ(received.kind, DialogKind::PinPad);
    EXPECT_EQ(received.pinMode, 2);
    EXPECT_EQ(received.language, 1);
}

// Status 5070 from the dialog is returned unchanged, and its sort state is still decoded even
// though the dialog did not succeed.
TEST_F(LauncherTest, DialogStatusesPassThrough) {
    std::string program =
        responder("cancel", "cat > /dev/null\n"
                            "printf '%s' '{\"protocol\":1,\"kind\":\"selectOne\",\"status\":5070,"
                            "\"sort\":{\"column\":2,\"descending\":true}}'");
    DialogRequest request;
    request.kind = DialogKind::SelectOne;
    // SelectOne is refused without certificates, and the decoded answer is checked against this
    // count.
    request.certificates.resize(2);
    DialogAnswer answer;
    EXPECT_EQ(runDialogProgram(program, request, answer), 5070);
    EXPECT_EQ(answer.sort, (SortState{2, true}));
}

// Cases: silent prints nothing; crash kills itself with SIGSEGV; garbage prints non-JSON; other
// answers as a password dialog while a pinPad is expected; noread exits without reading or
// answering. Each must give 5001 and a non-empty error.
TEST_F(LauncherTest, NoUsableAnswerIsAFailedDialog) {
    const struct {
        const char* name;
        const char* body;
    } cases[] = {
        {"silent", "cat > /dev/null"},
        {"crash", "cat > /dev/null; kill -SEGV $$"},
        {"garbage", "cat > /dev/null; echo hello"},
        {"other", "cat > /dev/null; echo '{\"protocol\":1,\"kind\":\"password\",\"status\":0,"
                  "\"password\":\"x\"}'"},
        {"noread", "exit 3"},
    };
    for (const auto& c : cases) {
        DialogAnswer answer;
        std::string error;
        EXPECT_EQ(runDialogProgram(responder(c.name, c.body), pinRequest(), answer, &error), 5001)
            << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
    DialogAnswer answer;
    // A missing program and a relative path also give 5001. These calls pass no error string.
    EXPECT_EQ(runDialogProgram(folder_ + "/missing", pinRequest(), answer), 5001);
    EXPECT_EQ(runDialogProgram("relative/program", pinRequest(), answer), 5001);
}

TEST_F(LauncherTest, AProgramThatNeverReadsCannotHurtTheCaller) {
    // The request is far larger than a pipe holds and the program ends
    // without reading it: the caller must not die of SIGPIPE nor block.
    std::string program = responder(
        "early", "printf '%s\\n' '{\"protocol\":1,\"kind\":\"selectOne\",\"status\":0,\"index\":0,"
                 "\"sort\":{\"column\":-1,\"descending\":false},\"columnWidths\":[1,2,3,4]}'");
    DialogRequest request;
    request.kind = DialogKind::SelectOne;
    request.certificates.resize(1);
    // 4u << 20 is 4194304 bytes of display text. The script answers without reading any of it.
    request.displayText.assign(4u << 20, 'x');
    DialogAnswer answer;
    std::string error;
    EXPECT_EQ(runDialogProgram(program, request, answer, &error), 0) << error;
    EXPECT_EQ(answer.index, 0);
}

// exec replaces the shell with sleep, so the process the launcher started is the one that hangs. A
// 1-second timeout must give 5078 both as the result and in answer.status, well within 10 seconds.
TEST_F(LauncherTest, AHangingProgramIsKilledAsTimedOut) {
    std::string program = responder("hang", "exec sleep 60");
    DialogRequest request = pinRequest();
    request.timeoutSeconds = 1;
    DialogAnswer answer;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runDialogProgram(program, request, answer, nullptr, 0), 5078);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(answer.status, 5078);
}

// The marker file would show that the script ran. Its absence shows that the request is validated
// before anything is started.
TEST_F(LauncherTest, InvalidRequestsStartNothing) {
    std::string marker = folder_ + "/started";
    std::string program = responder("marker", "touch '" + marker + "'");
    DialogRequest request;
    request.kind = DialogKind::SelectOne; // without certificates
    DialogAnswer answer;
    EXPECT_EQ(runDialogProgram(program, request, answer), kStatusBadArgument);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// The variable listed in dropVariables must be missing from the script's environment, while an
// unlisted variable set at the same time must arrive. This shows that filtering works by name and
// the environment is not simply cleared.
TEST_F(LauncherTest, DroppedVariablesNeverReachTheProgram) {
    std::string program = responder(
        "environment", "cat > /dev/null\n"
                       "env > \"$(dirname \"$0\")/environment.txt\"\n"
                       "printf '%s\\n' '{\"protocol\":1,\"kind\":\"pinPad\",\"status\":5070}'");
    setenv(kTestGeometryVariable, "/somewhere/geometry", 1);
    setenv("KELVANE_LAUNCHER_KEPT", "yes", 1);
    LaunchOptions options;
    options.dropVariables = {kTestGeometryVariable};
    DialogAnswer answer;
    std::string error;
    EXPECT_EQ(runDialogProgram(program, pinRequest(), answer, options, &error), 5070) << error;
    // Unset after the run so these variables do not reach later tests in this process.
    unsetenv(kTestGeometryVariable);
    unsetenv("KELVANE_LAUNCHER_KEPT");

    std::ifstream in(folder_ + "/environment.txt");
    std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen.find(kTestGeometryVariable), std::string::npos) << seen;
    EXPECT_NE(seen.find("KELVANE_LAUNCHER_KEPT=yes"), std::string::npos) << seen;
}

// A dialog program that kept a descriptor of the gateway (a listening socket
// opened without O_CLOEXEC by a library) would hold it for as long as the
// dialog stays open; one that inherited an ignored signal could not be ended
// by it.
TEST_F(LauncherTest, TheProgramGetsNoOtherDescriptorAndDefaultSignals) {
    // Descriptors 0 to 2 are the standard streams, so a new one is at least 3.
    const int leaked = open("/dev/null", O_RDONLY); // no O_CLOEXEC on purpose
    ASSERT_GE(leaked, 3);
    // SIGHUP is ignored in this process before the launch. An ignored disposition survives exec,
    // so the script only sees the default if the launcher resets it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &previous), 0);
    std::string program = responder(
        "inherited", "cat > /dev/null\n"
                     "here=\"$(dirname \"$0\")\"\n"
                     "if [ -e /proc/$$/fd/" +
                         std::to_string(leaked) +
                         " ]; then echo fd; fi > \"$here/seen\"\n"
                         "grep SigIgn /proc/$$/status >> \"$here/seen\"\n"
                         "printf '%s\\n' '{\"protocol\":1,\"kind\":\"pinPad\",\"status\":5070}'");
    DialogAnswer answer;
    std::string error;
    const int status = runDialogProgram(program, pinRequest(), answer, &error);
    // Restored before any ASSERT below, because a failed ASSERT returns early.
    sigaction(SIGHUP, &previous, nullptr);
    close(leaked);
    ASSERT_EQ(status, 5070) << error;

    std::ifstream in(folder_ + "/seen");
    std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen.find("fd"), std::string::npos) << seen;
    // SigIgn is a hexadecimal mask; SIGHUP is its lowest bit.
    const std::size_t mask = seen.find_last_of(" \t");
    ASSERT_NE(mask, std::string::npos) << seen;
    EXPECT_EQ(std::stoull(seen.substr(mask + 1), nullptr, 16) & 1u, 0u) << seen;
}

namespace {

// Returns true when /proc has no stat for pid, or when its state letter is 'Z'. The state sits two
// characters after the last ')' because the command name in parentheses may itself contain ')' or
// spaces.
bool processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    // A zombie has ended; only its parent's reaping is missing.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Returns 0 when the file is missing, empty or not yet written; the polling loop treats 0 as not
// ready.
pid_t readPid(const std::string& path) {
    std::ifstream in(path);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

} // namespace

// Last in this file: it puts the launcher into its shutting-down state for
// the rest of the process (ctest runs each test in a process of its own).
TEST_F(LauncherTest, ShutdownEndsRunningDialogsAndWhatTheyStartedAndStartsNoMore) {
    // Ignores SIGTERM itself, so only the SIGKILL after the grace ends it;
    // its background child must end with it.
    std::string program = responder("stubborn", "trap '' TERM\n"
                                                "sleep 600 &\n"
                                                "echo $! > \"$(dirname \"$0\")/child.pid\"\n"
                                                "while :; do sleep 1; done");
    // Written by the caller thread and read after join; -1 means runDialogProgram never returned a
    // value.
    std::atomic<int> status{-1};
    std::thread caller([&] {
        DialogAnswer answer;
        status = runDialogProgram(program, pinRequest(), answer);
    });
    const std::string childFile = folder_ + "/child.pid";
    // Waits up to 500 × 10 ms = 5 s until the dialog is registered as running and the script has
    // written its background child's pid.
    for (int i = 0; i < 500 && (runningDialogCount() == 0 || readPid(childFile) == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t child = readPid(childFile);
    ASSERT_GT(child, 0);

    const auto start = std::chrono::steady_clock::now();
    // One dialog is running, and terminateRunningDialogs is expected to report 1.
    EXPECT_EQ(terminateRunningDialogs(200), 1);
    caller.join();
    // The script ignores SIGTERM, so finishing in under 3 seconds shows that a forced kill follows
    // the grace period.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(status.load(), kStatusSystemFailure);
    EXPECT_EQ(runningDialogCount(), 0);
    // The background sleep is the script's child, not the launcher's. Its end within about 1 s
    // shows that the launcher also reaches processes the script started.
    for (int i = 0; i < 100 && !processGone(child); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(processGone(child));

    std::string marker = folder_ + "/started";
    DialogAnswer answer;
    std::string error;
    // After shutdown, a new call fails with kStatusSystemFailure and a 'shutting down' error, and
    // the marker shows the script never started.
    EXPECT_EQ(runDialogProgram(responder("late", "touch \"" + marker + "\""), pinRequest(), answer,
                               &error),
              kStatusSystemFailure);
    EXPECT_NE(error.find("shutting down"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(marker));
}
