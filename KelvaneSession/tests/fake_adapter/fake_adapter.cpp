// A stand-in adapter for the session tests. Built several times with
// different switches: which entry points it exports and what it answers to
// the version query. Its state (a call counter) is per loaded copy, which is
// what lets the tests see that each session has its own copy.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <strings.h>

#include "kelvane/json_map.h"

#ifndef FAKE_VERSION_TEXT
#define FAKE_VERSION_TEXT "2,0,23,1107"
#endif

namespace {

char gAnswer[4096];
int gCounter = 0;

const char* valueOf(const JsonMap* map, const char* key) {
    for (int i = 0; i < map->count; ++i) {
        if (map->entries[i].key != nullptr && strcasecmp(map->entries[i].key, key) == 0)
            return map->entries[i].value;
    }
    return nullptr;
}

// Appends a line naming this copy to the file the test names, so that a
// test can see which copies were told to release.
void noteRelease() {
    const char* logPath = std::getenv("KELVANE_FAKE_ADAPTER_LOG");
    if (logPath == nullptr)
        return;
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&noteRelease), &info);
    if (FILE* file = std::fopen(logPath, "a")) {
        std::fprintf(file, "release %s\n", info.dli_fname != nullptr ? info.dli_fname : "?");
        std::fclose(file);
    }
}

// A crash inside an adapter, for the tests of the crash dumps and of the
// monitor's restart: writes through a null pointer that the compiler cannot
// know to be null (a variable no test sets), so no optimisation removes it.
[[gnu::noinline]] void crashInAdapter() {
    auto* nowhere = reinterpret_cast<volatile char*>(std::getenv("KELVANE_FAKE_ADAPTER_NOWHERE"));
    *nowhere = 1;
}

[[maybe_unused]] const char* answer(const JsonMap* map, const char* name) {
    if (std::strcmp(name, "Kelvane_GetVersion") == 0) {
        std::snprintf(gAnswer, sizeof gAnswer, "%s", FAKE_VERSION_TEXT);
    } else if (std::strcmp(name, "Kelvane_Release") == 0) {
        noteRelease();
        gCounter = 0;
        gAnswer[0] = '\0';
    } else if (std::strcmp(name, "Count") == 0) {
        std::snprintf(gAnswer, sizeof gAnswer, "%d", ++gCounter);
    } else if (std::strcmp(name, "Reverse") == 0) {
        const char* data = map != nullptr ? valueOf(map, "Data") : nullptr;
        std::size_t length = data != nullptr ? std::strlen(data) : 0;
        if (length >= sizeof gAnswer)
            length = sizeof gAnswer - 1;
        for (std::size_t i = 0; i < length; ++i)
            gAnswer[i] = data[length - 1 - i];
        gAnswer[length] = '\0';
    } else if (std::strcmp(name, "CrashHere") == 0) {
        crashInAdapter();
    } else if (std::strcmp(name, "TwoLines") == 0) {
        std::snprintf(gAnswer, sizeof gAnswer, "first line\nsecond line");
    } else {
        std::snprintf(gAnswer, sizeof gAnswer, "FAKE:%s", name);
    }
    return gAnswer;
}

} // namespace

extern "C" {

#ifdef FAKE_EXPORT_JSON_MAP
__attribute__((visibility("default"))) const char* callJsonMapMethod(const JsonMap* map,
                                                                     const char* name) {
    return answer(map, name != nullptr ? name : "");
}
#endif

#ifdef FAKE_EXPORT_TEXT
__attribute__((visibility("default"))) const char* callMethod(const char* json) {
    std::snprintf(gAnswer, sizeof gAnswer, "TEXT:%s", json != nullptr ? json : "");
    return gAnswer;
}
#endif

// Something exported in every build, so that "neither entry point" is a
// library that loads and has symbols, only not the two the service needs.
__attribute__((visibility("default"))) int fakeAdapterMarker() {
    return 1;
}
}
