// The value store: one page leaves a small text value in the gateway under a
// channel name, with the domains that may read it back and an optional
// sliding time-out; a later page of an allowed origin reads it.
//
// Values live only in this process, enciphered (AES-256-CBC) with a key and
// IV drawn at random by initSessionTable, so they never reach the disk and do
// not survive a restart. Nothing here logs a value.
//
// The entries, the domain check list and its pass flag are process-wide and
// unlocked: only the request path uses them, under the request lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvane_session {

enum : int { KELVANE_VALUE_ENTRY_COUNT = 16 };

struct ValueEntry {
    char* channel = nullptr; // null: the entry is free; compared ignoring case
    char* domainList = nullptr;
    std::int32_t timeoutMinutes = 0; // 0: no time-out
    std::int64_t expiry = 0;         // seconds since 1970 UTC; 0 without a time-out
    unsigned char* cipherText = nullptr;
    std::uint32_t cipherLength = 0;
};

// Frees every entry and draws fresh value key material from the system's
// random generator. Called by initSessionTable; the key and IV are wiped when
// the process ends.
void initValueStore();

// Stores `value` under `channel`. 0; kResultMissingParameter for a null text
// or a negative time-out; kResultValueStoreFull when all entries hold values
// whose time-outs have not run out.
[[nodiscard]] int setValue(const char* channel, const char* domainList, std::int32_t timeoutMinutes,
                           const char* value);

// The value of `channel` for a page of origin `domain`: a malloc'd text, empty
// when the channel is unknown, the origin is not allowed or the value has
// expired; null when the stored value does not decipher. The caller wipes and
// frees it. A successful read moves the expiry (sliding time-out).
[[nodiscard]] char* getValue(const char* channel, const char* domain);

// Frees the entry's texts and zeroes it; nothing for an index out of range.
void clearValueEntry(int index);

// "KelvaneAESCBC", `value` and its terminating zero byte, enciphered with the
// value key: a malloc'd ciphertext and its length, or null.
[[nodiscard]] unsigned char* aesEncryptValue(const char* value, std::size_t* cipherLength);

// Deciphers `length` bytes with the 32-byte `key` and 16-byte `iv`; a malloc'd
// text (the prefix "KelvaneAESCBC" removed when present), or null when the
// input is null, not whole blocks or not validly padded.
[[nodiscard]] char* aesDecryptValue(const unsigned char* cipher, std::size_t length,
                                    const unsigned char* key, const unsigned char* iv);

// Replaces the domain check list with the regular expressions made from
// `domainList` and clears the pass flag.
void buildDomainCheckList(const char* domainList);

// Sets the pass flag when `origin` is an http(s) URL whose host matches the
// check list.
void checkDomain(const char* origin);

bool domainCheckPassed();
const std::vector<std::string>& domainCheckList();

// Read-only view of entry `index` (0..15).
const ValueEntry& valueEntry(int index);

// Replaces the clock the store reads (seconds since 1970); null restores the
// system clock. Only tests use it, to move time.
void setValueStoreClockForTests(std::int64_t (*clock)());

// Replaces the value key and IV. Only tests use it, to check the ciphertext
// with another AES implementation.
void setValueKeyForTests(const unsigned char key[32], const unsigned char iv[16]);

} // namespace kelvane_session
