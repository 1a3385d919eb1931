// The calling page's origin, as the browser states it in the request headers.
//
// Only the plain form "scheme://host[:port]" is accepted: ASCII, no control
// or bidirectional characters, no user info, no path. Anything else could
// make a site look like another one in a log line or a consent dialog, or
// slip past an exact comparison with an allow-list entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// The normalised origin of `text` (scheme and host in lower case, a default
// port dropped), or nothing when it is not a plain origin. Hosts are DNS
// names (internationalised ones as punycode), dotted IPv4 addresses or
// bracketed IPv6 addresses.
std::optional<std::string> normalisePlainOrigin(std::string_view text);

// The origin of a Referer value ("scheme://host[:port]/path..."), normalised
// as above; nothing when the referer is not an absolute URL of that form.
std::optional<std::string> originOfReferer(std::string_view referer);

} // namespace kelvane
