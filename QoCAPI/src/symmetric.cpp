// Symmetric keys (type 10): the cipher table, keys derived from passwords or
// given raw, and streaming. OpenSSL runs without padding and sees whole
// blocks only; the hold-back and the PKCS#5 padding are done here, so that
// what an update returns does not depend on how OpenSSL buffers.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "internal.h"
#include "legacy_ciphers.h"
#include "platform/check.h"
#include "platform/openssl_scope.h"
#include "platform/secure_wipe.h"
#include "qocapi/encryption.h"
#include "symmetric_internal.h"

using qo::platform::wipeSecret;

namespace {

struct SymmetricAlgorithm {
    std::uint32_t code;
    const char* cbc; // OpenSSL's names of the cipher in each mode
    const char* ecb;
    std::size_t block;
    std::size_t key;
    std::size_t iv;
};

// RC4 is a stream cipher: one "block" of one byte, no mode, no IV.
const SymmetricAlgorithm kAlgorithms[] = {
    {QO_SYMMETRIC_DES, "DES-CBC", "DES-ECB", 8, 8, 8},
    {QO_SYMMETRIC_3DES, "DES-EDE3-CBC", "DES-EDE3-ECB", 8, 24, 8},
    {QO_SYMMETRIC_RC4, "RC4", "RC4", 1, 16, 0},
    {QO_SYMMETRIC_AES128, "AES-128-CBC", "AES-128-ECB", 16, 16, 16},
    {QO_SYMMETRIC_AES192, "AES-192-CBC", "AES-192-ECB", 16, 24, 16},
    {QO_SYMMETRIC_AES256, "AES-256-CBC", "AES-256-ECB", 16, 32, 16},
};

// The code that names a cipher the system does not offer (rather than none).
constexpr std::uint32_t kUnsupportedCode = 3;
constexpr std::size_t kMaxBlock = 16;
constexpr std::size_t kMaxKey = 32;
constexpr std::size_t kMaxIv = 16;
// OpenSSL counts in int: large inputs go through in steps of whole blocks.
constexpr std::size_t kMaxStep = std::size_t{1} << 30;

int findAlgorithm(std::uint32_t code, const SymmetricAlgorithm*& out) {
    if (code == kUnsupportedCode)
        return kStatusNotAvailable;
    for (const SymmetricAlgorithm& algorithm : kAlgorithms)
        if (algorithm.code == code) {
            out = &algorithm;
            return kStatusOk;
        }
    return kStatusBadArgument;
}

enum class Direction { None, Encrypt, Decrypt };

struct QoSymmetricKeyRecord {
    const SymmetricAlgorithm* algorithm = nullptr;
    qo::platform::OsslPtr<EVP_CIPHER> cipher;
    qo::platform::OsslPtr<EVP_CIPHER_CTX> context;
    unsigned char key[kMaxKey] = {};
    unsigned char iv[kMaxIv] = {};     // the IV of the next message
    unsigned char keptIv[kMaxIv] = {}; // derived or given; QoXCAPI_SetIV(key, null) applies it
    unsigned char held[kMaxBlock] = {};
    std::size_t heldLength = 0;
    // Of the message under way; None until its first update or final.
    Direction direction = Direction::None;

