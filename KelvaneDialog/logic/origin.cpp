#include "kelvane_dialog/origin.h"

#include <cstdio>

#include "kelvane_dialog/rules.h"

namespace kelvane::dialog {

namespace {

constexpr std::size_t kMaxSchemeLength = 32;
constexpr std::size_t kMaxHostLength = 253;
constexpr std::size_t kMaxLabelLength = 63;
// "[" + the longest IPv6 text (with an embedded IPv4 address) + "]".
constexpr std::size_t kMaxBracketedLength = 47;

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isLetter(char c) {
    return c >= 'a' && c <= 'z';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f');
}

bool validScheme(std::string_view scheme) {
    if (scheme.empty() || scheme.size() > kMaxSchemeLength || !isLetter(scheme[0]))
        return false;
    for (char c : scheme)
        if (!isLetter(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
            return false;
    return true;
}

bool validHostName(std::string_view host) {
    if (host.empty() || host.size() > kMaxHostLength)
        return false;
    std::size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        if (!isLetter(c) && !isDigit(c) && c != '-' && c != '_')
            return false;
        if (++label > kMaxLabelLength)
            return false;
    }
    return label > 0;
}

bool validBracketedAddress(std::string_view host) {
    if (host.size() < 4 || host.size() > kMaxBracketedLength || host.front() != '[' ||
        host.back() != ']')
        return false;
    std::string_view inside = host.substr(1, host.size() - 2);
    if (inside.find(':') == std::string_view::npos)
        return false;
    for (char c : inside)
        if (!isHexDigit(c) && c != ':' && c != '.')
            return false;
    return true;
}

// Decimal 1 to 65535; leading zeros are dropped.
bool normalisedPort(std::string_view digits, std::string* port) {
    if (digits.empty() || digits.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : digits) {
        if (!isDigit(c))
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    *port = std::to_string(value);
    return true;
}

} // namespace

bool parsePlainOrigin(std::string_view origin, PlainOrigin* out) {
    std::string lower;
    lower.reserve(origin.size());
    for (char c : origin) {
        // Only printable ASCII without spaces can be part of the plain form.
        if (c <= ' ' || c > '~')
            return false;
        lower.push_back(asciiLower(c));
    }
    const std::size_t separator = lower.find("://");
    if (separator == std::string::npos)
        return false;
    PlainOrigin parsed;
    parsed.scheme = lower.substr(0, separator);
    if (!validScheme(parsed.scheme))
        return false;
    std::string_view authority = std::string_view(lower).substr(separator + 3);
    // A port follows the last colon that is not inside an IPv6 address.
    std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
        if (!normalisedPort(authority.substr(colon + 1), &parsed.port))
            return false;
        authority = authority.substr(0, colon);
    }
    parsed.host = std::string(authority);
    const bool valid = parsed.host.starts_with('[') ? validBracketedAddress(parsed.host)
                                                    : validHostName(parsed.host);
    if (!valid)
        return false;
    *out = std::move(parsed);
    return true;
}

std::string escapedOriginLine(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    char buffer[16];
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\') {
            line += "\\\\";
            ++i;
            continue;
        }
        if (byte >= 0x20 && byte <= 0x7E) {
            line += static_cast<char>(byte);
            ++i;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            std::snprintf(buffer, sizeof buffer, "\\x%02X", byte);
            line += buffer;
            ++i;
            continue;
        }
        unsigned cp = length == 1   ? byte
                      : length == 2 ? (byte & 0x1Fu)
                      : length == 3 ? (byte & 0x0Fu)
                                    : (byte & 0x07u);
        for (std::size_t k = 1; k < length; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        if (cp > 0xFFFF)
            std::snprintf(buffer, sizeof buffer, "\\U%08X", cp);
        else
            std::snprintf(buffer, sizeof buffer, "\\u%04X", cp);
        line += buffer;
        i += length;
    }
    return line;
}

} // namespace kelvane::dialog
