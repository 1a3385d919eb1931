#include "platform/os_info.h"

#include <cstring>
#include <sys/utsname.h>

namespace qo::platform {

std::string kernelRelease() {
    utsname info{};
    if (uname(&info) != 0)
        return std::string();
    return info.release;
}

bool is64BitMachine() {
    // The machine of the kernel, not of this build: a 32-bit program on a
    // 64-bit system still reports the 64-bit processor.
    utsname info{};
    if (uname(&info) != 0)
        return sizeof(void*) == 8;
    static const char* const k64[] = {"x86_64",      "aarch64", "aarch64_be", "arm64",  "ppc64",
                                      "ppc64le",     "s390x",   "riscv64",    "mips64", "sparc64",
                                      "loongarch64", "ia64",    "alpha"};
    for (const char* m : k64)
        if (std::strcmp(info.machine, m) == 0)
            return true;
    return false;
}

} // namespace qo::platform
