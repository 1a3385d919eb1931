// The argument check every JsonMap reader starts with.
#pragma once

#include "kelvane/json_map.h"
#include "kelvane/tools.h"

// False, with the missing argument reported, when the map or the key is null.
inline bool jsonMapAndKeyGiven(const JsonMap* map, const char* key) {
    if (map == nullptr) {
        KELVANE_REPORT_NULL("inputKelvaneJson");
        return false;
    }
    if (key == nullptr) {
        KELVANE_REPORT_NULL("inputKey");
        return false;
    }
    return true;
}
