#include "process_tree.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/unique_fd.h"

namespace qo::platform::desktop {

namespace {

// Deep enough for any real process tree; it also ends a chain that loops
// because pids were reused while it was being read.
enum : int { MAX_CHAIN_LENGTH = 128 };

} // namespace

pid_t parentProcess(pid_t pid) {
    if (pid <= 0)
        return -1;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return -1;
    char text[1024];
    ssize_t length;
    do {
        length = read(fd.get(), text, sizeof text - 1);
    } while (length < 0 && errno == EINTR);
    if (length <= 0)
        return -1;
    text[length] = '\0';
    // The command name in parentheses may itself hold ") ", so the fields
    // start after the last closing parenthesis: " <state> <ppid> ...".
    const char* nameEnd = std::strrchr(text, ')');
    if (nameEnd == nullptr)
        return -1;
    char state = 0;
    int parent = -1;
    if (std::sscanf(nameEnd + 1, " %c %d", &state, &parent) != 2)
        return -1;
    return parent;
}

bool isSameOrDescendant(pid_t pid, pid_t ancestor) {
    if (pid <= 0 || ancestor <= 0)
        return false;
    for (int step = 0; step < MAX_CHAIN_LENGTH; ++step) {
        if (pid == ancestor)
            return true;
        if (pid <= 1)
            return false;
        pid = parentProcess(pid);
        if (pid <= 0)
            return false;
    }
    return false;
}

} // namespace qo::platform::desktop
