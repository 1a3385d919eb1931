#include "platform/atomic_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/unique_fd.h"

namespace qo::platform {

namespace {

bool writeAll(int fd, std::string_view contents) {
    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

int replaceFileContents(const std::string& path, std::string_view contents, mode_t mode) {
    if (path.empty())
        return EINVAL;
    // A name of our own beside the target: same file system, so the rename
    // is atomic; mkostemp creates it exclusively, so two writers never share
    // one and a planted link is never followed.
    std::string temporary = path + ".tmp-XXXXXX";
    UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd)
        return errno;
    int error = 0;
    // fchmod, not the create mode: the umask must not take bits that
    // readers of machine-wide files need.
    if (fchmod(fd.get(), mode) != 0 || !writeAll(fd.get(), contents) || fsync(fd.get()) != 0)
        error = errno;
    if (!fd.close() && error == 0)
        error = errno;
    if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        unlink(temporary.c_str());
        return error;
    }
    // The rename itself is durable only once the folder is synced.
    UniqueFd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder)
        fsync(folder.get());
    return 0;
}

} // namespace qo::platform
