// The gateway's path from a form field to a request map: the "Parameter" text
// is unescaped, Base64-decoded and parsed; the header rules run on the same
// bytes. The input is also sent Base64-encoded, as a page would, so that the
// parser behind the decoder sees arbitrary JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kelvane/json_map.h"
#include "kelvane/plain_origin.h"
#include "kelvane/status_codes.h"
#include "kelvane/tools.h"
#include "request_decoding.h"

namespace {

void exercise(kelvane::UniqueJsonMap map) {
    if (!map)
        return;
    for (int i = 0; i < map->count; ++i) {
        char* value = getJsonMapValue(map.get(), map->entries[i].key);
        free(value);
    }
    setJsonMapResult(map.get(), kelvane::kResultAdapterNotLoaded);
    char* reply = jsonMapToString(map.get());
    free(reply);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string terminated = text.c_str(); // what a C text of these bytes is

    exercise(kelvane::decodeParameterText(terminated));

    char* encoded = base64EncodeBytes(data, size);
    if (encoded) {
        exercise(kelvane::decodeParameterText(encoded));
        free(encoded);
    }

    (void)kelvane::originOfReferer(text);
    (void)kelvane::normalisePlainOrigin(text);
    (void)kelvane::isLocalHostHeader(terminated);
    (void)kelvane::isAcceptedFormContentType(terminated.c_str());
    return 0;
}
