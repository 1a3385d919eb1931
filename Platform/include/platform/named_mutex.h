// Named mutexes across processes of one user: flock() on a lock file in the
// runtime folder. Each acquisition opens the file afresh (O_CLOEXEC), so a
// child never inherits a held lock, two threads of one process contend with
// each other, and a dead holder releases it.
#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace qo::platform {

class NamedMutex {
public:
    // `name` may hold any characters; "/" and "\" are mapped to "_" in the
    // lock file name ("Global\QoLog" -> "Global_QoLog.lock").
    explicit NamedMutex(std::string name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Waits at most `timeoutMs` (negative: without limit). True when held.
    [[nodiscard]] bool lock(int timeoutMs = -1);
    void unlock();
    bool held() const { return fd_.valid(); }

    // Path of the lock file, for tests and diagnostics.
    const std::string& path() const { return path_; }

private:
    std::string path_;
    UniqueFd fd_;
};

// Holds a NamedMutex for a scope.
class NamedMutexLock {
public:
    explicit NamedMutexLock(NamedMutex& m, int timeoutMs = -1) : m_(m), ok_(m.lock(timeoutMs)) {}
    ~NamedMutexLock() {
        if (ok_)
            m_.unlock();
    }
    NamedMutexLock(const NamedMutexLock&) = delete;
    NamedMutexLock& operator=(const NamedMutexLock&) = delete;
    bool owns() const { return ok_; }

private:
    NamedMutex& m_;
    bool ok_;
};

} // namespace qo::platform
