// What stat says about a file or a folder, for caches of what was parsed
// from it. Files written by replacing them (a new inode) and folders whose
// entries are created, renamed or unlinked (new times) change their state
// with every change; an equal state means unchanged content.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace qo::platform {

struct FileState {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    static FileState of(const struct stat& st);
    bool operator==(const FileState& other) const;
};

// False when `path` cannot be stat'ed.
[[nodiscard]] bool readFileState(const std::string& path, FileState& out);

// File times come from a clock that ticks in milliseconds, so two changes
// close together can leave the same times. A state is trusted only once its
// times are safely (two seconds) in the past; until then read again.
bool settled(const FileState& state);

} // namespace qo::platform
