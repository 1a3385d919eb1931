// The web origin a consent dialog names. The gateway sends it normalised,
// but the dialog checks it again: an origin with a line break, a
// right-to-left override or a path could read like another site, and the
// person would allow the wrong one.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::dialog {

// An origin of the plain form scheme://host[:port], in lower case.
struct PlainOrigin {
    std::string scheme; // a URL scheme: a letter, then letters, digits, '+', '-', '.'
    // A host name of ASCII labels (letters, digits, '-', '_'; an IDN as
    // punycode), a dotted address, or an IPv6 address in brackets.
    std::string host;
    std::string port; // decimal 1 to 65535 without leading zeros; empty when none
};

// True when `origin` has the plain form (ASCII letters in any case are
// taken and lowered); `out` then holds its parts. False for anything else:
// control or whitespace characters, any non-ASCII character (bidirectional
// controls included), user info, a path (even "/"), query or fragment, an
// empty host or label, a host longer than 253 characters or a label longer
// than 63, a port outside 1 to 65535.
bool parsePlainOrigin(std::string_view origin, PlainOrigin* out);

// The text on one line of printable ASCII, for showing what was sent when
// it is not a plain origin: a backslash becomes "\\", every other character
// outside 0x20 to 0x7E "\uXXXX" ("\UXXXXXXXX" beyond 0xFFFF), and a byte
// that is not UTF-8 "\xNN".
std::string escapedOriginLine(std::string_view text);

} // namespace kelvane::dialog
