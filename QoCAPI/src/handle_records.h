// What the handles of the crypto layers hold: the handle itself, its method
// table and the records of the types that have one. Private to the layers
// (and their tests); callers see only handle.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include "platform/cert_store.h"
#include "platform/key_provider.h"
#include "platform/openssl_scope.h"
#include "qocapi/handle.h"
#include "status.h"

struct QoHandleMethods {
    // DER of the object, in the output convention of handle.h.
    int (*encode)(const QoHandle* handle, QoBlob* out);
    void (*free)(QoHandle* handle);
};

struct QoHandle {
    std::int32_t type;
    void* object;
    const QoHandleMethods* methods; // may be null for types 1 and 8
    void* extra;                    // type-specific companion data
};

// A new handle around `object`. 5005 for a null output, 5002 when memory
// runs out; the caller still owns `object` when it fails.
[[nodiscard]] int qoxCAPICreateHandle(std::int32_t type, void* object,
                                      const QoHandleMethods* methods, void* extra, QoHandle** out);

// Stores the result in the output convention. `text` adds the NUL.
[[nodiscard]] int qoxCAPIPutOutput(QoBlob* out, const void* data, std::size_t length, bool text);

// Type 8: up to nine open stores, each with the store flag it was opened for.
struct QoStoreEntry {
    std::unique_ptr<qo::platform::CertStore> store;
    std::uint32_t flag = 0;
};
struct QoStoreSet {
    std::uint32_t count = 0;
    QoStoreEntry stores[9];
};
// Wraps `set` in a store-set handle, which owns it from then on.
[[nodiscard]] int qoxCAPIStoreSetHandle(std::unique_ptr<QoStoreSet> set, QoHandle** out);

struct QoCNGTable;
// Frees the key-storage table of a record with the table's own free
// function.
struct QoCNGTableRelease {
    void operator()(QoCNGTable* table) const;
};
using QoCNGTableOwner = std::unique_ptr<QoCNGTable, QoCNGTableRelease>;

inline constexpr std::uint32_t QO_KEYSPEC_CNG = 0xFFFFFFFF;

// Type 6, filled by QoXCAPI_GetPrivateKey and by decoding a private key.
struct QoPrivateKeyRecord {
    char containerName[512] = {};
    char providerName[512] = {};
    // The key in use (the provider or key handle of the record).
    std::shared_ptr<qo::platform::PrivateKey> key;
    std::uint32_t keySpec = 0; // 1, 2, or QO_KEYSPEC_CNG
    std::uint32_t providerType = 0;
    bool notOwned = false; // the certificate keeps the key as well
    QoCNGTableOwner cng;   // only for QO_KEYSPEC_CNG keys
};
extern const QoHandleMethods kQoPrivateKeyMethods;

// Type 7.
struct QoPublicKeyRecord {
    qo::platform::OsslPtr<EVP_PKEY> key;
};
extern const QoHandleMethods kQoPublicKeyMethods;

// Type 4: a decoded PKCS#7 with a copy of its DER.
struct QoPkcs7Record {
    using Owner = qo::platform::OsslPtr<PKCS7>;
    Owner message;
    std::vector<std::uint8_t> der;
};
extern const QoHandleMethods kQoPkcs7Methods;

// Type 5: a PKCS#7 SignerInfo with a copy of its DER.
struct QoSignerInfoRecord {
    using Owner = qo::platform::OsslPtr<PKCS7_SIGNER_INFO>;
    Owner info;
    std::vector<std::uint8_t> der;
};
extern const QoHandleMethods kQoSignerInfoMethods;

namespace qocapi {

// Wraps a record in a new handle, which owns it from then on; on failure the
// record goes with `record`.
template <typename Record>
[[nodiscard]] int wrapRecord(std::int32_t type, std::unique_ptr<Record> record,
                             const QoHandleMethods* methods, QoHandle** out) {
    const int status = qoxCAPICreateHandle(type, record.get(), methods, nullptr, out);
    if (status == kStatusOk)
        (void)record.release(); // the handle owns it now
    return status;
}

// The record of a handle of `type`, for the free functions of method tables.
template <typename Record> void deleteRecord(QoHandle* handle) {
    delete static_cast<Record*>(handle->object);
}

} // namespace qocapi
