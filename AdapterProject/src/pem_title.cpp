/*
 * Turns the request value under a key into a BSTR VARIANT, decoding it from the system code page
 * and, when that page cannot be converted, from UTF-8. An absent key gives a VARIANT whose string
 * is null.
 */
#include "pem_title.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvane/tools.h"
#include "platform/codepage.h"

namespace qo::adapter {

qo::platform::Variant pemTitleVariant(const JsonMap* map, const char* key) {
    qo::platform::Variant title;
    qo::platform::variantInit(&title);
    title.vt = qo::platform::kVT_BSTR;
    title.bstrVal = nullptr;
    // The value is a heap copy owned here, and it is released with std::free once it has been
    // decoded.
    char* value = getJsonMapValue(map, key);
    if (value == nullptr)
        return title;

    std::u16string wide;
    if (!qo::platform::codePageToWide(qo::platform::kCodePageSystem, value, wide)) {
        // A system code page that iconv does not know: the pages send UTF-8.
        char16_t* fromUtf8 = utf8ToWide(value);
        if (fromUtf8 != nullptr) {
            wide = fromUtf8;
            std::free(fromUtf8);
        }
    }
    std::free(value);
    title.bstrVal = qo::platform::bstrAlloc(wide.data(), static_cast<std::uint32_t>(wide.size()));
    if (title.bstrVal == nullptr)
        KELVANE_REPORT_MEMORY();
    return title;
}

} // namespace qo::adapter
