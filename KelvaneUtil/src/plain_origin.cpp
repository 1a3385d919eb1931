#include "kelvane/plain_origin.h"

#include <arpa/inet.h>
#include <cstddef>

namespace kelvane {

namespace {

// Upper bounds for the scheme, the whole host name and one dot-separated label.
constexpr std::size_t kSchemeLimit = 32;
constexpr std::size_t kHostLimit = 253;
constexpr std::size_t kLabelLimit = 63;

// ASCII-only case folding, independent of the C locale.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// A scheme must start with a letter, followed by letters, digits, '+', '-' or '.'. "HTTPS" becomes
// "https", and "1http" is refused.
std::optional<std::string> normaliseScheme(std::string_view scheme) {
    if (scheme.empty() || scheme.size() > kSchemeLimit || !isAlpha(scheme[0]))
        return std::nullopt;
    std::string result;
    for (char c : scheme) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
        result.push_back(lower(c));
    }
    return result;
}

// DNS names in letters, digits, hyphens (and the underscores some hosts
// carry); internationalised names arrive as punycode, so every other
// character, and with it every look-alike or direction override, is refused.
std::optional<std::string> normaliseHostName(std::string_view host) {
    // A trailing dot names the same host as without it; only one spelling
    // is taken, so that a site has one name.
    const std::string_view name = host;
    // The length check comes before the scan, so a 254-character name is refused without being
    // read.
    if (name.empty() || host.size() > kHostLimit || name.back() == '.')
        return std::nullopt;
    // previous starts as '.' so the first character counts as the start of a label; labelLength
    // counts characters since the last dot.
    std::size_t labelLength = 0;
    char previous = '.';
    for (char c : name) {
        if (c == '.') {
            // An empty label ("a..b" or a leading dot) or a label ending in '-' is refused at its
            // dot.
            if (labelLength == 0 || previous == '-')
                return std::nullopt;
            labelLength = 0;
        } else {
            if (!isAlpha(c) && !isDigit(c) && c != '-' && c != '_')
                return std::nullopt;
            // A label may not start with a hyphen, so "-a.com" fails here.
            if (c == '-' && labelLength == 0)
                return std::nullopt;
            if (++labelLength > kLabelLimit)
                return std::nullopt;
        }
        previous = c;
    }
    // No dot follows the last label, so its trailing hyphen is checked here.
    if (previous == '-')
        return std::nullopt;
    std::string result;
    result.reserve(host.size());
    for (char c : host)
        result.push_back(lower(c));
    return result;
}

std::optional<std::string> normaliseIpv6Host(std::string_view host) {
    // The minimum of 3 allows "[x]", and the maximum is the longest textual IPv6 form plus two
    // brackets. The caller has already checked the leading '['.
    if (host.size() < 3 || host.back() != ']' || host.size() > 2 + INET6_ADDRSTRLEN)
        return std::nullopt;
    const std::string inside(host.substr(1, host.size() - 2));
    in6_addr address{};
    if (inet_pton(AF_INET6, inside.c_str(), &address) != 1)
        return std::nullopt;
    char text[INET6_ADDRSTRLEN] = "";
    // Printing the parsed address back gives one spelling for each address: "[0:0:0:0:0:0:0:1]"
    // becomes "[::1]", and upper-case hex digits come out lower-case.
    if (!inet_ntop(AF_INET6, &address, text, sizeof text))
        return std::nullopt;
    return "[" + std::string(text) + "]";
}

// "" for the scheme's default port; nothing for a malformed one.
std::optional<std::string> normalisePort(std::string_view digits, const std::string& scheme) {
    // Five digits at most keep value far from unsigned overflow. Leading zeros vanish in
    // to_string, so "08080" gives "8080".
    if (digits.empty() || digits.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (!isDigit(c))
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Port 0 and values above 65535 are refused; with "https", "443" gives "", so the origin
    // prints without a port.
    if (value == 0 || value > 65535)
        return std::nullopt;
    if ((scheme == "https" && value == 443) || (scheme == "http" && value == 80))
        return std::string();
    return std::to_string(value);
}

std::optional<PlainOrigin> normaliseAuthority(const std::string& scheme,
                                              std::string_view authority) {
    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    // A bracketed host ends at the first ']', and anything after it must be ":port".
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            port = rest.substr(1);
            hasPort = true;
        }
    } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        hasPort = true;
    }
    // An empty host goes to normaliseHostName, which refuses it.
    std::optional<std::string> normalHost =
        !host.empty() && host.front() == '[' ? normaliseIpv6Host(host) : normaliseHostName(host);
    if (!normalHost)
        return std::nullopt;
    PlainOrigin origin{scheme, *normalHost, std::string()};
    if (hasPort) {
        std::optional<std::string> checked = normalisePort(port, scheme);
        if (!checked)
            return std::nullopt;
        origin.port = *checked;
    }
    return origin;
}