    QoSymmetricKeyRecord() = default;
    QoSymmetricKeyRecord(const QoSymmetricKeyRecord&) = delete;
    QoSymmetricKeyRecord& operator=(const QoSymmetricKeyRecord&) = delete;
    ~QoSymmetricKeyRecord() {
        wipeSecret(key, sizeof key);
        wipeSecret(iv, sizeof iv);
        wipeSecret(keptIv, sizeof keptIv);
        wipeSecret(held, sizeof held);
    }
};

const QoHandleMethods kQoSymmetricKeyMethods = {nullptr,
                                                qocapi::deleteRecord<QoSymmetricKeyRecord>};

int keyRecord(const QoHandle* key, QoSymmetricKeyRecord*& record) {
    const int status = qoxCAPICheckHandle(key, QO_HANDLE_SYMMETRIC_KEY);
    if (status == kStatusOk)
        record = static_cast<QoSymmetricKeyRecord*>(key->object);
    return status;
}

int failureStatus(Direction direction) {
    return direction == Direction::Encrypt ? kStatusEncryptFailed : kStatusDecryptFailed;
}

const char* operationName(Direction direction) {
    return direction == Direction::Encrypt ? "QoXCAPI_Encrypt" : "QoXCAPI_Decrypt";
}

void endMessage(QoSymmetricKeyRecord& record) {
    wipeSecret(record.held, sizeof record.held);
    record.heldLength = 0;
    record.direction = Direction::None;
}

// The first call of a message keys the context afresh with the message's
// IV (the key is set again too: a decrypting AES context needs the other
// key schedule, and RC4 must start its key stream over). A message goes one
// way only.
int beginMessage(QoSymmetricKeyRecord& record, Direction direction) {
    if (record.direction == direction)
        return kStatusOk;
    if (record.direction != Direction::None)
        return kStatusBadArgument;
    EVP_CIPHER_CTX* context = record.context.get();
    const bool hasIv = EVP_CIPHER_get_iv_length(record.cipher.get()) > 0;
    if (EVP_CipherInit_ex2(context, record.cipher.get(), record.key, hasIv ? record.iv : nullptr,
                           direction == Direction::Encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context, 0) != 1) {
        QO_LOG_SYS(operationName(direction), "EVP_CipherInit_ex2", ERR_get_error());
        ERR_clear_error();
        return failureStatus(direction);
    }
    record.direction = direction;
    return kStatusOk;
}

// Whole blocks (any length for RC4) through the context.
bool runCipher(EVP_CIPHER_CTX* context, const unsigned char* in, std::size_t length,
               unsigned char* out) {
    while (length > 0) {
        const std::size_t step = length < kMaxStep ? length : kMaxStep;
        int written = 0;
        if (EVP_CipherUpdate(context, out, &written, in, static_cast<int>(step)) != 1 ||
            static_cast<std::size_t>(written) != step)
            return false;
        in += step;
        out += step;
        length -= step;
    }
    return true;
}

int failCipher(QoSymmetricKeyRecord& record, Direction direction, unsigned char* out,
               std::size_t written) {
    QO_LOG_SYS(operationName(direction), "EVP_CipherUpdate", ERR_get_error());
    ERR_clear_error();
    wipeSecret(out, written);
    endMessage(record);
    return failureStatus(direction);
}

int update(QoHandle* key, Direction direction, const unsigned char* in, std::size_t length,
           unsigned char* out, std::size_t capacity, std::size_t* written) {
    QoSymmetricKeyRecord* record = nullptr;
    int status = keyRecord(key, record);
    if (status != kStatusOk)
        return status;
    return_val_if_fail(written != nullptr && (in != nullptr || length == 0) &&
                           length <= SIZE_MAX - kMaxBlock,
                       kStatusBadArgument);
    *written = 0;
    if (record->direction != Direction::None && record->direction != direction)
        return kStatusBadArgument;
    if (out == nullptr)
        capacity = 0;
    // What this call processes; the rest is held back. A block cipher keeps
    // a whole block when the input so far fills whole blocks, for final.
    const std::size_t block = record->algorithm->block;
    std::size_t process = length;
    if (block > 1) {
        const std::size_t total = record->heldLength + length;
        const std::size_t remainder = total % block;
        process = total == 0 ? 0 : total - (remainder == 0 ? block : remainder);
    }
    if (process > capacity) {
        *written = process;
        return kStatusBufferTooSmall;
    }
    status = beginMessage(*record, direction);
    if (status != kStatusOk)
        return status;

    EVP_CIPHER_CTX* context = record->context.get();
    std::size_t consumed = 0;
    std::size_t produced = 0;
    if (process > 0 && record->heldLength > 0) {
        consumed = block - record->heldLength;
        std::memcpy(record->held + record->heldLength, in, consumed);
        if (!runCipher(context, record->held, block, out))
            return failCipher(*record, direction, out, block);
        produced = block;
        wipeSecret(record->held, sizeof record->held);
        record->heldLength = 0;
    }
    if (process > produced) {
        if (!runCipher(context, in + consumed, process - produced, out + produced))
            return failCipher(*record, direction, out, process);
        consumed += process - produced;
    }
    if (length > consumed) // an empty update may come with no input buffer at all
        std::memcpy(record->held + record->heldLength, in + consumed, length - consumed);
    record->heldLength += length - consumed;
    *written = process;
    return kStatusOk;
}

} // namespace

namespace qocapi {

void abandonMessage(QoHandle* key) {
    QoSymmetricKeyRecord* record = nullptr;
    if (keyRecord(key, record) == kStatusOk)
        endMessage(*record);
}

} // namespace qocapi

