// A web page's origin in its plain form "scheme://host[:port]", as the
// gateway takes it from a request's headers and the consent dialog shows it.
//
// Only ASCII without control characters, user info or path is accepted.
// Anything else could make a site look like another one in a log line or a
// dialog, or slip past an exact comparison with an allow-list entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// The parts of a normalised plain origin.
struct PlainOrigin {
    std::string scheme; // lower case
    // Lower case: a DNS name of letters, digits, '-' and '_' (an
    // internationalised name as punycode), a dotted IPv4 address, or an
    // IPv6 address in brackets, written the standard short way.
    std::string host;
    std::string port; // decimal without leading zeros; empty for none or the scheme's default

    std::string text() const; // "scheme://host[:port]"
};

// The parts of `text`, or nothing when it is not a plain origin.
std::optional<PlainOrigin> parsePlainOrigin(std::string_view text);

// The normalised origin of `text` (scheme and host in lower case, a default
// port dropped), or nothing when it is not a plain origin. Hosts are DNS
// names (internationalised ones as punycode), dotted IPv4 addresses or
// bracketed IPv6 addresses.
std::optional<std::string> normalisePlainOrigin(std::string_view text);

// The entries of an origin list as settings hold it: origins separated by
// spaces, tabs or line breaks, taken as they stand (compared exactly).
std::vector<std::string> splitOriginList(std::string_view list);

// The origin of a Referer value ("scheme://host[:port]/path..."), normalised
// as above; nothing when the referer is not an absolute URL of that form.
std::optional<std::string> originOfReferer(std::string_view referer);

} // namespace kelvane
