// Reading a PKCS#12 blob's keys and certificates into memory. The store
// reader (openPkcs12Store) and the component's OpenSSL layer share it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/openssl_scope.h"

namespace qo::platform {

struct Pkcs12Key {
    OsslPtr<EVP_PKEY> key;
    std::vector<std::uint8_t> localKeyId;
    std::string friendlyName;
};

struct Pkcs12Cert {
    OsslPtr<X509> cert;
    std::vector<std::uint8_t> localKeyId;
    std::string friendlyName;
};

struct Pkcs12Contents {
    std::vector<Pkcs12Key> keys;
    std::vector<Pkcs12Cert> certs;
};

// Where reading stopped.
enum class Pkcs12Failure {
    None,
    Malformed,         // not a PKCS#12
    WrongPassword,     // the MAC does not verify with the password
    NoSafes,           // the authenticated safes cannot be read
    SafeUndecryptable, // an encrypted safe does not decrypt
    BagUnreadable,     // a safe or a bag cannot be read
    KeyUndecryptable   // a shrouded key does not decrypt
};

// Older files use RC2-40 and triple DES, which OpenSSL 3 keeps in its legacy
// provider: loaded once, beside the default provider.
void loadPkcs12LegacyAlgorithms();

// The keys and certificates of `data` (null or empty `password` tries the
// empty and the absent password). Safes of other types and CRL or secret
// bags are skipped. On failure `out` is left empty and lastSysError says
// which OpenSSL call failed.
Pkcs12Failure readPkcs12(const std::uint8_t* data, std::size_t length, const char* password,
                         Pkcs12Contents& out);

} // namespace qo::platform
