// The adapter library's exports, as the gateway binds them after loading a
// session's copy with dlopen(RTLD_NOW | RTLD_LOCAL).
//
// Both return the copy's result text: never null, owned by the copy and valid
// until the next call into either export of the same copy. Calls into one
// copy must not overlap.
#pragma once

#include "kelvane/json_map.h"

#define KELVANE_ADAPTER_EXPORT __attribute__((visibility("default")))

extern "C" {

// `jsonText`: one JSON object naming the function under "FunctionName".
KELVANE_ADAPTER_EXPORT const char* callMethod(const char* jsonText);

// `map` is only read; the caller frees it. A "FunctionName" entry in the map
// is ignored: the name comes from `functionName`.
KELVANE_ADAPTER_EXPORT const char* callJsonMapMethod(const JsonMap* map, const char* functionName);

} // extern "C"

using KelvaneCallMethodFn = const char* (*)(const char* jsonText);
using KelvaneCallJsonMapMethodFn = const char* (*)(const JsonMap* map, const char* functionName);

inline constexpr char kKelvaneAdapterCallMethod[] = "callMethod";
inline constexpr char kKelvaneAdapterCallJsonMapMethod[] = "callJsonMapMethod";
