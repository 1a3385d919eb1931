// The value store's entries, their cipher and the domain check.
#include "value_store.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <regex>
#include <strings.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "kelvane/json_map.h"
#include "kelvane/log.h"
#include "kelvane/status_codes.h"
#include "kelvane/tools.h"
#include "platform/secure_wipe.h"

namespace kelvane_session {

namespace {

constexpr char kPrefix[] = "KelvaneAESCBC";
constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
// The code a deciphering failure is reported with (bad length or padding).
constexpr int kDecipherFailureCode = 64;

// Bounds on page input that feeds regular expressions: a longer origin is no
// host name, and a longer list, more pieces or more wildcards per piece
// would let one page make every later request wait on backtracking (a piece
// with k wildcards costs about n^k steps on a host of n characters).
constexpr std::size_t kOriginLimit = 300;
constexpr std::size_t kDomainListLimit = 4096;
constexpr std::size_t kPieceLimit = 32;
constexpr int kWildcardLimit = 2;

// The key (32 bytes) and a 32-byte block whose first 16 bytes are the IV, in
// OpenSSL's secure heap when the process has one.
struct ValueKeyMaterial {
    unsigned char key[KELVANE_AES_KEY_LENGTH];
    unsigned char ivBlock[2 * KELVANE_AES_IV_LENGTH];
};

std::array<ValueEntry, KELVANE_VALUE_ENTRY_COUNT> gEntries;
ValueKeyMaterial* gKeys = nullptr;
bool gKeysDrawn = false;

std::vector<std::string> gCheckList;
bool gCheckPassed = false;

std::int64_t systemClock() {
    return static_cast<std::int64_t>(std::time(nullptr));
}
std::int64_t (*gClock)() = systemClock;

const char* sourceBaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void reportCipherError(int code, int line) {
    char text[256];
    std::snprintf(text, sizeof text, "Error code %d = 0x%X at %d line in %s", code,
                  static_cast<unsigned>(code), line, sourceBaseName(__FILE__));
    logWarning("", text);
}

// Values go with the process: nothing of them, nor of the key, stays in
// memory that is handed back to the system.
void wipeStoreAtExit() {
    for (int index = 0; index < KELVANE_VALUE_ENTRY_COUNT; ++index)
        clearValueEntry(index);
    if (gKeys != nullptr) {
        OPENSSL_secure_clear_free(gKeys, sizeof *gKeys);
        gKeys = nullptr;
    }
    gKeysDrawn = false;
}

bool sameChannel(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

int findChannel(const char* channel) {
    for (int index = 0; index < KELVANE_VALUE_ENTRY_COUNT; ++index) {
        if (gEntries[index].channel != nullptr && sameChannel(gEntries[index].channel, channel))
            return index;
    }
    return -1;
}

int firstFreeEntry() {
    for (int index = 0; index < KELVANE_VALUE_ENTRY_COUNT; ++index) {
        if (gEntries[index].channel == nullptr)
            return index;
    }
    return -1;
}

// The entry for a new channel: the first free one, else the last of those
// cleared because their expiry has passed (entries without a time-out have
// expiry 0 and go too); -1 when none could be cleared.
int entryForNewChannel() {
    int index = firstFreeEntry();
    if (index >= 0)
        return index;
    const std::int64_t now = gClock();
    for (int candidate = 0; candidate < KELVANE_VALUE_ENTRY_COUNT; ++candidate) {
        if (gEntries[candidate].expiry < now) {
            clearValueEntry(candidate);
            index = candidate;
        }
    }
    return index;
}

bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string trimmed(const std::string& piece) {
    std::size_t first = 0;
    std::size_t last = piece.size();
    while (first < last && isBlank(piece[first]))
        ++first;
    while (last > first && isBlank(piece[last - 1]))
        --last;
    return piece.substr(first, last - first);
}

int wildcardRuns(const std::string& piece) {
    int runs = 0;
    for (std::size_t i = 0; i < piece.size(); ++i) {
        if (piece[i] == '*' && (i == 0 || piece[i - 1] != '*'))
            ++runs;
    }
    return runs;
}

// "*" matches any run of non-space characters and "." itself; every other
// character stands for itself, so a piece can neither break the expression
// nor widen it. A run of "*" is one wildcard: "\S*\S*" matches what "\S*"
// does, only slower. "/" is no metacharacter here and stays as it is, so a
// final "/" can be taken off the expression later.
std::string piecePattern(const std::string& piece) {
    static const char kMetacharacters[] = "\\^$+?()[]{}|";
    std::string pattern;
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const char c = piece[i];
        if (c == '*') {
            if (i == 0 || piece[i - 1] != '*')
                pattern += "\\S*";
        } else if (c == '.') {
            pattern += "\\.";
        } else {
            if (std::strchr(kMetacharacters, c) != nullptr)
                pattern.push_back('\\');
            pattern.push_back(c);
        }
    }
    return pattern;
}

// An http or https URL of a dotted IPv4 address or a host name, optionally
// followed by a slash and/or a port, nothing else.
const std::regex& urlExpression() {
    static const std::regex expression(
        R"(^https?:\/\/(((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)){3})|(([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])(\.([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9]))*))\/?(:\d+)?$)",
        std::regex::ECMAScript);
    return expression;
}

bool isUrl(const char* origin) {
    if (std::strlen(origin) > kOriginLimit)
        return false;
    try {
        return std::regex_match(origin, urlExpression());
    } catch (const std::exception&) {
        return false;
    }
}

// The origin without its scheme and from its first ":" on.
std::string hostOf(const char* origin) {
    static const std::regex scheme(R"(https?:\/\/)", std::regex::ECMAScript);
    static const std::regex port(":.*", std::regex::ECMAScript);
    return std::regex_replace(std::regex_replace(std::string(origin), scheme, ""), port, "");
}

std::string checkAlternation() {
    std::string alternation;
    for (std::string entry : gCheckList) {
        if (!entry.empty() && entry.back() == '/')
            entry.pop_back();
        alternation += "(" + entry + "\\/?)|";
    }
    if (!alternation.empty())
        alternation.pop_back();
    return alternation;
}

} // namespace

void initValueStore() {
    for (int index = 0; index < KELVANE_VALUE_ENTRY_COUNT; ++index)
        clearValueEntry(index);
    gCheckList.clear();
    gCheckPassed = false;
    gKeysDrawn = false;
    if (gKeys == nullptr)
        gKeys = static_cast<ValueKeyMaterial*>(OPENSSL_secure_zalloc(sizeof(ValueKeyMaterial)));
    if (gKeys == nullptr) {
        KELVANE_REPORT_MEMORY();
        return;
    }
    if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(gKeys), sizeof *gKeys) != 1) {
        // Without a key nothing can be stored: values are never kept in clear.
        reportCipherError(static_cast<int>(ERR_GET_REASON(ERR_get_error())), __LINE__);
        OPENSSL_cleanse(gKeys, sizeof *gKeys);
        return;
    }
    gKeysDrawn = true;
    // After OpenSSL is set up, so that this runs before OpenSSL's own
    // clean-up at exit.
    static const bool registered = std::atexit(wipeStoreAtExit) == 0;
    if (!registered)
        logWarning("Value store: ", "the key cannot be wiped at exit");
}

