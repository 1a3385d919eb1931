/*
 * Builds the malloc'd UTF-8 text of a VARIANT from a copy of it, so the caller's value is never
 * changed. Booleans give "1" or "0". An array of VARIANTs gives each element's text followed by
 * ";", so I4 42, BSTR "ab" and an empty element give "42;ab;;". Every other kind gives "". The
 * UTF-16 text is wiped once the UTF-8 form exists.
 */
#include "variant_text.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kelvane/tools.h"
#include "platform/secure_wipe.h"

namespace qo::adapter {

namespace {

using qo::platform::Variant;

void appendNumber(std::u16string& text, std::int32_t number) {
    char digits[16];
    // A 16-byte buffer holds the longest int32 text, "-2147483648", with its terminator. The
    // digits are ASCII, so widening each byte gives the same UTF-16 text.
    std::snprintf(digits, sizeof digits, "%d", static_cast<int>(number));
    for (const char* p = digits; *p != '\0'; ++p)
        text.push_back(static_cast<char16_t>(*p));
}

// An element of a VARIANT array contributes its text only when it is a
// number or a string.
void appendElement(std::u16string& text, const Variant& element) {
    // Other kinds add nothing, yet the caller still writes the ";" after them, so each element
    // keeps its place in the list.
    switch (element.vt) {
    case qo::platform::kVT_I4:
    case qo::platform::kVT_INT:
        appendNumber(text, element.intVal);
        break;
    case qo::platform::kVT_BSTR:
        if (element.bstrVal != nullptr)
            text.append(element.bstrVal, qo::platform::bstrLength(element.bstrVal));
        break;
    default:
        break;
    }
}

} // namespace

char* variantToText(const Variant* value) {
    if (value == nullptr)
        return copyText("");
    Variant copy;
    qo::platform::variantInit(&copy);
    // A failed copy is reported as lack of memory and gives null, not an empty text.
    if (qo::platform::failed(qo::platform::variantCopy(&copy, value))) {
        KELVANE_REPORT_MEMORY();
        return nullptr;
    }

    std::u16string text;
    const unsigned type = copy.vt;
    // The boolean test is on the low byte of the type as the pages have
    // always seen it, masked rather than compared.
    if ((type & 0xFFu & 0x0Bu) == 0x0Bu) {
        text = copy.boolVal != 0 ? u"1" : u"0";
    } else if ((type & qo::platform::kVT_ARRAY) != 0) {
        const unsigned elementType = type & ~static_cast<unsigned>(qo::platform::kVT_ARRAY);
        if (elementType == qo::platform::kVT_VARIANT) {
            if (copy.array != nullptr && copy.array->items != nullptr) {
                for (std::uint32_t i = 0; i < copy.array->count; ++i) {
                    appendElement(text, copy.array->items[i]);
                    text.push_back(u';');
                }
            }
        } else {
            std::printf("Error!! value->vt & ~VT_ARRAY = %d\n", static_cast<int>(elementType));
        }
    }
    qo::platform::variantClear(&copy);

    char* utf8 = wideToUtf8(text.c_str());
    if (!text.empty())
        qo::platform::wipeSecret(text.data(), text.size() * sizeof(char16_t));
    if (utf8 == nullptr)
        KELVANE_REPORT_MEMORY();
    return utf8;
}

} // namespace qo::adapter
