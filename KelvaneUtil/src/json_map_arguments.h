// The argument check every JsonMap reader starts with.
#pragma once

#include "kelvane/json_map.h"
#include "kelvane/tools.h"

// False, with the missing argument reported, when the map or the key is null.
inline bool jsonMapAndKeyGiven(const JsonMap* map, const char* key) {
    kelvane_return_val_if_null(map, "inputKelvaneJson", false);
    kelvane_return_val_if_null(key, "inputKey", false);
    return true;
}
