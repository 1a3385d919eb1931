// Handles, the output convention and the method tables of the records.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "internal.h"
#include "platform/check.h"
#include "platform/secure_wipe.h"
#include "qocapi/qoxcapi.h"

// Wipes before freeing because blobs may carry key material; resetting the fields makes a second
// call on the same blob harmless.
void qoxCAPIFreeBlob(QoBlob* blob) {
    if (blob == nullptr)
        return;
    if (blob->data != nullptr) {
        qo::platform::wipeSecret(blob->data, blob->length);
        std::free(blob->data);
    }
    blob->data = nullptr;
    blob->length = 0;
}

void qoxCAPIFree(void* memory) {
    std::free(memory);
}

// Two modes, chosen by out->data. When it is null, a buffer of exactly the needed size is
// allocated and the caller releases it with qoxCAPIFreeBlob. Otherwise out->length is the capacity
// of the caller's buffer. In both modes the returned length excludes the terminating NUL.
int qoxCAPIPutOutput(QoBlob* out, const void* data, std::size_t length, bool text) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    const std::size_t needed = length + (text ? 1 : 0);
    if (out->data == nullptr) {
        // The request is never zero bytes, so an empty result still gets a buffer.
        auto* buffer = static_cast<unsigned char*>(std::malloc(needed > 0 ? needed : 1));
        if (buffer == nullptr) {
            QO_LOG_MALLOC("qoxCAPIPutOutput");
            return kStatusNoMemory;
        }
        if (length > 0)
            std::memcpy(buffer, data, length);
        if (text)
            buffer[length] = '\0';
        out->data = buffer;
        out->length = length;
        return kStatusOk;
    }
    // When the buffer is too small it is left untouched and length reports the size needed, NUL
    // included: text "AB" into a 2-byte buffer sets length to 3.
    if (out->length < needed) {
        out->length = needed;
        return kStatusBufferTooSmall;
    }
    if (length > 0)
        std::memcpy(out->data, data, length);
    if (text)
        out->data[length] = '\0';
    out->length = length;
    return kStatusOk;
}

int qoxCAPICreateHandle(std::int32_t type, void* object, const QoHandleMethods* methods,
                        void* extra, QoHandle** out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    // Allocation failure becomes a status instead of an exception, and *out stays null.
    auto* handle = new (std::nothrow) QoHandle{type, object, methods, extra};
    if (handle == nullptr) {
        QO_LOG_MALLOC("qoxCAPICreateHandle");
        return kStatusNoMemory;
    }
    *out = handle;
    return kStatusOk;
}

void qoxCAPIReleaseHandle(QoHandle* handle) {
    if (handle == nullptr)
        return;
    // A method table's free takes precedence; the type switch only handles records that may come
    // without one.
    if (handle->methods != nullptr && handle->methods->free != nullptr) {
        handle->methods->free(handle);
    } else {
        switch (handle->type) {
        case QO_HANDLE_CERTIFICATE:
            qocapi::deleteRecord<QoCertContext>(handle);
            break;
        case QO_HANDLE_STORE_SET:
            qocapi::deleteRecord<QoStoreSet>(handle); // closes every store
            break;
        default:
            // Records of the other types always come with a method table.
            if (handle->object != nullptr)
                QO_LOG_TEXT("qoxCAPIReleaseHandle", "handle without method table");
            break;
        }
    }
    // The handle struct itself is deleted whichever path freed its object.
    delete handle;
}

// The array goes to std::free after each entry is released, so it must come from malloc; null
// entries are skipped by qoxCAPIReleaseHandle.
void qoxCAPIReleaseHandles(QoHandle** handles, std::uint32_t count) {
    if (handles == nullptr)
        return;
    for (std::uint32_t i = 0; i < count; ++i)
        qoxCAPIReleaseHandle(handles[i]);
    std::free(handles);
}

int qoxCAPICheckHandle(const QoHandle* handle, std::int32_t type) {
    // A handle with no object fails as a bad argument before its type is compared.
    return_val_if_fail(handle != nullptr && handle->object != nullptr, kStatusBadArgument);
    if (handle->type != type)
        return kStatusWrongHandleType;
    return kStatusOk;
}

