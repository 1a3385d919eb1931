// Private keys of certificates, the default provider and the key storage
// function table.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>

#include "internal.h"
#include "kelvane/log.h"
#include "kelvane/qolog.h"
#include "platform/check.h"
#include "platform/secure_wipe.h"
#include "qocapi/qocapi_state.h"
#include "qocapi/qoxcapi.h"

using qo::platform::CertStatus;
using qo::platform::PrivateKey;

namespace {

// Tried in this order by qoxCAPIAcquireDefaultProvider, unless a provider name restricts the
// search to one of them.
const char* const kDefaultProviders[] = {qo::platform::kEnhancedRsaAesProvider,
                                         qo::platform::kEnhancedRsaAesPrototypeProvider,
                                         qo::platform::kEnhancedProvider};

// The first verification context handed out. It is marked shared and returned again to later
// callers that ask for no container.
QoProvider* gDefaultProvider = nullptr;

// A provider name that findProvider does not know falls back to the token and algorithm tests
// alone.
bool usesKeyStorage(const qo::platform::KeyProvInfo& info, const PrivateKey& key) {
    const qo::platform::ProviderInfo* provider = qo::platform::findProvider(info.provider);
    // Token and key-storage keys, and every key that is not RSA, are used
    // the CNG way; software RSA keys of the CryptoAPI providers are not.
    return key.onToken() || key.algorithm() != qo::platform::KeyAlgorithm::Rsa ||
           (provider != nullptr && provider->keyStorage);
}

// A key that turns out not to be there when it is used (a token shows its
// keys only after login) has no usable private key.
int keyUseStatus(CertStatus status) {
    // Other statuses go through qoxCAPIKeyStatusCode, with a system failure as the default.
    return status == CertStatus::NotFound ? kStatusNoPrivateKey
                                          : qoxCAPIKeyStatusCode(status, kStatusSystemFailure);
}

// Maps a failure to open a certificate's key. Only NotFound can become "no private key": always
// for token providers, and for others only when the container itself exists. An unknown provider
// or any other status means the provider is unavailable.
int keyUnavailableStatus(const qo::platform::KeyProvInfo& info, CertStatus status) {
    if (status != CertStatus::NotFound)
        return kStatusProviderUnavailable;
    const qo::platform::ProviderInfo* provider = qo::platform::findProvider(info.provider);
    if (provider == nullptr)
        return kStatusProviderUnavailable;
    if (provider->kind == qo::platform::ProviderKind::Token)
        return kStatusNoPrivateKey;
    // The container is there but holds no key: no usable private key.
    return qo::platform::containerExists(info.provider, info.container,
                                         (info.flags & qo::platform::kMachineKeySet) != 0) ==
                   CertStatus::Ok
               ? kStatusNoPrivateKey
               : kStatusProviderUnavailable;
}

// ---- Key storage entry points ------------------------------------------------

int cngSignHash(QoPrivateKeyRecord* key, qo::platform::DigestKind digest, const unsigned char* hash,
                std::size_t hashLength, QoBlob* signature) {
    // Signs an already computed hash with the record's key and copies the signature into the
    // caller's blob. The hash length is passed to signDigest unchecked.
    if (key == nullptr || !key->key || hash == nullptr || signature == nullptr)
        return kStatusBadArgument;
    std::vector<std::uint8_t> out;
    CertStatus status = key->key->signDigest(digest, hash, hashLength, out);
    if (status != CertStatus::Ok) {
        QO_LOG_LAST("NCryptSignHash");
        return keyUseStatus(status);
    }
    return qoxCAPIPutOutput(signature, out.data(), out.size(), false);
}

int cngDecrypt(QoPrivateKeyRecord* key, const unsigned char* data, std::size_t length,
               QoBlob* plain) {
    if (key == nullptr || !key->key || data == nullptr || plain == nullptr)
        return kStatusBadArgument;
    std::vector<std::uint8_t> out;
    CertStatus status = key->key->decrypt(data, length, out);
    if (status != CertStatus::Ok) {
        QO_LOG_LAST("NCryptDecrypt");
        return keyUseStatus(status);
    }
    int result = qoxCAPIPutOutput(plain, out.data(), out.size(), false);
    // The plaintext copy in the vector is wiped once the blob holds it; the signature and key-info
    // paths do not wipe theirs.
    qo::platform::wipeSecret(out.data(), out.size());
    return result;
}

int cngAlgorithmName(const QoPrivateKeyRecord* key, char* name, std::size_t capacity) {
    if (key == nullptr || !key->key || name == nullptr || capacity == 0)
        return kStatusBadArgument;
    // Any non-RSA key whose size is not 256, 384 or 521 bits keeps the plain "ECDSA" name.
    const char* text = "ECDSA";
    if (key->key->algorithm() == qo::platform::KeyAlgorithm::Rsa)
        text = "RSA";
    else if (key->key->bits() == 256)
        text = "ECDSA_P256";
    else if (key->key->bits() == 384)
        text = "ECDSA_P384";
    else if (key->key->bits() == 521)
        text = "ECDSA_P521";
    // Capacity must include the terminating NUL, so "ECDSA_P256" needs 11 bytes. Too little
    // capacity is an error, never a truncated name.
    if (std::strlen(text) + 1 > capacity)
        return kStatusBufferTooSmall;
    std::snprintf(name, capacity, "%s", text);
    return kStatusOk;
}

int cngKeyLength(const QoPrivateKeyRecord* key, std::uint32_t* bits) {
    if (key == nullptr || !key->key || bits == nullptr)
        return kStatusBadArgument;
    *bits = static_cast<std::uint32_t>(key->key->bits());
    return kStatusOk;
}

// The PIN pointer and length go to setPin unchecked.
int cngSetPin(QoPrivateKeyRecord* key, const char* pin, std::size_t length) {
    if (key == nullptr || !key->key)
        return kStatusBadArgument;
    CertStatus status = key->key->setPin(pin, length);
    if (status != CertStatus::Ok) {
        QO_LOG_LAST("NCryptSetProperty");
        return qoxCAPIKeyStatusCode(status, kStatusSystemFailure);
    }
    return kStatusOk;
}

int cngExportPublicKey(const QoPrivateKeyRecord* key, QoBlob* spki) {
    if (key == nullptr || !key->key || spki == nullptr)
        return kStatusBadArgument;
    std::vector<std::uint8_t> out;
    // Whatever publicKeyInfo reports is returned as a system failure.
    if (key->key->publicKeyInfo(out) != CertStatus::Ok) {
        QO_LOG_LAST("NCryptExportKey");
        return kStatusSystemFailure;
    }
    return qoxCAPIPutOutput(spki, out.data(), out.size(), false);
}

} // namespace

