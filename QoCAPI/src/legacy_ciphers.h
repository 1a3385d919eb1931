// Where the ciphers of the crypto layers come from. RC4 and single DES live
// in OpenSSL's legacy provider; it is loaded into a library context of its
// own the first time one of them is asked for, so that nothing else in the
// process can pick a legacy algorithm by accident.
#pragma once

#include <openssl/evp.h>

namespace qocapi {

// True for the cipher names only the legacy provider offers ("RC4",
// "DES-CBC", "DES-ECB").
bool isLegacyCipher(const char* name);

// The library context to use for `name`: null (OpenSSL's default context)
// for current ciphers, the legacy context for the others; null as well when
// the legacy provider cannot be loaded (fetching then fails).
OSSL_LIB_CTX* cipherLibraryContext(const char* name);

// A fetched cipher (free with EVP_CIPHER_free), or null.
EVP_CIPHER* fetchCipher(const char* name);

} // namespace qocapi
