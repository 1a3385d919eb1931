#include "legacy_ciphers.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/provider.h>

#include "internal.h"

namespace qocapi {

namespace {

struct LegacyContext {
    OSSL_LIB_CTX* context = nullptr;
    OSSL_PROVIDER* legacy = nullptr;
    OSSL_PROVIDER* current = nullptr;
};

// Loaded once and kept until the process ends, like OpenSSL's default
// context.
LegacyContext& legacyContext() {
    static LegacyContext loaded;
    static std::once_flag once;
    std::call_once(once, [] {
        OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
        if (context == nullptr) {
            QO_LOG_TEXT("cipherLibraryContext", "OSSL_LIB_CTX_new failed");
            return;
        }
        // The envelope code needs the default provider beside the legacy
        // one (key transport, encoders) in the same context.
        OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(context, "legacy");
        OSSL_PROVIDER* current = OSSL_PROVIDER_load(context, "default");
        if (legacy == nullptr || current == nullptr) {
            QO_LOG_TEXT("cipherLibraryContext", "OpenSSL's legacy provider cannot be loaded");
            if (legacy != nullptr)
                OSSL_PROVIDER_unload(legacy);
            if (current != nullptr)
                OSSL_PROVIDER_unload(current);
            OSSL_LIB_CTX_free(context);
            return;
        }
        loaded = {context, legacy, current};
        // Freed at exit (or when this library is unloaded), before OpenSSL's
        // own clean-up, which was registered first: the context's random
        // generators for the calling thread go with it.
        std::atexit([] {
            OSSL_PROVIDER_unload(loaded.legacy);
            OSSL_PROVIDER_unload(loaded.current);
            OSSL_LIB_CTX_free(loaded.context);
            loaded = {};
        });
    });
    return loaded;
}

} // namespace

bool isLegacyCipher(const char* name) {
    return name != nullptr &&
           (OPENSSL_strcasecmp(name, "RC4") == 0 || OPENSSL_strcasecmp(name, "DES-CBC") == 0 ||
            OPENSSL_strcasecmp(name, "DES-ECB") == 0);
}

OSSL_LIB_CTX* cipherLibraryContext(const char* name) {
    return isLegacyCipher(name) ? legacyContext().context : nullptr;
}

EVP_CIPHER* fetchCipher(const char* name) {
    if (isLegacyCipher(name) && legacyContext().context == nullptr)
        return nullptr;
    return EVP_CIPHER_fetch(cipherLibraryContext(name), name, nullptr);
}

} // namespace qocapi