void clearValueEntry(int index) {
    if (index < 0 || index >= KELVANE_VALUE_ENTRY_COUNT)
        return;
    ValueEntry& entry = gEntries[static_cast<std::size_t>(index)];
    std::free(entry.channel);
    std::free(entry.domainList);
    if (entry.cipherText != nullptr) {
        qo::platform::wipeSecret(entry.cipherText, entry.cipherLength);
        std::free(entry.cipherText);
    }
    entry = ValueEntry{};
}

int setValue(const char* channel, const char* domainList, std::int32_t timeoutMinutes,
             const char* value) {
    kelvane_return_val_if_null(channel, "channel", kelvane::kResultMissingParameter);
    kelvane_return_val_if_null(domainList, "domain_list", kelvane::kResultMissingParameter);
    kelvane_return_val_if_null(value, "value", kelvane::kResultMissingParameter);
    if (timeoutMinutes < 0)
        return kelvane::kResultMissingParameter;

    int index = findChannel(channel);
    if (index < 0) {
        index = entryForNewChannel();
        if (index < 0) {
            logWarning("KelvaneValue: ", "Full");
            return kelvane::kResultValueStoreFull;
        }
        gEntries[index].channel = copyText(channel);
        if (gEntries[index].channel == nullptr) {
            KELVANE_REPORT_MEMORY();
            clearValueEntry(index);
            return kelvane::kResultNoInformation;
        }
    }

    ValueEntry& entry = gEntries[static_cast<std::size_t>(index)];
    std::free(entry.domainList);
    entry.domainList = copyText(domainList);
    if (entry.domainList == nullptr)
        KELVANE_REPORT_MEMORY(); // read back as an empty list: nobody may read the value
    entry.timeoutMinutes = timeoutMinutes;
    entry.expiry = timeoutMinutes != 0 ? gClock() + 60 * std::int64_t{timeoutMinutes} : 0;

    if (entry.cipherText != nullptr) {
        qo::platform::wipeSecret(entry.cipherText, entry.cipherLength);
        std::free(entry.cipherText);
    }
    std::size_t length = 0;
    entry.cipherText = aesEncryptValue(value, &length);
    entry.cipherLength = static_cast<std::uint32_t>(length);
    if (entry.cipherText == nullptr)
        KELVANE_REPORT_MEMORY();
    return kelvane::kStatusOk;
}

