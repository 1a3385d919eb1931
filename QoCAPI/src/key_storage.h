// The default provider and the key-storage function table of the crypto
// layers, and the private key of a certificate as the layers use it inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "handle_records.h"
#include "platform/key_provider.h"

// Existence check: 5204 without key-provider information or key, 5203 when
// the container cannot be opened. `out` may be null.
[[nodiscard]] int qoxCAPIGetPrivateKey(const QoCertContext* cert,
                                       std::shared_ptr<qo::platform::PrivateKey>* out);

// ---- Default provider -----------------------------------------------------------

// A provider context: the shared default one (no container), or a named key
// container of a software provider.
struct QoProvider {
    const qo::platform::ProviderInfo* provider = nullptr;
    char container[512] = {}; // empty for a verification context
    bool machine = false;
    bool shared = false; // the process's default provider: never released
};

// Tries the AES, the AES (Prototype) and the Enhanced provider in turn (only
// `providerName` when given). Without `container` a verification context is
// taken and cached for the life of the process. With a container it is
// opened in the user's, then the machine's key set, and created when absent.
// The provider's name goes to `nameOut` when given. 5203 when none works.
[[nodiscard]] int qoxCAPIAcquireDefaultProvider(const char* container, const char* providerName,
                                                QoProvider** out, char* nameOut,
                                                std::size_t nameCapacity);
// Releases a provider context; the shared default provider stays.
void qoxCAPIReleaseProvider(QoProvider* provider);

// ---- Key storage function table ---------------------------------------------------

// The entry points the component uses on keys of key storage providers.
// On this platform they are part of the component itself; the table keeps
// the shape of a library that is loaded per operation and freed afterwards.
struct QoCNGTable {
    bool loaded = false;
    int (*signHash)(QoPrivateKeyRecord* key, qo::platform::DigestKind digest,
                    const unsigned char* hash, std::size_t hashLength, QoBlob* signature) = nullptr;
    int (*decrypt)(QoPrivateKeyRecord* key, const unsigned char* data, std::size_t length,
                   QoBlob* plain) = nullptr;
    // "RSA", "ECDSA_P256", "ECDSA_P384", "ECDSA_P521" or "ECDSA".
    int (*getAlgorithmName)(const QoPrivateKeyRecord* key, char* name,
                            std::size_t capacity) = nullptr;
    int (*getKeyLength)(const QoPrivateKeyRecord* key, std::uint32_t* bits) = nullptr;
    // "SmartCardPin": 5071 wrong PIN, 5072 blocked, 5070 cancelled.
    int (*setSmartCardPin)(QoPrivateKeyRecord* key, const char* pin, std::size_t length) = nullptr;
    int (*exportPublicKeyInfo)(const QoPrivateKeyRecord* key, QoBlob* spki) = nullptr;
};

// Loads the table; 5005 for null, 5004 when the library is not this
// platform's key storage ("NCrypt.dll").
[[nodiscard]] int QoCNG_LoadLibraryProcess(const char* libraryName, QoCNGTable* table);
[[nodiscard]] int QoCNG_Init(QoCNGTable* table);
void QoCNG_Free(QoCNGTable* table);

namespace qocapi {

// A loaded key-storage table in `table` (freed with QoCNG_Free when the
// owner goes); 5002 when memory runs out, else the status of QoCNG_Init.
[[nodiscard]] int loadKeyStorage(QoCNGTableOwner& table);

} // namespace qocapi
