// Handles of the OpenSSL layer, its one-time set-up, the object codec and
// the small certificate operations.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include "internal.h"
#include "kelvane/log.h"
#include "legacy_ciphers.h"
#include "platform/check.h"
#include "platform/secure_wipe.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qoxcapi.h"
#include "qoxcrypt_internal.h"

using qo::platform::OsslPtr;

namespace {

// The object names the layer registers, so that logged names and filters
// read them by name.
struct ExtraObject {
    const char* oid;
    const char* shortName;
    const char* longName;
};
constexpr ExtraObject kExtraObjects[] = {
    {"1.3.6.1.4.1.311.20.2.2", "msSmartcardLogin", "Microsoft Smartcardlogin"},
    {"2.5.29.9", "subjectDirectoryAttributes", "X509v3 Subject Directory Attributes"},
    {"2.16.886.1.100.2.51", "2.16.886.1.100.2.51", "2.16.886.1.100.2.51"},
    {"2.16.886.1.100.2.1", "2.16.886.1.100.2.1", "2.16.886.1.100.2.1"},
    {"2.16.886.1.100.2.101", "2.16.886.1.100.2.101", "2.16.886.1.100.2.101"},
    {"2.16.886.1.100.2.2", "2.16.886.1.100.2.2", "2.16.886.1.100.2.2"},
    {"2.16.886.1.100.2.102", "2.16.886.1.100.2.102", "2.16.886.1.100.2.102"},
    {"2.16.886.1.100.2.202", "2.16.886.1.100.2.202", "2.16.886.1.100.2.202"},
    {"1.2.840.113549.1.9.1", "Email", "emailAddress"},
    {"1.3.6.1.5.5.7.12.2", "msCMCData", "Microsoft CMC data"},
    {"1.2.840.113635.100.6.32", "appleMerchantID", "Apple Pay Merchant Identifier"},
};

// Registers each object of the table whose identifier OpenSSL does not already know. The error
// queue is cleared at the end, so a failed creation leaves nothing for a later ERR_get_error to
// report.
void registerObjects() {
    for (const ExtraObject& object : kExtraObjects) {
        // OpenSSL knows some of them already; registering a known one fails
        // harmlessly and changes nothing.
        if (OBJ_txt2nid(object.oid) == NID_undef)
            (void)OBJ_create(object.oid, object.shortName, object.longName);
    }
    ERR_clear_error();
    logNormal("QoXCryptInitialize Enable thread", "");
}

// Gives the PEM titles that QoXCAPI_Decode may accept for each type, separated by semicolons.
// Types without text titles, such as PKCS#12, get null, and the caller refuses text input for
// them.
const char* titlesAccepted(std::int32_t type) {
    switch (type) {
    case QOX_CERTIFICATE:
        return "CERTIFICATE;X509 CERTIFICATE";
    case QOX_PKCS7:
        return "PKCS7";
    case QOX_PRIVATE_KEY:
        return "PRIVATE KEY;RSA PRIVATE KEY;DSA PUBLIC KEY;EC PRIVATE KEY";
    case QOX_PUBLIC_KEY:
        return "PUBLIC KEY;RSA PUBLIC KEY;DSA PUBLIC KEY";
    default:
        return nullptr;
    }
}

// Text that cannot be decoded is reported as an undecodable certificate for certificates and as
// malformed text for every other type.
int undecodable(std::int32_t type) {
    return type == QOX_CERTIFICATE ? kStatusCertificateUndecodable : kStatusMalformedText;
}

// Decodes exactly `length` bytes with the given d2i function. `p` is advanced past what was
// parsed; for example, a 100-byte buffer holding a 98-byte object leaves `p` at data + 98, and the
// object is discarded.
template <typename T>
OsslPtr<T> decodeDer(T* (*d2i)(T**, const unsigned char**, long), const unsigned char* data,
                     std::size_t length) {
    const unsigned char* p = data;
    OsslPtr<T> object(d2i(nullptr, &p, static_cast<long>(length)));
    // Trailing bytes are not part of the object: refuse rather than guess.
    if (object && p != data + length)
        object.reset();
    return object;
}

// Tries SubjectPublicKeyInfo first. If that fails, it tries the bare PKCS#1 RSA form, which has
// the same rule that the whole buffer must be used.
OsslPtr<EVP_PKEY> decodePublicKey(const unsigned char* data, std::size_t length) {
    OsslPtr<EVP_PKEY> key = decodeDer(d2i_PUBKEY, data, length);
    if (!key) {
        // "RSA PUBLIC KEY": the bare PKCS#1 RSAPublicKey.
        const unsigned char* p = data;
        key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(length)));
        if (key && p != data + length)
            key.reset();
    }
    return key;
}

