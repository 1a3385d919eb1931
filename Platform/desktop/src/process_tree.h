// Parent chains of processes, read from /proc.
#pragma once

#include <sys/types.h>

namespace qo::platform::desktop {

// The parent of `pid` (field 4 of /proc/<pid>/stat); -1 when unknown.
pid_t parentProcess(pid_t pid);

// True when `pid` is `ancestor` or a descendant of it.
bool isSameOrDescendant(pid_t pid, pid_t ancestor);

} // namespace qo::platform::desktop