// The table is cleared first, so a refused name leaves every entry null and loaded false. The name
// is compared without regard to case.
int QoCNG_LoadLibraryProcess(const char* libraryName, QoCNGTable* table) {
    return_val_if_fail(libraryName != nullptr && table != nullptr, kStatusBadArgument);
    *table = QoCNGTable{};
    if (strcasecmp(libraryName, "NCrypt.dll") != 0) {
        // Only this platform's own key storage exists; another library name
        // is as missing as a library that fails to load (ERROR_MOD_NOT_FOUND).
        char text[512];
        std::snprintf(text, sizeof text, "%s %d %s LoadLibrary '%s' %X", "keys.cpp", __LINE__,
                      "QoCNG_LoadLibraryProcess", libraryName, 0x7Eu);
        logError(text, "");
        return kStatusNotAvailable;
    }
    // All six entry points are set together, and loaded only becomes true once they are.
    table->signHash = cngSignHash;
    table->decrypt = cngDecrypt;
    table->getAlgorithmName = cngAlgorithmName;
    table->getKeyLength = cngKeyLength;
    table->setSmartCardPin = cngSetPin;
    table->exportPublicKeyInfo = cngExportPublicKey;
    table->loaded = true;
    return kStatusOk;
}

int QoCNG_Init(QoCNGTable* table) {
    return QoCNG_LoadLibraryProcess("NCrypt.dll", table);
}

// Freeing only clears the entries; nothing is unloaded.
void QoCNG_Free(QoCNGTable* table) {
    if (table != nullptr)
        *table = QoCNGTable{};
}

// Deleter of QoCNGTableOwner: clears the table, then frees it.
void QoCNGTableRelease::operator()(QoCNGTable* table) const {
    QoCNG_Free(table);
    delete table;
}