// Fills only the member that matches `handle.type`. A PKCS#12 file is parsed only to check that it
// is well formed; the parsed copy is dropped and the raw bytes are kept for a later unpack with a
// password.
int decodeInto(QoXHandle& handle, const unsigned char* der, std::size_t length) {
    switch (handle.type) {
    case QOX_CERTIFICATE:
        handle.cert = decodeDer(d2i_X509, der, length);
        return handle.cert ? kStatusOk : kStatusCertificateUndecodable;
    case QOX_PKCS7:
        handle.pkcs7 = decodeDer(d2i_PKCS7, der, length);
        return handle.pkcs7 ? kStatusOk : kStatusMalformedText;
    case QOX_PRIVATE_KEY:
        // PKCS#8, or the key type's own form (PKCS#1, SEC 1).
        handle.key = decodeDer(d2i_AutoPrivateKey, der, length);
        return handle.key ? kStatusOk : kStatusMalformedText;
    case QOX_PUBLIC_KEY:
        handle.key = decodePublicKey(der, length);
        return handle.key ? kStatusOk : kStatusMalformedText;
    case QOX_PKCS12:
        if (!decodeDer(d2i_PKCS12, der, length))
            return kStatusPkcs12Malformed;
        handle.pkcs12.assign(der, der + length);
        return kStatusOk;
    default:
        return kStatusBadArgument;
    }
}

// Hands DER that OpenSSL allocated to the caller, wiping OpenSSL's copy:
// keys and signed data pass through here.
int putDer(unsigned char* der, int length, QoBlob* out) {
    // A negative length from an i2d call marks its failure; in that case no buffer was handed
    // over.
    if (length <= 0 || der == nullptr) {
        qocapi::logOpensslFailure("QoXCrypt_EncodeObject", "i2d");
        return kStatusSystemFailure;
    }
    const int status = qoxCAPIPutOutput(out, der, static_cast<std::size_t>(length), false);
    // OpenSSL's buffer is wiped and freed whatever status the output step returns.
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
    return status;
}

// DER of a private key: PKCS#8, encrypted under the password when one is
// given.
int privateKeyDer(const EVP_PKEY* key, const char* password, std::uint32_t flags,
                  std::string& title, QoBlob* out) {
    // The key is first put into PKCS#8 form, so the same form is written with or without
    // encryption.
    OsslPtr<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key));
    if (!info) {
        qocapi::logOpensslFailure("QoXCrypt_EncodeObject", "EVP_PKEY2PKCS8");
        return kStatusSystemFailure;
    }
    unsigned char* der = nullptr;
    int length = 0;
    // An empty password counts as no password, and the key is written in plain form.
    if (password == nullptr || password[0] == '\0') {
        title = "PRIVATE KEY";
        length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
    } else {
        title = "ENCRYPTED PRIVATE KEY";
        // QOX_CODEC_DES selects single DES-CBC; otherwise triple DES in CBC mode is used.
        const char* cipherName = (flags & QOX_CODEC_DES) != 0 ? "DES-CBC" : "DES-EDE3-CBC";
        OsslPtr<EVP_CIPHER> cipher(qocapi::fetchCipher(cipherName));
        OsslPtr<X509_SIG> sealed;
        if (cipher)
            sealed.reset(PKCS8_encrypt_ex(-1, cipher.get(), password,
                                          static_cast<int>(std::strlen(password)), nullptr, 0,
                                          PKCS12_DEFAULT_ITER, info.get(),
                                          qocapi::cipherLibraryContext(cipherName), nullptr));
        if (!sealed) {
            qocapi::logOpensslFailure("QoXCrypt_EncodeObject", "PKCS8_encrypt");
            return kStatusSystemFailure;
        }
        length = i2d_X509_SIG(sealed.get(), &der);
    }
    return putDer(der, length, out);
}

// Serializes any object that has a const i2d function and hands the result to putDer, so every
// encoder wipes and frees the same way.
template <typename T>
int derOf(const T* object, int (*i2d)(const T*, unsigned char**), QoBlob* out) {
    unsigned char* der = nullptr;
    const int length = i2d(object, &der);
    return putDer(der, length, out);
}

} // namespace

