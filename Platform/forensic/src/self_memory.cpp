#include "self_memory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qo::platform::forensic::detail {

SelfMemory::~SelfMemory() {
    if (memFd_ >= 0)
        ::close(memFd_);
}

std::size_t SelfMemory::read(void* to, std::uintptr_t address, std::size_t length) noexcept {
    if (length == 0)
        return 0;
    if (!useMemFile_) {
        iovec local{to, length};
        iovec remote{reinterpret_cast<void*>(address), length};
        const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        // A sandbox may forbid the call; /proc/self/mem reads the same
        // memory and reports an unreadable page as an error too.
        if (errno != ENOSYS && errno != EPERM)
            return 0;
        useMemFile_ = true;
    }
    if (memFd_ < 0) {
        memFd_ = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
        if (memFd_ < 0)
            return 0;
    }
    ssize_t n;
    do {
        n = ::pread(memFd_, to, length, static_cast<off_t>(address));
    } while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

} // namespace qo::platform::forensic::detail
