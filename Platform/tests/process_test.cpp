/*
 * Exercises the process layer. runHiddenAndWait reports how a program ended, and
 * runHiddenCapturingOutput collects its output under a deadline. spawnProgram starts a child with
 * chosen streams, session and environment, and startHidden starts a child without waiting and
 * reaps it later. findProcessesByName and killProcess find and end processes by executable name.
 * Helpers poll a condition against a deadline, detect a vanished pid, copy /bin/sleep under a
 * unique name so that searches match only our child, and run spawnProgram with its output on a
 * pipe.
 */
#include "platform/process.h"
#include "platform/unique_fd.h"

#include "kelvane_test/isolated_environment.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace qo::platform;
using Clock = std::chrono::steady_clock;

namespace {

// Polls `condition` for up to `ms` milliseconds.
template <typename F> bool eventually(F condition, int ms = 3000) {
    // Checks every 10 ms until ms milliseconds have passed, then once more after the deadline, so
    // a condition that turns true right at the end still counts.
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

bool gone(pid_t pid) {
    // Signal 0 only probes. ESRCH means the pid no longer exists, which also rules out a zombie,
    // because a zombie still accepts kill(pid, 0).
    return kill(pid, 0) != 0 && errno == ESRCH;
}

bool contains(const std::vector<pid_t>& pids, pid_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// A private copy of /bin/sleep, so that only our child carries its name.
std::string sleepCopy() {
    // The name combines the pid with a random number below 100000, for example kvsleep4242x731,
    // and mode 0755 lets the copy be executed.
    std::string dir = kelvane_test::makeTempFolder("bin");
    std::string path =
        dir + "/kvsleep" + std::to_string(getpid()) + "x" + std::to_string(rand() % 100000);
    kelvane_test::writeFile(path, kelvane_test::readFile("/bin/sleep"), 0755);
    return path;
}

// Runs `program` through spawnProgram with standard output on a pipe; the
// output and the child's pid come back once the child has ended.
struct SpawnRun {
    // rc is spawnProgram's result (0 on success, otherwise an errno value such as ENOENT) and
    // stays -1 if the pipe could not be made.
    int rc = -1;
    pid_t pid = -1;
    std::string output;
};

// The pipe's write end is handed to the child as outputFd and closed here right after the spawn,
// so the read loop sees end of file once the child closes its copy. Without that reset the loop
// would never end. Reads retry on EINTR, and the child is reaped afterwards.
SpawnRun spawnAndRead(const std::string& program, const std::vector<std::string>& args,
                      SpawnOptions options) {
    SpawnRun run;
    UniqueFd readEnd;
    UniqueFd writeEnd;
    if (!makePipe(readEnd, writeEnd))
        return run;
    options.outputFd = writeEnd.get();
    run.rc = spawnProgram(program, args, options, &run.pid);
    writeEnd.reset();
    if (run.rc != 0)
        return run;
    char chunk[256];
    ssize_t n;
    while ((n = read(readEnd.get(), chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            run.output.append(chunk, static_cast<std::size_t>(n));
    }
    int status = 0;
    waitpid(run.pid, &status, 0);
    return run;
}

} // namespace

// Each case pairs a program and its arguments with the expected result. A normal exit gives its
// status, a killed child gives 128 plus the signal (kill -9 gives 137), and a program that cannot
// start gives -1. That includes a bare name such as "true", since no search path is used, and an
// empty name.
TEST(Process, RunHiddenAndWaitReportsHowTheProgramEnded) {
    const struct {
        std::string program;
        std::vector<std::string> args;
        int result;
    } cases[] = {
        {"/bin/true", {}, 0},
        {"/bin/false", {}, 1},
        {"/bin/sh", {"-c", "exit 7"}, 7},
        {"/bin/sh", {"-c", "kill -9 $$"}, 128 + 9},
        // Arguments arrive as they are, with no shell reading them.
        {"/bin/sh", {"-c", "[ \"$1\" = 'a b;$(x) *' ]", "sh", "a b;$(x) *"}, 0},
        {"/nonexistent/program", {}, -1},
        {"true", {}, -1}, // no search path
        {"", {}, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runHiddenAndWait(c.program, c.args), c.result) << c.program;
}

TEST(Process, CapturedRunCollectsBothStreamsAndEndsAHangingProgram) {
    using std::chrono::milliseconds;
    // Both streams go, in write order, into one output string.
    CapturedRun spoke = runHiddenCapturingOutput(
        "/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, milliseconds(10000));
    EXPECT_TRUE(spoke.started);
    EXPECT_FALSE(spoke.timedOut);
    EXPECT_EQ(spoke.exitCode, 3);
    EXPECT_EQ(spoke.output, "out\nerr\n");

    const auto started = std::chrono::steady_clock::now();
    // The 30 s sleep must be killed once its 300 ms limit passes, giving 128 + SIGKILL = 137 and a
    // return well within 5 s.
    CapturedRun hung = runHiddenCapturingOutput("/bin/sleep", {"30"}, milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(hung.timedOut);
    EXPECT_EQ(hung.exitCode, 128 + SIGKILL);

    // A program that cannot start reports started as false and puts a message naming its path in
    // output.
    CapturedRun missing = runHiddenCapturingOutput("/nonexistent/tool", {}, milliseconds(1000));
    EXPECT_FALSE(missing.started);
    EXPECT_NE(missing.output.find("cannot start /nonexistent/tool"), std::string::npos);
}

TEST(Process, ChildrenGetNoStreamsNoDescriptorsAndTheirOwnSession) {
    // Our own streams go to a file for the duration: nothing may reach it.
    std::string capture = kelvane_test::makeTempFolder("capture") + "/out";
    UniqueFd file(open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    // Flushing first keeps buffered test output from landing in the capture file after the dup2
    // calls.
    std::fflush(stdout);
    std::fflush(stderr);
    UniqueFd savedOut(dup(1));
    UniqueFd savedErr(dup(2));
    dup2(file.get(), 1);
    dup2(file.get(), 2);
    int echo = runHiddenAndWait("/bin/echo", {"visible"});
    int echoErr = runHiddenAndWait("/bin/sh", {"-c", "echo visible >&2"});
    dup2(savedOut.get(), 1);
    dup2(savedErr.get(), 2);
    EXPECT_EQ(echo, 0);
    EXPECT_EQ(echoErr, 0);
    EXPECT_EQ(kelvane_test::readFile(capture), "");

    // A descriptor opened without O_CLOEXEC must not reach the child either.
    UniqueFd leaky(open("/dev/zero", O_RDONLY));
    ASSERT_GE(leaky.get(), 3);
    // The script exits 10, 11 or 12 when fd 0, 1 or 2 is not /dev/null. It exits 20 when the leaky
    // descriptor number passed as $1 is open in the child, and 30 when field 6 of its stat, the
    // session id, differs from its pid, meaning it does not lead its own session.
    const std::string script = "for fd in 0 1 2; do"
                               "  [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 1$fd;"
                               "done;"
                               "[ -e /proc/$$/fd/$1 ] && exit 20;"
                               "set -- $(cat /proc/$$/stat);"
                               "[ \"$6\" = \"$$\" ] || exit 30;"
                               "exit 0";
    // "sh" fills $0, so the descriptor number lands in $1.
    EXPECT_EQ(runHiddenAndWait("/bin/sh", {"-c", script, "sh", std::to_string(leaky.get())}), 0);
}

TEST(Process, SpawnProgramSetsUpTheChildAsAsked) {
    kelvane_test::ScopedEnv dropped("KV_SPAWN_DROPPED", "secret");
    kelvane_test::ScopedEnv kept("KV_SPAWN_KEPT", "kept");

    // Fields 5 and 6 of /proc/<pid>/stat are the process group and session.
    const std::string ids = "set -- $(cat /proc/$$/stat); echo $$ $5 $6";
    // With newSession false the child still gets a process group of its own (group id equals its
    // pid), but it stays in this process's session, getsid(0).
    SpawnOptions ownGroup;
    ownGroup.newSession = false;
    SpawnRun grouped = spawnAndRead("/bin/sh", {"-c", ids}, ownGroup);
    ASSERT_EQ(grouped.rc, 0);
    const std::string pid = std::to_string(grouped.pid);
    EXPECT_EQ(grouped.output, pid + " " + pid + " " + std::to_string(getsid(0)) + "\n");

    // Default options make the child lead a new session, so pid, group and session are equal, for
    // example "5001 5001 5001".
    SpawnRun session = spawnAndRead("/bin/sh", {"-c", ids}, SpawnOptions{});
    ASSERT_EQ(session.rc, 0);
    const std::string own = std::to_string(session.pid);
    EXPECT_EQ(session.output, own + " " + own + " " + own + "\n");

    // ${VAR-unset} prints "unset" only when VAR is absent from the environment. The output "unset
    // kept" therefore shows the listed name removed and the other one passed through.
    SpawnOptions dropping;
    dropping.dropVariables = {"KV_SPAWN_DROPPED"};
    SpawnRun environment = spawnAndRead(
        "/bin/sh", {"-c", "echo ${KV_SPAWN_DROPPED-unset} ${KV_SPAWN_KEPT-unset}"}, dropping);
    ASSERT_EQ(environment.rc, 0);
    EXPECT_EQ(environment.output, "unset kept\n");

    // Standard input from a pipe, standard error joined to the output.
    UniqueFd inputRead;
    UniqueFd inputWrite;
    ASSERT_TRUE(makePipe(inputRead, inputWrite));
    // 16 is the byte length of "through the pipe"; closing the write end afterwards lets cat reach
    // end of file.
    ASSERT_EQ(write(inputWrite.get(), "through the pipe", 16), 16);
    inputWrite.reset();
    SpawnOptions piped;
    piped.inputFd = inputRead.get();
    // Standard error shares the output pipe, so the error text follows cat's output on the same
    // line.
    piped.errorFd = kErrorToOutput;
    SpawnRun echo = spawnAndRead("/bin/sh", {"-c", "cat; echo ' and error' >&2"}, piped);
    ASSERT_EQ(echo.rc, 0);
    EXPECT_EQ(echo.output, "through the pipe and error\n");

    pid_t never = -1;
    // A relative path is refused with EINVAL, and a missing absolute path gives ENOENT.
    EXPECT_EQ(spawnProgram("bin/true", {}, SpawnOptions{}, &never), EINVAL);
    EXPECT_EQ(spawnProgram("/nonexistent/program", {}, SpawnOptions{}, &never), ENOENT);
}

// startHidden must return without waiting for the 5 s sleep. After killProcess the pid must
// disappear completely within the poll time, which shows the child was reaped, and a child that
// exits on its own must be reaped too.
TEST(Process, StartHiddenReturnsAtOnceAndReapsTheChild) {
    auto start = Clock::now();
    pid_t sleeper = startHidden("/bin/sleep", {"5"});
    ASSERT_GT(sleeper, 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(gone(sleeper));
    EXPECT_TRUE(killProcess(sleeper));
    EXPECT_TRUE(eventually([&] { return gone(sleeper); })) << "killed child left a zombie";

    pid_t quick = startHidden("/bin/sh", {"-c", "exit 3"});
    ASSERT_GT(quick, 0);
    EXPECT_TRUE(eventually([&] { return gone(quick); })) << "ended child left a zombie";

    errno = 0;
    EXPECT_EQ(startHidden("/nonexistent/program", {}), -1);
    EXPECT_EQ(errno, ENOENT);
    // A bare name is refused, since no search path is used.
    EXPECT_EQ(startHidden("sleep", {"1"}), -1);
}

TEST(Process, FindsAndKillsProcessesByExecutableName) {
    const std::string path = sleepCopy();
    const std::string name = path.substr(path.rfind('/') + 1);
    pid_t pid = startHidden(path, {"30"});
    ASSERT_GT(pid, 0);
    // The copy's unique name makes it the only process any matching query can find, which the size
    // check below relies on.
    ASSERT_TRUE(eventually([&] { return contains(findProcessesByName(name, false), pid); }));

    std::string upper = name;
    for (char& c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // A name matches only in full, and a trailing ".exe" in any case is ignored. ignoreCase
    // governs the rest of the name, while prefixes, longer names and the empty string match
    // nothing.
    const struct {
        std::string query;
        bool ignoreCase;
        bool found;
    } cases[] = {
        {name, false, true},
        {upper, true, true},
        {upper, false, false},
        {name + ".exe", false, true},
        {name + ".EXE", false, true},
        {upper + ".Exe", true, true},
        {name.substr(0, name.size() - 1), false, false},
        {name + "x", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        std::vector<pid_t> pids = findProcessesByName(c.query, c.ignoreCase);
        EXPECT_EQ(contains(pids, pid), c.found) << c.query << " ignoreCase=" << c.ignoreCase;
        if (c.found) {
            EXPECT_EQ(pids.size(), 1u) << c.query;
        }
    }

    // A program whose file was replaced or removed while it runs is still it.
    ASSERT_EQ(unlink(path.c_str()), 0);
    // The process is still found after its file is unlinked, so the name cannot depend on the file
    // still existing.
    EXPECT_TRUE(contains(findProcessesByName(name, false), pid));

    EXPECT_TRUE(killProcess(pid));
    EXPECT_TRUE(eventually([&] { return findProcessesByName(name, false).empty(); }));
}

// Searching for the running test binary's own name must leave this process out, with and without
// case folding.
TEST(Process, NeverFindsItself) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    std::string self(exe, static_cast<std::size_t>(n));
    std::string name = self.substr(self.rfind('/') + 1);
    EXPECT_FALSE(contains(findProcessesByName(name, false), getpid()));
    EXPECT_FALSE(contains(findProcessesByName(name, true), getpid()));
}

// Root forks a child that drops to uid and gid 65534 and runs the sleep copy; a search made as
// root must still not list it.
TEST(Process, ProcessesOfOtherUsersAreNotFound) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start a process as another user";
    const std::string path = sleepCopy();
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::string folder = path.substr(0, path.rfind('/'));
    // The isolated root and the copy's folder are opened to 0755 so the unprivileged child can
    // reach the copy; the root goes back to 0700 once the child is running.
    chmod(kelvane_test::isolatedRoot().c_str(), 0755);
    chmod(folder.c_str(), 0755);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit 77 marks a failed user switch and 78 a failed exec; only 77 becomes a skip below.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(77);
        execl(path.c_str(), path.c_str(), "30", static_cast<char*>(nullptr));
        _exit(78);
    }
    // Wait until the child runs the copy, which root can see.
    std::string exeLink = "/proc/" + std::to_string(child) + "/exe";
    bool running = eventually([&] {
        char target[4096];
        ssize_t n = readlink(exeLink.c_str(), target, sizeof target - 1);
        return n > 0 && std::string(target, static_cast<std::size_t>(n)) == path;
    });
    chmod(kelvane_test::isolatedRoot().c_str(), 0700);
    if (running) {
        EXPECT_FALSE(contains(findProcessesByName(name, false), child));
        EXPECT_TRUE(findProcessesByName(name, true).empty());
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // A child that had already exited keeps its own exit status despite the later SIGKILL, so 77
    // here can only mean the switch failed.
    if (!running && WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot switch to an unprivileged user here";
    EXPECT_TRUE(running);
}
