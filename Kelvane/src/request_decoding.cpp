/*
 * Turns the Base64 "Parameter" text into a JSON map, wiping the decoded bytes before freeing them,
 * and tests the Host and form Content-Type headers; the functions share no state.
 */
#include "request_decoding.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "kelvane/log.h"
#include "kelvane/tools.h"
#include "platform/secure_wipe.h"

namespace kelvane {

namespace {

// The form decoder's buffer: a boundary must fit twice with its dashes.
constexpr size_t kFormBufferSize = 8192;

constexpr char kUrlEncoded[] = "application/x-www-form-urlencoded";
constexpr char kMultipart[] = "multipart/form-data";

} // namespace

UniqueJsonMap decodeParameterText(const std::string& parameterText) {
    size_t decodedLength = 0;
    char* decoded = base64Decode(parameterText.c_str(), &decodedLength);
    if (!decoded)
        return nullptr;
    // An empty decoded text yields null without being parsed.
    UniqueJsonMap map(decoded[0] ? parseJsonMap(decoded) : nullptr);
    qo::platform::wipeSecret(decoded, decodedLength);
    free(decoded);
    return map;
}

bool isLocalHostHeader(const std::string& host) {
    // Prefix tests: a Host without a port, such as "localhost", is refused.
    return host.rfind("localhost:", 0) == 0 || host.rfind("127.0.0.1:", 0) == 0;
}

bool isAcceptedFormContentType(const char* contentType) {
    if (!contentType)
        return false;
    // Case-insensitive prefix match, so trailing parameters such as a charset are allowed.
    if (strncasecmp(contentType, kUrlEncoded, sizeof kUrlEncoded - 1) == 0)
        return true;
    if (strncasecmp(contentType, kMultipart, sizeof kMultipart - 1) != 0)
        return false;

    const char* boundary = strstr(contentType + sizeof kMultipart - 1, "boundary=");
    if (!boundary)
        return false;
    boundary += strlen("boundary=");
    size_t length = strlen(boundary);
    if (length >= 2 && boundary[0] == '"' && boundary[length - 1] == '"')
        length -= 2;
    // Example: a 4095-character boundary needs 8192 bytes and fits; 4096 needs 8194 and is
    // refused.
    return length > 0 && 2 * length + 2 <= kFormBufferSize;
}

} // namespace kelvane
