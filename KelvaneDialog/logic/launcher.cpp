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
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/process.h"
#include "platform/secure_wipe.h"
#include "platform/unique_fd.h"

namespace kelvane::dialog {

namespace {

using qo::platform::makePipe;
using qo::platform::UniqueFd;

int fail(std::string* error, std::string text, int status = kStatusSystemFailure) {
    if (error != nullptr)
        *error = std::move(text);
    return status;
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
        // Asked again only for the reason: the status is known to be 5005.
        std::string why;
        (void)validateRequest(request, &why);
        return fail(error, "invalid request: " + why, kStatusBadArgument);
    }
    {
        std::lock_guard<std::mutex> guard(gRunningLock);
        if (gShuttingDown)
            return fail(error, "the process is shutting down: no dialog is started");
    }

    UniqueFd childIn, requestPipe, answerPipe, childOut;
    if (!makePipe(childIn, requestPipe) || !makePipe(answerPipe, childOut))
        return fail(error, std::string("pipe: ") + strerror(errno));

    qo::platform::SpawnOptions spawn;
    spawn.inputFd = childIn.get();
    spawn.outputFd = childOut.get();
    spawn.errorFd = -1; // /dev/null
    // Its own process group, so that ending it ends what it started too.
    spawn.newSession = false;
    spawn.dropVariables = options.dropVariables;
    pid_t pid = -1;
    const int spawned = qo::platform::spawnProgram(program, {}, spawn, &pid);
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
    while (answerPipe.valid()) {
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
        if (requestPipe.valid())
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
                qo::platform::wipeSecret(chunk, sizeof chunk);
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
        return fail(error, "the dialog program did not end in time", kStatusDialogTimeout);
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
