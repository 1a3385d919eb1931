// Keys and IVs from passwords (PBKDF2 with HMAC-SHA1, PBKDF1) and the
// HMAC-SHA1 handle.
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "internal.h"
#include "platform/check.h"
#include "platform/openssl_scope.h"
#include "platform/secure_wipe.h"
#include "qocapi/encryption.h"
#include "signing_internal.h"
#include "symmetric_internal.h"

namespace {

// The second value of the derivation field that selects PBKDF2.
constexpr std::uint32_t kPbkdf2Alt = 0x200;
// OpenSSL takes no null pointer for an empty salt or key.
constexpr unsigned char kNothing[1] = {0};

// Accepts a null buffer only together with a zero length, and requires key plus IV to be nonempty
// and to fit an int, because PKCS5_PBKDF2_HMAC takes the total as an int. Checking ivLength
// against INT_MAX - keyLength keeps the sum from overflowing. For example, 16 and 0 pass, while 0
// and 0 fail.
bool outputsValid(const unsigned char* key, std::size_t keyLength, const unsigned char* iv,
                  std::size_t ivLength) {
    return (key != nullptr || keyLength == 0) && (iv != nullptr || ivLength == 0) &&
           keyLength <= INT_MAX && ivLength <= INT_MAX - keyLength && keyLength + ivLength > 0;
}

// The derived bytes hold the key first and the IV right after it. A 24-byte key and an 8-byte IV
// take bytes 0–23 and 24–31 of one 32-byte output. A null buffer is left alone only because
// outputsValid forced its length to zero.
void splitDerived(const unsigned char* derived, unsigned char* key, std::size_t keyLength,
                  unsigned char* iv, std::size_t ivLength) {
    if (keyLength > 0)
        std::memcpy(key, derived, keyLength);
    if (ivLength > 0)
        std::memcpy(iv, derived + keyLength, ivLength);
}

// Deleter that lets MacContext release the context with EVP_MAC_CTX_free.
struct MacContextFree {
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacContextFree>;

// Type 14. The context is keyed once and copied for every message, so the
// key is held (and wiped when the context goes) by OpenSSL alone.
struct QoHmacRecord {
    // Keyed once by QoXCAPI_HMACInit and never updated itself; each QoXCAPI_HMACFinal works on a
    // duplicate.
    MacContext keyed;
};

// Deleting the handle deletes the record, and its MacContext frees the keyed context.
const QoHandleMethods kQoHmacMethods = {nullptr, qocapi::deleteRecord<QoHmacRecord>};

} // namespace

namespace qocapi {

// The flags carry a hash field, a mode field and a method field. It rejects a hash code with no
// algorithm, a mode field with every mode bit set, and any method other than the two PBKDF2 values
// and PBKDF1. The hash field is only checked here, since the PBKDF2 derivation below always uses
// SHA-1.
int checkDerivationFlags(std::uint32_t flags) {
    if (hashAlgorithm(flags & QO_KDF_HASH_MASK) == nullptr)
        return kStatusBadArgument;
    if ((flags & QO_KDF_MODE_MASK) == QO_KDF_MODE_MASK)
        return kStatusBadArgument;
    const std::uint32_t method = flags & QO_KDF_METHOD_MASK;
    if (method != QO_KDF_PBKDF2 && method != kPbkdf2Alt && method != QO_KDF_PBKDF1)
        return kStatusBadArgument;
    return kStatusOk;
}

} // namespace qocapi

// Derives keyLength + ivLength bytes in one PBKDF2-HMAC-SHA1 run and splits them into key and IV.
// A null password or salt counts as empty, and lengths or counts above INT_MAX are refused because
// OpenSSL takes them as int.
int PKCS5_PBKDF2_gen_keyiv(const char* password, std::size_t passwordLength,
                           const unsigned char* salt, std::size_t saltLength,
                           std::uint32_t iterations, std::uint32_t flags, unsigned char* key,
                           std::size_t keyLength, unsigned char* iv, std::size_t ivLength) {
    const int status = qocapi::checkDerivationFlags(flags);
    if (status != kStatusOk)
        return status;
    if (password == nullptr)
        passwordLength = 0;
    if (salt == nullptr)
        saltLength = 0;
    if (!outputsValid(key, keyLength, iv, ivLength) || passwordLength > INT_MAX ||
        saltLength > INT_MAX || iterations > INT_MAX)
        return kStatusBadArgument;
    // Cannot overflow: outputsValid already bounds the sum by INT_MAX.
    const std::size_t total = keyLength + ivLength;
    // The usual key and IV fit on the stack; only odd callers pay for an
    // allocation.
    unsigned char fixed[1024];
    std::unique_ptr<unsigned char[]> large;
    unsigned char* derived = fixed;
    // Only totals above 1024 bytes need the heap buffer; large frees it on every return.
    if (total > sizeof fixed) {
        large.reset(new (std::nothrow) unsigned char[total]);
        if (!large) {
            QO_LOG_MALLOC("PKCS5_PBKDF2_gen_keyiv");
            return kStatusNoMemory;
        }
        derived = large.get();
    }
    // An iteration count of 0 is run as 1. Empty substitutes stand in for null pointers, whose
    // lengths are already zero.
    const int done =
        PKCS5_PBKDF2_HMAC(password != nullptr ? password : "", static_cast<int>(passwordLength),
                          salt != nullptr ? salt : kNothing, static_cast<int>(saltLength),
                          iterations == 0 ? 1 : static_cast<int>(iterations), EVP_sha1(),
                          static_cast<int>(total), derived);
    if (done == 1) {
        splitDerived(derived, key, keyLength, iv, ivLength);
    } else {
        QO_LOG_SYS("PKCS5_PBKDF2_gen_keyiv", "PKCS5_PBKDF2_HMAC", ERR_get_error());
        ERR_clear_error();
    }
    // Wiped on success and on failure alike; only the total bytes in use are cleared.
    qo::platform::wipeSecret(derived, total);
    return done == 1 ? kStatusOk : kStatusSystemFailure;
}

// PBKDF1 hashes password then salt and rehashes the digest until it has been hashed `iterations`
// times in all. Key plus IV must fit one digest: with a 20-byte digest, 16 + 4 passes but 16 + 8
// is refused. A hash code above the mask is refused before it is looked up.
int PKCS5_PBKDF1_gen_keyiv(std::uint32_t hashCode, const char* password, std::size_t passwordLength,
                           const unsigned char* salt, std::size_t saltLength,
                           std::uint32_t iterations, unsigned char* key, std::size_t keyLength,
                           unsigned char* iv, std::size_t ivLength) {
    const qocapi::HashAlgorithm* algorithm =
        hashCode <= QO_KDF_HASH_MASK ? qocapi::hashAlgorithm(hashCode) : nullptr;
    if (algorithm == nullptr || !outputsValid(key, keyLength, iv, ivLength) ||
        keyLength + ivLength > algorithm->length)
        return kStatusBadArgument;
    if (password == nullptr)
        passwordLength = 0;
    if (salt == nullptr)
        saltLength = 0;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const qo::platform::OsslPtr<EVP_MD_CTX> context(EVP_MD_CTX_new());
    // First round. Empty password or salt parts skip their update call; zero or one iterations
    // stop after this round.
    bool done =
        context && EVP_DigestInit_ex(context.get(), algorithm->md(), nullptr) == 1 &&
        (passwordLength == 0 || EVP_DigestUpdate(context.get(), password, passwordLength) == 1) &&
        (saltLength == 0 || EVP_DigestUpdate(context.get(), salt, saltLength) == 1) &&
        EVP_DigestFinal_ex(context.get(), digest, &length) == 1;
    // 64 bits: a count of 2^32 - 1 must end.
    for (std::uint64_t i = 2; done && i <= iterations; ++i)
        done = EVP_DigestInit_ex2(context.get(), nullptr, nullptr) == 1 &&
               EVP_DigestUpdate(context.get(), digest, length) == 1 &&
               EVP_DigestFinal_ex(context.get(), digest, &length) == 1;
    if (done) {
        splitDerived(digest, key, keyLength, iv, ivLength);
    } else {
        QO_LOG_SYS("PKCS5_PBKDF1_gen_keyiv", "EVP_Digest", ERR_get_error());
        ERR_clear_error();
    }
    // The whole digest array is cleared, not just the bytes the hash wrote.
    qo::platform::wipeSecret(digest, sizeof digest);
    return done ? kStatusOk : kStatusSystemFailure;
}

// Returns a handle to an HMAC-SHA1 context keyed once. *out stays null on every failure, and the
// unique_ptr deletes the half-built record. A null key is allowed only with length 0 and is passed
// as kNothing.
int QoXCAPI_HMACInit(const unsigned char* key, std::size_t keyLength, QoHandle** out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    return_val_if_fail(key != nullptr || keyLength == 0, kStatusBadArgument);
    std::unique_ptr<QoHmacRecord> record(new (std::nothrow) QoHmacRecord);
    if (!record) {
        QO_LOG_MALLOC("QoXCAPI_HMACInit");
        return kStatusNoMemory;
    }
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    record->keyed.reset(mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr);
    EVP_MAC_free(mac); // the context holds its own reference
    // A writable array, because OSSL_PARAM_construct_utf8_string takes a char pointer. The size 0
    // makes OpenSSL take the string's length itself.
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (!record->keyed || EVP_MAC_init(record->keyed.get(), key != nullptr ? key : kNothing,
                                       keyLength, params) != 1) {
        QO_LOG_SYS("QoXCAPI_HMACInit", "EVP_MAC_init", ERR_get_error());
        ERR_clear_error();
        return kStatusSystemFailure;
    }
    // The record passes to the handle, which frees it through kQoHmacMethods.
    return qocapi::wrapRecord(QO_HANDLE_HMAC, std::move(record), &kQoHmacMethods, out);
}

// Each call duplicates the keyed context, so one call gives the MAC of exactly one message and the
// handle stays reusable for the next. Any output length other than 20 bytes counts as a system
// failure.
int QoXCAPI_HMACFinal(const QoHandle* hmac, const unsigned char* message, std::size_t length,
                      unsigned char mac[20]) {
    const int status = qoxCAPICheckHandle(hmac, QO_HANDLE_HMAC);
    if (status != kStatusOk)
        return status;
    return_val_if_fail(mac != nullptr && (message != nullptr || length == 0), kStatusBadArgument);
    const auto* record = static_cast<const QoHmacRecord*>(hmac->object);
    const MacContext context(EVP_MAC_CTX_dup(record->keyed.get()));
    std::size_t written = 0;
    if (!context || (length > 0 && EVP_MAC_update(context.get(), message, length) != 1) ||
        EVP_MAC_final(context.get(), mac, &written, 20) != 1 || written != 20) {
        QO_LOG_SYS("QoXCAPI_HMACFinal", "EVP_MAC_final", ERR_get_error());
        ERR_clear_error();
        return kStatusSystemFailure;
    }
    return kStatusOk;
}
