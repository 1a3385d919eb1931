/*
 * Small file-descriptor helpers: a close-on-exec pipe placed into two UniqueFd owners, and a write
 * loop that finishes partial writes.
 */
#include "platform/unique_fd.h"

#include <cerrno>
#include <fcntl.h>

namespace qo::platform {

bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    // The two owners are reset only after pipe2 succeeds, so a failure leaves them untouched.
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
    return true;
}

bool writeAll(int fd, const void* data, std::size_t length) {
    const auto* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write would repeat forever, so it is treated as failure with errno set to
        // EIO. Any other error keeps the errno from write.
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace qo::platform
