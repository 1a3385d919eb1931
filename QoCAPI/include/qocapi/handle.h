// Typed handles of the crypto layers, the records behind them and the output
// buffer convention. Every object that crosses an operation boundary travels
// in a QoHandle and is freed by qoxCAPIReleaseHandle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include "platform/cert_store.h"
#include "platform/certificate.h"
#include "platform/key_provider.h"

enum QoHandleType : std::int32_t {
    QO_HANDLE_CERTIFICATE = 1, // QoCertContext
    QO_HANDLE_PKCS7 = 4,       // QoPkcs7Record
    QO_HANDLE_SIGNER_INFO = 5, // QoSignerInfoRecord
    QO_HANDLE_PRIVATE_KEY = 6, // QoPrivateKeyRecord
    QO_HANDLE_PUBLIC_KEY = 7,  // QoPublicKeyRecord
    QO_HANDLE_STORE_SET = 8,   // QoStoreSet
    QO_HANDLE_HASH = 9,        // records of later layers: always with a method table
    QO_HANDLE_SYMMETRIC_KEY = 10,
    QO_HANDLE_PKCS12 = 11,
    QO_HANDLE_HMAC = 14
};

// Output buffer: the caller passes (length, data). With data null the
// operation allocates the result (malloc) and stores both; with data set and
// length too small it stores the required length and returns 5003 without
// writing. Text results are NUL-terminated: `length` then counts the text
// without the NUL, and a caller's buffer must have room for length + 1 (the
// required length stored with 5003 includes the NUL).
struct QoBlob {
    std::size_t length = 0;
    unsigned char* data = nullptr;
};

// Wipes and frees an allocated result, leaving the blob empty.
void qoxCAPIFreeBlob(QoBlob* blob);
// Frees a text or array an operation allocated (wiping texts is the
// caller's business when they held secrets).
void qoxCAPIFree(void* memory);

struct QoHandle;

struct QoHandleMethods {
    // DER of the object, in the output convention above.
    int (*encode)(const QoHandle* handle, QoBlob* out);
    void (*free)(QoHandle* handle);
};

struct QoHandle {
    std::int32_t type;
    void* object;
    const QoHandleMethods* methods; // may be null for types 1 and 8
    void* extra;                    // type-specific companion data
};

// A new handle around `object`. 5005 for a null output, 5002 when memory runs out.
int qoxCAPICreateHandle(std::int32_t type, void* object, const QoHandleMethods* methods,
                        void* extra, QoHandle** out);
// Releases by the method table's free function, else by the type code
// (1: the certificate, 8: every store of the set). Null is a no-op.
void qoxCAPIReleaseHandle(QoHandle* handle);
// Releases `count` handles and the array itself (as returned by the
// several-certificate selections).
void qoxCAPIReleaseHandles(QoHandle** handles, std::uint32_t count);
// 0 when `handle` and its object are set and of `type`; 5005 or 5006 otherwise.
int qoxCAPICheckHandle(const QoHandle* handle, std::int32_t type);

// ---- Records ---------------------------------------------------------------

// Type 1: a certificate with its properties.
using QoCertContext = qo::platform::Certificate;

// Type 8: up to nine open stores, each with the store flag it was opened for.
struct QoStoreEntry {
    std::unique_ptr<qo::platform::CertStore> store;
    std::uint32_t flag = 0;
};
struct QoStoreSet {
    std::uint32_t count = 0;
    QoStoreEntry stores[9];
};
// Wraps `set` in a store-set handle (the handle owns it).
int qoxCAPIStoreSetHandle(QoStoreSet* set, QoHandle** out);

struct QoCNGTable;

inline constexpr std::uint32_t QO_KEYSPEC_CNG = 0xFFFFFFFF;

// Type 6, filled by QoXCAPI_GetPrivateKey and by decoding a private key.
struct QoPrivateKeyRecord {
    char containerName[512] = {};
    char providerName[512] = {};
    // The key in use (the provider or key handle of the record).
    std::shared_ptr<qo::platform::PrivateKey> key;
    std::uint32_t keySpec = 0; // 1, 2, or QO_KEYSPEC_CNG
    std::uint32_t providerType = 0;
    bool notOwned = false;     // the certificate keeps the key as well
    QoCNGTable* cng = nullptr; // only for QO_KEYSPEC_CNG keys
};
extern const QoHandleMethods kQoPrivateKeyMethods;

// Type 7.
struct QoPublicKeyRecord {
    EVP_PKEY* key = nullptr;
};
extern const QoHandleMethods kQoPublicKeyMethods;

// Type 4: a decoded PKCS#7 with a copy of its DER.
struct QoPkcs7Record {
    PKCS7* message = nullptr;
    std::vector<std::uint8_t> der;
};
extern const QoHandleMethods kQoPkcs7Methods;

// Type 5: a PKCS#7 SignerInfo with a copy of its DER.
struct QoSignerInfoRecord {
    PKCS7_SIGNER_INFO* info = nullptr;
    std::vector<std::uint8_t> der;
};
extern const QoHandleMethods kQoSignerInfoMethods;

// Stores the result in the output convention. `text` adds the NUL.
int qoxCAPIPutOutput(QoBlob* out, const void* data, std::size_t length, bool text);
