/*
 * Signals between processes through a file in the runtime folder: pulse rewrites one byte and
 * closes the file, and waiters see that write or close through inotify. create makes the file,
 * then open checks it is a regular file and attaches the watch. wait first drains queued events so
 * only later pulses count, and while the file is removed or moved it re-adds the watch on the path
 * every 200 ms.
 */
#include "platform/named_event.h"

#include "folders_internal.h"
#include "platform/folders.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qo::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A pulse is one open-write-close of the file: either event announces it.
// The self events tell us the watch is gone when the file is removed.
constexpr std::uint32_t kWatchMask =
    IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

// While the file is missing we look for it again this often.
constexpr int kRewatchMs = 200;

// Empty when there is no runtime folder; callers then report errno, or ENOENT when errno is zero.
std::string eventPath(const std::string& name) {
    std::string folder = runtimeFolder();
    if (folder.empty())
        return std::string();
    return folder + "/" + detail::fileNameFor(name) + ".event";
}

void setError(int* error, int value) {
    if (error != nullptr)
        *error = value;
}

} // namespace

NamedEvent::NamedEvent(std::string path, UniqueFd inotifyFd)
    : path_(std::move(path)), inotifyFd_(std::move(inotifyFd)) {}

NamedEvent::~NamedEvent() = default;

std::unique_ptr<NamedEvent> NamedEvent::open(const std::string& name, int* error) {
    std::string path = eventPath(name);
    if (path.empty()) {
        setError(error, errno != 0 ? errno : ENOENT);
        return nullptr;
    }
    struct stat st {};
    // lstat means a symlink at the path is refused as not regular rather than followed.
    if (lstat(path.c_str(), &st) != 0) {
        setError(error, errno);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        setError(error, EINVAL);
        return nullptr;
    }
    // Non-blocking so readEvents can drain the queue and stop at EAGAIN.
    UniqueFd fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!fd) {
        setError(error, errno);
        return nullptr;
    }
    int watch = inotify_add_watch(fd.get(), path.c_str(), kWatchMask);
    if (watch < 0) {
        setError(error, errno);
        return nullptr;
    }
    std::unique_ptr<NamedEvent> event(new NamedEvent(std::move(path), std::move(fd)));
    event->watch_ = watch;
    setError(error, 0);
    return event;
}

std::unique_ptr<NamedEvent> NamedEvent::create(const std::string& name, int* error) {
    std::string path = eventPath(name);
    if (path.empty()) {
        setError(error, errno != 0 ? errno : ENOENT);
        return nullptr;
    }
    // Read-only so that creating an existing event is not taken for a pulse.
    UniqueFd fd(detail::openPrivateFile(path, O_RDONLY | O_CREAT));
    if (!fd) {
        setError(error, errno);
        return nullptr;
    }
    // The descriptor is only needed to make the file; open attaches the watch by path.
    fd.reset();
    return open(name, error);
}

bool NamedEvent::pulse() {
    UniqueFd fd(detail::openPrivateFile(path_, O_WRONLY | O_CREAT));
    if (!fd)
        return false;
    // Writing at offset zero keeps the file from growing with repeated pulses.
    bool ok = pwrite(fd.get(), "1", 1, 0) == 1;
    // The close is what waiters see (IN_CLOSE_WRITE), so its failure counts.
    if (!fd.close())
        ok = false;
    return ok;
}

void NamedEvent::readEvents(bool* pulsed) {
    // Aligned so the records can be read through inotify_event pointers.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = read(inotifyFd_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero or an error such as EAGAIN means the queue is empty.
        if (n <= 0)
            return;
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
            // Only events of the current watch count.
            if (ev->wd == watch_) {
                if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE))
                    *pulsed = true;
                // IN_IGNORED means the kernel already dropped the watch; after a delete or move it
                // is removed here, and watch_ = -1 makes wait add it again on the path.
                if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                    if (!(ev->mask & IN_IGNORED))
                        inotify_rm_watch(inotifyFd_.get(), watch_);
                    watch_ = -1;
                }
            }
            // Each record is the fixed header followed by len bytes of name.
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
}

bool NamedEvent::wait(int timeoutMs) {
    if (!inotifyFd_)
        return false;
    // Forget what came before: a pulse only wakes those already waiting.
    bool stale = false;
    readEvents(&stale);

    // A negative timeout waits without limit; its deadline is then unused.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        if (watch_ < 0) {
            // The file was removed; follow the one that replaces it.
            watch_ = inotify_add_watch(inotifyFd_.get(), path_.c_str(), kWatchMask);
        }
        int pollMs = -1;
        if (timeoutMs >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollMs = static_cast<int>(std::max<long long>(left.count(), 0));
        }
        // Without a watch no pulse can be seen, so poll wakes at most every 200 ms to retry; a
        // timeout of 500 with the file missing polls 200, 200, then about 100.
        if (watch_ < 0)
            pollMs = pollMs < 0 ? kRewatchMs : std::min(pollMs, kRewatchMs);

        pollfd pfd{inotifyFd_.get(), POLLIN, 0};
        int rc = poll(&pfd, 1, pollMs);
        // EINTR falls through to the deadline check and loops.
        if (rc < 0 && errno != EINTR)
            return false;
        if (rc > 0) {
            bool pulsed = false;
            readEvents(&pulsed);
            // Events that were only a removal leave pulsed false, and the loop re-adds the watch.
            if (pulsed)
                return true;
        }
        if (timeoutMs >= 0 && Clock::now() >= deadline)
            return false;
    }
}

} // namespace qo::platform
