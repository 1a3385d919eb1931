#include "platform/bstr.h"

#include <cstdlib>
#include <cstring>

#include "platform/secure_wipe.h"

namespace qo::platform {

namespace {

// Memory layout: [uint32 byte length][units...][NUL unit]; the string
// pointer addresses the first unit.
constexpr std::size_t kPrefix = sizeof(std::uint32_t);

std::uint32_t* header(const char16_t* s) {
    return reinterpret_cast<std::uint32_t*>(const_cast<char*>(reinterpret_cast<const char*>(s)) -
                                            kPrefix);
}

} // namespace

Bstr bstrAlloc(const char16_t* text, std::uint32_t length) {
    // The byte length must fit the 32-bit prefix.
    if (length > (UINT32_MAX - kPrefix - sizeof(char16_t)) / sizeof(char16_t))
        return nullptr;
    const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(char16_t);
    auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + sizeof(char16_t)));
    if (block == nullptr)
        return nullptr;
    const std::uint32_t byteLength = static_cast<std::uint32_t>(bytes);
    std::memcpy(block, &byteLength, kPrefix);
    auto* units = reinterpret_cast<char16_t*>(block + kPrefix);
    if (text != nullptr)
        std::memcpy(units, text, bytes);
    else
        std::memset(units, 0, bytes);
    units[length] = u'\0';
    return units;
}

Bstr bstrFromText(const char16_t* text) {
    if (text == nullptr)
        return nullptr; // as SysAllocString: no text, no string
    std::size_t n = 0;
    while (text[n] != u'\0')
        ++n;
    if (n > UINT32_MAX)
        return nullptr;
    return bstrAlloc(text, static_cast<std::uint32_t>(n));
}

std::uint32_t bstrLength(const char16_t* s) {
    if (s == nullptr)
        return 0;
    return *header(s) / sizeof(char16_t);
}

void bstrFree(Bstr s) {
    if (s == nullptr)
        return;
    std::uint32_t* block = header(s);
    // Strings carry PINs and request data: nothing of them stays in the heap.
    wipeSecret(block, kPrefix + *block + sizeof(char16_t));
    std::free(block);
}

} // namespace qo::platform
