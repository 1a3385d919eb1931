// Undoing how a page prepared a value (companion flag keys), and the AES
// routine of enciphered values.
#include "kelvane/json_map.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include <openssl/evp.h>

#include "json_map_arguments.h"
#include "kelvane/log.h"
#include "kelvane/tools.h"
#include "platform/openssl_scope.h"
#include "platform/registry.h"
#include "platform/secure_wipe.h"

// Default IV for enciphered values. kelvaneValueIv copies it first and keeps it whenever the
// registry gives no valid replacement.
const unsigned char kelvaneDefaultValueIv[KELVANE_AES_IV_LENGTH] = {
    0x04, 0x5D, 0x87, 0xCD, 0x30, 0xFC, 0xA3, 0x97, 0x8B, 0x2C, 0x3F, 0x57, 0x41, 0xD1, 0x5B, 0xFC};

namespace {

// Map key whose value is the share secret. Its first KELVANE_AES_KEY_LENGTH characters become the
// AES-256 key, and any characters after those are ignored.
constexpr const char* kShareSecretKey = "Kelvane_share_secret";
// Prefix removed from a deciphered plaintext when it starts with it. A plaintext without it is
// returned unchanged.
constexpr const char* kPlaintextMarker = "KelvaneAESCBC";
// AES block size in bytes. Ciphertext must be a whole number of blocks, and output buffers get one
// extra block for padding.
constexpr std::size_t kAesBlock = 16;

using CipherContext = qo::platform::OsslPtr<EVP_CIPHER_CTX>;

// What a key's flag keys ask for. None means the value is returned as a plain copy.
enum class Preparation { Enciphered, Starred, Slashed, Base64, None };

// Every flag key carries "_Kelvane" (in any case); a map without one needs no
// lookups.
bool hasFlagKeys(const JsonMap* map) {
    // Bounded by both count and capacity, so a count larger than the entry array never reads past
    // it.
    for (int i = 0; i < map->count && i < JSON_MAP_CAPACITY; ++i) {
        // strcasestr matches "_Kelvane" in any case. This is only a cheap pre-filter; the exact
        // flag keys are looked up afterwards.
        if (map->entries[i].key != nullptr && strcasestr(map->entries[i].key, "_Kelvane"))
            return true;
    }
    return false;
}

// Flag keys are read raw, in this order; the first that is "true" wins.
Preparation findPreparation(const JsonMap* map, const char* key) {
    // A map with no flag-like key skips the four allocations and searches below.
    if (!hasFlagKeys(map))
        return Preparation::None;
    // The table order is the precedence. If both "_KelvaneEncryptFlag" and "_KelvaneFlag" are
    // "true" for a key, Enciphered wins.
    static const struct {
        const char* suffix;
        Preparation preparation;
    } flags[] = {
        {"_KelvaneEncryptFlag", Preparation::Enciphered},
        {"_KelvaneFlag", Preparation::Starred},
        {"_KelvaneSlashFlag", Preparation::Slashed},
        {"_KelvaneBase64Flag", Preparation::Base64},
    };
    const std::size_t keyLength = std::strlen(key);
    for (const auto& flag : flags) {
        const std::size_t suffixLength = std::strlen(flag.suffix);
        // The flag key is the key followed by the suffix. For example, key "pwd" gives
        // "pwd_KelvaneEncryptFlag", which needs 3 + 19 + 1 bytes.
        auto* flagKey = static_cast<char*>(std::malloc(keyLength + suffixLength + 1));
        if (flagKey == nullptr) {
            KELVANE_REPORT_MEMORY();
            // A failed allocation skips only this flag; the later flags are still tried.
            continue;
        }
        std::memcpy(flagKey, key, keyLength);
        // Copying suffixLength + 1 bytes brings the suffix's terminating NUL along.
        std::memcpy(flagKey + keyLength, flag.suffix, suffixLength + 1);
        // Searches the whole map, indexes 0 to count-1. The returned value belongs to this
        // function, so it is wiped and freed right after the test.
        char* flagValue = BinarySearchKelvaneJsonMap(map, flagKey, 0, map->count - 1);
        std::free(flagKey);
        const bool on = flagValue != nullptr && jsonMapCompareKeys(flagValue, "true") == 0;
        wipeAndFree(flagValue);
        if (on)
            return flag.preparation;
    }
    return Preparation::None;
}

// Hex ciphertext -> plaintext with the map's share secret; null on any failure.
char* decipherValue(const JsonMap* map, const char* value) {
    displayJsonMap(map);
    logNormal("find key: ", kShareSecretKey);
    // The secret comes back as an owned copy, and every path below wipes it before freeing.
    char* secret = BinarySearchKelvaneJsonMap(map, kShareSecretKey, 0, map->count - 1);
    if (secret == nullptr)
        return nullptr;
    // A shorter secret cannot be an AES-256 key; padding it would only make a
    // guessable key.
    if (std::strlen(secret) < KELVANE_AES_KEY_LENGTH) {
        wipeAndFree(secret);
        return nullptr;
    }
    // The key lives on the stack and is wiped once decryption is done, whether it succeeded or
    // not.
    unsigned char key[KELVANE_AES_KEY_LENGTH];
    std::memcpy(key, secret, sizeof key);
    wipeAndFree(secret);

    std::size_t cipherLength = 0;
    // Bad hex gives a null cipher, which leaves plain null, so the function returns null.
    unsigned char* cipher = hexDecode(value, &cipherLength);
    char* plain = nullptr;
    std::size_t plainLength = 0;
    if (cipher != nullptr) {
        unsigned char iv[KELVANE_AES_IV_LENGTH];
        // The IV is taken from the registry setting when it is valid, otherwise from
        // kelvaneDefaultValueIv.
        kelvaneValueIv(iv);
        plain = kelvaneAesCbcDecrypt(key, iv, cipher, cipherLength, &plainLength);
        qo::platform::wipeSecret(iv, sizeof iv);
        qo::platform::wipeSecret(cipher, cipherLength);
        std::free(cipher);
    }
    qo::platform::wipeSecret(key, sizeof key);
    if (plain == nullptr)
        return nullptr;

    const std::size_t markerLength = std::strlen(kPlaintextMarker);
    // Checks against plainLength rather than strlen, so the comparison counts every deciphered
    // byte.
    if (plainLength >= markerLength && std::memcmp(plain, kPlaintextMarker, markerLength) == 0) {
        // Shifts the rest of the text and its NUL down over the marker. For example, plainLength
        // 20 and a 13-byte marker move 8 bytes: 7 characters and the NUL.
        std::memmove(plain, plain + markerLength, plainLength - markerLength + 1);
        // Wipes the stale tail left behind by the shift. With 20 and 13 this clears bytes 8
        // through 20, which lies inside the decrypt buffer because its capacity is at least
        // plainLength + 1.
        qo::platform::wipeSecret(plain + plainLength - markerLength + 1, markerLength);
    }
    return plain;
}

} // namespace

