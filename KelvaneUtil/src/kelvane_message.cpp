// The KelvaneMessage record: its text form, time value, hash and check.
#include "kelvane/kelvane_message.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "kelvane/log.h"
#include "kelvane/secret.h"
#include "kelvane/tools.h"
#include "message_secret.h"
#include "platform/openssl_scope.h"

namespace {

// Where the four parts of the "%llx" text start, and how long each is.
constexpr std::size_t kPartStart[4] = {0, 3, 7, 11};
// The parts are 3 + 4 + 4 + 5 = 16 characters, the most "%llx" prints for a 64-bit value.
constexpr std::size_t kPartLength[4] = {3, 4, 4, 5};
constexpr std::size_t kTimeTextLength = 16;
// A received TimeValue keeps at most this many characters.
constexpr std::size_t kReceivedTimeValueLength = 19;

// 366 days of 86400 seconds each.
constexpr unsigned long long kLeapYearSeconds = 31622400ULL;
// 365 days of 86400 seconds each.
constexpr unsigned long long kYearSeconds = 31536000ULL;

// A SHA-512 digest is 64 bytes, which is 128 hex characters.
constexpr int kHashLength = 128;

// The part of `text` (a buffer of at least 16 characters, zero-padded) at
// `index`, as a text that ends at the first NUL.
char* copyPart(const char* text, int index) {
    const char* start = text + kPartStart[index];
    // strnlen stops at the zero padding, so a short text fills only the first parts. For example,
    // "1a2b" splits into "1a2", "b", "" and "".
    const std::size_t length = strnlen(start, kPartLength[index]);
    // An empty part still gets its own allocation, so hasAllFields accepts the record.
    return length == 0 ? copyText("") : copySubstring(start, 0, length);
}

// Fills the four parts from a time value text of at most 16 characters (a
// zero-filled buffer of 32). False (reported) when memory runs out.
bool setTimeParts(KelvaneMessage* record, const char (&text)[32]) {
    // Parts already copied stay in the record on failure; the caller frees them with
    // freeKelvaneMessage.
    for (int i = 0; i < 4; ++i) {
        record->timeValue[i] = copyPart(text, i);
        if (record->timeValue[i] == nullptr)
            return false;
    }
    return true;
}

KelvaneMessage* allocRecord() {
    // Zero-filled, so every pointer starts null and freeKelvaneMessage can run on a half-built
    // record.
    return static_cast<KelvaneMessage*>(allocZeroed(sizeof(KelvaneMessage)));
}

// True only when all five text fields and all four time parts are non-null.
bool hasAllFields(const KelvaneMessage* record) {
    if (record->from == nullptr || record->to == nullptr || record->instruction == nullptr ||
        record->message == nullptr || record->hashValue == nullptr)
        return false;
    for (const char* part : record->timeValue) {
        if (part == nullptr)
            return false;
    }
    return true;
}

// The record's time value as the check reads it: the joined parts, cut to
// 16 characters and padded on the left with spaces, read in groups of 3, 4,
// 4 and 5 characters as strtol reads base 16 (a group without digits is 0).
unsigned long long messageTimeValue(const KelvaneMessage* record) {
    // Left padding makes the groups read the joined text as one right-aligned hex number, because
    // each group's shift is 4 bits per character after it. For example, "1a2b" becomes 12 spaces +
    // "1a2b", the first three groups read 0, and the last reads 0x1a2b.
    std::string joined;
    for (const char* part : record->timeValue)
        joined += part;
    // A received text may be longer; only its first 16 characters count.
    if (joined.size() > kTimeTextLength)
        joined.resize(kTimeTextLength);
    joined.insert(0, kTimeTextLength - joined.size(), ' ');
    unsigned long long value = 0;
    constexpr int kShift[4] = {52, 36, 20, 0};
    for (int i = 0; i < 4; ++i) {
        std::string group = joined.substr(kPartStart[i], kPartLength[i]);
        // strtol skips leading spaces, so an all-space group adds 0.
        long number = std::strtol(group.c_str(), nullptr, 16);
        value += static_cast<unsigned long long>(number) << kShift[i];
    }
    return value;
}

bool digestUpdate(EVP_MD_CTX* context, const char* text) {
    // Hashes each text without its NUL, so the fields are fed in with no separators.
    return EVP_DigestUpdate(context, text, std::strlen(text)) == 1;
}

} // namespace

