/*
 * Starts, waits for, finds and kills local processes through posix_spawn, waitpid and the /proc
 * tree. Every spawn path runs through spawnProgram, which accepts only absolute program paths and
 * filters the inherited environment. SpawnSetup sets the child's standard streams, signal state
 * and process group or session. The hidden helpers build on spawnProgram: one leaves a detached
 * thread to reap the child, one blocks until exit, and one reads the child's combined output
 * through a pipe until a deadline. findProcessesByName, childProcesses and terminateChildProcesses
 * scan /proc by executable name, effective uid and parent pid.
 */
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/unique_fd.h"

// The process environment that spawnProgram filters entry by entry to build the child's
// environment.
extern char** environ;

namespace qo::platform {

namespace {

// Holds the posix_spawn file actions and attributes for one spawn; the destructor releases both,
// so an instance lives exactly across one posix_spawn call.
class SpawnSetup {
public:
    SpawnSetup() {
        ok_ = posix_spawn_file_actions_init(&actions_) == 0;
        // Both init calls always run; ok_ ends up false if either one failed, and prepare then
        // reports ENOMEM.
        ok_ = posix_spawnattr_init(&attr_) == 0 && ok_;
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Queues the redirections and attributes and returns the first nonzero posix_spawn error code,
    // or 0; each later step runs only while rc is still 0.
    int prepare(const SpawnOptions& options) {
        if (!ok_)
            return ENOMEM;
        int rc = redirect(0, options.inputFd, O_RDONLY);
        if (rc == 0)
            rc = redirect(1, options.outputFd, O_WRONLY);
        // File actions run in order, so duplicating 1 onto 2 happens after stdout was redirected,
        // and stderr follows wherever stdout went.
        if (rc == 0)
            rc = options.errorFd == kErrorToOutput
                     ? posix_spawn_file_actions_adddup2(&actions_, 1, 2)
                     : redirect(2, options.errorFd, O_WRONLY);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Descriptors someone opened without O_CLOEXEC must not leak either.
        if (rc == 0)
            rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
        // An empty mask and a full default set mean the child never inherits this process's
        // blocked signals or its installed handlers.
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        if (rc == 0)
            rc = posix_spawnattr_setsigmask(&attr_, &none);
        if (rc == 0)
            rc = posix_spawnattr_setsigdefault(&attr_, &all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (options.newSession) {
            flags |= POSIX_SPAWN_SETSID;
        } else {
            // Process group 0 makes the child lead a new group whose id equals its pid, which is
            // what the kill(-pid) calls in terminateChildProcesses rely on.
            flags |= POSIX_SPAWN_SETPGROUP;
            if (rc == 0)
                rc = posix_spawnattr_setpgroup(&attr_, 0);
        }
        if (rc == 0)
            rc = posix_spawnattr_setflags(&attr_, flags);
        return rc;
    }

    posix_spawn_file_actions_t* actions() {
        return &actions_;
    }
    posix_spawnattr_t* attr() {
        return &attr_;
    }

private:
    // A negative descriptor means no stream was given, so the target is opened on /dev/null
    // instead of being left inherited.
    int redirect(int target, int fd, int openFlags) {
        return fd >= 0
                   ? posix_spawn_file_actions_adddup2(&actions_, fd, target)
                   : posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", openFlags, 0);
    }

    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

// "NAME=value" names one of the variables.
bool isDropped(const char* entry, const std::vector<std::string>& names) {
    // The name is the part before the first "=", or the whole entry when there is none; the match
    // is exact and case-sensitive, so "PATH=/bin" is dropped for "PATH" but not for "PAT".
    const char* equals = std::strchr(entry, '=');
    const std::size_t length =
        equals != nullptr ? static_cast<std::size_t>(equals - entry) : std::strlen(entry);
    for (const std::string& name : names) {
        if (name.size() == length && std::strncmp(entry, name.data(), length) == 0)
            return true;
    }
    return false;
}

// Hidden: no terminal, no inherited streams, a session of its own; standard
// output and error go to `outputFd` when one is given, else to /dev/null.
int spawnHidden(const std::string& program, const std::vector<std::string>& args, pid_t* pid,
                int outputFd = -1) {
    SpawnOptions options;
    options.outputFd = outputFd;
    options.errorFd = kErrorToOutput;
    return spawnProgram(program, args, options, pid);
}

// Returns the exit status, 128 plus the signal number when a signal killed the child (SIGKILL,
// signal 9, gives 137), or -1 when waitpid fails.
int waitForExit(pid_t pid) {
    int status = 0;
    pid_t r;
    do
        r = waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Needs at least one character before the suffix, so ".exe" alone is not treated as having one;
// the suffix test ignores case.
bool endsWithExe(const std::string& name) {
    if (name.size() <= 4)
        return false;
    const char* tail = name.c_str() + name.size() - 4;
    return strcasecmp(tail, ".exe") == 0;
}

bool sameName(const std::string& a, const std::string& b, bool ignoreCase) {
    if (a.size() != b.size())
        return false;
    return ignoreCase ? strcasecmp(a.c_str(), b.c_str()) == 0 : a == b;
}

// Effective uid of a process from /proc/<pid>/status; false when unreadable.
bool processUid(const std::string& procDir, uid_t* uid) {
    // Reads one block of at most 4095 bytes, enough to reach the Uid line in the status file.
    UniqueFd fd(::open((procDir + "/status").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    char buffer[4096];
    ssize_t n = read(fd.get(), buffer, sizeof buffer - 1);
    fd.reset();
    if (n <= 0)
        return false;
    buffer[n] = '\0';
    // Searching for "\nUid:" anchors the match to a line start; the 5 skipped characters are
    // exactly "\nUid:", and the second number on that line is the effective uid.
    const char* line = std::strstr(buffer, "\nUid:");
    if (line == nullptr)
        return false;
    unsigned long real = 0;
    unsigned long effective = 0;
    if (std::sscanf(line + 5, "%lu %lu", &real, &effective) != 2)
        return false;
    *uid = static_cast<uid_t>(effective);
    return true;
}

} // namespace

int spawnProgram(const std::string& program, const std::vector<std::string>& args,
                 const SpawnOptions& options, pid_t* pid) {
    // Only absolute paths: a bare name would be looked up through a search
    // path that the caller does not control.
    if (program.empty() || program[0] != '/')
        return program.empty() ? ENOENT : EINVAL;
    // Error returns are errno-style codes like posix_spawn's own, never -1; 0 means *pid holds the
    // child.
    if (pid == nullptr)
        return EINVAL;
    // argv[0] is the full program path, followed by args and the terminating null.
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> environment;
    // The kept entries point into environ itself, so environ must stay unchanged until posix_spawn
    // returns.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!isDropped(*entry, options.dropVariables))
            environment.push_back(*entry);
    }
    environment.push_back(nullptr);

    SpawnSetup setup;
    int rc = setup.prepare(options);
    if (rc != 0)
        return rc;
    return posix_spawn(pid, program.c_str(), setup.actions(), setup.attr(), argv.data(),
                       environment.data());
}

// Returns the child's pid, or -1 with errno set to the spawn error.
pid_t startHidden(const std::string& program, const std::vector<std::string>& args) {
    pid_t pid = -1;
    int rc = spawnHidden(program, args, &pid);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    // Nobody waits for this child; a reaper keeps it from lingering as a
    // zombie (which would still be "running" to findProcessesByName).
    try {
        // Captures pid by value; the detached thread only retries waitpid on EINTR, and the exit
        // status is discarded.
        std::thread([pid] {
            int status;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // Without a thread the child stays a zombie until we end; it runs anyway.
    }
    return pid;
}

// Returns the child's status as waitForExit reports it, or -1 with errno set when the spawn fails.
int runHiddenAndWait(const std::string& program, const std::vector<std::string>& args) {
    pid_t pid = -1;
    int rc = spawnHidden(program, args, &pid);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return waitForExit(pid);
}

CapturedRun runHiddenCapturingOutput(const std::string& program,
                                     const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeLimit) {
    // On failure before the child starts, started stays false and output holds an error message
    // instead of program output.
    CapturedRun run;
    UniqueFd outputRead;
    UniqueFd outputWrite;
    if (!makePipe(outputRead, outputWrite)) {
        run.output = std::string("pipe: ") + std::strerror(errno);
        return run;
    }
    pid_t pid = -1;
    // The child's stdout and stderr both go into the pipe's write end, since spawnHidden sends
    // errors to output.
    const int rc = spawnHidden(program, args, &pid, outputWrite.get());
    // Only the child may hold the write end, so that its exit ends the reads.
    outputWrite.reset();
    if (rc != 0) {
        run.output = "cannot start " + program + ": " + std::strerror(rc);
        return run;
    }
    run.started = true;

    // Time left is recomputed on each pass; for example, with a 500 ms limit and 480 ms already
    // used, poll waits at most 20 ms.
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            run.timedOut = true;
            break;
        }
        pollfd ready{outputRead.get(), POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left)) <= 0)
            continue; // interrupted, or time is up: the deadline decides
        char chunk[4096];
        const ssize_t n = read(outputRead.get(), chunk, sizeof chunk);
        // A zero read means every writer has closed the pipe; any read error other than EINTR also
        // ends the loop, keeping what was read so far.
        if (n > 0)
            run.output.append(chunk, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    outputRead.reset();
    // Killing only after the read end is closed; the following wait reaps the child either way,
    // and a killed child reports 137.
    if (run.timedOut)
        kill(pid, SIGKILL);
    run.exitCode = waitForExit(pid);
    return run;
}

std::vector<pid_t> findProcessesByName(const std::string& name, bool ignoreCase) {
    std::vector<pid_t> found;
    if (name.empty())
        return found;
    // "foo.exe" also matches an executable named "foo", and "foo" matches only "foo", because both
    // the bare and the full name are tried.
    std::string bare = endsWithExe(name) ? name.substr(0, name.size() - 4) : name;
    const pid_t self = getpid();
    const uid_t me = geteuid();

    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        // Only entries that are all digits and positive are process directories; "self" and other
        // names fail the parse.
        long value = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || value <= 0)
            continue;
        pid_t pid = static_cast<pid_t>(value);
        if (pid == self)
            continue;
        std::string dir = std::string("/proc/") + entry->d_name;
        char target[4096];
        // Fails for kernel threads and, unless we are root, for processes
        // of other users: both are not ours to find.
        ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        std::string exe(target, static_cast<std::size_t>(n));
        // The kernel appends this suffix to the link of a replaced or deleted executable, and it
        // is removed so the name still matches.
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() &&
            exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        std::size_t slash = exe.rfind('/');
        std::string base = slash == std::string::npos ? exe : exe.substr(slash + 1);
        if (!sameName(base, bare, ignoreCase) && !sameName(base, name, ignoreCase))
            continue;
        uid_t uid;
        // Only processes whose effective uid equals ours are reported, so another user's process
        // with the same name never appears.
        if (!processUid(dir, &uid) || uid != me)
            continue;
        found.push_back(pid);
    }
    closedir(proc);
    return found;
}

bool killProcess(pid_t pid) {
    // 0 and negative values address process groups or everything we may
    // signal: never what a caller asking for one process means.
    if (pid <= 0)
        return false;
    // True when the signal was delivered; the process is not waited for here.
    return ::kill(pid, SIGKILL) == 0;
}

namespace {

// The parent in /proc/<pid>/stat: the field after the parenthesised name
// (which may itself hold spaces and parentheses) and the state. A zombie
// has ended already and counts as no child.
bool liveParentOf(const char* pidText, pid_t* parent) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pidText);
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    char text[512];
    const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    if (n <= 0)
        return false;
    text[n] = '\0';
    // The last ")" ends the name even when the name itself contains ")"; for example, "12 (a) b) S
    // 1 ..." yields state S and parent 1.
    const char* close = std::strrchr(text, ')');
    char state = 0;
    int ppid = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %d", &state, &ppid) != 2 || state == 'Z' ||
        state == 'X')
        return false;
    *parent = static_cast<pid_t>(ppid);
    return true;
}

} // namespace

// Only processes whose parent is this process and that have not ended; their pids come in /proc
// directory order.
std::vector<pid_t> childProcesses() {
    std::vector<pid_t> children;
    const pid_t self = getpid();
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return children;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long value = std::strtol(entry->d_name, &end, 10);
        pid_t parent = 0;
        if (end == entry->d_name || *end != '\0' || value <= 0)
            continue;
        if (liveParentOf(entry->d_name, &parent) && parent == self)
            children.push_back(static_cast<pid_t>(value));
    }
    closedir(proc);
    return children;
}

// Returns how many children the first scan found, not how many needed SIGKILL.
int terminateChildProcesses(int graceMilliseconds) {
    const std::vector<pid_t> children = childProcesses();
    for (pid_t pid : children) {
        // A dialog program leads its own group; the group reaches what it
        // started. Signalling the group of a child that does not lead one
        // fails harmlessly.
        ::kill(-pid, SIGTERM);
        ::kill(pid, SIGTERM);
    }
    // A negative grace period counts as zero, so survivors are killed at once.
    const auto giveUp = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::max(graceMilliseconds, 0));
    std::vector<pid_t> left = childProcesses();
    // Polls every 20 ms; exited but unreaped children count as gone because liveParentOf skips
    // zombies.
    while (!left.empty() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = childProcesses();
    }
    // Signals both the group and the pid, for the same reason as the SIGTERM loop above.
    for (pid_t pid : left) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    return static_cast<int>(children.size());
}

} // namespace qo::platform
