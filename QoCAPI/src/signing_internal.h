// Shared by the hashing, raw-signing and PKCS#7 sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

// The DER PKCS#7 SignedData that QoXCAPI_BuildSignerInfo and
// QoXCAPI_ComposeSignature make together, without decoding it into a
// handle: for callers that only hand the bytes on. `data` null or empty
// leaves the content out. `out` carries the data; the caller wipes it.
[[nodiscard]] int composePkcs7(const qo::platform::Certificate& cert,
                               const unsigned char* signature, std::size_t signatureLength,
                               std::uint32_t hashCode, const unsigned char* data,
                               std::size_t length, std::vector<std::uint8_t>& out);

// The digest of `data` (which may be null when `length` is 0); false when
// OpenSSL fails.
[[nodiscard]] bool digestBytes(const EVP_MD* md, const unsigned char* data, std::size_t length,
                               std::vector<std::uint8_t>& out);

// What a PKCS#7 signed by signPkcs7 carries besides the signature.
struct Pkcs7Options {
    bool signedAttributes = false; // content type, signing time, message digest
    bool detached = false;         // no content
    // The certificates written into the message, DER, in order; none when
    // empty.
    std::vector<const std::vector<std::uint8_t>*> certificates;
};

// Signs `data` with `key` for `cert` (hash codes 0 to 6, 3 being SHA-224)
// and composes the SignedData. 5005 for a refused hash code, the key's
// status (qoxCAPIKeyStatusCode, 5061 otherwise) when it cannot sign.
// `out` carries the data; the caller wipes it.
[[nodiscard]] int signPkcs7(const qo::platform::Certificate& cert, qo::platform::PrivateKey& key,
                            std::uint32_t hashCode, const unsigned char* data, std::size_t length,
                            const Pkcs7Options& options, std::vector<std::uint8_t>& out);

} // namespace qocapi