char* getValue(const char* channel, const char* domain) {
    char* answer = copyText("");
    if (answer == nullptr) {
        KELVANE_REPORT_MEMORY();
        return nullptr;
    }
    kelvane_return_val_if_null(channel, "channel", answer);
    kelvane_return_val_if_null(domain, "domain", answer);

    const int index = findChannel(channel);
    if (index < 0) {
        logWarning("KelvaneValue no current channel", channel);
        return answer;
    }
    ValueEntry& entry = gEntries[static_cast<std::size_t>(index)];

    buildDomainCheckList(entry.domainList != nullptr ? entry.domainList : "");
    checkDomain(domain);
    const bool allowed = gCheckPassed;
    gCheckList.clear();
    gCheckPassed = false;
    if (!allowed) {
        logWarning("KelvaneValue url check fail", domain);
        return answer;
    }

    if (entry.expiry != 0) {
        const std::int64_t now = gClock();
        logNormal("KelvaneValue current_time: ", std::to_string(now).c_str());
        if (entry.expiry < now) {
            logWarning("KelvaneValue: ", "Timeout");
            logWarning("KelvaneValue expired_time: ", std::to_string(entry.expiry).c_str());
            return answer;
        }
        entry.expiry = now + 60 * std::int64_t{entry.timeoutMinutes};
        logNormal("KelvaneValue update expired_time: ", std::to_string(entry.expiry).c_str());
    } else {
        logNormal("KelvaneValue: ", "No expired time");
    }

    std::free(answer);
    char* value = nullptr;
    if (gKeys != nullptr)
        value = aesDecryptValue(entry.cipherText, entry.cipherLength, gKeys->key, gKeys->ivBlock);
    else
        KELVANE_REPORT_NULL("inputKey");
    if (value == nullptr)
        KELVANE_REPORT_MEMORY();
    return value;
}

unsigned char* aesEncryptValue(const char* value, std::size_t* cipherLength) {
    if (cipherLength != nullptr)
        *cipherLength = 0;
    kelvane_return_val_if_null(value, "inputText", nullptr);
    if (gKeys == nullptr || !gKeysDrawn) {
        reportCipherError(0, __LINE__);
        return nullptr;
    }
    const std::size_t valueLength = std::strlen(value);
    // The prefix, the value and its terminating zero byte are enciphered.
    const std::size_t plainLength = kPrefixLength + valueLength + 1;
    auto* plain = static_cast<unsigned char*>(std::malloc(plainLength));
    if (plain == nullptr) {
        KELVANE_REPORT_MEMORY();
        return nullptr;
    }
    std::memcpy(plain, kPrefix, kPrefixLength);
    std::memcpy(plain + kPrefixLength, value, valueLength + 1);
    ERR_clear_error();
    unsigned char* cipher =
        kelvaneAesCbcEncrypt(gKeys->key, gKeys->ivBlock, plain, plainLength, cipherLength);
    qo::platform::wipeSecret(plain, plainLength);
    std::free(plain);
    if (cipher == nullptr)
        reportCipherError(static_cast<int>(ERR_GET_REASON(ERR_get_error())), __LINE__);
    return cipher;
}

