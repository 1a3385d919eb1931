#include "kelvane_dialog/launcher.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kelvane::dialog {

namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    int* out() { return &fd_; }

private:
    int fd_ = -1;
};

int fail(std::string* error, std::string text, int status = kStatusFailed) {
    if (error != nullptr)
        *error = std::move(text);
    return status;
}

// "NAME=value" names one of the variables.
bool dropped(const char* entry, const std::vector<std::string>& names) {
    const char* equals = std::strchr(entry, '=');
    const std::size_t length =
        equals != nullptr ? static_cast<std::size_t>(equals - entry) : std::strlen(entry);
    for (const std::string& name : names) {
        if (name.size() == length && std::strncmp(entry, name.data(), length) == 0)
            return true;
    }
    return false;
}

// The dialog programs running now, by process id (each leads its own process
// group). An entry leaves before its process is reaped, so a pid here never
// names a stranger's process that reused the number.
std::mutex gRunningLock;
std::set<pid_t> gRunning;
bool gShuttingDown = false;

// A child started while the process began shutting down is ended at once.
void registerRunning(pid_t pid) {
    std::lock_guard<std::mutex> guard(gRunningLock);
    gRunning.insert(pid);
    if (gShuttingDown)
        kill(-pid, SIGKILL);
}

void unregisterRunning(pid_t pid) {
    std::lock_guard<std::mutex> guard(gRunningLock);
    gRunning.erase(pid);
}

// True when the child has ended (it may not be reaped yet).
bool hasEnded(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid == pid;
}

} // namespace

int terminateRunningDialogs(int graceMilliseconds) {
    std::lock_guard<std::mutex> guard(gRunningLock);
    gShuttingDown = true;
    // Signalling the group reaches what a dialog program started itself.
    for (pid_t pid : gRunning)
        kill(-pid, SIGTERM);
    const auto giveUp = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::max(graceMilliseconds, 0));
    for (;;) {
        bool allEnded = true;
        for (pid_t pid : gRunning)
            allEnded = allEnded && hasEnded(pid);
        if (allEnded || std::chrono::steady_clock::now() >= giveUp)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (pid_t pid : gRunning)
        kill(-pid, SIGKILL);
    return static_cast<int>(gRunning.size());
}

int runningDialogCount() {
    std::lock_guard<std::mutex> guard(gRunningLock);
    return static_cast<int>(gRunning.size());
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end
// the whole gateway. While the request is written the signal stays blocked
// in this thread, and one it raised is taken off before it is unblocked.
class PipeSignalBlock {
public:
    PipeSignalBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~PipeSignalBlock() {
        if (!alreadyPending_) {
            timespec zero{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t pipe_;
    sigset_t old_;
    bool alreadyPending_ = false;
};

int runDialogProgram(const std::string& program, const DialogRequest& request, DialogAnswer& answer,
                     std::string* error, int graceSeconds) {
    LaunchOptions options;
    options.graceSeconds = graceSeconds;
    return runDialogProgram(program, request, answer, options, error);
}

int runDialogProgram(const std::string& program, const DialogRequest& request, DialogAnswer& answer,
                     const LaunchOptions& options, std::string* error) {
    const int graceSeconds = options.graceSeconds;
    if (program.empty() || program.front() != '/')
        return fail(error, "the dialog program needs an absolute path");
    kelvane::SecretBuffer requestText;
    if (encodeRequest(request, requestText) != kStatusOk) {
        std::string why;
        validateRequest(request, &why);
        return fail(error, "invalid request: " + why, kStatusBadArgument);
    }
    {
        std::lock_guard<std::mutex> guard(gRunningLock);
        if (gShuttingDown)
            return fail(error, "the process is shutting down: no dialog is started");
    }

    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0)
        return fail(error, std::string("pipe: ") + strerror(errno));
    Fd childIn(toChild[0]), requestPipe(toChild[1]);
    if (pipe2(fromChild, O_CLOEXEC) != 0)
        return fail(error, std::string("pipe: ") + strerror(errno));
    Fd answerPipe(fromChild[0]), childOut(fromChild[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childIn.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childOut.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with default signal handling whatever ours is.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Its own process group, so that ending it ends what it started too.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETPGROUP);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    std::vector<char*> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!dropped(*entry, options.dropVariables))
            environment.push_back(*entry);
    }
    environment.push_back(nullptr);
    pid_t pid = -1;
    int spawned =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    childIn.reset();
    childOut.reset();
    if (spawned != 0)
        return fail(error, "cannot start " + program + ": " + strerror(spawned));
    registerRunning(pid);

    // The request goes in and the answer comes out through one poll loop, so
    // that neither side can block the other whatever their sizes.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(request.timeoutSeconds + std::max(graceSeconds, 0));
    kelvane::SecretBuffer answerText;
    std::size_t written = 0;
    bool tooLong = false;
    bool timedOut = false;
    fcntl(requestPipe.get(), F_SETFL, O_NONBLOCK);
    PipeSignalBlock pipeSignal;
    while (answerPipe.get() >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd fds[2];
        nfds_t count = 0;
        fds[count++] = {answerPipe.get(), POLLIN, 0};
        if (requestPipe.get() >= 0)
            fds[count++] = {requestPipe.get(), POLLOUT, 0};
        int ready = poll(fds, count, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (count == 2 && fds[1].revents != 0) {
            if (fds[1].revents & (POLLERR | POLLHUP)) {
                requestPipe.reset();
            } else {
                ssize_t n = write(requestPipe.get(), requestText.data() + written,
                                  requestText.size() - written);
                if (n > 0)
                    written += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    requestPipe.reset();
                if (written == requestText.size())
                    requestPipe.reset();
            }
        }
        if (fds[0].revents != 0) {
            char chunk[4096];
            ssize_t n = read(answerPipe.get(), chunk, sizeof chunk);
            if (n > 0) {
                answerText.append(chunk, static_cast<std::size_t>(n));
                explicit_bzero(chunk, sizeof chunk);
                if (answerText.size() > kMaxMessageBytes) {
                    tooLong = true;
                    break;
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                answerPipe.reset();
            }
        }
    }
    requestText.wipe();
    requestPipe.reset();
    answerPipe.reset();
    if (timedOut || tooLong)
        kill(-pid, SIGKILL);
    unregisterRunning(pid);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        answer = answerFor(request.kind, Outcome::TimedOut);
        answer.sort = request.sort;
        return fail(error, "the dialog program did not end in time", kStatusTimedOut);
    }
    if (tooLong)
        return fail(error, "the dialog program's answer is too long");

    // The answer is one line.
    std::string_view text(answerText.data(), answerText.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    std::string why;
    if (decodeAnswer(text, request.kind, request.certificates.size(), answer, &why) != kStatusOk) {
        std::string state = WIFEXITED(wstatus)     ? "exit " + std::to_string(WEXITSTATUS(wstatus))
                            : WIFSIGNALED(wstatus) ? "signal " + std::to_string(WTERMSIG(wstatus))
                                                   : "ended";
        return fail(error, "no usable answer from the dialog program (" + state + "): " + why);
    }
    return answer.status;
}

} // namespace kelvane::dialog
