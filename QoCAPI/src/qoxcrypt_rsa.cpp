// RSA ciphers of the OpenSSL layer and the check that a private key and a
// public key belong together.
//
// The cipher flags' high nibble picks the padding and every operation reads
// only the choices that exist for it: 0x10 no padding everywhere, 0x40 OAEP
// for public encryption and private decryption, 0x80 PSS for private
// encryption. Any other value, and OAEP or PSS asked of an operation that
// has no such form, is PKCS#1 v1.5, the default.
//
// PSS for public decryption is refused (5005): a PSS signature carries only
// a salted digest, so nothing can be recovered from it, and this operation
// has no data argument to check the signature against. Callers verify PSS
// signatures with the layer's verification instead.
//
// Private encryption with a PSS flag signs the SHA digest of the data (salt
// as long as the digest, MGF1 with the same digest). With an EC key it is
// ECDSA over the digest of the data, written as DER {r, s}; the padding
// bits mean nothing there and the low four bits name the digest as for
// OAEP and PSS, except that codes other than 2 to 6 give SHA-256.
#include <cstdio>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "internal.h"
#include "kelvane/log.h"
#include "platform/check.h"
#include "platform/secure_wipe.h"
#include "qoxcrypt_internal.h"
#include "signing_internal.h"

using qo::platform::OsslPtr;

namespace {

enum class Padding { Pkcs1, None, Oaep, Pss };

Padding paddingOf(std::uint32_t flags) {
    switch (flags & 0xF0) {
    case QOX_RSA_NO_PADDING:
        return Padding::None;
    case QOX_RSA_OAEP:
        return Padding::Oaep;
    case QOX_RSA_PSS:
        return Padding::Pss;
    default:
        return Padding::Pkcs1;
    }
}

// The OAEP or PSS digest named by the low four bits (also the MGF1 digest).
const EVP_MD* paddingDigest(std::uint32_t flags) {
    const std::uint32_t code = flags & 0x0F;
    return code >= 3 && code <= 6 ? qocapi::xDigest(code) : EVP_sha1();
}

// The ECDSA digest: SHA-256 unless the low four bits name another.
const EVP_MD* ecDigest(std::uint32_t flags) {
    const std::uint32_t code = flags & 0x0F;
    return code >= 2 && code <= 6 ? qocapi::xDigest(code) : EVP_sha256();
}

bool isRsa(const EVP_PKEY* key) {
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

int missingKey(const char* operation, const char* label) {
    char line[128];
    std::snprintf(line, sizeof line, "%s %s holds no key", operation, label);
    QO_LOG_TEXT(operation, line);
    return kStatusBadArgument;
}

// The key a public operation uses: a public key's, a private key's public
// half (with `acceptPrivate`) or a certificate's.
int publicKeyOf(const QoXHandle* handle, bool acceptPrivate, const char* label,
                const char* operation, EVP_PKEY*& key) {
    key = nullptr;
    if (handle != nullptr && handle->type == QOX_CERTIFICATE) {
        if (handle->cert)
            key = X509_get0_pubkey(handle->cert.get());
    } else {
        const bool isPrivate =
            acceptPrivate && handle != nullptr && handle->type == QOX_PRIVATE_KEY;
        const int status = qocapi::checkXHandle(
            handle, isPrivate ? QOX_PRIVATE_KEY : QOX_PUBLIC_KEY, label, operation);
        if (status != kStatusOk)
            return status;
        key = handle->key.get();
    }
    return key != nullptr ? kStatusOk : missingKey(operation, label);
}

int privateKeyOf(const QoXHandle* handle, const char* label, const char* operation,
                 EVP_PKEY*& key) {
    key = nullptr;
    const int status = qocapi::checkXHandle(handle, QOX_PRIVATE_KEY, label, operation);
    if (status != kStatusOk)
        return status;
    key = handle->key.get();
    return key != nullptr ? kStatusOk : missingKey(operation, label);
}

// The checks every cipher operation starts with; `rsaOnly` false lets EC
// keys through as well.
int checkCipherArguments(const EVP_PKEY* key, const unsigned char* data, std::size_t length,
                         bool rsaOnly, const char* operation) {
    if (data == nullptr && length > 0) {
        QO_LOG_TEXT(operation, "data is NULL");
        return kStatusBadArgument;
    }
    if (!isRsa(key) && (rsaOnly || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)) {
        QO_LOG_TEXT(operation, "not an RSA key");
        return kStatusNotRsaKey;
    }
    return kStatusOk;
}

// An EVP_PKEY_CTX set up by `init` with the padding (and its digests).
OsslPtr<EVP_PKEY_CTX> paddedContext(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*), Padding padding,
                                    const EVP_MD* digest) {
    OsslPtr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!context || init(context.get()) <= 0)
        return nullptr;
    bool ready = false;
    switch (padding) {
    case Padding::Pkcs1:
        ready = EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) > 0;
        break;
    case Padding::None:
        ready = EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING) > 0;
        break;
    case Padding::Oaep:
        ready = EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) > 0 &&
                EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), digest) > 0 &&
                EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), digest) > 0;
        break;
    case Padding::Pss:
        // Salt length and MGF1 digest are PSS settings: the padding comes first.
        ready = EVP_PKEY_CTX_set_signature_md(context.get(), digest) > 0 &&
                EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PSS_PADDING) > 0 &&
                EVP_PKEY_CTX_set_rsa_pss_saltlen(context.get(), RSA_PSS_SALTLEN_DIGEST) > 0 &&
                EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), digest) > 0;
        break;
    }
    if (!ready)
        return nullptr;
    return context;
}

