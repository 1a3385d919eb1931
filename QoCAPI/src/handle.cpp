// Handles, the output convention and the method tables of the records.
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "internal.h"
#include "qocapi/qoxcapi.h"

void qoxCAPIFreeBlob(QoBlob* blob) {
    if (blob == nullptr)
        return;
    if (blob->data != nullptr) {
        OPENSSL_cleanse(blob->data, blob->length);
        std::free(blob->data);
    }
    blob->data = nullptr;
    blob->length = 0;
}

void qoxCAPIFree(void* memory) {
    std::free(memory);
}

int qoxCAPIPutOutput(QoBlob* out, const void* data, std::size_t length, bool text) {
    if (out == nullptr)
        return QOCAPI_E_INVALID_ARGUMENT;
    const std::size_t needed = length + (text ? 1 : 0);
    if (out->data == nullptr) {
        auto* buffer = static_cast<unsigned char*>(std::malloc(needed > 0 ? needed : 1));
        if (buffer == nullptr) {
            QO_LOG_MALLOC("qoxCAPIPutOutput");
            return QOCAPI_E_NO_MEMORY;
        }
        if (length > 0)
            std::memcpy(buffer, data, length);
        if (text)
            buffer[length] = '\0';
        out->data = buffer;
        out->length = length;
        return QOCAPI_OK;
    }
    if (out->length < needed) {
        out->length = needed;
        return QOCAPI_E_BUFFER_TOO_SMALL;
    }
    if (length > 0)
        std::memcpy(out->data, data, length);
    if (text)
        out->data[length] = '\0';
    out->length = length;
    return QOCAPI_OK;
}

int qoxCAPICreateHandle(std::int32_t type, void* object, const QoHandleMethods* methods,
                        void* extra, QoHandle** out) {
    if (out == nullptr)
        return QOCAPI_E_INVALID_ARGUMENT;
    *out = nullptr;
    auto* handle = new (std::nothrow) QoHandle{type, object, methods, extra};
    if (handle == nullptr) {
        QO_LOG_MALLOC("qoxCAPICreateHandle");
        return QOCAPI_E_NO_MEMORY;
    }
    *out = handle;
    return QOCAPI_OK;
}

void qoxCAPIReleaseHandle(QoHandle* handle) {
    if (handle == nullptr)
        return;
    if (handle->methods != nullptr && handle->methods->free != nullptr) {
        handle->methods->free(handle);
    } else {
        switch (handle->type) {
        case QO_HANDLE_CERTIFICATE:
            delete static_cast<QoCertContext*>(handle->object);
            break;
        case QO_HANDLE_STORE_SET:
            delete static_cast<QoStoreSet*>(handle->object); // closes every store
            break;
        default:
            // Records of the other types always come with a method table.
            if (handle->object != nullptr)
                QO_LOG_TEXT("qoxCAPIReleaseHandle", "handle without method table");
            break;
        }
    }
    delete handle;
}

void qoxCAPIReleaseHandles(QoHandle** handles, std::uint32_t count) {
    if (handles == nullptr)
        return;
    for (std::uint32_t i = 0; i < count; ++i)
        qoxCAPIReleaseHandle(handles[i]);
    std::free(handles);
}

int qoxCAPICheckHandle(const QoHandle* handle, std::int32_t type) {
    if (handle == nullptr || handle->object == nullptr)
        return QOCAPI_E_INVALID_ARGUMENT;
    if (handle->type != type)
        return QOCAPI_E_WRONG_HANDLE_TYPE;
    return QOCAPI_OK;
}

int qoxCAPIStoreSetHandle(QoStoreSet* set, QoHandle** out) {
    int status = qoxCAPICreateHandle(QO_HANDLE_STORE_SET, set, nullptr, nullptr, out);
    if (status != QOCAPI_OK)
        delete set;
    return status;
}

// ---- Method tables ----------------------------------------------------------

namespace {

int encodePrivateKey(const QoHandle* handle, QoBlob* out) {
    const auto* record = static_cast<const QoPrivateKeyRecord*>(handle->object);
    EVP_PKEY* key = record->key ? record->key->exportKey() : nullptr;
    if (key == nullptr)
        return QOCAPI_E_NOT_EXPORTABLE;
    unsigned char* der = nullptr;
    // An RSA key goes out as RSAPrivateKey, anything else as PKCS#8.
    int length = -1;
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        length = i2d_PrivateKey(key, &der);
    } else if (PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key)) {
        length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
        PKCS8_PRIV_KEY_INFO_free(info);
    }
    EVP_PKEY_free(key);
    if (length <= 0) {
        QO_LOG_SYS("QoXCAPI_EncodeObject", "i2d_PrivateKey", ERR_get_error());
        return QOCAPI_E_FAILED;
    }
    int status = qoxCAPIPutOutput(out, der, static_cast<std::size_t>(length), false);
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
    return status;
}

void freePrivateKey(QoHandle* handle) {
    auto* record = static_cast<QoPrivateKeyRecord*>(handle->object);
    if (record != nullptr) {
        if (record->cng != nullptr) {
            QoCNG_Free(record->cng);
            delete record->cng;
        }
        delete record; // drops this reference to the key
    }
}

int encodePublicKey(const QoHandle* handle, QoBlob* out) {
    const auto* record = static_cast<const QoPublicKeyRecord*>(handle->object);
    unsigned char* der = nullptr;
    int length = i2d_PUBKEY(record->key, &der);
    if (length <= 0) {
        QO_LOG_SYS("QoXCAPI_EncodeObject", "i2d_PUBKEY", ERR_get_error());
        return QOCAPI_E_FAILED;
    }
    int status = qoxCAPIPutOutput(out, der, static_cast<std::size_t>(length), false);
    OPENSSL_free(der);
    return status;
}

void freePublicKey(QoHandle* handle) {
    auto* record = static_cast<QoPublicKeyRecord*>(handle->object);
    if (record != nullptr)
        EVP_PKEY_free(record->key);
    delete record;
}

int encodePkcs7(const QoHandle* handle, QoBlob* out) {
    const auto* record = static_cast<const QoPkcs7Record*>(handle->object);
    return qoxCAPIPutOutput(out, record->der.data(), record->der.size(), false);
}

void freePkcs7(QoHandle* handle) {
    auto* record = static_cast<QoPkcs7Record*>(handle->object);
    if (record != nullptr)
        PKCS7_free(record->message);
    delete record;
}

int encodeSignerInfo(const QoHandle* handle, QoBlob* out) {
    const auto* record = static_cast<const QoSignerInfoRecord*>(handle->object);
    return qoxCAPIPutOutput(out, record->der.data(), record->der.size(), false);
}

void freeSignerInfo(QoHandle* handle) {
    auto* record = static_cast<QoSignerInfoRecord*>(handle->object);
    if (record != nullptr)
        PKCS7_SIGNER_INFO_free(record->info);
    delete record;
}

} // namespace

const QoHandleMethods kQoPrivateKeyMethods = {encodePrivateKey, freePrivateKey};
const QoHandleMethods kQoPublicKeyMethods = {encodePublicKey, freePublicKey};
const QoHandleMethods kQoPkcs7Methods = {encodePkcs7, freePkcs7};
const QoHandleMethods kQoSignerInfoMethods = {encodeSignerInfo, freeSignerInfo};
