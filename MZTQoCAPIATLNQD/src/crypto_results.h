// Owner for the texts the crypto layers hand back, so that every member
// path frees its temporaries however it ends. Handles and buffers have
// theirs beside the layers' interface (qocapi::UniqueHandle, UniqueBlob).
#pragma once

#include <cstdint>

#include "qocapi/handle.h"

namespace mztqocapi {

// A text (char* or char16_t*) the crypto layers allocated.
template <class Char> struct OwnedText {
    Char* text = nullptr;
    OwnedText() = default;
    OwnedText(const OwnedText&) = delete;
    OwnedText& operator=(const OwnedText&) = delete;
    ~OwnedText() { qoxCAPIFree(text); }
};

} // namespace mztqocapi
