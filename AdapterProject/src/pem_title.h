// The PEM title parameter: the one parameter the component takes as a
// VARIANT, in the system code page rather than UTF-8.
#pragma once

#include "kelvane/json_map.h"
#include "platform/com.h"

namespace qo::adapter {

// A VARIANT string of the value under `key`; its string is null when the key
// is absent. The caller clears it with variantClear.
qo::platform::Variant pemTitleVariant(const JsonMap* map, const char* key);

} // namespace qo::adapter
