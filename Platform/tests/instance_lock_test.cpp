#include "platform/instance_lock.h"

#include "file_mode.h"
#include "kelvane_test/isolated_environment.h"
#include "platform/folders.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace qo::platform;

namespace {

std::string uniqueProgram(const char* label) {
    static int counter = 0;
    return std::string("instance-") + label + "-" + std::to_string(getpid()) + "-" +
           std::to_string(++counter);
}

// What a second instance, started as its own process, gets from the lock.
InstanceLock::Result acquireInAnotherProcess(const std::string& program) {
    pid_t child = fork();
    if (child == 0) {
        InstanceLock second(program);
        _exit(static_cast<int>(second.acquire()));
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return InstanceLock::Result::Failed;
    return static_cast<InstanceLock::Result>(WEXITSTATUS(status));
}

// A process that takes the lock, optionally starts a long-lived program that
// outlives it, reports that program's pid (0 when none) and waits to be killed.
struct Holder {
    pid_t pid = -1;
    pid_t startedProgram = 0;

    Holder(const std::string& program, bool startProgram) {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            InstanceLock lock(program);
            pid_t started = 0;
            if (lock.acquire() != InstanceLock::Result::Acquired)
                _exit(1);
            if (startProgram) {
                // A plain fork and exec: only close-on-exec keeps the lock
                // from passing to the program.
                // The pipe closes when the exec has happened, not before:
                // until then the child still holds every descriptor.
                int execed[2];
                if (pipe2(execed, O_CLOEXEC) != 0)
                    _exit(1);
                started = fork();
                if (started == 0) {
                    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
                    _exit(127);
                }
                close(execed[1]);
                char c;
                (void)!read(execed[0], &c, 1);
            }
            (void)!write(ready[1], &started, sizeof started);
            pause();
            _exit(0);
        }
        close(ready[1]);
        if (pid > 0 &&
            read(ready[0], &startedProgram, sizeof startedProgram) != sizeof startedProgram)
            pid = -1;
        close(ready[0]);
    }

    void kill() {
        ::kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
};

} // namespace

TEST(InstanceLock, LivesInTheRuntimeFolderAsAPrivateFile) {
    InstanceLock lock(uniqueProgram("path"));
    ASSERT_EQ(lock.acquire(), InstanceLock::Result::Acquired);
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(lock.path().rfind(runtimeFolder() + "/", 0), 0u) << lock.path();
    EXPECT_EQ(lock.path().substr(lock.path().size() - 14), ".instance.lock");
    EXPECT_EQ(platform_test::modeOf(lock.path()), 0600);
    EXPECT_EQ(lock.acquire(), InstanceLock::Result::Acquired) << "asking again while held";
}

TEST(InstanceLock, SecondProcessIsRefusedWhileTheFirstLives) {
    const std::string program = uniqueProgram("second");
    Holder first(program, false);
    ASSERT_GT(first.pid, 0);

    EXPECT_EQ(acquireInAnotherProcess(program), InstanceLock::Result::HeldElsewhere);
    EXPECT_EQ(acquireInAnotherProcess(uniqueProgram("other")), InstanceLock::Result::Acquired)
        << "other programs do not contend";
    InstanceLock here(program);
    EXPECT_EQ(here.acquire(), InstanceLock::Result::HeldElsewhere);

    first.kill();
    EXPECT_EQ(here.acquire(), InstanceLock::Result::Acquired) << "a dead holder releases it";
    EXPECT_EQ(acquireInAnotherProcess(program), InstanceLock::Result::HeldElsewhere);
}

TEST(InstanceLock, ProgramStartedByTheHolderDoesNotKeepIt) {
    const std::string program = uniqueProgram("child");
    Holder first(program, true);
    ASSERT_GT(first.pid, 0);
    ASSERT_GT(first.startedProgram, 0);

    first.kill();
    // The started program still runs; it must not hold the lock for its parent.
    ASSERT_EQ(::kill(first.startedProgram, 0), 0);
    EXPECT_EQ(acquireInAnotherProcess(program), InstanceLock::Result::Acquired);
    ::kill(first.startedProgram, SIGKILL);
}

TEST(InstanceLock, UnusableRuntimeFolderFailsInsteadOfPretendingToHold) {
    // Neither runtime folder candidate can be made: there is nothing to lock,
    // and that must not read as "another instance runs".
    kelvane_test::ScopedEnv runtime("XDG_RUNTIME_DIR", "/proc");
    kelvane_test::ScopedEnv temp("TMPDIR", "/proc");
    InstanceLock lock(uniqueProgram("nofolder"));
    EXPECT_TRUE(lock.path().empty());
    EXPECT_EQ(lock.acquire(), InstanceLock::Result::Failed);
    EXPECT_FALSE(lock.held());
}
