// Base64 and PEM text of the component's binary results and arguments:
// base64 with a line feed after every 64 characters (and at the end of any
// non-empty text), PEM armour with a title.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mztqocapi {

// Base64 of `bytes`, or PEM with `title` when it is not empty.
std::string encodeText(std::string_view bytes, std::string_view title);

// Base64 decoding: line breaks are ignored, a space reads as "+", decoding
// stops at the first "="; 5008 for another character outside the alphabet
// or when the length without line breaks is not a multiple of 4.
[[nodiscard]] int decodeBase64(std::string_view text, std::string& out);

// Decodes base64 or, when `titles` is given and the text (after leading
// white space) starts with "-", the body of the PEM block of the first title
// found (5045 when none is found, a title is longer than 110 characters or
// the END line is missing).
[[nodiscard]] int decodeText(std::string_view text, const std::vector<std::string>* titles,
                             std::string& out);

// The titles of a ";"-separated list (empty parts left out).
std::vector<std::string> splitTitles(std::string_view list);

} // namespace mztqocapi
