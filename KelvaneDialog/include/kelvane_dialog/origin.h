// The web origin a consent dialog names. The gateway sends it normalised,
// but the dialog checks it again with kelvane::parsePlainOrigin: an origin
// with a line break, a right-to-left override or a path could read like
// another site, and the person would allow the wrong one. What is not a
// plain origin is shown only through escapedOriginLine.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::dialog {

// The text on one line of printable ASCII, for showing what was sent when
// it is not a plain origin: a backslash becomes "\\", every other character
// outside 0x20 to 0x7E "\uXXXX" ("\UXXXXXXXX" beyond 0xFFFF), and a byte
// that is not UTF-8 "\xNN".
std::string escapedOriginLine(std::string_view text);

} // namespace kelvane::dialog
