#include "platform/atomic_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/unique_fd.h"

namespace qo::platform {

namespace {

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

int AtomicFileWriter::open(const std::string& path, mode_t mode) {
    abandon();
    if (path.empty())
        return EINVAL;
    // A name of our own beside the target: same file system, so the rename
    // is atomic; mkostemp creates it exclusively, so two writers never share
    // one and a planted link is never followed.
    std::string temporary = path + ".tmp-XXXXXX";
    UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd)
        return errno;
    // fchmod, not the create mode: the umask must not take bits that
    // readers of machine-wide files need.
    if (fchmod(fd.get(), mode) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return error;
    }
    path_ = path;
    temporary_ = std::move(temporary);
    fd_ = std::move(fd);
    return 0;
}

int AtomicFileWriter::commit() {
    if (!fd_)
        return EBADF;
    int error = 0;
    if (fsync(fd_.get()) != 0)
        error = errno;
    if (!fd_.close() && error == 0)
        error = errno;
    if (error == 0 && rename(temporary_.c_str(), path_.c_str()) != 0)
        error = errno;
    if (error != 0) {
        abandon();
        return error;
    }
    temporary_.clear();
    // The rename itself is durable only once the folder is synced.
    UniqueFd folder(::open(folderOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder)
        fsync(folder.get());
    return 0;
}

void AtomicFileWriter::abandon() {
    fd_.reset();
    if (!temporary_.empty())
        unlink(temporary_.c_str());
    temporary_.clear();
}

int replaceFileContents(const std::string& path, std::string_view contents, mode_t mode) {
    AtomicFileWriter writer;
    int error = writer.open(path, mode);
    if (error != 0)
        return error;
    if (!writeAll(writer.fd(), contents.data(), contents.size()))
        return errno; // the writer removes its file
    return writer.commit();
}

} // namespace qo::platform