// EVP_PKEY_encrypt, _decrypt, _sign and _verify_recover share this shape.
using PkeyStep = int (*)(EVP_PKEY_CTX*, unsigned char*, std::size_t*, const unsigned char*,
                         std::size_t);

// Runs `step` on `input` and stores its result. The result goes through a
// temporary that is wiped: it may be a decrypted secret.
int runStep(EVP_PKEY_CTX* context, PkeyStep step, const unsigned char* input, std::size_t length,
            QoBlob* out, int failure, const char* operation, const char* function) {
    // OpenSSL wants an address even for empty input.
    static const unsigned char kNothing = 0;
    if (input == nullptr)
        input = &kNothing;
    std::size_t size = 0;
    if (context == nullptr || step(context, nullptr, &size, input, length) <= 0) {
        qocapi::logOpensslFailure(operation, function);
        return failure;
    }
    std::vector<unsigned char> result(size);
    int status = failure;
    if (step(context, result.data(), &size, input, length) > 0)
        status = qoxCAPIPutOutput(out, result.data(), size, false);
    else
        qocapi::logOpensslFailure(operation, function);
    qo::platform::wipeSecret(result.data(), result.size());
    return status;
}

// Signs the `digest` of the data: PSS with RSA keys, ECDSA with EC keys.
int signDigestOf(EVP_PKEY* key, const EVP_MD* digest, Padding padding, const unsigned char* data,
                 std::size_t length, QoBlob* out, const char* operation, const char* function) {
    std::vector<std::uint8_t> hash;
    if (!qocapi::digestBytes(digest, data, length, hash)) {
        qocapi::logOpensslFailure(operation, "EVP_Digest");
        return kStatusEncryptFailed;
    }
    OsslPtr<EVP_PKEY_CTX> context;
    if (padding == Padding::Pss) {
        context = paddedContext(key, EVP_PKEY_sign_init, padding, digest);
    } else {
        context.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
        if (context && (EVP_PKEY_sign_init(context.get()) <= 0 ||
                        EVP_PKEY_CTX_set_signature_md(context.get(), digest) <= 0))
            context.reset();
    }
    const int status = runStep(context.get(), EVP_PKEY_sign, hash.data(), hash.size(), out,
                               kStatusEncryptFailed, operation, function);
    qo::platform::wipeSecret(hash.data(), hash.size());
    return status;
}

