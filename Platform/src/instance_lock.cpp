#include "platform/instance_lock.h"

#include <cerrno>

namespace qo::platform {

InstanceLock::InstanceLock(const std::string& programName) : mutex_(programName + ".instance") {}

InstanceLock::Result InstanceLock::acquire() {
    if (mutex_.lock(0))
        return Result::Acquired;
    // lock(0) reports a lock held by someone else as EWOULDBLOCK; anything
    // else means the file itself could not be opened or locked.
    return errno == EWOULDBLOCK ? Result::HeldElsewhere : Result::Failed;
}

} // namespace qo::platform
