// Owners for the buffers and texts the crypto layers hand back, so that
// every member path frees (and wipes) its temporaries however it ends.
// Handles have theirs beside the layers' interface (qocapi::UniqueHandle).
#pragma once

#include <cstdint>
#include <string_view>

#include "qocapi/handle.h"

namespace mztqocapi {

struct OwnedBlob {
    QoBlob blob;
    OwnedBlob() = default;
    OwnedBlob(const OwnedBlob&) = delete;
    OwnedBlob& operator=(const OwnedBlob&) = delete;
    ~OwnedBlob() { qoxCAPIFreeBlob(&blob); }
    std::string_view view() const {
        return {reinterpret_cast<const char*>(blob.data), blob.data != nullptr ? blob.length : 0};
    }
};

// A text (char* or char16_t*) the crypto layers allocated.
template <class Char> struct OwnedText {
    Char* text = nullptr;
    OwnedText() = default;
    OwnedText(const OwnedText&) = delete;
    OwnedText& operator=(const OwnedText&) = delete;
    ~OwnedText() { qoxCAPIFree(text); }
};

} // namespace mztqocapi
