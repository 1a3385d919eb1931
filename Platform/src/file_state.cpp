/*
 * Snapshots a file's identity, size and change times from stat, compares snapshots exactly, and
 * judges whether a file has stopped changing.
 */
#include "platform/file_state.h"

#include <algorithm>

namespace qo::platform {

FileState FileState::of(const struct stat& st) {
    FileState state;
    state.dev = st.st_dev;
    state.ino = st.st_ino;
    state.size = st.st_size;
    state.mtime = st.st_mtim;
    state.ctime = st.st_ctim;
    return state;
}

bool FileState::operator==(const FileState& other) const {
    return dev == other.dev && ino == other.ino && size == other.size &&
           mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec &&
           ctime.tv_sec == other.ctime.tv_sec && ctime.tv_nsec == other.ctime.tv_nsec;
}

bool readFileState(const std::string& path, FileState& out) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return false;
    out = FileState::of(st);
    return true;
}

bool settled(const FileState& state) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    // Only whole seconds count: for a file changed at 100.9 and checked at 102.1, the difference
    // is 2 and the file is settled.
    return now.tv_sec - std::max(state.mtime.tv_sec, state.ctime.tv_sec) >= 2;
}

} // namespace qo::platform
