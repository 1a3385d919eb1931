// Shared by the hashing, raw-signing and PKCS#7 sources.
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>

#include "platform/key_provider.h"

namespace qocapi {

struct HashAlgorithm {
    std::uint32_t code;
    const char* cngName; // the key-storage algorithm name of the code
    const EVP_MD* (*md)();
    qo::platform::DigestKind kind;
    std::size_t length;
};

// The algorithm of the low four bits of `hashFlags`; null for refused codes.
const HashAlgorithm* hashAlgorithm(std::uint32_t hashFlags);

} // namespace qocapi