namespace qocapi {

// Makes the handle with nothrow new, so running out of memory gives null rather than an exception.
// Each caller maps null to kStatusNoMemory.
QoXHandle* newXHandle(std::int32_t type) {
    auto* handle = new (std::nothrow) QoXHandle;
    if (handle != nullptr)
        handle->type = type;
    return handle;
}

int checkXHandle(const QoXHandle* handle, std::int32_t type, const char* label,
                 const char* operation) {
    // snprintf cuts the log line at 255 characters, so long labels cannot overflow the buffer.
    char line[256];
    if (handle == nullptr) {
        std::snprintf(line, sizeof line, "%s %s is NULL", operation, label);
        QO_LOG_TEXT(operation, line);
        return kStatusBadArgument;
    }
    if (handle->type != type) {
        std::snprintf(line, sizeof line, "%s %s type mismatch %d", operation, label,
                      static_cast<int>(handle->type));
        QO_LOG_TEXT(operation, line);
        return kStatusWrongHandleType;
    }
    return kStatusOk;
}

// Codes 0 and 2 both give SHA-1. Any code above 6 gives null, and callers must check for it.
const EVP_MD* xDigest(std::uint32_t hashCode) {
    switch (hashCode) {
    case 0:
    case 2:
        return EVP_sha1();
    case 1:
        return EVP_md5();
    case 3:
        return EVP_sha224();
    case 4:
        return EVP_sha256();
    case 5:
        return EVP_sha384();
    case 6:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

void logOpensslFailure(const char* operation, const char* function) {
    // Takes the most recent error in the queue. If the queue is empty the code is 0, and the line
    // reads "(no reason)" instead of a decoded text. The queue is cleared afterwards, so the next
    // failure is not logged with a stale reason.
    const unsigned long code = ERR_peek_last_error();
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    char line[400];
    std::snprintf(line, sizeof line, "%s %s", function, code != 0 ? reason : "(no reason)");
    QO_LOG_TEXT(operation, line);
    ERR_clear_error();
}

} // namespace qocapi

// The stored PKCS#12 bytes are wiped before the vector frees them. The other members free
// themselves through their OsslPtr owners.
QoXHandle::~QoXHandle() {
    if (!pkcs12.empty())
        qo::platform::wipeSecret(pkcs12.data(), pkcs12.size());
}

void QoXCrypt_Release(QoXHandle* handle) {
    delete handle;
}

void QoXCryptInitialize() {
    static std::once_flag once;
    // call_once registers the objects a single time, even when several threads call this at once.
    // Every later call returns at once.
    std::call_once(once, registerObjects);
}

int QoXCrypt_DecodeObject(std::int32_t type, const unsigned char* data, std::size_t length,
                          std::uint32_t flags, QoXHandle** out) {
    // `out` is cleared before any other check, so it is null after every failure.
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    QoXCryptInitialize();
    if (data == nullptr || length == 0)
        return kStatusBadArgument;
    if (type != QOX_CERTIFICATE && type != QOX_PKCS7 && type != QOX_PRIVATE_KEY &&
        type != QOX_PUBLIC_KEY && type != QOX_PKCS12)
        return kStatusBadArgument;
    qocapi::UniqueBlob der;
    const unsigned char* bytes = data;
    std::size_t byteLength = length;
    // When the input is text, `bytes` is pointed at the decoded DER held by `der`, which lives
    // until the end of the function.
    if ((flags & QOX_CODEC_TEXT_IN) != 0) {
        const char* titles = titlesAccepted(type);
        if (titles == nullptr)
            return kStatusBadArgument; // PKCS#12 travels as DER only
        const int status =
            QoXCAPI_Decode(reinterpret_cast<const char*>(data), length, titles, der.put());
        // Decoded text that yields no bytes also counts as undecodable.
        if (status != kStatusOk || der.size() == 0)
            return undecodable(type);
        bytes = der.data();
        byteLength = der.size();
    }
    qocapi::UniqueXHandle handle(qocapi::newXHandle(type));
    if (!handle)
        return kStatusNoMemory;
    const int status = decodeInto(*handle.get(), bytes, byteLength);
    // The error queue is cleared whether decoding worked or failed, so OpenSSL's parse errors do
    // not reach later calls.
    ERR_clear_error();
    if (status != kStatusOk)
        return status;
    *out = handle.release();
    return kStatusOk;
}

int QoXCrypt_EncodeObject(const QoXHandle* handle, std::uint32_t flags, const char* password,
                          QoBlob* out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    if (handle == nullptr)
        return kStatusBadArgument;
    qocapi::UniqueBlob der;
    std::string title;
    int status = kStatusOk;
    // Store, hash and PKCS#12 handles fall to the default and get kStatusWrongHandleType. A handle
    // of the right type whose object is missing gets kStatusBadArgument.
    switch (handle->type) {
    case QOX_CERTIFICATE:
        title = "CERTIFICATE";
        status = handle->cert ? derOf<X509>(handle->cert.get(), i2d_X509, der.put())
                              : kStatusBadArgument;
        break;
    case QOX_PKCS7:
        title = "PKCS7";
        status = handle->pkcs7 ? derOf<PKCS7>(handle->pkcs7.get(), i2d_PKCS7, der.put())
                               : kStatusBadArgument;
        break;
    case QOX_PUBLIC_KEY:
        title = "PUBLIC KEY";
        status = handle->key ? derOf<EVP_PKEY>(handle->key.get(), i2d_PUBKEY, der.put())
                             : kStatusBadArgument;
        break;
    case QOX_PRIVATE_KEY:
        status = handle->key ? privateKeyDer(handle->key.get(), password, flags, title, der.put())
                             : kStatusBadArgument;
        break;
    default:
        return kStatusWrongHandleType;
    }
    if (status != kStatusOk)
        return status;
    // Without QOX_CODEC_TEXT_OUT the DER goes out unchanged. With it, the DER is wrapped under the
    // title chosen above; for private keys that title depends on whether a password was given.
    if ((flags & QOX_CODEC_TEXT_OUT) == 0)
        return qoxCAPIPutOutput(out, der.data(), der.size(), false);
    return QoXCAPI_Encode(der.data(), der.size(), title.c_str(), out);
}

int QoXCrypt_ValidateCertificate(const QoXHandle* cert, const char* subject) {
    int status =
        qocapi::checkXHandle(cert, QOX_CERTIFICATE, "hCert", "QoXCrypt_ValidateCertificate");
    if (status != kStatusOk)
        return status;
    // A null or empty subject filter accepts any certificate that passed the handle check.
    if (subject == nullptr || subject[0] == '\0')
        return kStatusOk;
    // The same filter language as the store-based layer.
    const QoCertContext context = QoCertContext::fromX509(cert->cert.get());
    return qoxCAPIValidateCertSubjectA(subject, &context, 0);
}

int QoXCrypt_LoadStore(QoXHandle** out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = qocapi::newXHandle(QOX_STORE);
    return *out != nullptr ? kStatusOk : kStatusNoMemory;
}

int QoXCrypt_StoreAdd(QoXHandle* store, const QoXHandle* cert) {
    int status = qocapi::checkXHandle(store, QOX_STORE, "hStore", "QoXCrypt_StoreAdd");
    if (status == kStatusOk)
        status = qocapi::checkXHandle(cert, QOX_CERTIFICATE, "hCert", "QoXCrypt_StoreAdd");
    if (status != kStatusOk)
        return status;
    // The reference count is raised before the store takes ownership, so the store and the
    // certificate handle can each be released without freeing the other's certificate.
    X509_up_ref(cert->cert.get());
    store->store.emplace_back(cert->cert.get());
    return kStatusOk;
}

int QoXCrypt_CertGetSerialNumber(const QoXHandle* cert, QoBlob* out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    const int status =
        qocapi::checkXHandle(cert, QOX_CERTIFICATE, "hCert", "QoXCrypt_CertGetSerialNumber");
    if (status != kStatusOk)
        return status;
    // The serial number is written out as the bytes returned by serialBytes.
    const std::vector<std::uint8_t> serial = qocapi::serialBytes(cert->cert.get());
    return qoxCAPIPutOutput(out, serial.data(), serial.size(), false);
}

int QoXCrypt_GetPublicKey(const QoXHandle* source, QoXHandle** out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    if (source == nullptr)
        return kStatusBadArgument;
    EVP_PKEY* key = nullptr;
    // Certificates, private keys and public keys are accepted. A handle of another type, or one
    // with no object, gets kStatusWrongHandleType.
    if (source->type == QOX_CERTIFICATE && source->cert)
        key = X509_get0_pubkey(source->cert.get());
    else if ((source->type == QOX_PRIVATE_KEY || source->type == QOX_PUBLIC_KEY) && source->key)
        key = source->key.get();
    else
        return kStatusWrongHandleType;
    if (key == nullptr)
        return kStatusMalformedText;
    // A copy of the public half only: a private key's secret numbers never
    // travel in a public-key handle.
    unsigned char* der = nullptr;
    // The key is written out and read back, so the new handle gets its own key holding only the
    // public numbers. `owner` frees the DER on every return path.
    const int length = i2d_PUBKEY(key, &der);
    const qo::platform::OpensslMemory<unsigned char> owner(der);
    if (length <= 0)
        return kStatusSystemFailure;
    qocapi::UniqueXHandle handle(qocapi::newXHandle(QOX_PUBLIC_KEY));
    if (!handle)
        return kStatusNoMemory;
    handle.get()->key = decodeDer(d2i_PUBKEY, der, static_cast<std::size_t>(length));
    if (!handle.get()->key)
        return kStatusSystemFailure;
    *out = handle.release();
    return kStatusOk;
}
