// JsonMap: the request and reply record between the page, the gateway and the
// adapter. A fixed table of up to 128 text key/value entries kept sorted by
// key without case. It crosses from the gateway into the adapter by pointer,
// so its layout is part of the interface between the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/bstr.h"

enum : int { JSON_MAP_CAPACITY = 128, JSON_MAP_TOKEN_BUDGET = 2 * JSON_MAP_CAPACITY + 1 };

struct JsonMapEntry {
    char* key;
    char* value;               // null: the entry has no text value
    unsigned char* binaryData; // consulted only when value is null
    std::uint32_t binaryLength;
};

struct JsonMap {
    JsonMapEntry entries[JSON_MAP_CAPACITY];
    char* rawText;
    std::int32_t count;
};

JsonMap* parseJsonMap(const char* inputJsonStr);
// Creates an empty map (zero-filled); null on allocation failure.
JsonMap* createJsonMap();
// Frees keys, values, binary values (the map owns them), the raw text and the
// block. Values and the raw text are wiped first: they may hold request secrets.
void freeJsonMap(JsonMap* map);

namespace kelvane {

// Owner of a map inside a module: frees it with freeJsonMap when it goes.
// The C functions above stay the boundary the adapter is called across.
struct JsonMapFree {
    void operator()(JsonMap* map) const { freeJsonMap(map); }
};
using UniqueJsonMap = std::unique_ptr<JsonMap, JsonMapFree>;

} // namespace kelvane

char* BinarySearchKelvaneJsonMap(const JsonMap* map, const char* key, int low, int high);
char* decodeJsonMapValue(const JsonMap* map, const char* key, const char* value);
char* getJsonMapValue(const JsonMap* map, const char* key);
bool getJsonMapBool(const JsonMap* map, const char* key);
long getJsonMapInt(const JsonMap* map, const char* key);
qo::platform::Bstr getJsonMapBstr(const JsonMap* map, const char* key);

// Adds or replaces (keys compared without case; a replaced key keeps its first
// spelling). A new key on a full map is logged as a warning and not stored.
// Returns 0.
int setJsonMapValue(JsonMap* map, const char* key, const char* value);
int setJsonMapResult(JsonMap* map, int result);
char* jsonMapToString(const JsonMap* map);
void displayJsonMap(const JsonMap* map);

// Parameter check: while on, a missing key (other than the optional keys that
// contain "Kelvane" or "topui") is logged and sets the error to
// kelvane::kResultParameterError.
void setJsonMapParameterCheck(bool on);
bool jsonMapParameterCheck();
int jsonMapParameterCheckError();
void clearJsonMapParameterCheckError();

// The key order of the map: case ignored (C locale), reduced to -1, 0 or 1.
int jsonMapCompareKeys(const char* a, const char* b);

// The AES-256-CBC routine shared by enciphered values and the value store.
// Decrypts `length` bytes with the 32-byte key and 16-byte IV and removes the
// PKCS#7 padding. Returns a malloc'd NUL-terminated plaintext, or null.
char* kelvaneAesCbcDecrypt(const unsigned char* key, const unsigned char* iv,
                           const unsigned char* data, std::size_t length, std::size_t* outLength);
// Encrypts with PKCS#7 padding; malloc'd ciphertext or null.
unsigned char* kelvaneAesCbcEncrypt(const unsigned char* key, const unsigned char* iv,
                                    const unsigned char* data, std::size_t length,
                                    std::size_t* outLength);

enum : std::size_t { KELVANE_AES_KEY_LENGTH = 32, KELVANE_AES_IV_LENGTH = 16 };

// The fixed IV of enciphered values when the machine setting does not name
// one. Pages that encipher values must use the same IV.
extern const unsigned char kelvaneDefaultValueIv[KELVANE_AES_IV_LENGTH];

// The IV in effect: the local-machine registry value "EncryptedValueIV" of
// "Software\MZTKelvane" (binary, exactly 16 bytes), else the default.
void kelvaneValueIv(unsigned char iv[KELVANE_AES_IV_LENGTH]);
