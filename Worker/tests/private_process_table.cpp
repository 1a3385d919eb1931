#include "private_process_table.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace worker_test {

namespace {

constexpr char kPlaceVariable[] = "KELVANE_WORKER_TESTS_PLACE";
constexpr char kPrivate[] = "private";
constexpr char kPrivateTrust[] = "private-system-trust";
constexpr char kShared[] = "shared";
// The launcher's status when no private process table can be made here.
constexpr int kUnavailable = 125;

// What update-ca-certificates reads and writes besides the certificate
// sources, and the hooks it runs (which would reach the real system).
const char* const kSystemTrustFolders[] = {"/usr/local/share/ca-certificates", "/etc/ssl/certs",
                                           "/etc/ca-certificates/update.d"};

bool writeText(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// New PID and mount namespaces for the children; a user other than root gets
// them inside a user namespace that maps him to himself.
bool unshareNamespaces() {
    const std::string uid = std::to_string(geteuid());
    const std::string gid = std::to_string(getegid());
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) == 0)
        return true;
    return unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) == 0 &&
           writeText("/proc/self/setgroups", "deny") &&
           writeText("/proc/self/uid_map", uid + " " + uid + " 1") &&
           writeText("/proc/self/gid_map", gid + " " + gid + " 1");
}

int statusOf(int waitStatus) {
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

int waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return kUnavailable;
    }
    return statusOf(status);
}

bool privateTrustFolders() {
    for (const char* folder : kSystemTrustFolders) {
        struct stat status {};
        if (stat(folder, &status) != 0 || !S_ISDIR(status.st_mode) ||
            mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            return false;
    }
    return true;
}

// The first process of the namespace: it runs the tests and reaps every
// process that loses its parent, as init does.
[[noreturn]] void runAsFirstProcess(char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        _exit(kUnavailable);
    const bool trust = geteuid() == 0 && privateTrustFolders();
    setenv(kPlaceVariable, trust ? kPrivateTrust : kPrivate, 1);
    const pid_t tests = fork();
    if (tests == 0) {
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    int status = 0;
    for (;;) {
        int childStatus = 0;
        const pid_t ended = waitpid(-1, &childStatus, 0);
        if (ended == tests) {
            status = statusOf(childStatus);
            break;
        }
        if (ended < 0 && errno != EINTR)
            break;
    }
    _exit(status);
}

// The tests' status, or -1 when no private process table can be made.
int runInPrivateProcessTable(char** argv) {
    const pid_t launcher = fork();
    if (launcher < 0)
        return -1;
    if (launcher == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!unshareNamespaces())
            _exit(kUnavailable);
        const pid_t first = fork();
        if (first == 0)
            runAsFirstProcess(argv);
        _exit(first < 0 ? kUnavailable : waitFor(first));
    }
    const int status = waitFor(launcher);
    return status == kUnavailable ? -1 : status;
}

const char* place() {
    const char* value = std::getenv(kPlaceVariable);
    return value != nullptr ? value : kShared;
}

} // namespace

bool privateProcessTable() {
    return std::strcmp(place(), kPrivate) == 0 || privateSystemTrust();
}

bool privateSystemTrust() {
    return std::strcmp(place(), kPrivateTrust) == 0;
}

} // namespace worker_test

int main(int argc, char** argv) {
    if (std::getenv(worker_test::kPlaceVariable) == nullptr) {
        const int status = worker_test::runInPrivateProcessTable(argv);
        if (status >= 0)
            return status;
        // The tests that need the private table say so and are skipped.
        setenv(worker_test::kPlaceVariable, worker_test::kShared, 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
