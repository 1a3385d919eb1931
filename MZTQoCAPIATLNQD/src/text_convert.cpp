/*
 * Converts between the caller's UTF-16 COM strings and byte strings in an object's code page, and
 * wipes buffers that may hold secrets. An argument goes through bstrView to find its length, then
 * argumentToBytes turns it into code-page bytes held in a self-wiping buffer. A result goes back
 * through bytesToResult, which converts the bytes to UTF-16, hands them to wideToResult to
 * allocate the new COM string, and then wipes its temporary wide copy.
 */
#include "text_convert.h"

#include <string.h>

#include "platform/codepage.h"
#include "platform/secure_wipe.h"
#include "status_messages.h"

namespace mztqocapi {

std::u16string_view bstrView(const char16_t* text) {
    if (text == nullptr)
        return {};
    return {text, qo::platform::bstrLength(text)};
}

// The buffer is wiped first, so every outcome other than Converted leaves it empty. Null and empty
// must be told apart here, because bstrView maps both to an empty view.
ArgText argumentToBytes(std::uint32_t codePage, const char16_t* text, kelvane::SecretBuffer& out) {
    out.wipe();
    if (text == nullptr)
        return ArgText::Null;
    const std::u16string_view wide = bstrView(text);
    if (wide.empty())
        return ArgText::Empty;
    std::string bytes;
    // A conversion that reports success but yields no bytes from non-empty text also counts as
    // Failed.
    if (!qo::platform::wideToCodePage(codePage, wide, bytes) || bytes.empty())
        return ArgText::Failed;
    out = kelvane::SecretBuffer(std::move(bytes));
    return ArgText::Converted;
}

int wideToResult(std::u16string_view text, Bstr* out) {
    *out = nullptr;
    // bstrAlloc takes a 32-bit length, so longer text is reported as running out of memory rather
    // than being truncated.
    if (text.size() > UINT32_MAX)
        return kStatusNoMemory;
    *out = qo::platform::bstrAlloc(text.data(), static_cast<std::uint32_t>(text.size()));
    return *out != nullptr ? kStatusOk : kStatusNoMemory;
}

int bytesToResult(std::uint32_t codePage, std::string_view bytes, Bstr* out) {
    *out = nullptr;
    std::u16string wide;
    // Non-empty bytes that convert to no UTF-16 at all are treated as a failed conversion. Empty
    // bytes pass this check and go on to allocate a string of length zero.
    if (!qo::platform::codePageToWide(codePage, bytes, wide) || (wide.empty() && !bytes.empty()))
        return kStatusCodePageConversion;
    const int status = wideToResult(wide, out);
    // Results can be decrypted content.
    wipeWide(wide);
    return status;
}

bool equalsIgnoreCase(std::u16string_view text, std::string_view name) {
    if (text.size() != name.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t a = text[i];
        // The cast through unsigned char keeps bytes above 0x7F as the values 0x80 to 0xFF instead
        // of sign-extending them. Only A to Z are folded, so every other unit must match exactly.
        char16_t b = static_cast<unsigned char>(name[i]);
        if (a >= u'A' && a <= u'Z')
            a = static_cast<char16_t>(a - u'A' + u'a');
        if (b >= u'A' && b <= u'Z')
            b = static_cast<char16_t>(b - u'A' + u'a');
        if (a != b)
            return false;
    }
    return true;
}

void wipeWide(std::u16string& text) {
    // Resizing to the capacity first makes the wipe cover the whole allocation, including units
    // beyond the old length that earlier contents may have left behind.
    text.resize(text.capacity());
    if (!text.empty())
        qo::platform::wipeSecret(text.data(), text.size() * sizeof(char16_t));
    text.clear();
}

} // namespace mztqocapi
