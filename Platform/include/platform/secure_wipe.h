// Wiping memory that held a secret (PINs, passwords, keys, request texts).
// This is the one way the tree does it: explicit_bzero, which the compiler
// may not drop as a dead store.
#pragma once

#include <cstddef>
#include <string.h>

namespace qo::platform {

inline void wipeSecret(void* data, std::size_t length) {
    if (data != nullptr && length > 0)
        explicit_bzero(data, length);
}

} // namespace qo::platform