// On failure the owner is reset, so it holds a table exactly when the status is OK.
int qocapi::loadKeyStorage(QoCNGTableOwner& table) {
    table.reset(new (std::nothrow) QoCNGTable);
    if (!table)
        return kStatusNoMemory;
    const int status = QoCNG_Init(table.get());
    if (status != kStatusOk)
        table.reset();
    return status;
}

// Uses the key already attached to the certificate, or else opens one from its key-provider
// information without attaching it. *out is cleared first, so a failure leaves it empty. With a
// null out, the key is still opened, only as a check.
int qoxCAPIGetPrivateKey(const QoCertContext* cert, std::shared_ptr<PrivateKey>* out) {
    if (out != nullptr)
        out->reset();
    if (cert == nullptr || !cert->valid())
        return kStatusBadArgument;
    if (!cert->properties().keyProv)
        return kStatusNoPrivateKey;
    std::shared_ptr<PrivateKey> key = cert->attachedKey();
    if (!key) {
        CertStatus status = qo::platform::openPrivateKey(*cert->properties().keyProv, key);
        if (status != CertStatus::Ok) {
            QO_LOG_LAST("qoxCAPIGetPrivateKey");
            return keyUnavailableStatus(*cert->properties().keyProv, status);
        }
    }
    if (out != nullptr)
        *out = std::move(key);
    return kStatusOk;
}

// Builds a private-key handle for a certificate handle. It opens and attaches the key if needed,
// requires its public key to equal the certificate's, then records container, provider and key
// spec.
int QoXCAPI_GetPrivateKey(const QoHandle* cert, QoHandle** out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    int status = qoxCAPICheckHandle(cert, QO_HANDLE_CERTIFICATE);
    if (status != kStatusOk)
        return status;
    auto* context = static_cast<QoCertContext*>(cert->object);
    if (!context->properties().keyProv)
        return kStatusNoPrivateKey;
    const qo::platform::KeyProvInfo info = *context->properties().keyProv;
    // Names longer than 511 characters are refused with a system failure rather than a
    // bad-argument status.
    if (info.container.size() > 511 || info.provider.size() > 511) {
        QO_LOG_TEXT("QoXCAPI_GetPrivateKey", "container or provider name too long");
        return kStatusSystemFailure;
    }

    std::shared_ptr<PrivateKey> key = context->attachedKey();
    if (!key) {
        CertStatus opened = qo::platform::openPrivateKey(info, key);
        if (opened != CertStatus::Ok) {
            QO_LOG_LAST("QoXCAPI_GetPrivateKey");
            // Unlike qoxCAPIGetPrivateKey, any failure to open here reports the provider as
            // unavailable, without telling NotFound apart.
            return kStatusProviderUnavailable;
        }
        // The certificate keeps the acquired key, as the system caches it
        // with the certificate's context.
        context->attachKey(key);
    }

    std::vector<std::uint8_t> keyInfo;
    const std::vector<std::uint8_t> certInfo = context->publicKeyInfo();
    if (key->publicKeyInfo(keyInfo) != CertStatus::Ok) {
        QO_LOG_LAST("QoXCAPI_GetPrivateKey");
        return kStatusSystemFailure;
    }
    // The key's SubjectPublicKeyInfo must equal the certificate's byte for byte, and both are
    // dumped when they differ. A key opened above stays attached to the certificate even after a
    // mismatch.
    if (keyInfo != certInfo) {
        QoLogHexDump(QOLOG_ERROR, __FILE__, __LINE__, "QoXCAPI_GetPrivateKey", "PublicKeyInfo",
                     certInfo.data(), static_cast<int>(certInfo.size()));
        QoLogHexDump(QOLOG_ERROR, __FILE__, __LINE__, "QoXCAPI_GetPrivateKey", "PublicKeyInfo2",
                     keyInfo.data(), static_cast<int>(keyInfo.size()));
        return kStatusKeyMismatch;
    }

    std::unique_ptr<QoPrivateKeyRecord> record(new (std::nothrow) QoPrivateKeyRecord);
    if (!record) {
        QO_LOG_MALLOC("QoXCAPI_GetPrivateKey");
        return kStatusNoMemory;
    }
    std::snprintf(record->containerName, sizeof record->containerName, "%s",
                  info.container.c_str());
    std::snprintf(record->providerName, sizeof record->providerName, "%s", info.provider.c_str());
    record->providerType = info.providerType;
    record->notOwned = true;
    // Keys used the CNG way get the CNG key spec and a loaded function table; any load failure is
    // reported as no memory. Other keys keep the certificate's key spec, or the exchange spec when
    // it is 0.
    if (usesKeyStorage(info, *key)) {
        record->keySpec = QO_KEYSPEC_CNG;
        if (qocapi::loadKeyStorage(record->cng) != kStatusOk) {
            QO_LOG_MALLOC("QoXCAPI_GetPrivateKey");
            return kStatusNoMemory;
        }
    } else {
        record->keySpec = info.keySpec != 0 ? info.keySpec : qo::platform::kKeySpecExchange;
    }
    record->key = std::move(key);
    return qocapi::wrapRecord(QO_HANDLE_PRIVATE_KEY, std::move(record), &kQoPrivateKeyMethods, out);
}

