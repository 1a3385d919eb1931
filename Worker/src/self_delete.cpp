#include "self_delete.h"

#include <cerrno>
#include <climits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kelvane/log.h"

namespace kelvane_worker {

void deleteOwnProgram() {
    char target[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", target, sizeof target - 1);
    if (n <= 0) {
        logErrorInt("Delete self: ", errno);
        return;
    }
    const std::string path(target, static_cast<std::size_t>(n));
    // /proc/self/exe still reaches the running file when its name is gone or
    // names another file now: only that very file is unlinked.
    struct stat running {};
    struct stat named {};
    if (stat("/proc/self/exe", &running) != 0 || lstat(path.c_str(), &named) != 0 ||
        running.st_dev != named.st_dev || running.st_ino != named.st_ino) {
        logNormal("Delete self: no longer at ", path.c_str());
        return;
    }
    if (unlink(path.c_str()) != 0) {
        logErrorInt(("Delete self: " + path + " failed: ").c_str(), errno);
        return;
    }
    logNormal("Delete self: ", path.c_str());
}

} // namespace kelvane_worker
