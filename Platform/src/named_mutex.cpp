#include "platform/named_mutex.h"

#include "folders_internal.h"
#include "platform/folders.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qo::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The lock is only ours when the file we locked is still the one at the path:
// a lock taken on a file that someone unlinked and recreated in between would
// let a second process "hold" the same mutex.
bool stillAtPath(int fd, const std::string& path) {
    struct stat held {};
    struct stat current {};
    return fstat(fd, &held) == 0 && lstat(path.c_str(), &current) == 0 &&
           held.st_dev == current.st_dev && held.st_ino == current.st_ino;
}

} // namespace

NamedMutex::NamedMutex(std::string name) {
    std::string folder = runtimeFolder();
    if (!folder.empty())
        path_ = folder + "/" + detail::fileNameFor(name) + ".lock";
}

NamedMutex::~NamedMutex() {
    unlock();
}

bool NamedMutex::lock(int timeoutMs) {
    if (fd_)
        return true; // not recursive across objects, but idempotent per object
    if (path_.empty()) {
        errno = ENOENT;
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        UniqueFd fd(detail::openPrivateFile(path_, O_RDWR | O_CREAT));
        if (!fd)
            return false;
        int rc;
        if (timeoutMs < 0) {
            do
                rc = flock(fd.get(), LOCK_EX);
            while (rc != 0 && errno == EINTR);
        } else {
            // flock has no time-out; poll the non-blocking form in short
            // steps that grow a little so a long wait costs few wake-ups.
            for (;;) {
                rc = flock(fd.get(), LOCK_EX | LOCK_NB);
                if (rc == 0 || (errno != EWOULDBLOCK && errno != EINTR))
                    break;
                auto now = Clock::now();
                if (now >= deadline)
                    break;
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
                std::this_thread::sleep_for(std::min(pause, left + std::chrono::milliseconds(1)));
                if (pause < std::chrono::milliseconds(8))
                    pause *= 2;
            }
        }
        if (rc != 0) {
            int saved = errno;
            fd.reset();
            errno = saved;
            return false;
        }
        if (stillAtPath(fd.get(), path_)) {
            fd_ = std::move(fd);
            return true;
        }
        fd.reset();
        if (timeoutMs >= 0 && Clock::now() >= deadline) {
            errno = EWOULDBLOCK;
            return false;
        }
    }
}

void NamedMutex::unlock() {
    if (!fd_)
        return;
    flock(fd_.get(), LOCK_UN);
    fd_.reset();
}

} // namespace qo::platform