namespace {

// A key record for `key` (the table's key length) and `keptIv` (its IV
// length); the mode bits pick CBC or ECB.
int makeKey(const SymmetricAlgorithm& algorithm, const unsigned char* key,
            const unsigned char* keptIv, std::uint32_t mode, QoHandle** out) {
    std::unique_ptr<QoSymmetricKeyRecord> record(new (std::nothrow) QoSymmetricKeyRecord);
    if (!record) {
        QO_LOG_MALLOC("QoXCAPI_CreateKey");
        return kStatusNoMemory;
    }
    record->algorithm = &algorithm;
    const char* name = mode == QO_KDF_MODE_ECB ? algorithm.ecb : algorithm.cbc;
    record->cipher.reset(qocapi::fetchCipher(name));
    if (!record->cipher) {
        QO_LOG_SYS("QoXCAPI_CreateKey", "EVP_CIPHER_fetch", ERR_get_error());
        ERR_clear_error();
        return kStatusNotAvailable;
    }
    record->context.reset(EVP_CIPHER_CTX_new());
    if (!record->context) {
        QO_LOG_MALLOC("QoXCAPI_CreateKey");
        return kStatusNoMemory;
    }
    std::memcpy(record->key, key, algorithm.key);
    if (algorithm.iv > 0)
        std::memcpy(record->keptIv, keptIv, algorithm.iv);
    return qocapi::wrapRecord(QO_HANDLE_SYMMETRIC_KEY, std::move(record), &kQoSymmetricKeyMethods,
                              out);
}

} // namespace

int QoXCAPI_GenerateKey(std::uint32_t algorithm, const char* password, std::size_t passwordLength,
                        const unsigned char* salt, std::size_t saltLength, std::uint32_t iterations,
                        std::uint32_t flags, QoHandle** out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    const SymmetricAlgorithm* table = nullptr;
    int status = findAlgorithm(algorithm, table);
    if (status == kStatusOk)
        status = qocapi::checkDerivationFlags(flags);
    if (status != kStatusOk)
        return status;
    unsigned char key[kMaxKey];
    unsigned char iv[kMaxIv];
    if ((flags & QO_KDF_METHOD_MASK) == QO_KDF_PBKDF1)
        status = PKCS5_PBKDF1_gen_keyiv(flags & QO_KDF_HASH_MASK, password, passwordLength, salt,
                                        saltLength, iterations, key, table->key, iv, table->iv);
    else
        status = PKCS5_PBKDF2_gen_keyiv(password, passwordLength, salt, saltLength, iterations,
                                        flags, key, table->key, iv, table->iv);
    if (status == kStatusOk)
        status = makeKey(*table, key, iv, flags & QO_KDF_MODE_MASK, out);
    wipeSecret(key, sizeof key);
    wipeSecret(iv, sizeof iv);
    return status;
}

int QoXCAPI_CreateKey(std::uint32_t algorithm, const unsigned char* key, std::size_t keyLength,
                      const unsigned char* iv, std::size_t ivLength, std::uint32_t modeFlags,
                      QoHandle** out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    *out = nullptr;
    const SymmetricAlgorithm* table = nullptr;
    const int status = findAlgorithm(algorithm, table);
    if (status != kStatusOk)
        return status;
    const std::uint32_t mode = modeFlags & QO_KDF_MODE_MASK;
    // Two-key triple DES is three-key triple DES with K3 = K1.
    const bool twoKeys = table->code == QO_SYMMETRIC_3DES && keyLength == 16;
    if (mode == QO_KDF_MODE_MASK || key == nullptr || (keyLength != table->key && !twoKeys) ||
        ivLength != table->iv || (iv == nullptr && ivLength > 0))
        return kStatusBadArgument;
    unsigned char material[kMaxKey];
    std::memcpy(material, key, keyLength);
    if (twoKeys)
        std::memcpy(material + 16, key, 8);
    const int made = makeKey(*table, material, iv, mode, out);
    wipeSecret(material, sizeof material);
    return made;
}

int QoXCAPI_SetIV(QoHandle* key, const unsigned char* iv) {
    QoSymmetricKeyRecord* record = nullptr;
    const int status = keyRecord(key, record);
    if (status != kStatusOk)
        return status;
    const std::size_t length = record->algorithm->iv;
    if (length > 0)
        std::memcpy(record->iv, iv != nullptr ? iv : record->keptIv, length);
    endMessage(*record);
    return kStatusOk;
}

