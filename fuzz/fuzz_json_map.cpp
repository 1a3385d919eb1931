// The JSON map as the gateway and the adapter use it: parse a request text,
// read every entry through each getter (flag keys in the text drive the
// decoding), change a few keys, serialize, display and free.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "isolated_folders.h"
#include "kelvane/json_map.h"
#include "kelvane/log.h"
#include "kelvane/status_codes.h"
#include "platform/bstr.h"
#include "platform/folders.h"

namespace {

// All platform folders go into a private tree below $TMPDIR, and the log is
// switched on at level 4: the display and decoding code runs in full, but
// the level-5 lines are dropped before any file is written.
void isolate() {
    fuzz_support::isolateFolders("fuzz_json_map");
    const std::string tempFolder = qo::platform::userTempFolder();
    std::ofstream ini(tempFolder + "/MZTKelvane.ini");
    ini << "[MZTKelvane]\nLog File=" << fuzz_support::isolatedRoot() << "/fuzz.log\nLog Level=4\n";
    ini.close();
    if (!setLog("fuzz"))
        std::fprintf(stderr, "fuzz_json_map: logging could not be switched on\n");
}

// A parsed map is sorted (unless the parse stopped early, which leaves the
// raw text unset): every stored key must then be found.
void checkEveryKeyIsFound(const JsonMap* map) {
    if (map->count < 0 || map->count > JSON_MAP_CAPACITY)
        __builtin_trap();
    if (map->rawText == nullptr)
        return;
    for (int i = 0; i < map->count; ++i) {
        char* value = BinarySearchKelvaneJsonMap(map, map->entries[i].key, 0, map->count - 1);
        if (value == nullptr)
            __builtin_trap();
        std::free(value);
    }
}

void readEveryEntry(const JsonMap* map) {
    for (int i = 0; i < map->count; ++i) {
        const char* key = map->entries[i].key;
        std::free(getJsonMapValue(map, key));
        (void)getJsonMapBool(map, key);
        (void)getJsonMapInt(map, key);
        qo::platform::bstrFree(getJsonMapBstr(map, key));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    isolate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // What a C text of these bytes is: NUL-terminated, ending at a NUL.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const kelvane::UniqueJsonMap owner(parseJsonMap(text.c_str()));
    JsonMap* map = owner.get();
    if (map == nullptr)
        return 0;
    checkEveryKeyIsFound(map);

    readEveryEntry(map);
    setJsonMapParameterCheck(true);
    std::free(getJsonMapValue(map, "PIN"));
    std::free(getJsonMapValue(map, "topuidetect"));
    setJsonMapParameterCheck(false);
    clearJsonMapParameterCheckError();

    char* reply = jsonMapToString(map);
    if (reply == nullptr || reply[0] != '{' || reply[std::strlen(reply) - 1] != '}')
        __builtin_trap();
    std::free(reply);

    // Change the map as the gateway does: the result, a key the text holds
    // (in another case), a null value; then decipher the last value, whatever
    // it is, with the text's secret or one of the right size.
    setJsonMapResult(map, kelvane::kResultParameterError);
    if (map->count > 0) {
        std::string first = map->entries[0].key;
        const std::string last = map->entries[map->count - 1].key;
        for (char& c : first)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        setJsonMapValue(map, first.c_str(), "replaced");
        setJsonMapValue(map, "fuzz_null", nullptr);
        setJsonMapValue(map, (last + "_KelvaneEncryptFlag").c_str(), "true");
        char* secret = BinarySearchKelvaneJsonMap(map, "Kelvane_share_secret", 0, map->count - 1);
        if (secret == nullptr)
            setJsonMapValue(map, "Kelvane_share_secret", "0123456789abcdef0123456789ABCDEF");
        std::free(secret);
        std::free(getJsonMapValue(map, last.c_str()));
    }
    readEveryEntry(map);
    reply = jsonMapToString(map);
    std::free(reply);
    displayJsonMap(map);
    return 0;
}
