// The adapter's dispatch table: fixed name slots so that the whole table is
// one allocation, sorted once per initialisation and then binary-searched.
#pragma once

#include "kelvane/json_map.h"

namespace qo::adapter {

using AdapterHandler = void (*)(const JsonMap* map);

enum : int { ADAPTER_MAP_CAPACITY = 1024, ADAPTER_NAME_SIZE = 128 };

struct KelvaneAdapterEntry {
    char name[ADAPTER_NAME_SIZE]; // NUL-terminated, at most 127 characters
    AdapterHandler handler;
};

struct KelvaneAdapterMap {
    KelvaneAdapterEntry entries[ADAPTER_MAP_CAPACITY];
    int count;
};

// A zero-filled table; null (reported) when it cannot be allocated.
KelvaneAdapterMap* createAdapterMap();
void freeAdapterMap(KelvaneAdapterMap* map);

// Adds `name` unless a name equal without case is already there (the first
// registration wins) or the table is full. True when added.
bool registerAdapterFunction(KelvaneAdapterMap* inputAdapterMap, const char* inputFunctionName,
                             AdapterHandler handler);

// Order of the table: characters lowered with tolower over the shorter
// length, then the shorter name first. -1, 0 or 1; 100 for a null argument.
int compareAdapterNames(const char* inputA, const char* inputB);

void sortAdapterMap(KelvaneAdapterMap* map);

// Handler of `name` between positions low and high of a sorted table, or
// null. Callers start with 0 and count - 1.
AdapterHandler BinarySearchKelvaneAdapterMap(const KelvaneAdapterMap* inputKelvaneJson,
                                             const char* name, int low, int high);

} // namespace qo::adapter