int qoxCAPIAcquireDefaultProvider(const char* container, const char* providerName, QoProvider** out,
                                  char* nameOut, std::size_t nameCapacity) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    // An empty container name counts as no container, which asks for a verification context.
    const bool named = container != nullptr && container[0] != '\0';
    if (named && std::strlen(container) > 511)
        return kStatusBadArgument;
    auto giveName = [&](const QoProvider* provider) {
        if (nameOut != nullptr && nameCapacity > 0)
            std::snprintf(nameOut, nameCapacity, "%s", provider->provider->name);
    };
    // The cached default serves every request without a container, unless a provider name is given
    // that differs from the cached one.
    if (!named && gDefaultProvider != nullptr &&
        (providerName == nullptr ||
         std::strcmp(providerName, gDefaultProvider->provider->name) == 0)) {
        *out = gDefaultProvider;
        giveName(gDefaultProvider);
        return kStatusOk;
    }
    for (const char* name : kDefaultProviders) {
        if (providerName != nullptr && std::strcmp(providerName, name) != 0)
            continue;
        const qo::platform::ProviderInfo* info = qo::platform::findProvider(name);
        if (info == nullptr)
            continue;
        // Only the first verification context ever made becomes the shared one. A later one for a
        // different provider name is a fresh allocation that qoxCAPIReleaseProvider deletes.
        if (!named) {
            // A verification context: no key container is needed for
            // hashing, symmetric keys and decoding.
            auto* provider = new (std::nothrow) QoProvider;
            if (provider == nullptr) {
                QO_LOG_MALLOC("qoxCAPIAcquireDefaultProvider");
                return kStatusNoMemory;
            }
            provider->provider = info;
            if (gDefaultProvider == nullptr) {
                provider->shared = true;
                gDefaultProvider = provider;
            }
            *out = provider;
            giveName(provider);
            return kStatusOk;
        }
        // The user's key set is tried before the machine's, and a missing container is created. If
        // both fail, the next provider in the list is tried.
        for (bool machine : {false, true}) {
            CertStatus status = qo::platform::containerExists(name, container, machine);
            if (status == CertStatus::NotFound)
                status = qo::platform::createContainer(name, container, machine);
            if (status != CertStatus::Ok) {
                QO_LOG_LAST("qoxCAPIAcquireDefaultProvider");
                continue;
            }
            auto* provider = new (std::nothrow) QoProvider;
            if (provider == nullptr) {
                QO_LOG_MALLOC("qoxCAPIAcquireDefaultProvider");
                return kStatusNoMemory;
            }
            provider->provider = info;
            std::snprintf(provider->container, sizeof provider->container, "%s", container);
            provider->machine = machine;
            *out = provider;
            giveName(provider);
            return kStatusOk;
        }
    }
    // Reached when the provider name matches none of the three, none is found, or no container can
    // be opened or created.
    return kStatusProviderUnavailable;
}

// Null and the shared default provider are ignored; every other context is deleted.
void qoxCAPIReleaseProvider(QoProvider* provider) {
    if (provider == nullptr || provider->shared)
        return;
    delete provider;
}
