// Pure steps of the request path that need no connection: turning the
// "Parameter" field into a request map and checking the request's headers.
#pragma once

#include <optional>
#include <string>

#include "kelvane/json_map.h"

namespace kelvane {

// "%2B", "%2F", "%3D" back to "+", "/", "=", Base64-decode, parse. Null when
// the text decodes to nothing or is not a JSON object. The decoded text is
// wiped before it is freed: it carries the page's request data.
UniqueJsonMap decodeParameterText(const std::string& parameterText);

// True when a Host header value names this machine as the service expects
// ("localhost:<port>" or "127.0.0.1:<port>").
bool isLocalHostHeader(const std::string& host);

// Checks a form Content-Type value; true when the body can be decoded.
bool isAcceptedFormContentType(const char* contentType);

} // namespace kelvane
