// Raw RSA with PKCS#1 v1.5 padding: encryption with a certificate's public
// key, decryption with a private key wherever it lives (the platform's key
// does the RSA step, on the token for a token key). Ciphertexts are
// big-endian, as OpenSSL and every other RSA implementation write them.
#include <vector>

#include <openssl/err.h>

#include "internal.h"
#include "platform/check.h"
#include "platform/secure_wipe.h"
#include "qocapi/encryption.h"

using qo::platform::CertStatus;
using qo::platform::OsslPtr;

int QoXCAPI_PublicEncrypt(const QoHandle* publicKey, const unsigned char* data, std::size_t length,
                          QoBlob* out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    int status = qoxCAPICheckHandle(publicKey, QO_HANDLE_PUBLIC_KEY);
    if (status != kStatusOk)
        return status;
    if (data == nullptr && length > 0)
        return kStatusBadArgument;
    EVP_PKEY* key = static_cast<const QoPublicKeyRecord*>(publicKey->object)->key.get();
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return kStatusNotRsaKey;
    OsslPtr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    std::size_t size = 0;
    if (!context || EVP_PKEY_encrypt_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_encrypt(context.get(), nullptr, &size, data, length) <= 0) {
        QO_LOG_SYS("QoXCAPI_PublicEncrypt", "EVP_PKEY_encrypt_init", ERR_get_error());
        return kStatusEncryptFailed;
    }
    std::vector<std::uint8_t> cipher(size);
    if (EVP_PKEY_encrypt(context.get(), cipher.data(), &size, data, length) <= 0) {
        // Too long for the key, for one.
        QO_LOG_SYS("QoXCAPI_PublicEncrypt", "EVP_PKEY_encrypt", ERR_get_error());
        return kStatusEncryptFailed;
    }
    return qoxCAPIPutOutput(out, cipher.data(), size, false);
}

int QoXCAPI_PrivateDecrypt(const QoHandle* privateKey, const unsigned char* data,
                           std::size_t length, QoBlob* out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    int status = qoxCAPICheckHandle(privateKey, QO_HANDLE_PRIVATE_KEY);
    if (status != kStatusOk)
        return status;
    const auto* record = static_cast<const QoPrivateKeyRecord*>(privateKey->object);
    if (!record->key || data == nullptr || length == 0)
        return kStatusBadArgument;
    if (record->key->algorithm() != qo::platform::KeyAlgorithm::Rsa)
        return kStatusNotRsaKey;
    std::vector<std::uint8_t> plain;
    const CertStatus outcome = record->key->decrypt(data, length, plain);
    if (outcome != CertStatus::Ok) {
        QO_LOG_LAST("QoXCAPI_PrivateDecrypt");
        return qoxCAPIKeyStatusCode(outcome, kStatusDecryptFailed);
    }
    status = qoxCAPIPutOutput(out, plain.data(), plain.size(), false);
    if (!plain.empty())
        qo::platform::wipeSecret(plain.data(), plain.size());
    return status;
}