// Returns newly allocated text. It is null only when an argument is null or the fallback copy
// fails.
char* decodeJsonMapValue(const JsonMap* map, const char* key, const char* value) {
    if (!jsonMapAndKeyGiven(map, key))
        return nullptr;
    kelvane_return_val_if_null(value, "inputValue", nullptr);
    // The preparation is decided by the key's companion flag keys, never by the value's content.
    const Preparation preparation = findPreparation(map, key);
    char* decoded = nullptr;
    switch (preparation) {
    case Preparation::Enciphered:
        decoded = decipherValue(map, value);
        break;
    case Preparation::Starred:
        // Each "*" in the value turns back into a backslash.
        decoded = replaceAll(value, "*", "\\");
        break;
    case Preparation::Slashed:
        // Each "==KelvaneSlash==" marker turns back into a single backslash.
        decoded = replaceAll(value, "==KelvaneSlash==", "\\");
        break;
    case Preparation::Base64:
        decoded = base64Decode(value);
        break;
    case Preparation::None:
        break;
    }
    if (decoded != nullptr)
        return decoded;
    // A failed decoding never loses the value: the caller gets it as sent.
    if (preparation != Preparation::None)
        KELVANE_REPORT_MEMORY();
    decoded = copyText(value);
    if (decoded == nullptr)
        KELVANE_REPORT_MEMORY();
    return decoded;
}