// ---- The record -------------------------------------------------------------

void freeKelvaneMessage(KelvaneMessage* record) {
    // Accepts null and half-built records, since free ignores null fields.
    if (record == nullptr)
        return;
    std::free(record->from);
    std::free(record->to);
    std::free(record->instruction);
    std::free(record->message);
    for (char* part : record->timeValue)
        std::free(part);
    std::free(record->hashValue);
    std::free(record);
}

KelvaneMessage* newKelvaneMessage(const char* from, const char* to, const char* instruction,
                                  const char* message, unsigned long long timeValue) {
    kelvane_return_val_if_null(from, "kcstrInputFrom", nullptr);
    kelvane_return_val_if_null(to, "kcstrInputTo", nullptr);
    kelvane_return_val_if_null(instruction, "kcstrInputInstruction", nullptr);
    kelvane_return_val_if_null(message, "kcstrInputMessage", nullptr);
    KelvaneMessage* record = allocRecord();
    if (record == nullptr)
        return nullptr;
    // 32 zeroed bytes hold the at most 16 hex digits, and copyPart reads NULs past the end of the
    // text.
    char text[32] = {};
    std::snprintf(text, sizeof text, "%llx", timeValue);
    record->from = copyText(from);
    record->to = copyText(to);
    record->instruction = copyText(instruction);
    record->message = copyText(message);
    if (record->from == nullptr || record->to == nullptr || record->instruction == nullptr ||
        record->message == nullptr || !setTimeParts(record, text)) {
        freeKelvaneMessage(record);
        return nullptr;
    }
    // Hashes the stored copies, so the record's hash matches its own fields.
    record->hashValue = hashKelvaneMessage(record);
    if (record->hashValue == nullptr) {
        freeKelvaneMessage(record);
        return nullptr;
    }
    return record;
}

char* kelvaneMessageText(const KelvaneMessage* record) {
    kelvane_return_val_if_null(record, "inputKelvaneMessage", nullptr);
    if (!hasAllFields(record))
        return nullptr;
    std::string timeValue;
    for (const char* part : record->timeValue)
        timeValue += part;
    const char* const pattern = "{\"From\":\"%s\", \"To\":\"%s\", \"Instruction\":\"%s\", "
                                "\"Message\":\"%s\", \"TimeValue\":\"%s\", \"HashValue\":\"%s\"}";
    // snprintf with a null buffer and size 0 returns the needed length without the NUL; the second
    // call then fills the exact-size buffer.
    int length = std::snprintf(nullptr, 0, pattern, record->from, record->to, record->instruction,
                               record->message, timeValue.c_str(), record->hashValue);
    if (length < 0)
        return nullptr;
    char* text = static_cast<char*>(allocZeroed(static_cast<std::size_t>(length) + 1));
    if (text == nullptr)
        return nullptr;
    std::snprintf(text, static_cast<std::size_t>(length) + 1, pattern, record->from, record->to,
                  record->instruction, record->message, timeValue.c_str(), record->hashValue);
    return text;
}

KelvaneMessage* parseKelvaneMessage(const char* text) {
    kelvane_return_val_if_null(text, "inputText", nullptr);
    KelvaneMessage* record = allocRecord();
    if (record == nullptr)
        return nullptr;
    // A missing key leaves its field null, which hasAllFields rejects below.
    record->from = getJSONValue(text, "From");
    record->to = getJSONValue(text, "To");
    record->instruction = getJSONValue(text, "Instruction");
    record->message = getJSONValue(text, "Message");
    record->hashValue = getJSONValue(text, "HashValue");
    char* timeValue = getJSONValue(text, "TimeValue");
    bool complete = timeValue != nullptr;
    if (complete) {
        char buffer[32] = {};
        // Copies at most 19 characters into the zeroed buffer, so it stays NUL-terminated. The
        // four parts still take only the first 16.
        std::strncpy(buffer, timeValue, kReceivedTimeValueLength);
        std::free(timeValue);
        complete = setTimeParts(record, buffer);
    }
    if (!complete || !hasAllFields(record)) {
        freeKelvaneMessage(record);
        return nullptr;
    }
    return record;
}

// ---- Time value, hash, verification ----------------------------------------

