/*
 * Exercises NamedMutex, a lock shared between processes and backed by a .lock file in the runtime
 * folder. Names become file names with separators mapped, and two objects with one name exclude
 * each other even in a single thread. lock(ms) tries or waits up to ms milliseconds, -1 is used to
 * wait until the holder releases, and NamedMutexLock releases at the end of its scope. Forked
 * holders that exit or are killed show that the lock ends with its holder. The /proc entries of a
 * started program show that it keeps no descriptor of the lock file.
 */
#include "platform/named_mutex.h"
#include "platform/unique_fd.h"

#include "platform/folders.h"
#include "platform/process.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace qo::platform;
using Clock = std::chrono::steady_clock;

namespace {

// The name is built from the label, the pid and a per-process counter, for example
// "test-excl-4242-1".
std::string uniqueName(const char* label) {
    static int counter = 0;
    return std::string("test-") + label + "-" + std::to_string(getpid()) + "-" +
           std::to_string(++counter);
}

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

} // namespace

TEST(NamedMutex, LockFileIsInTheRuntimeFolderWithSeparatorsMapped) {
    const std::string folder = runtimeFolder();
    // Backslash and slash both become '_' and ".lock" is appended, so "Global\\QoLog" maps to
    // Global_QoLog.lock.
    EXPECT_EQ(NamedMutex("Global\\QoLog").path(), folder + "/Global_QoLog.lock");
    EXPECT_EQ(NamedMutex("alice_user/name").path(), folder + "/alice_user_name.lock");
    // Distinct long names stay distinct and stay valid file names.
    std::string a(400, 'a');
    // b differs from a only by a 401st character, well past the 255-byte file name limit of common
    // Linux file systems. The two must still map to different usable lock files, and taking both
    // with timeout 0 shows they do not collide.
    std::string b = a + "b";
    NamedMutex ma(a);
    NamedMutex mb(b);
    EXPECT_NE(ma.path(), mb.path());
    EXPECT_TRUE(ma.lock(0));
    EXPECT_TRUE(mb.lock(0));
}

// Exclusion is per object, not per process: a and b live in the same thread and still contend.
TEST(NamedMutex, TwoObjectsWithOneNameExcludeEachOther) {
    const std::string name = uniqueName("excl");
    NamedMutex a(name);
    NamedMutex b(name);
    NamedMutex other(uniqueName("other"));

    ASSERT_TRUE(a.lock(0));
    EXPECT_TRUE(a.held());
    EXPECT_FALSE(b.lock(0));
    EXPECT_TRUE(other.lock(0)) << "other names do not contend";

    auto start = Clock::now();
    // A timed lock that fails must spend about its full 80 ms; the lower bound of 75 leaves a
    // little slack.
    EXPECT_FALSE(b.lock(80));
    long long waited = msSince(start);
    EXPECT_GE(waited, 75);
    EXPECT_LT(waited, 2000);
    EXPECT_FALSE(b.held());

    a.unlock();
    EXPECT_FALSE(a.held());
    EXPECT_TRUE(b.lock(0));
    // a cannot take it now, because b holds it.
    EXPECT_FALSE(a.lock(0));
    {
        // The scoped form gives it back at the end of the scope.
        b.unlock();
        // The constructor tries a with timeout 0, and owns() reports whether that succeeded.
        NamedMutexLock scoped(a, 0);
        EXPECT_TRUE(scoped.owns());
        EXPECT_FALSE(b.lock(0));
    }
    // b can succeed only if the scoped lock released a at the end of the block.
    EXPECT_TRUE(b.lock(0));
}

TEST(NamedMutex, WaitersGetTheMutexWhenTheHolderReleasesIt) {
    const std::string name = uniqueName("wait");
    NamedMutex holder(name);
    ASSERT_TRUE(holder.lock());
    // Runs once with an unlimited wait (-1) and once with 5000 ms. In both rounds the waiter must
    // still be blocked after 60 ms and must get the mutex once holder unlocks.
    for (int timeout : {-1, 5000}) {
        std::atomic<bool> acquired{false};
        std::thread waiter([&] {
            NamedMutex m(name);
            acquired = m.lock(timeout);
            if (acquired)
                m.unlock();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        EXPECT_FALSE(acquired) << "timeout " << timeout;
        holder.unlock();
        waiter.join();
        EXPECT_TRUE(acquired) << "timeout " << timeout;
        // holder takes the mutex back, waiting up to 1 s for the waiter's unlock, so the next
        // round starts with it held again.
        ASSERT_TRUE(holder.lock(1000));
    }
}

TEST(NamedMutex, HolderThatDiesReleasesTheMutex) {
    enum class Death { ExitWithoutUnlock, Killed };
    for (Death death : {Death::ExitWithoutUnlock, Death::Killed}) {
        const std::string name = uniqueName("dead");
        NamedMutex mine(name);
        UniqueFd readyRead;
        UniqueFd readyWrite;
        UniqueFd finishRead;
        UniqueFd finishWrite;
        // Two pipes order the steps: the child writes to ready once it holds the lock, then blocks
        // reading finish until the parent writes to it or kills it.
        ASSERT_TRUE(makePipe(readyRead, readyWrite));
        ASSERT_TRUE(makePipe(finishRead, finishWrite));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            NamedMutex held(name);
            // Exit code 2 means the child could not lock; the ready pipe then closes unwritten,
            // and the parent's read below fails.
            if (!held.lock(-1))
                _exit(2);
            (void)!write(readyWrite.get(), "x", 1);
            char c;
            (void)!read(finishRead.get(), &c, 1); // blocks until told, or killed
            _exit(0);                             // without unlocking
        }
        // With the parent's write end of ready closed, a child that exits before writing gives end
        // of file on the read below instead of a hang.
        readyWrite.reset();
        finishRead.reset();
        char c = 0;
        ASSERT_EQ(read(readyRead.get(), &c, 1), 1);
        EXPECT_FALSE(mine.lock(0)) << "the child holds it";
        if (death == Death::Killed)
            kill(child, SIGKILL);
        else
            (void)!write(finishWrite.get(), "x", 1);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The child ended without calling unlock(), so the lock must come free through its death
        // alone.
        EXPECT_TRUE(mine.lock(1000));
    }
}

// A held lock's descriptor must not survive exec into another program. Each /proc/<pid>/fd link of
// the sleeping child is resolved and compared with the lock path.
TEST(NamedMutex, StartedProgramsInheritNoHeldLock) {
    NamedMutex m(uniqueName("inherit"));
    ASSERT_TRUE(m.lock(0));
    pid_t pid = startHidden("/bin/sleep", {"10"});
    ASSERT_GT(pid, 0);
    // Give the exec time to finish, then look at the child's descriptors.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fdDir.c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* e = readdir(dir)) {
        char target[4096];
        // readlink adds no terminating zero, so n sets the string length; "." and ".." fail
        // readlink and are skipped by the n > 0 test.
        ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0) {
            EXPECT_NE(std::string(target, static_cast<std::size_t>(n)), m.path());
        }
    }
    closedir(dir);
    EXPECT_TRUE(killProcess(pid));
}
