// The work behind the two exported entry points (exports.cpp).
#pragma once

#include "kelvane/json_map.h"

namespace qo::adapter {

const char* adapterCallMethod(const char* jsonText);
const char* adapterCallJsonMapMethod(const JsonMap* map, const char* functionName);

inline constexpr char kAdapterModuleName[] = "MZTQoCAPIATLNQDAdapter";
inline constexpr char kAdapterVersion[] = "2,0,23,1107";

// "KelvaneFunctionIndex" values of the two functions the adapter answers
// itself.
enum : int { FUNCTION_INDEX_GET_VERSION = -1, FUNCTION_INDEX_RELEASE = -3 };

} // namespace qo::adapter
