// JsonMap: parsing, lookup, setting, serialization and display. The decoding
// of flagged values lives in json_map_decode.cpp.
#include "kelvane/json_map.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <strings.h>

#include "json_map_arguments.h"
#include "kelvane/log.h"
#include "kelvane/secret_keys.h"
#include "kelvane/status_codes.h"
#include "kelvane/tools.h"
#include "platform/secure_wipe.h"

#define JSMN_STATIC
#include <jsmn.h>

namespace {

// Both deliverables that share a map must agree on its layout.
static_assert(sizeof(JsonMapEntry) == 32, "JsonMapEntry layout changed");
static_assert(sizeof(JsonMap) == JSON_MAP_CAPACITY * sizeof(JsonMapEntry) + 16,
              "JsonMap layout changed");

bool parameterCheckOn = false;
int parameterCheckError = 0;

// Set while displayJsonMap runs on this thread: an enciphered flag value read
// during the display would otherwise display the map again, without end.
thread_local bool displaying = false;

// Keys compare in the C locale whatever locale the process runs in, so the
// gateway and the adapter always sort alike.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

int countInUse(const JsonMap* map) {
    if (map->count < 0)
        return 0;
    return map->count > JSON_MAP_CAPACITY ? JSON_MAP_CAPACITY : map->count;
}

int compareEntries(const void* a, const void* b) {
    return jsonMapCompareKeys(static_cast<const JsonMapEntry*>(a)->key,
                              static_cast<const JsonMapEntry*>(b)->key);
}

void sortEntries(JsonMap* map) {
    qsort(map->entries, static_cast<std::size_t>(countInUse(map)), sizeof(JsonMapEntry),
          compareEntries);
}

// Applies one replacement over the whole text, left to right, without
// overlap. Every replacement is shorter than its pattern, so it works in
// place; the freed tail is zeroed because values may be secrets.
void replaceInPlace(char* text, const char* pattern, char replacement) {
    const std::size_t patternLength = std::strlen(pattern);
    char* read = text;
    char* write = text;
    while (*read != '\0') {
        if (std::strncmp(read, pattern, patternLength) == 0) {
            *write++ = replacement;
            read += patternLength;
        } else {
            *write++ = *read++;
        }
    }
    std::memset(write, 0, static_cast<std::size_t>(read - write) + 1);
}

// The only escapes the pages rely on, applied one after another in this
// order; anything else (a doubled backslash, other \u escapes) stays as sent.
void decodeValueEscapes(char* value) {
    // Every escape starts with a backslash; most values have none.
    if (std::strchr(value, '\\') == nullptr)
        return;
    replaceInPlace(value, "\\r", '\r');
    replaceInPlace(value, "\\n", '\n');
    replaceInPlace(value, "\\t", '\t');
    replaceInPlace(value, "\\u000f", '\x0f');
    replaceInPlace(value, "\\u000e", '\x0e');
    replaceInPlace(value, "\\u001b", '\x1b');
    replaceInPlace(value, "\\\"", '"');
}

void logParseError(std::size_t length) {
    logError("jsmn parse error", nullptr);
    // The rejected text is a request and may carry a PIN or the share
    // secret, so only its size reaches the log.
    char note[64];
    std::snprintf(note, sizeof note, "(%zu bytes, not logged)", length);
    logError("Error json: ", note);
}

bool isOptionalKey(const char* key) {
    return std::strstr(key, "Kelvane") != nullptr || std::strstr(key, "topui") != nullptr;
}

char* keyAbsent(const char* key) {
    if (parameterCheckOn && !isOptionalKey(key)) {
        logWarning("Json map key not found: ", key);
        parameterCheckError = kelvane::kResultParameterError;
    }
    return nullptr;
}

char* copyFoundValue(const JsonMapEntry& entry) {
    if (entry.value != nullptr) {
        char* copy = copyText(entry.value);
        if (copy == nullptr)
            KELVANE_REPORT_MEMORY();
        return copy;
    }
    if (entry.binaryData != nullptr) {
        // Terminated as well, so that text getters never read past the end.
        auto* copy = static_cast<char*>(std::malloc(entry.binaryLength + std::size_t{1}));
        if (copy == nullptr) {
            KELVANE_REPORT_MEMORY();
            return nullptr;
        }
        std::memcpy(copy, entry.binaryData, entry.binaryLength);
        copy[entry.binaryLength] = '\0';
        return copy;
    }
    return nullptr;
}

char* searchRange(const JsonMap* map, const char* key, long long low, long long high) {
    const int count = countInUse(map);
    const long long mid = (low + high) >> 1;
    // Ranges outside the table (count 0, or odd bounds from a caller) find
    // nothing instead of reading past it.
    if (count == 0 || mid < 0 || mid >= count)
        return keyAbsent(key);
    const JsonMapEntry& entry = map->entries[mid];
    if (entry.key == nullptr)
        return keyAbsent(key);
    if (jsonMapCompareKeys(entry.key, key) == 0)
        return copyFoundValue(entry);
    if (low >= high)
        return keyAbsent(key);
    const int order = jsonMapCompareKeys(entry.key, key);
    if (order < 0) {
        if (mid + 1 < count)
            return searchRange(map, key, mid + 1, high);
        return keyAbsent(key);
    }
    if (order > 0) {
        if (low + high > 1)
            return searchRange(map, key, low, mid - 1);
        return keyAbsent(key);
    }
    logWarning("BinarySearchKelvaneJsonMap Compare_Same!", nullptr);
    return keyAbsent(key);
}

bool isTrueText(const char* text) {
    return text != nullptr && jsonMapCompareKeys(text, "true") == 0;
}

char* formatText(const char* format, const char* argument) {
    const int length = std::snprintf(nullptr, 0, format, argument);
    if (length < 0)
        return nullptr;
    auto* text = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
    if (text == nullptr)
        return nullptr;
    std::snprintf(text, static_cast<std::size_t>(length) + 1, format, argument);
    return text;
}

// Whether a value must be masked in the log. `lowerLabel` is the key with
// ": " in lower case.
bool shouldMask(const JsonMap* map, const char* key, const char* lowerLabel) {
    // Named secrets first: their companion flag keys carry the product word.
    if (kelvane::isSecretRequestKey(key))
        return true;
    // The share secret is the AES key of enciphered values: it never reaches
    // the log, although it carries the product word.
    if (std::strstr(lowerLabel, "secret") != nullptr)
        return true;
    if (std::strstr(lowerLabel, "kelvane") != nullptr)
        return false;
    // Keys of other adapters that are not listed by name.
    if (std::strstr(lowerLabel, "pin") != nullptr || std::strstr(lowerLabel, "pw") != nullptr ||
        std::strstr(lowerLabel, "pass") != nullptr)
        return true;
    char* hideKey = formatText("%s_KelvaneHide", key);
    if (hideKey == nullptr) {
        // Without the flag's name the value cannot be shown safely.
        KELVANE_REPORT_MEMORY();
        return true;
    }
    const bool hide = getJsonMapBool(map, hideKey);
    std::free(hideKey);
    return hide;
}

// Writes one entry; false after an allocation failure.
bool displayEntry(const JsonMap* map, const JsonMapEntry& entry) {
    char* label = formatText("%s: ", entry.key != nullptr ? entry.key : "");
    if (label == nullptr) {
        KELVANE_REPORT_MEMORY();
        return false;
    }
    if (entry.value == nullptr) {
        logNormal(label, entry.binaryData != nullptr ? "[binary_value]" : "[empty]");
        std::free(label);
        return true;
    }
    char* lowerLabel = toLowerCopy(label);
    if (lowerLabel == nullptr) {
        KELVANE_REPORT_MEMORY();
        std::free(label);
        return false;
    }
    if (shouldMask(map, entry.key != nullptr ? entry.key : "", lowerLabel)) {
        // A fixed mask: not one character of the value, only its size.
        char mask[48];
        std::snprintf(mask, sizeof mask, "******** (%zu bytes)", std::strlen(entry.value));
        logNormal(label, mask);
    } else {
        logNormal(label, entry.value);
    }
    std::free(lowerLabel);
    std::free(label);
    return true;
}

} // namespace

