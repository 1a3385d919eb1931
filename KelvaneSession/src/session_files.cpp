/*
 * Does the session layer's file work with system calls only. removeTreeNoFollow splits a path into
 * parent and name, opens the parent and hands both to removeEntry, which walks the tree through
 * descriptors with fstatat/openat and never follows a link. resetSessionFolders uses it to clear
 * Tempfile before remaking the private session folders. copyFileExclusive and writeMarkerFile
 * write through descriptors opened without following a final link. fileLiesInside resolves both
 * paths with realpath before comparing them.
 */
#include "session_files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/folders.h"
#include "platform/unique_fd.h"

namespace kelvane_session {

namespace {

// Session folders are flat; anything deeper than this was not made by us
// and is left for the next attempt rather than risking the stack.
constexpr int kMaxRemovalDepth = 64;

using qo::platform::UniqueFd;

// True when nothing is left at `name`; an entry already gone (ENOENT) counts as removed, and a
// folder nested kMaxRemovalDepth levels down fails.
bool removeEntry(int parentFd, const char* name, int depth) {
    struct stat st {};
    if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return unlinkat(parentFd, name, 0) == 0 || errno == ENOENT;
    if (depth >= kMaxRemovalDepth)
        return false;

    // O_NOFOLLOW: a folder swapped for a link after the check is not entered.
    UniqueFd folder(openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0)
        return false;
    DIR* listing = fdopendir(folder.get());
    if (listing == nullptr)
        return false;
    (void)folder.release(); // the listing owns the descriptor now

    // All names are read before any is removed, so the stream is not read while its folder
    // changes.
    std::vector<std::string> names;
    while (dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    bool ok = true;
    // The call comes before `&& ok`, so one failed child does not stop the removal of its
    // siblings.
    for (const std::string& child : names)
        ok = removeEntry(dirfd(listing), child.c_str(), depth + 1) && ok;
    closedir(listing);
    if (!ok)
        return false;
    // The folder itself goes only once every child is gone; a nonempty folder would fail here
    // anyway.
    return unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

std::string realLocation(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr)
        return std::string();
    return resolved;
}

} // namespace

bool removeTreeNoFollow(const std::string& path) {
    std::string::size_type slash = path.find_last_of('/');
    // Refuses "", "name" and "dir/": each needs a final component after a slash. "/x" gives parent
    // "/", name "x".
    if (path.empty() || slash == std::string::npos || slash + 1 == path.size())
        return false;
    std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    std::string name = path.substr(slash + 1);
    UniqueFd parentFd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A missing parent means nothing exists at `path`, which is success.
    if (parentFd.get() < 0)
        return errno == ENOENT;
    return removeEntry(parentFd.get(), name.c_str(), 0);
}

bool resetSessionFolders(const std::string& copyPath, int count) {
    std::string tempFolder = copyPath + "/Tempfile";
    bool ok = removeTreeNoFollow(tempFolder);
    // The folders are made even after a failed removal; `ok` only records every failure.
    ok = qo::platform::makePrivateFolder(tempFolder) && ok;
    for (int index = 0; index < count; ++index)
        ok =
            qo::platform::makePrivateFolder(tempFolder + "/Session_" + std::to_string(index)) && ok;
    return ok;
}

bool writeMarkerFile(const std::string& path, const char* text) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return false;
    return qo::platform::writeAll(fd.get(), text, std::strlen(text));
}

bool copyFileExclusive(const std::string& source, const std::string& target) {
    UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return false;
    struct stat st {};
    if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // O_EXCL with O_CREAT also refuses a dangling link at the target.
    UniqueFd out(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (out.get() < 0)
        return false;
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (;;) {
        // An interrupted read is retried; 0 is end of file and ends the loop as success.
        ssize_t got = read(in.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        if (!qo::platform::writeAll(out.get(), buffer.data(), static_cast<size_t>(got))) {
            ok = false;
            break;
        }
    }
    // A delayed write error shows only here.
    if (!out.close())
        ok = false;
    if (!ok)
        unlink(target.c_str());
    return ok;
}

bool fileLiesInside(const std::string& path, const std::string& folder) {
    std::string realFolder = realLocation(folder);
    std::string realFile = realLocation(path);
    if (realFolder.empty() || realFile.empty())
        return false;
    // The trailing slash keeps folder "/data" from matching "/data2/f", and the folder itself
    // never matches.
    if (realFile.compare(0, realFolder.size() + 1, realFolder + "/") != 0)
        return false;
    struct stat st {};
    return stat(realFile.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace kelvane_session