// The modulus and public exponent of an RSA key, logged in hex under
// `modulusLabel` and `exponentLabel` (public values).
struct RsaNumbers {
    OsslPtr<BIGNUM> modulus;
    OsslPtr<BIGNUM> exponent;
};

bool readRsaNumbers(const EVP_PKEY* key, const char* modulusLabel, const char* exponentLabel,
                    RsaNumbers& numbers) {
    BIGNUM* modulus = nullptr;
    BIGNUM* exponent = nullptr;
    const bool read = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus) == 1 &&
                      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &exponent) == 1;
    numbers.modulus.reset(modulus);
    numbers.exponent.reset(exponent);
    if (!read)
        return false;
    if (isLogEnabled()) {
        const qo::platform::OpensslMemory<char> modulusHex(BN_bn2hex(modulus));
        const qo::platform::OpensslMemory<char> exponentHex(BN_bn2hex(exponent));
        logNormal(modulusLabel, modulusHex.get());
        logNormal(exponentLabel, exponentHex.get());
    }
    return true;
}

} // namespace

int QoXCrypt_PublicEncrypt(const QoXHandle* key, const unsigned char* data, std::size_t length,
                           std::uint32_t flags, QoBlob* out) {
    constexpr const char* kOperation = "QoXCrypt_PublicEncrypt";
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    QoXCryptInitialize();
    EVP_PKEY* pkey = nullptr;
    int status = publicKeyOf(key, true, "hKey", kOperation, pkey);
    if (status == kStatusOk)
        status = checkCipherArguments(pkey, data, length, true, kOperation);
    if (status != kStatusOk)
        return status;
    Padding padding = paddingOf(flags);
    if (padding == Padding::Pss)
        padding = Padding::Pkcs1;
    const OsslPtr<EVP_PKEY_CTX> context =
        paddedContext(pkey, EVP_PKEY_encrypt_init, padding, paddingDigest(flags));
    const char* function =
        padding == Padding::Oaep ? "RSA_padding_add_PKCS1_OAEP_mgf1" : "RSA_public_encrypt";
    return runStep(context.get(), EVP_PKEY_encrypt, data, length, out, kStatusEncryptFailed,
                   kOperation, function);
}

int QoXCrypt_PrivateDecrypt(const QoXHandle* key, const unsigned char* data, std::size_t length,
                            std::uint32_t flags, QoBlob* out) {
    constexpr const char* kOperation = "QoXCrypt_PrivateDecrypt";
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    QoXCryptInitialize();
    EVP_PKEY* pkey = nullptr;
    int status = privateKeyOf(key, "hKey", kOperation, pkey);
    if (status == kStatusOk)
        status = checkCipherArguments(pkey, data, length, true, kOperation);
    if (status != kStatusOk)
        return status;
    Padding padding = paddingOf(flags);
    if (padding == Padding::Pss)
        padding = Padding::Pkcs1;
    // PKCS#1 v1.5 keeps OpenSSL's defaults: where OpenSSL answers a bad
    // padding with a synthetic message (implicit rejection) rather than an
    // error, that defence against padding oracles stays on.
    const OsslPtr<EVP_PKEY_CTX> context =
        paddedContext(pkey, EVP_PKEY_decrypt_init, padding, paddingDigest(flags));
    return runStep(context.get(), EVP_PKEY_decrypt, data, length, out, kStatusDecryptFailed,
                   kOperation, "RSA_private_decrypt");
}