char* aesDecryptValue(const unsigned char* cipher, std::size_t length, const unsigned char* key,
                      const unsigned char* iv) {
    kelvane_return_val_if_null(cipher, "inputText", nullptr);
    kelvane_return_val_if_null(key, "inputKey", nullptr);
    kelvane_return_val_if_null(iv, "inputIV", nullptr);
    std::size_t plainLength = 0;
    char* plain = kelvaneAesCbcDecrypt(key, iv, cipher, length, &plainLength);
    if (plain == nullptr) {
        ERR_clear_error();
        reportCipherError(kDecipherFailureCode, __LINE__);
        return nullptr;
    }
    if (plainLength < kPrefixLength || std::memcmp(plain, kPrefix, kPrefixLength) != 0)
        return plain;
    logNormal("AES: ", "Remove prefix");
    char* text = copyText(plain + kPrefixLength);
    // Every byte the plaintext may have reached is wiped: at most the
    // ciphertext's length.
    qo::platform::wipeSecret(plain, length);
    std::free(plain);
    if (text == nullptr)
        KELVANE_REPORT_MEMORY();
    return text;
}

void buildDomainCheckList(const char* domainList) {
    gCheckList.clear();
    gCheckPassed = false;
    kelvane_return_if_null(domainList, "domain_list");
    const std::size_t listLength = std::strlen(domainList);
    if (listLength > kDomainListLimit) {
        logWarning("Url check list: ", "longer than 4096 bytes, no origin allowed");
        return;
    }

    std::vector<std::string> pieces;
    const std::string list(domainList, listLength);
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = list.find(';', start);
        std::string piece =
            trimmed(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!piece.empty() && piece.front() == '.')
            piece.insert(piece.begin(), '*');
        if (!piece.empty() && piece.back() == '.')
            piece.push_back('*');
        if (!piece.empty())
            pieces.push_back(std::move(piece));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (pieces.size() > kPieceLimit) {
        logWarning("Url check list: ", "more than 32 domains, no origin allowed");
        return;
    }

    logNormal("Enable url check list", "");
    for (const std::string& piece : pieces) {
        logNormal("Url check list: ", piece.c_str());
        if (wildcardRuns(piece) > kWildcardLimit) {
            logWarning("Url check list: ", "more than 2 wildcards, domain ignored");
            continue;
        }
        gCheckList.push_back(piecePattern(piece));
    }
}

void checkDomain(const char* origin) {
    kelvane_return_if_null(origin, "origin");
    if (!isUrl(origin)) {
        logWarning("[Warning] ", "Input domain is not url");
        return;
    }
    if (gCheckPassed || gCheckList.empty())
        return;
    try {
        const std::regex allowed(checkAlternation(), std::regex::ECMAScript);
        gCheckPassed = std::regex_match(hostOf(origin), allowed);
    } catch (const std::exception&) {
        // An expression that does not compile or match in bounds allows nothing.
        logWarning("Url check list: ", "expression failed, origin not allowed");
        gCheckPassed = false;
    }
}

bool domainCheckPassed() {
    return gCheckPassed;
}

const std::vector<std::string>& domainCheckList() {
    return gCheckList;
}

const ValueEntry& valueEntry(int index) {
    return gEntries[static_cast<std::size_t>(index)];
}

void setValueStoreClockForTests(std::int64_t (*clock)()) {
    gClock = clock != nullptr ? clock : systemClock;
}

void setValueKeyForTests(const unsigned char key[32], const unsigned char iv[16]) {
    if (gKeys == nullptr)
        gKeys = static_cast<ValueKeyMaterial*>(OPENSSL_secure_zalloc(sizeof(ValueKeyMaterial)));
    if (gKeys == nullptr)
        return;
    std::memcpy(gKeys->key, key, sizeof gKeys->key);
    std::memcpy(gKeys->ivBlock, iv, KELVANE_AES_IV_LENGTH);
    gKeysDrawn = true;
}

} // namespace kelvane_session
