// The only two symbols the adapter library exports (see adapter.map).
#include "adapter/adapter_exports.h"

#include "adapter_entry.h"

extern "C" {

KELVANE_ADAPTER_EXPORT const char* callMethod(const char* jsonText) {
    return qo::adapter::adapterCallMethod(jsonText);
}

KELVANE_ADAPTER_EXPORT const char* callJsonMapMethod(const JsonMap* map, const char* functionName) {
    return qo::adapter::adapterCallJsonMapMethod(map, functionName);
}

} // extern "C"
