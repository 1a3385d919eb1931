// COM-style strings: UTF-16 text with a 32-bit byte-length prefix, allocated
// and freed only through these functions. A null string is the empty string.
#pragma once

#include <cstdint>

namespace qo::platform {

using Bstr = char16_t*;

// Copies `length` UTF-16 units (the text may hold NULs); null text with a
// length gives a zero-filled string. Null on allocation failure.
Bstr bstrAlloc(const char16_t* text, std::uint32_t length);
// Copies a NUL-terminated text.
Bstr bstrFromText(const char16_t* text);
// Number of UTF-16 units; 0 for null.
std::uint32_t bstrLength(const char16_t* s);
// Wipes and frees; nothing for null.
void bstrFree(Bstr s);

} // namespace qo::platform
