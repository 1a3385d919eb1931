// One running instance of a program per user. The lock is a NamedMutex taken
// without waiting and kept for the life of the process: its file lives in the
// user's runtime folder (so other users each have their own), is opened
// close-on-exec (a started child never keeps it) and is released by the
// kernel when the holder ends in any way, a crash included.
#pragma once

#include <string>

#include "platform/named_mutex.h"

namespace qo::platform {

class InstanceLock {
public:
    enum class Result {
        Acquired,      // this process is the one instance
        HeldElsewhere, // another live process of this user holds it
        Failed,        // the lock file could not be opened (errno tells why)
    };

    // `programName` names the lock file: "<runtime folder>/<name>.instance.lock".
    explicit InstanceLock(const std::string& programName);
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // One attempt, never waits. Repeating it while held returns Acquired.
    Result acquire();
    bool held() const { return mutex_.held(); }

    // Path of the lock file, for the message a second instance shows.
    const std::string& path() const { return mutex_.path(); }

private:
    NamedMutex mutex_;
};

} // namespace qo::platform
