// What the handles of the OpenSSL layer hold, and the checks its operations
// share. Private to the layer (and its tests).
#pragma once

#include <cstdint>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/openssl_scope.h"
#include "qocapi/qoxcrypt.h"
#include "status.h"

// One record for every type; only the members of the handle's type are set.
struct QoXHandle {
    std::int32_t type = 0;
    qo::platform::OsslPtr<X509> cert;               // 1
    qo::platform::OsslPtr<PKCS7> pkcs7;             // 4
    qo::platform::OsslPtr<EVP_PKEY> key;            // 6 and 7
    std::vector<qo::platform::OsslPtr<X509>> store; // 8
    qo::platform::OsslPtr<EVP_MD_CTX> hash;         // 9

    QoXHandle() = default;
    QoXHandle(const QoXHandle&) = delete;
    QoXHandle& operator=(const QoXHandle&) = delete;
    ~QoXHandle();
    // 11: the file's bytes (checked to be a PKCS#12), and once unpacked its
    // three lists.
    std::vector<std::uint8_t> pkcs12;
    bool unpacked = false;
    std::vector<qo::platform::OsslPtr<EVP_PKEY>> privateKeys;
    std::vector<qo::platform::OsslPtr<X509>> userCertificates;
    std::vector<qo::platform::OsslPtr<X509>> otherCertificates;
};

namespace qocapi {

// A new handle of `type`; null when memory runs out.
QoXHandle* newXHandle(std::int32_t type);

// 0 when `handle` is set and of `type`; otherwise logs "<op> hKey ... is NULL"
// (5005) or "... type mismatch" (5006) with `label` naming the argument.
[[nodiscard]] int checkXHandle(const QoXHandle* handle, std::int32_t type, const char* label,
                               const char* operation);

// The digest of a hash code of this layer (0 and 2 SHA-1, 1 MD5, 3 SHA-224,
// 4 SHA-256, 5 SHA-384, 6 SHA-512); null for others.
const EVP_MD* xDigest(std::uint32_t hashCode);

// Logs the reason of OpenSSL's last error after "<op> <function>" and
// clears the queue.
void logOpensslFailure(const char* operation, const char* function);

} // namespace qocapi