const QoCertContext* qoxCAPIHandleCertificate(const QoHandle* handle) {
    // Returns null on a type mismatch instead of a status, so callers must check the pointer.
    if (handle == nullptr || handle->type != QO_HANDLE_CERTIFICATE)
        return nullptr;
    return static_cast<const QoCertContext*>(handle->object);
}

int qoxCAPIStoreSetHandle(std::unique_ptr<QoStoreSet> set, QoHandle** out) {
    // No method table is given, so release goes through the QO_HANDLE_STORE_SET case of
    // qoxCAPIReleaseHandle.
    return qocapi::wrapRecord(QO_HANDLE_STORE_SET, std::move(set), nullptr, out);
}

// ---- Method tables ----------------------------------------------------------

namespace {

using Pkcs8Owner = qo::platform::OsslPtr<PKCS8_PRIV_KEY_INFO>;

int encodePrivateKey(const QoHandle* handle, QoBlob* out) {
    const auto* record = static_cast<const QoPrivateKeyRecord*>(handle->object);
    // exportKey can give null for a key that cannot leave its provider, and that is reported as
    // not exportable.
    const qo::platform::OsslPtr<EVP_PKEY> key(record->key ? record->key->exportKey() : nullptr);
    if (!key)
        return kStatusKeyNotExportable;
    unsigned char* der = nullptr;
    // An RSA key goes out as RSAPrivateKey, anything else as PKCS#8.
    int length = -1;
    if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) {
        length = i2d_PrivateKey(key.get(), &der);
    } else if (const Pkcs8Owner info{EVP_PKEY2PKCS8(key.get())}) {
        length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
    }
    if (length <= 0) {
        QO_LOG_SYS("QoXCAPI_EncodeObject", "i2d_PrivateKey", ERR_get_error());
        return kStatusSystemFailure;
    }
    int status = qoxCAPIPutOutput(out, der, static_cast<std::size_t>(length), false);
    // The DER is private key material, so it is cleared as well as freed once its copy in out
    // exists or the copy has failed.
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
    return status;
}

int encodePublicKey(const QoHandle* handle, QoBlob* out) {
    const auto* record = static_cast<const QoPublicKeyRecord*>(handle->object);
    unsigned char* der = nullptr;
    // i2d_PUBKEY writes SubjectPublicKeyInfo, and owner frees der on every return path.
    const int length = i2d_PUBKEY(record->key.get(), &der);
    const qo::platform::OpensslMemory<unsigned char> owner(der);
    if (length <= 0) {
        QO_LOG_SYS("QoXCAPI_EncodeObject", "i2d_PUBKEY", ERR_get_error());
        return kStatusSystemFailure;
    }
    return qoxCAPIPutOutput(out, der, static_cast<std::size_t>(length), false);
}

int encodePkcs7(const QoHandle* handle, QoBlob* out) {
    const auto* record = static_cast<const QoPkcs7Record*>(handle->object);
    // Returns the DER copy kept in the record, not a fresh encoding of message.
    return qoxCAPIPutOutput(out, record->der.data(), record->der.size(), false);
}

int encodeSignerInfo(const QoHandle* handle, QoBlob* out) {
    const auto* record = static_cast<const QoSignerInfoRecord*>(handle->object);
    return qoxCAPIPutOutput(out, record->der.data(), record->der.size(), false);
}

} // namespace

// The records free what they hold when they go (the private-key record
// drops its reference to the key).
const QoHandleMethods kQoPrivateKeyMethods = {encodePrivateKey,
                                              qocapi::deleteRecord<QoPrivateKeyRecord>};
const QoHandleMethods kQoPublicKeyMethods = {encodePublicKey,
                                             qocapi::deleteRecord<QoPublicKeyRecord>};
const QoHandleMethods kQoPkcs7Methods = {encodePkcs7, qocapi::deleteRecord<QoPkcs7Record>};
const QoHandleMethods kQoSignerInfoMethods = {encodeSignerInfo,
                                              qocapi::deleteRecord<QoSignerInfoRecord>};
