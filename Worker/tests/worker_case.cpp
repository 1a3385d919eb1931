/*
 * Gives each test case its own tree of folders and ends whatever the case started. `freshCase`
 * first ends the previous case's processes, then makes a new temporary root and points HOME, the
 * XDG folders and TMPDIR into it through `ScopedEnv` objects held in `environment_`. It then
 * writes an ini that sends logging to `root_/log` and copies the worker and STAND_IN_PROGRAM into
 * the program folder. `spawn` records each started pid in `children_`, which `waitExit` and
 * `endStartedProcesses` use. The started programs append marks to `root_/marks`, which
 * `countMarks`, `startMonitor` and `startGateway` read.
 */
#include "worker_case.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/process.h"
#include "private_process_table.h"

namespace worker_test {

namespace {

namespace fs = std::filesystem;

// Owner read, write and execute only (0700), for folders and for the copied programs alike.
void makeFolder(const std::string& path) {
    fs::create_directories(path);
    fs::permissions(path, fs::perms::owner_all);
}

void copyProgram(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all);
}

// Every pid in /proc except 1, the first program of the table, and this process. Entries such as
// "self" fail the parse (`end == d_name`), and a name like "12a" fails the `*end` check.
std::vector<pid_t> otherProcesses() {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && pid > 1 && pid != getpid())
            found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return found;
}

} // namespace

// Old processes are ended before the new tree exists, so none of them can write marks or logs into
// it.
void WorkerCase::freshCase() {
    endStartedProcesses();
    environment_.clear();
    root_ = kelvane_test::makeTempFolder("case");
    home_ = root_ + "/home";
    programFolder_ = root_ + "/program";
    // The ini goes into a per-user folder under the new TMPDIR, named with the uid, and turns
    // logging on at level 5 into `root_/log/worker.log`.
    const std::string userTemp = root_ + "/tmp/MZTKelvane-" + std::to_string(getuid());
    const std::pair<const char*, std::string> folders[] = {
        {"HOME", home_},
        {"XDG_DATA_HOME", root_ + "/data"},
        {"XDG_CONFIG_HOME", root_ + "/config"},
        {"XDG_CACHE_HOME", root_ + "/cache"},
        {"XDG_STATE_HOME", root_ + "/state"},
        {"XDG_RUNTIME_DIR", root_ + "/runtime"},
        {"TMPDIR", root_ + "/tmp"},
    };
    for (const auto& [variable, folder] : folders) {
        makeFolder(folder);
        environment_.push_back(std::make_unique<kelvane_test::ScopedEnv>(variable, folder.c_str()));
    }
    dataFolder_ = root_ + "/data/MZTKelvane";
    makeFolder(dataFolder_);
    makeFolder(userTemp);
    makeFolder(root_ + "/log");
    kelvane_test::writeFile(userTemp + "/MZTKelvane.ini",
                            "[MZTKelvane]\nLog File=" + root_ + "/log/worker.log\nLog Level=5\n");
    // The file every started program appends its marks to; `countMarks` reads it back.
    environment_.push_back(std::make_unique<kelvane_test::ScopedEnv>("WORKER_STAND_IN_MARKS",
                                                                     (root_ + "/marks").c_str()));

    makeFolder(programFolder_);
    // The worker sits beside copies of STAND_IN_PROGRAM named as the monitor and the gateway; each
    // copy picks its role from the name it runs under.
    copyProgram(WORKER_PROGRAM, workerPath());
    copyProgram(STAND_IN_PROGRAM, programFolder_ + "/MZTKelvaneMonitor");
    copyProgram(STAND_IN_PROGRAM, programFolder_ + "/MZTKelvane");
}

// Only a successful start is recorded in `children_`; on failure the expectation fails and -1
// comes back.
pid_t WorkerCase::spawn(const std::string& program, const std::vector<std::string>& args) {
    pid_t pid = -1;
    const int error = qo::platform::spawnProgram(program, args, {}, &pid);
    EXPECT_EQ(error, 0) << program;
    if (error == 0)
        children_.push_back(pid);
    return error == 0 ? pid : -1;
}

// A run longer than 60 s fails the expectation, but its exit code and output are still returned.
WorkerRun WorkerCase::runWorker(const std::vector<std::string>& args) {
    const qo::platform::CapturedRun done =
        qo::platform::runHiddenCapturingOutput(workerPath(), args, 60s);
    EXPECT_TRUE(done.started) << done.output;
    EXPECT_FALSE(done.timedOut);
    return WorkerRun{done.exitCode, done.output};
}

pid_t WorkerCase::spawnWorker(const std::vector<std::string>& args) {
    return spawn(workerPath(), args);
}

pid_t WorkerCase::startMonitor() {
    // The count is taken first, so a "monitor up" left by an earlier monitor of this case cannot
    // satisfy the wait; only a new mark does.
    const int before = countMarks("monitor up");
    const pid_t pid = spawn(programFolder_ + "/MZTKelvaneMonitor", {});
    EXPECT_TRUE(waitUntil([&] { return countMarks("monitor up") > before; }, 5s));
    return pid;
}

pid_t WorkerCase::startGateway() {
    const int before = countMarks("gateway up");
    const pid_t pid = spawn(programFolder_ + "/MZTKelvane", {});
    EXPECT_TRUE(waitUntil([&] { return countMarks("gateway up") > before; }, 5s));
    return pid;
}

// Polls every 10 ms. It returns the exit code, or 128 plus the signal (SIGKILL, 9, gives 137). It
// returns -1 on timeout or when `waitpid` fails, for example for a pid that is not a child.
int WorkerCase::waitExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            // A reaped pid leaves `children_`, so that `endStartedProcesses` never signals a pid
            // that may have been reused.
            std::erase(children_, pid);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (ended < 0 || std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(10ms);
    }
}

// Counts only lines exactly equal to `mark`; "monitor up" does not match "monitor second".
int WorkerCase::countMarks(const std::string& mark) const {
    std::istringstream lines(kelvane_test::readFile(root_ + "/marks"));
    int count = 0;
    for (std::string line; std::getline(lines, line);)
        count += line == mark;
    return count;
}

std::string WorkerCase::logText() const {
    return kelvane_test::readAllFiles(root_ + "/log");
}

// `done` is checked before the deadline on each pass, so a limit of zero still checks once; passes
// are 20 ms apart.
bool WorkerCase::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

void WorkerCase::endStartedProcesses() {
    const auto reapChildren = [this] {
        for (pid_t pid : children_) {
            // SIGKILL cannot be caught. The blocking `waitpid` that follows, retried on EINTR,
            // removes the zombie.
            kill(pid, SIGKILL);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        children_.clear();
    };
    // Outside the private table only this test's own children are ended; anything they started is
    // left running.
    if (!privateProcessTable()) {
        reapChildren();
        return;
    }
    // Whatever the workers started lives on after them (a monitor, a
    // watchdog, a worker that a watchdog started) and may start more while
    // it is being ended; the first process reaps all but this one's
    // children. None may see the next case.
    EXPECT_TRUE(waitUntil(
        [&] {
            // Each pass kills every other process and reaps this test's children, whose zombies
            // would otherwise stay in /proc. It ends only when a scan finds none left, since
            // processes that are dying may still start more.
            const std::vector<pid_t> others = otherProcesses();
            for (pid_t pid : others)
                kill(pid, SIGKILL);
            reapChildren();
            return others.empty();
        },
        5s));
}

} // namespace worker_test