int QoXCrypt_PrivateEncrypt(const QoXHandle* key, const unsigned char* data, std::size_t length,
                            std::uint32_t flags, QoBlob* out) {
    constexpr const char* kOperation = "QoXCrypt_PrivateEncrypt";
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    QoXCryptInitialize();
    EVP_PKEY* pkey = nullptr;
    int status = privateKeyOf(key, "hKey", kOperation, pkey);
    if (status == kStatusOk)
        status = checkCipherArguments(pkey, data, length, false, kOperation);
    if (status != kStatusOk)
        return status;
    if (!isRsa(pkey))
        return signDigestOf(pkey, ecDigest(flags), Padding::Pkcs1, data, length, out, kOperation,
                            "ECDSA_sign");
    Padding padding = paddingOf(flags);
    if (padding == Padding::Pss)
        return signDigestOf(pkey, paddingDigest(flags), padding, data, length, out, kOperation,
                            "RSA_padding_add_PKCS1_PSS");
    if (padding == Padding::Oaep)
        padding = Padding::Pkcs1;
    // No signature digest is set: the data itself is padded (block type 1)
    // and raised to the private exponent.
    const OsslPtr<EVP_PKEY_CTX> context = paddedContext(pkey, EVP_PKEY_sign_init, padding, nullptr);
    return runStep(context.get(), EVP_PKEY_sign, data, length, out, kStatusEncryptFailed,
                   kOperation, "RSA_private_encrypt");
}

int QoXCrypt_PublicDecrypt(const QoXHandle* key, const unsigned char* data, std::size_t length,
                           std::uint32_t flags, QoBlob* out) {
    constexpr const char* kOperation = "QoXCrypt_PublicDecrypt";
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    QoXCryptInitialize();
    EVP_PKEY* pkey = nullptr;
    int status = publicKeyOf(key, true, "hKey", kOperation, pkey);
    if (status == kStatusOk)
        status = checkCipherArguments(pkey, data, length, true, kOperation);
    if (status != kStatusOk)
        return status;
    Padding padding = paddingOf(flags);
    if (padding == Padding::Pss) {
        QO_LOG_TEXT(kOperation, "PSS signatures cannot be recovered; verify them instead");
        return kStatusBadArgument;
    }
    if (padding == Padding::Oaep)
        padding = Padding::Pkcs1;
    const OsslPtr<EVP_PKEY_CTX> context =
        paddedContext(pkey, EVP_PKEY_verify_recover_init, padding, nullptr);
    return runStep(context.get(), EVP_PKEY_verify_recover, data, length, out, kStatusDecryptFailed,
                   kOperation, "RSA_public_decrypt");
}

int qoxCheckKeyPair(const QoXHandle* privateKey, const QoXHandle* publicKey) {
    constexpr const char* kOperation = "qoxCheckKeyPair";
    QoXCryptInitialize();
    EVP_PKEY* secret = nullptr;
    EVP_PKEY* open = nullptr;
    int status = privateKeyOf(privateKey, "hPriKey", kOperation, secret);
    if (status == kStatusOk)
        status = publicKeyOf(publicKey, false, "hPubKey", kOperation, open);
    if (status != kStatusOk)
        return status;
    const int secretType = EVP_PKEY_get_base_id(secret);
    const int openType = EVP_PKEY_get_base_id(open);
    if (secretType != openType) {
        char line[64];
        std::snprintf(line, sizeof line, "Key type mismatch %X %X", secretType, openType);
        QO_LOG_TEXT(kOperation, line);
        return kStatusKeyMismatch;
    }
    if (secretType != EVP_PKEY_RSA)
        return EVP_PKEY_eq(secret, open) == 1 ? kStatusOk : kStatusKeyMismatch;
    RsaNumbers secretNumbers;
    RsaNumbers openNumbers;
    if (!readRsaNumbers(secret, "PriKey modulus", "PriKey exponent", secretNumbers) ||
        !readRsaNumbers(open, "PubKey modulus", "PubKey exponent", openNumbers)) {
        qocapi::logOpensslFailure(kOperation, "EVP_PKEY_get_bn_param");
        return kStatusKeyMismatch;
    }
    const bool same = BN_cmp(secretNumbers.modulus.get(), openNumbers.modulus.get()) == 0 &&
                      BN_cmp(secretNumbers.exponent.get(), openNumbers.exponent.get()) == 0;
    return same ? kStatusOk : kStatusKeyMismatch;
}