int jsonMapCompareKeys(const char* a, const char* b) {
    if (a == nullptr)
        a = "";
    if (b == nullptr)
        b = "";
    const locale_t locale = cLocale();
    const int result = locale != nullptr ? strcasecmp_l(a, b, locale) : strcasecmp(a, b);
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

JsonMap* createJsonMap() {
    auto* map = static_cast<JsonMap*>(std::calloc(1, sizeof(JsonMap)));
    if (map == nullptr)
        KELVANE_REPORT_MEMORY();
    return map;
}

JsonMap* parseJsonMap(const char* inputJsonStr) {
    kelvane_return_val_if_null(inputJsonStr, "inputJsonStr", nullptr);
    const std::size_t length = std::strlen(inputJsonStr);
    jsmntok_t tokens[JSON_MAP_TOKEN_BUDGET];
    jsmn_parser parser;
    jsmn_init(&parser);
    // Token offsets are ints; a longer text cannot be a request anyway.
    const int tokenCount =
        length > INT_MAX ? JSMN_ERROR_INVAL
                         : jsmn_parse(&parser, inputJsonStr, length, tokens, JSON_MAP_TOKEN_BUDGET);
    if (tokenCount < 2 || tokenCount > JSON_MAP_TOKEN_BUDGET) {
        logParseError(length);
        return nullptr;
    }

    JsonMap* map = createJsonMap();
    if (map == nullptr)
        return nullptr;

    // Pairs are taken from the end; token 0 is the outer object and a nested
    // object's own tokens pair up like the others.
    for (int keyIndex = tokenCount - 2; keyIndex > 0 && map->count < JSON_MAP_CAPACITY;
         keyIndex -= 2) {
        const jsmntok_t& keyToken = tokens[keyIndex];
        const jsmntok_t& valueToken = tokens[keyIndex + 1];
        char* key = copySubstring(inputJsonStr, static_cast<std::size_t>(keyToken.start),
                                  static_cast<std::size_t>(keyToken.end));
        if (key == nullptr) {
            // Also an empty key: the map is returned as built so far.
            KELVANE_REPORT_MEMORY();
            return map;
        }
        char* value = valueToken.end > valueToken.start
                          ? copySubstring(inputJsonStr, static_cast<std::size_t>(valueToken.start),
                                          static_cast<std::size_t>(valueToken.end))
                          : copyText("");
        if (value == nullptr) {
            std::free(key);
            KELVANE_REPORT_MEMORY();
            return map;
        }
        decodeValueEscapes(value);
        map->entries[map->count].key = key;
        map->entries[map->count].value = value;
        ++map->count;
    }

    sortEntries(map);
    map->rawText = copyText(inputJsonStr);
    if (map->rawText == nullptr)
        KELVANE_REPORT_MEMORY();
    return map;
}

void freeJsonMap(JsonMap* map) {
    if (map == nullptr)
        return;
    const int count = countInUse(map);
    for (int i = 0; i < count; ++i) {
        JsonMapEntry& entry = map->entries[i];
        std::free(entry.key);
        wipeAndFree(entry.value);
        if (entry.binaryData != nullptr) {
            qo::platform::wipeSecret(entry.binaryData, entry.binaryLength);
            std::free(entry.binaryData);
        }
    }
    wipeAndFree(map->rawText);
    std::free(map);
}

char* BinarySearchKelvaneJsonMap(const JsonMap* map, const char* key, int low, int high) {
    if (!jsonMapAndKeyGiven(map, key))
        return nullptr;
    return searchRange(map, key, low, high);
}

char* getJsonMapValue(const JsonMap* map, const char* key) {
    if (!jsonMapAndKeyGiven(map, key))
        return nullptr;
    char* stored = BinarySearchKelvaneJsonMap(map, key, 0, countInUse(map) - 1);
    if (stored == nullptr)
        return nullptr;
    char* decoded = decodeJsonMapValue(map, key, stored);
    wipeAndFree(stored);
    return decoded;
}

bool getJsonMapBool(const JsonMap* map, const char* key) {
    if (!jsonMapAndKeyGiven(map, key))
        return false;
    char* value = getJsonMapValue(map, key);
    const bool result = isTrueText(value);
    wipeAndFree(value);
    return result;
}

long getJsonMapInt(const JsonMap* map, const char* key) {
    if (!jsonMapAndKeyGiven(map, key))
        return 0;
    char* value = getJsonMapValue(map, key);
    if (value == nullptr)
        return 0;
    long result;
    if (isTrueText(value))
        result = 1;
    else if (jsonMapCompareKeys(value, "false") == 0)
        result = 0;
    else
        result = std::strtol(value, nullptr, 10); // atol's reading, defined on overflow
    wipeAndFree(value);
    return result;
}

qo::platform::Bstr getJsonMapBstr(const JsonMap* map, const char* key) {
    if (!jsonMapAndKeyGiven(map, key))
        return nullptr;
    char* value = getJsonMapValue(map, key);
    if (value == nullptr)
        return qo::platform::bstrFromText(u"");
    char16_t* wide = utf8ToWide(value);
    wipeAndFree(value);
    if (wide == nullptr) {
        KELVANE_REPORT_MEMORY();
        return qo::platform::bstrFromText(u"");
    }
    qo::platform::Bstr result = qo::platform::bstrFromText(wide);
    std::size_t units = 0;
    while (wide[units] != u'\0')
        ++units;
    // The adapter reads PINs this way: wipe the intermediate copy.
    qo::platform::wipeSecret(wide, units * sizeof(char16_t));
    std::free(wide);
    return result;
}

int setJsonMapValue(JsonMap* map, const char* key, const char* value) {
    kelvane_return_val_if_null(map, "inputKelvaneJson", 0);
    kelvane_return_val_if_null(key, "Key", 0);
    char* valueCopy = nullptr;
    if (value != nullptr) {
        valueCopy = copyText(value);
        if (valueCopy == nullptr) {
            KELVANE_REPORT_MEMORY();
            return 0;
        }
    }
    const int count = countInUse(map);
    for (int i = 0; i < count; ++i) {
        JsonMapEntry& entry = map->entries[i];
        if (jsonMapCompareKeys(entry.key, key) == 0) {
            wipeAndFree(entry.value);
            entry.value = valueCopy;
            return 0;
        }
    }
    if (count >= JSON_MAP_CAPACITY) {
        // The record has no room; the caller's map stays as it was.
        logWarning("Json map is full, key not stored: ", key);
        wipeAndFree(valueCopy);
        return 0;
    }
    char* keyCopy = copyText(key);
    if (keyCopy == nullptr) {
        KELVANE_REPORT_MEMORY();
        wipeAndFree(valueCopy);
        return 0;
    }
    map->entries[count].key = keyCopy;
    map->entries[count].value = valueCopy;
    map->entries[count].binaryData = nullptr;
    map->entries[count].binaryLength = 0;
    map->count = count + 1;
    sortEntries(map);
    return 0;
}

int setJsonMapResult(JsonMap* map, int result) {
    kelvane_return_val_if_null(map, "inputKelvaneJson", 0);
    char text[64];
    std::snprintf(text, sizeof text, "%d", result);
    return setJsonMapValue(map, "result", text);
}

char* jsonMapToString(const JsonMap* map) {
    kelvane_return_val_if_null(map, "inputKelvaneJson", nullptr);
    const int count = countInUse(map);
    char* encoded[JSON_MAP_CAPACITY] = {};
    std::size_t total = 2 + 1; // braces and the terminator
    int written = 0;
    bool failed = false;
    for (int i = 0; i < count && !failed; ++i) {
        const JsonMapEntry& entry = map->entries[i];
        if (entry.value == nullptr)
            continue;
        const std::size_t valueLength = std::strlen(entry.value);
        encoded[i] = valueLength == 0
                         ? copyText("")
                         : base64EncodeBytes(reinterpret_cast<const unsigned char*>(entry.value),
                                             valueLength);
        if (encoded[i] == nullptr) {
            failed = true;
            break;
        }
        // "key": "value" plus the ", " before every entry but the first
        const char* key = entry.key != nullptr ? entry.key : "";
        total += std::strlen(key) + std::strlen(encoded[i]) + 6 + (written > 0 ? 2 : 0);
        ++written;
    }
    char* text = failed ? nullptr : static_cast<char*>(std::malloc(total));
    if (text != nullptr) {
        char* out = text;
        *out++ = '{';
        bool first = true;
        for (int i = 0; i < count; ++i) {
            if (encoded[i] == nullptr)
                continue;
            const int n = std::snprintf(out, total - static_cast<std::size_t>(out - text),
                                        "%s\"%s\": \"%s\"", first ? "" : ", ",
                                        map->entries[i].key != nullptr ? map->entries[i].key : "",
                                        encoded[i]);
            out += n;
            first = false;
        }
        *out++ = '}';
        *out = '\0';
    } else {
        KELVANE_REPORT_MEMORY();
    }
    for (char* value : encoded)
        wipeAndFree(value);
    return text;
}

void displayJsonMap(const JsonMap* map) {
    if (!isLogEnabled() || displaying)
        return;
    kelvane_return_if_null(map, "inputKelvaneJson");
    displaying = true;
    logNormal("= DISPLAY PARAMETER", " ===== start =====");
    const int count = countInUse(map);
    for (int i = 0; i < count; ++i) {
        if (!displayEntry(map, map->entries[i]))
            break;
    }
    logNormal("= DISPLAY PARAMETER", " ===== end =====");
    displaying = false;
}

void setJsonMapParameterCheck(bool on) {
    parameterCheckOn = on;
}

bool jsonMapParameterCheck() {
    return parameterCheckOn;
}

int jsonMapParameterCheckError() {
    return parameterCheckError;
}

void clearJsonMapParameterCheckError() {
    parameterCheckError = 0;
}
