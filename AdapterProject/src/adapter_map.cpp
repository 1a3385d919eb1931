/*
 * Keeps the dispatch table: registerAdapterFunction appends a name and handler unless the name is
 * already there ignoring case or all slots are used, sortAdapterMap orders the slots with
 * compareAdapterNames through qsort, and BinarySearchKelvaneAdapterMap then halves the range
 * recursively. The table is one calloc'd block, so freeing it needs no per-entry work.
 */
#include "adapter_map.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "kelvane/log.h"
#include "kelvane/tools.h"

namespace qo::adapter {

namespace {

int compareEntries(const void* a, const void* b) {
    return compareAdapterNames(static_cast<const KelvaneAdapterEntry*>(a)->name,
                               static_cast<const KelvaneAdapterEntry*>(b)->name);
}

// The cast keeps negative char values, for which tolower is undefined, out of tolower.
int lowered(char c) {
    return std::tolower(static_cast<unsigned char>(c));
}

} // namespace

KelvaneAdapterMap* createAdapterMap() {
    auto* map = static_cast<KelvaneAdapterMap*>(std::calloc(1, sizeof(KelvaneAdapterMap)));
    if (map == nullptr)
        KELVANE_REPORT_MEMORY();
    return map;
}

void freeAdapterMap(KelvaneAdapterMap* map) {
    std::free(map);
}

bool registerAdapterFunction(KelvaneAdapterMap* inputAdapterMap, const char* inputFunctionName,
                             AdapterHandler handler) {
    kelvane_return_val_if_null(inputAdapterMap, "inputAdapterMap", false);
    kelvane_return_val_if_null(inputFunctionName, "inputFunctionName", false);
    // Each registration scans every earlier name, so filling n slots costs about n*n/2
    // comparisons.
    for (int i = 0; i < inputAdapterMap->count; ++i) {
        if (strcasecmp(inputAdapterMap->entries[i].name, inputFunctionName) == 0) {
            logWarning("Function name already exist: ", inputFunctionName);
            return false;
        }
    }
    if (inputAdapterMap->count >= ADAPTER_MAP_CAPACITY) {
        logWarning("Adapter function table is full: ", inputFunctionName);
        return false;
    }
    KelvaneAdapterEntry& entry = inputAdapterMap->entries[inputAdapterMap->count];
    // A longer name is cut to 127 characters; the slot is always terminated.
    std::snprintf(entry.name, sizeof entry.name, "%s", inputFunctionName);
    entry.handler = handler;
    ++inputAdapterMap->count;
    logNormal("Enable adapter func: ", inputFunctionName);
    return true;
}

int compareAdapterNames(const char* inputA, const char* inputB) {
    kelvane_return_val_if_null(inputA, "inputA", 100);
    kelvane_return_val_if_null(inputB, "inputB", 100);
    const std::size_t lengthA = std::strlen(inputA);
    const std::size_t lengthB = std::strlen(inputB);
    const std::size_t shorter = lengthA < lengthB ? lengthA : lengthB;
    // "abc" against "ABD" gives -1 at the third character; "ab" against "abc" ties over two
    // characters and the shorter wins with -1.
    for (std::size_t i = 0; i < shorter; ++i) {
        const int a = lowered(inputA[i]);
        const int b = lowered(inputB[i]);
        if (a != b)
            return a < b ? -1 : 1;
    }
    if (lengthA == lengthB)
        return 0;
    return lengthA < lengthB ? -1 : 1;
}

void sortAdapterMap(KelvaneAdapterMap* map) {
    kelvane_return_if_null(map, "inputAdapterMap");
    std::qsort(map->entries, static_cast<std::size_t>(map->count), sizeof(KelvaneAdapterEntry),
               compareEntries);
}

AdapterHandler BinarySearchKelvaneAdapterMap(const KelvaneAdapterMap* inputKelvaneJson,
                                             const char* name, int low, int high) {
    kelvane_return_val_if_null(inputKelvaneJson, "inputKelvaneJson", nullptr);
    kelvane_return_val_if_null(name, "FunctionName", nullptr);
    const int count = inputKelvaneJson->count;
    // For low 0 and high 120, mid is 60.
    const int mid = (low + high) / 2;
    // An empty table or a range a caller got wrong finds nothing instead of
    // reading outside the table.
    if (count <= 0 || low < 0 || mid < 0 || mid >= count)
        return nullptr;
    const KelvaneAdapterEntry& entry = inputKelvaneJson->entries[mid];
    // A name over 127 characters never matches here, since the slot holds only its first 127; the
    // cut comparison below then gives 0 and the search ends with null.
    if (strcasecmp(entry.name, name) == 0)
        return entry.handler;
    if (low >= high)
        return nullptr;

    // A name longer than a slot can hold is compared by the part that a slot
    // would keep.
    char scratch[ADAPTER_NAME_SIZE];
    std::snprintf(scratch, sizeof scratch, "%s", name);
    const int order = compareAdapterNames(entry.name, scratch);
    // The slot sorts before the name, so the name can only lie to the right of mid.
    if (order < 0) {
        if (mid + 1 < count)
            return BinarySearchKelvaneAdapterMap(inputKelvaneJson, name, mid + 1, high);
        return nullptr;
    }
    if (order > 0) {
        // Low 0 and high 1 give mid 0: with nothing before slot 0 the search ends.
        if (low + high < 2)
            return nullptr;
        return BinarySearchKelvaneAdapterMap(inputKelvaneJson, name, low, mid - 1);
    }
    logWarning("BinarySearchKelvaneAdapterMap Compare_Same!", nullptr);
    return nullptr;
}

} // namespace qo::adapter
