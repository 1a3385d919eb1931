// Child processes and processes found by name. No shell is ever involved:
// programs are started by absolute path with an argument vector.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qo::platform {

// Standard error goes where standard output goes.
inline constexpr int kErrorToOutput = -2;

// How spawnProgram sets a child up. Whatever the options, the child gets no
// other descriptor of ours, default signal dispositions and an empty signal
// mask, as a freshly started program expects (we may ignore SIGPIPE or block
// signals for our own threads).
struct SpawnOptions {
    int inputFd = -1;  // becomes standard input; -1: /dev/null
    int outputFd = -1; // becomes standard output; -1: /dev/null
    int errorFd = -1;  // becomes standard error; -1: /dev/null, or kErrorToOutput
    // true: a new session, detached from any terminal of ours; false: only a
    // process group of its own. Either way signalling -pid reaches it and
    // whatever it starts.
    bool newSession = true;
    // Variables of our environment that the child does not inherit.
    std::vector<std::string> dropVariables;
};

// Starts `program` (an absolute path) with `args` (argv[1..]). Returns 0 and
// the child's pid in `*pid`, or an errno value. The caller reaps the child.
[[nodiscard]] int spawnProgram(const std::string& program, const std::vector<std::string>& args,
                               const SpawnOptions& options, pid_t* pid);

// Starts `program` (absolute path) with `args` (argv[1..]) hidden: standard
// streams on /dev/null, a new session, not waited for; the child is reaped in
// the background. Returns the child's pid, or -1 with errno set.
pid_t startHidden(const std::string& program, const std::vector<std::string>& args);

// Runs `program` with `args` hidden and waits for its end. Returns the exit
// code, 128 + signal number when it was killed, or -1 when it did not start.
int runHiddenAndWait(const std::string& program, const std::vector<std::string>& args);

// What a program run by runHiddenCapturingOutput did.
struct CapturedRun {
    bool started = false;  // false: `output` says why it could not start
    bool timedOut = false; // killed when its time was up
    int exitCode = -1;     // as runHiddenAndWait reports it
    std::string output;    // standard output and error together
};

// Runs `program` with `args` as runHiddenAndWait does, but collects what it
// prints on standard output and error, and kills it (SIGKILL) when it has not
// ended within `timeLimit`, so that a hanging tool cannot hold up its caller.
CapturedRun runHiddenCapturingOutput(const std::string& program,
                                     const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeLimit);

// Processes of this user, other than this process, whose executable's base
// name (/proc/<pid>/exe) equals `name`; `ignoreCase` compares ASCII letters
// without case. A name ending in ".exe" matches the program without it.
std::vector<pid_t> findProcessesByName(const std::string& name, bool ignoreCase);

// SIGKILL ("terminate with exit code 9"). True when the signal was sent.
bool killProcess(pid_t pid);

// The processes this process started and that still run (children only,
// found in /proc by their parent).
std::vector<pid_t> childProcesses();

// Ends every child of this process and its process group (a dialog program
// and what it started): SIGTERM, up to `graceMilliseconds` to end, then
// SIGKILL. Reaping stays with whoever started them. Returns how many were
// running.
int terminateChildProcesses(int graceMilliseconds);

} // namespace qo::platform
