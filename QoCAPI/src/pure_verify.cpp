// Raw signature verification with a public key or with the key of a
// certificate the user holds.
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "internal.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qoxcapi.h"
#include "qocapi/signing.h"
#include "qocapi/verification.h"
#include "signing_internal.h"

using qo::platform::OsslPtr;

// Wraps the public key of a certificate handle in a new public-key handle. `out` is cleared before
// any check, so it is null after every failure. The key comes from X509_get_pubkey, which returns
// its own counted reference, so the new handle keeps the key after the certificate handle is
// released.
int QoXCAPI_CertGetPublicKey(const QoHandle* cert, QoHandle** out) {
    if (out == nullptr)
        return kStatusBadArgument;
    *out = nullptr;
    int status = qoxCAPICheckHandle(cert, QO_HANDLE_CERTIFICATE);
    if (status != kStatusOk)
        return status;
    std::unique_ptr<QoPublicKeyRecord> record(new (std::nothrow) QoPublicKeyRecord);
    if (!record) {
        QO_LOG_MALLOC("QoXCAPI_CertGetPublicKey");
        return kStatusNoMemory;
    }
    // If the certificate's key cannot be read, the record is freed by unique_ptr on return and the
    // failure is reported as an undecodable certificate.
    record->key.reset(X509_get_pubkey(qoxCAPIHandleCertificate(cert)->x509()));
    if (!record->key) {
        QO_LOG_SYS("QoXCAPI_CertGetPublicKey", "X509_get_pubkey", ERR_get_error());
        return kStatusCertificateUndecodable;
    }
    return qocapi::wrapRecord(QO_HANDLE_PUBLIC_KEY, std::move(record), &kQoPublicKeyMethods, out);
}

// Checks a raw signature against data or against a digest the caller already made. With
// QO_HASH_DATA in `hashFlags` the data is hashed here; without it, `data` is the digest itself and
// must be exactly the algorithm's length. Failures of OpenSSL's own set-up give
// kStatusVerifyFailed, and a signature that does not match gives kStatusSignatureInvalid.
int QoXCAPI_PureVerify(const QoHandle* publicKey, const unsigned char* signature,
                       std::size_t signatureLength, const unsigned char* data, std::size_t length,
                       std::uint32_t hashFlags) {
    int status = qoxCAPICheckHandle(publicKey, QO_HANDLE_PUBLIC_KEY);
    if (status != kStatusOk)
        return status;
    const qocapi::HashAlgorithm* hash = qocapi::hashAlgorithm(hashFlags);
    // Empty data is allowed only as a null pointer with length 0 or any pointer with length 0; the
    // signature must always be present and non-empty.
    if (hash == nullptr || signature == nullptr || signatureLength == 0 ||
        (data == nullptr && length != 0))
        return kStatusBadArgument;
    EVP_PKEY* key = static_cast<const QoPublicKeyRecord*>(publicKey->object)->key.get();
    const int keyType = EVP_PKEY_get_base_id(key);
    // RSA and EC keys go on; every other key type stops here with kStatusNotRsaKey.
    if (keyType != EVP_PKEY_RSA && keyType != EVP_PKEY_EC)
        return kStatusNotRsaKey;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (hashFlags & QO_HASH_DATA) {
        // For empty data a null pointer is replaced by the digest buffer, so EVP_Digest always
        // gets an address; with length 0 it reads no bytes from it.
        if (EVP_Digest(data != nullptr ? data : digest, length, digest, &digestLength, hash->md(),
                       nullptr) != 1) {
            QO_LOG_SYS("QoXCAPI_PureVerify", "EVP_Digest", ERR_get_error());
            return kStatusVerifyFailed;
        }
    } else {
        // A pre-computed digest of any other length is refused before it is copied into the
        // fixed-size buffer.
        if (length != hash->length)
            return kStatusBadArgument;
        std::copy(data, data + length, digest);
        digestLength = static_cast<unsigned int>(length);
    }

    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // An RSA key gets PKCS#1 v1.5 padding and the signature digest, so the digest is checked
    // inside its DigestInfo. An EC key keeps the context's defaults.
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        (keyType == EVP_PKEY_RSA &&
         (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
          EVP_PKEY_CTX_set_signature_md(ctx.get(), hash->md()) != 1))) {
        QO_LOG_SYS("QoXCAPI_PureVerify", "EVP_PKEY_verify_init", ERR_get_error());
        return kStatusVerifyFailed;
    }
    // A malformed signature is as wrong as a forged one: both read as a bad
    // signature rather than as a system failure.
    if (EVP_PKEY_verify(ctx.get(), signature, signatureLength, digest, digestLength) != 1) {
        ERR_clear_error();
        return kStatusSignatureInvalid;
    }
    return kStatusOk;
}

int QoXCAPI_PureVerifyWithCertificate(const unsigned char* signature, std::size_t signatureLength,
                                      const unsigned char* data, std::size_t length,
                                      const char* subject, std::uint32_t flags,
                                      std::uint32_t hashFlags, std::uint32_t keyUsage) {
    qocapi::UniqueHandle cert;
    // The Base64 flag concerns only the data, so it is removed before the flags are used to find
    // the certificate.
    int status = QoXCAPI_GetUserCertificate(subject, nullptr, nullptr,
                                            flags & ~QO_VERIFY_DATA_BASE64, keyUsage, cert.put());
    if (status != kStatusOk)
        return status;
    qocapi::UniqueBlob decoded;
    // `decoded` owns the decoded bytes until this function returns. `data` and `length` are
    // pointed at them, so the argument checks in QoXCrypt_PureVerify apply to the decoded bytes.
    if (flags & QO_VERIFY_DATA_BASE64) {
        status = qobase64_decode(reinterpret_cast<const char*>(data), length, decoded.put());
        if (status != kStatusOk)
            return status;
        data = decoded.data();
        length = decoded.size();
    }
    qocapi::UniqueHandle key;
    // Both handles are released by their owners on every return path, including failures.
    status = QoXCAPI_CertGetPublicKey(cert.get(), key.put());
    if (status != kStatusOk)
        return status;
    return QoXCAPI_PureVerify(key.get(), signature, signatureLength, data, length, hashFlags);
}