// Writes the default first, so every early return or exception still leaves a complete IV in the
// buffer.
void kelvaneValueIv(unsigned char iv[KELVANE_AES_IV_LENGTH]) {
    std::memcpy(iv, kelvaneDefaultValueIv, KELVANE_AES_IV_LENGTH);
    try {
        qo::platform::RegValue setting;
        // A missing or unreadable value at LocalMachine "Software\MZTKelvane" "EncryptedValueIV"
        // returns here, keeping the default.
        if (qo::platform::regGetValue(qo::platform::Hive::LocalMachine, "Software\\MZTKelvane",
                                      "EncryptedValueIV", setting) != qo::platform::RegStatus::Ok)
            return;
        // Only binary data of exactly KELVANE_AES_IV_LENGTH bytes replaces the default. Any other
        // type or size is logged as a warning and ignored.
        if (setting.type == qo::platform::RegValue::Type::Binary &&
            setting.bytes.size() == KELVANE_AES_IV_LENGTH) {
            std::memcpy(iv, setting.bytes.data(), KELVANE_AES_IV_LENGTH);
        } else {
            logWarning("EncryptedValueIV ignored: ", "not 16 bytes of binary data");
        }
    } catch (...) {
        // An unreadable setting leaves the default in place.
    }
}

// Returns a malloc'd, NUL-terminated plaintext that the caller frees; on failure it returns null
// and *outLength is 0.
char* kelvaneAesCbcDecrypt(const unsigned char* key, const unsigned char* iv,
                           const unsigned char* data, std::size_t length, std::size_t* outLength) {
    if (outLength != nullptr)
        *outLength = 0;
    // Length must be a positive multiple of 16. The INT_MAX margin keeps the int length passed to
    // OpenSSL, plus its extra block, from overflowing.
    if (key == nullptr || iv == nullptr || data == nullptr || length == 0 ||
        length % kAesBlock != 0 || length > INT_MAX - 2 * kAesBlock)
        return nullptr;
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        return nullptr;
    // Update and Final together may write up to length + one block; the extra 1 byte holds the
    // NUL.
    const std::size_t capacity = length + kAesBlock + 1;
    auto* plain = static_cast<unsigned char*>(std::malloc(capacity));
    if (plain == nullptr) {
        KELVANE_REPORT_MEMORY();
        return nullptr;
    }
    int updateLength = 0;
    int finalLength = 0;
    const bool ok = EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
                    EVP_DecryptUpdate(context.get(), plain, &updateLength, data,
                                      static_cast<int>(length)) == 1 &&
                    EVP_DecryptFinal_ex(context.get(), plain + updateLength, &finalLength) == 1;
    // Init, Update or Final failing covers a wrong key or IV, since the padding check in Final
    // then fails.
    if (!ok) {
        // Whatever was decrypted before the padding check failed is plaintext too.
        qo::platform::wipeSecret(plain, capacity);
        std::free(plain);
        return nullptr;
    }
    // Padding removal makes total at most length, so plain[total] lies within capacity.
    const std::size_t total = static_cast<std::size_t>(updateLength + finalLength);
    plain[total] = '\0';
    if (outLength != nullptr)
        *outLength = total;
    return reinterpret_cast<char*>(plain);
}

// Returns ciphertext padded up to the next whole block, which the caller frees. For example, 20
// bytes give 32, 32 give 48, and empty input gives 16.
unsigned char* kelvaneAesCbcEncrypt(const unsigned char* key, const unsigned char* iv,
                                    const unsigned char* data, std::size_t length,
                                    std::size_t* outLength) {
    if (outLength != nullptr)
        *outLength = 0;
    if (key == nullptr || iv == nullptr || (data == nullptr && length != 0) ||
        length > INT_MAX - 2 * kAesBlock)
        return nullptr;
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        return nullptr;
    // length + one block covers the padding block that Final may add.
    const std::size_t capacity = length + kAesBlock;
    auto* cipher = static_cast<unsigned char*>(std::malloc(capacity));
    if (cipher == nullptr) {
        KELVANE_REPORT_MEMORY();
        return nullptr;
    }
    int updateLength = 0;
    int finalLength = 0;
    bool ok = EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, iv) == 1;
    // With empty input, Update is skipped because data may be null; Final alone emits one padding
    // block.
    if (ok && length > 0)
        ok = EVP_EncryptUpdate(context.get(), cipher, &updateLength, data,
                               static_cast<int>(length)) == 1;
    if (ok)
        ok = EVP_EncryptFinal_ex(context.get(), cipher + updateLength, &finalLength) == 1;
    if (!ok) {
        std::free(cipher);
        return nullptr;
    }
    if (outLength != nullptr)
        *outLength = static_cast<std::size_t>(updateLength + finalLength);
    return cipher;
}