unsigned long long ipcTimeValueOf(const struct tm& local) {
    const int year = local.tm_year;
    // tm_year counts years since 1900, and the leap test applies to that count. For example, 100
    // is divisible by 100 but not by 400, so it counts as not leap.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const unsigned long long yearLength = leap ? kLeapYearSeconds : kYearSeconds;
    // Years before 2015 give a negative count, taken modulo 2^64 like the rest.
    const unsigned long long years =
        static_cast<unsigned long long>(static_cast<long long>(year) - 115);
    // Seconds within the month, with tm_mday starting at 1. For example, day 2 at 03:04:05 gives
    // ((2*24+3)*60+4)*60+5 = 183845. The month itself is not counted.
    const unsigned long long inMonth = static_cast<unsigned long long>(
        ((static_cast<long long>(local.tm_mday) * 24 + local.tm_hour) * 60 + local.tm_min) * 60 +
        local.tm_sec);
    // Wraps modulo 2^64 like the year count.
    return years * yearLength + inMonth;
}

unsigned long long ipcTimeValue() {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return ipcTimeValueOf(local);
}

char* hashKelvaneMessage(const KelvaneMessage* record) {
    kelvane_return_val_if_null(record, "inputKelvaneMessage", nullptr);
    kelvane_return_val_if_null(record->from, "inputKelvaneMessage->From", nullptr);
    kelvane_return_val_if_null(record->to, "inputKelvaneMessage->To", nullptr);
    kelvane_return_val_if_null(record->instruction, "inputKelvaneMessage->Instruction", nullptr);
    kelvane_return_val_if_null(record->message, "inputKelvaneMessage->Message", nullptr);
    for (const char* part : record->timeValue)
        kelvane_return_val_if_null(part, "inputKelvaneMessage->TimeValue", nullptr);

    // The secret is loaded for each hash and is never part of the record.
    kelvane::SecretBuffer secret;
    if (!kelvane::loadMessageSecret(secret))
        return nullptr;
    // Freeing the context cleanses its state, which held the secret.
    qo::platform::OsslPtr<EVP_MD_CTX> context(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // Fields are hashed in the order from, to, the four time parts, the secret, instruction,
    // message; the sender and the checker must match it.
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) == 1 &&
              digestUpdate(context.get(), record->from) && digestUpdate(context.get(), record->to);
    for (const char* part : record->timeValue)
        ok = ok && digestUpdate(context.get(), part);
    ok = ok && EVP_DigestUpdate(context.get(), secret.data(), secret.size()) == 1 &&
         digestUpdate(context.get(), record->instruction) &&
         digestUpdate(context.get(), record->message) &&
         EVP_DigestFinal_ex(context.get(), digest, &digestLength) == 1 &&
         digestLength * 2 == kHashLength;
    if (!ok) {
        logError("hashKelvaneMessage: ", "SHA-512 failed");
        return nullptr;
    }
    return hexEncodeUpper(digest, digestLength);
}

bool verifyKelvaneMessageAt(const KelvaneMessage* record, unsigned long long now) {
    if (record == nullptr || !hasAllFields(record))
        return false;
    const unsigned long long sent = messageTimeValue(record);
    // Unsigned difference: a message from the future comes out huge.
    if (now - sent > 2) {
        char text[32];
        std::snprintf(text, sizeof text, "%llx", now);
        logWarning("KelvaneMessage now time value: ", text);
        std::snprintf(text, sizeof text, "%llx", sent);
        logWarning("KelvaneMessage message time value: ", text);
        logWarning("KelvaneMessage verify fail: ", "Replay attack");
        return false;
    }
    char* hash = hashKelvaneMessage(record);
    // Exact comparison, in a time that does not tell how much matched.
    const bool match = hash != nullptr && std::strlen(hash) == std::strlen(record->hashValue) &&
                       CRYPTO_memcmp(hash, record->hashValue, std::strlen(hash)) == 0;
    std::free(hash);
    if (isLogEnabled()) {
        if (match)
            logNormal("KelvaneMessage verify state: ", "Success");
        else
            logWarning("KelvaneMessage verify state: ", "Fail");
    }
    return match;
}

bool verifyKelvaneMessage(const KelvaneMessage* record) {
    if (record == nullptr)
        return false;
    // Checks against the current local time value from ipcTimeValue.
    return verifyKelvaneMessageAt(record, ipcTimeValue());
}
