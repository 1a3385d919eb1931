// How the platform tests look at the permissions the layer gives its files.
#pragma once

#include <string>
#include <sys/stat.h>

namespace platform_test {

// Permission bits of a path (not following a symlink); -1 when absent.
inline int modeOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

} // namespace platform_test