// Splits "scheme://rest" into its two parts.
bool splitScheme(std::string_view text, std::string_view& scheme, std::string_view& rest) {
    // The first "://" is the separator; a text without one is not an origin.
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos)
        return false;
    scheme = text.substr(0, separator);
    rest = text.substr(separator + 3);
    return true;
}

} // namespace

// The colon and port appear only when port is non-empty, which after normalisation means a
// non-default port.
std::string PlainOrigin::text() const {
    return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

std::optional<PlainOrigin> parsePlainOrigin(std::string_view text) {
    std::string_view schemeText;
    std::string_view authority;
    if (!splitScheme(text, schemeText, authority))
        return std::nullopt;
    std::optional<std::string> scheme = normaliseScheme(schemeText);
    if (!scheme)
        return std::nullopt;
    return normaliseAuthority(*scheme, authority);
}

// Parsing and printing back makes two spellings of the same origin give the same text.
std::optional<std::string> normalisePlainOrigin(std::string_view text) {
    std::optional<PlainOrigin> origin = parsePlainOrigin(text);
    if (!origin)
        return std::nullopt;
    return origin->text();
}

std::optional<std::string> originOfReferer(std::string_view referer) {
    std::string_view schemeText;
    std::string_view rest;
    if (!splitScheme(referer, schemeText, rest))
        return std::nullopt;
    std::optional<std::string> scheme = normaliseScheme(schemeText);
    if (!scheme)
        return std::nullopt;
    // When none of these characters occurs, end is npos and substr(0, end) below takes all of rest
    // as the authority.
    const std::size_t end = rest.find_first_of("/?#");
    if (end != std::string_view::npos) {
        // What follows the host is the page's own business, but it must not
        // hide characters that a log line or a dialog would show.
        for (char c : rest.substr(end)) {
            // In the path, query or fragment, bytes below 0x21 (controls and space) and from 0x7f
            // up (DEL and non-ASCII) are refused.
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x21 || byte >= 0x7f)
                return std::nullopt;
        }
    }
    std::optional<PlainOrigin> origin = normaliseAuthority(*scheme, rest.substr(0, end));
    if (!origin)
        return std::nullopt;
    return origin->text();
}

// Runs of separators, including leading and trailing ones, produce no empty entries: " a  b\n"
// gives "a" and "b".
std::vector<std::string> splitOriginList(std::string_view list) {
    std::vector<std::string> origins;
    constexpr std::string_view kSeparators = " \t\r\n";
    while (!list.empty()) {
        const std::size_t start = list.find_first_not_of(kSeparators);
        if (start == std::string_view::npos)
            break;
        list.remove_prefix(start);
        const std::size_t end = list.find_first_of(kSeparators);
        origins.emplace_back(list.substr(0, end));
        // When no separator follows, the last word takes the rest of the list and the loop ends.
        list.remove_prefix(end == std::string_view::npos ? list.size() : end);
    }
    return origins;
}

} // namespace kelvane
