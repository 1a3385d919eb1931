// Owners for what the crypto layers hand back, so that every member path
// frees (and wipes) its temporaries however it ends.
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

struct OwnedHandle {
    QoHandle* handle = nullptr;
    OwnedHandle() = default;
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { qoxCAPIReleaseHandle(handle); }
};

struct OwnedHandles {
    QoHandle** handles = nullptr;
    std::uint32_t count = 0;
    OwnedHandles() = default;
    OwnedHandles(const OwnedHandles&) = delete;
    OwnedHandles& operator=(const OwnedHandles&) = delete;
    ~OwnedHandles() {
        if (handles != nullptr)
            qoxCAPIReleaseHandles(handles, count);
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