std::size_t QoXCAPI_SymmetricBlockLength(const QoHandle* key) {
    QoSymmetricKeyRecord* record = nullptr;
    return keyRecord(key, record) == kStatusOk ? record->algorithm->block : 0;
}

int QoXCAPI_EncryptUpdate(QoHandle* key, const unsigned char* in, std::size_t length,
                          unsigned char* out, std::size_t capacity, std::size_t* written) {
    return update(key, Direction::Encrypt, in, length, out, capacity, written);
}

int QoXCAPI_DecryptUpdate(QoHandle* key, const unsigned char* in, std::size_t length,
                          unsigned char* out, std::size_t capacity, std::size_t* written) {
    return update(key, Direction::Decrypt, in, length, out, capacity, written);
}

int QoXCAPI_EncryptFinal(QoHandle* key, unsigned char* out, std::size_t capacity,
                         std::size_t* written) {
    QoSymmetricKeyRecord* record = nullptr;
    int status = keyRecord(key, record);
    if (status != kStatusOk)
        return status;
    return_val_if_fail(written != nullptr, kStatusBadArgument);
    *written = 0;
    if (record->direction == Direction::Decrypt)
        return kStatusBadArgument;
    const std::size_t block = record->algorithm->block;
    if (block == 1) {
        endMessage(*record);
        return kStatusOk;
    }
    // PKCS#5: 1 to `block` bytes of padding, each holding the count; a
    // held-back whole block is followed by a whole block of padding.
    const std::size_t held = record->heldLength;
    const std::size_t padding = block - held % block;
    const std::size_t total = held + padding;
    if (out == nullptr || capacity < total) {
        *written = total;
        return kStatusBufferTooSmall;
    }
    status = beginMessage(*record, Direction::Encrypt);
    if (status != kStatusOk)
        return status;
    unsigned char last[2 * kMaxBlock];
    std::memcpy(last, record->held, held);
    std::memset(last + held, static_cast<int>(padding), padding);
    const bool done = runCipher(record->context.get(), last, total, out);
    wipeSecret(last, sizeof last);
    if (!done)
        return failCipher(*record, Direction::Encrypt, out, total);
    endMessage(*record);
    *written = total;
    return kStatusOk;
}

int QoXCAPI_DecryptFinal(QoHandle* key, unsigned char* out, std::size_t capacity,
                         std::size_t* written) {
    QoSymmetricKeyRecord* record = nullptr;
    const int status = keyRecord(key, record);
    if (status != kStatusOk)
        return status;
    return_val_if_fail(written != nullptr, kStatusBadArgument);
    *written = 0;
    if (record->direction == Direction::Encrypt)
        return kStatusBadArgument;
    if (out == nullptr)
        capacity = 0;
    const std::size_t block = record->algorithm->block;
    if (block == 1) {
        endMessage(*record);
        return kStatusOk;
    }
    if (record->heldLength != block) {
        endMessage(*record);
        return kStatusSystemFailure;
    }
    // How much comes out is known only after decrypting. With a buffer that
    // may be short, a copy of the context decrypts, so that a 5003 leaves
    // the message as it was for the caller's next try.
    qo::platform::OsslPtr<EVP_CIPHER_CTX> scratch;
    EVP_CIPHER_CTX* context = record->context.get();
    if (capacity < block - 1) {
        scratch.reset(EVP_CIPHER_CTX_new());
        if (!scratch || EVP_CIPHER_CTX_copy(scratch.get(), context) != 1)
            return failCipher(*record, Direction::Decrypt, out, 0);
        context = scratch.get();
    }
    unsigned char plain[kMaxBlock];
    if (!runCipher(context, record->held, block, plain)) {
        wipeSecret(plain, sizeof plain);
        return failCipher(*record, Direction::Decrypt, out, 0);
    }
    const std::size_t padding = plain[block - 1];
    bool padded = padding >= 1 && padding <= block;
    for (std::size_t i = block - (padded ? padding : 0); i < block; ++i)
        padded = padded && plain[i] == padding;
    const std::size_t length = padded ? block - padding : 0;
    int result = padded ? kStatusOk : kStatusDecryptFailed;
    if (padded && length > capacity) {
        *written = length;
        result = kStatusBufferTooSmall;
    } else {
        if (padded && length > 0)
            std::memcpy(out, plain, length);
        if (padded)
            *written = length;
        endMessage(*record);
    }
    wipeSecret(plain, sizeof plain);
    return result;
}
