#include "platform/random.h"

#include <cerrno>
#include <sys/random.h>

namespace qo::platform {

bool randomBytes(void* buffer, std::size_t length) {
    if (length == 0)
        return true;
    if (buffer == nullptr)
        return false;
    auto* out = static_cast<unsigned char*>(buffer);
    // One call returns at most 32 MiB and may be cut short by a signal.
    while (length > 0) {
        ssize_t n = getrandom(out, length, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        out += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace qo::platform
