// The code-page rule of every member: a string argument becomes a byte string
// in the object's code page before it is used, and a text result is converted
// back from the same code page into a new COM string for the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kelvane/secret.h"
#include "platform/bstr.h"

namespace mztqocapi {

using qo::platform::Bstr;

enum class ArgText {
    Null,      // no string was passed
    Empty,     // an empty string
    Converted, // non-empty bytes in the code page
    Failed,    // non-empty input that converts to nothing (status 5901)
};

// Converts `text` to bytes in `codePage`. The bytes may be a PIN or data to
// be signed: they live in a buffer that wipes itself.
[[nodiscard]] ArgText argumentToBytes(std::uint32_t codePage, const char16_t* text,
                                      kelvane::SecretBuffer& out);

// A new COM string holding `bytes` read in `codePage`. Returns the status:
// 0, 5901 when the bytes cannot be converted, 5002 when memory runs out; the
// result is then null.
[[nodiscard]] int bytesToResult(std::uint32_t codePage, std::string_view bytes, Bstr* out);

// A new COM string with a copy of UTF-16 text (status 0 or 5002).
[[nodiscard]] int wideToResult(std::u16string_view text, Bstr* out);

// The UTF-16 units of a COM string (empty for null).
std::u16string_view bstrView(const char16_t* text);

// ASCII-only case-insensitive comparison of a UTF-16 text with a name.
bool equalsIgnoreCase(std::u16string_view text, std::string_view name);

// Overwrites the text, then empties it.
void wipeWide(std::u16string& text);

} // namespace mztqocapi
