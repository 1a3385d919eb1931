#include "kelvane_dialog/origin.h"

#include <cstdio>

#include "kelvane_dialog/rules.h"

namespace kelvane::dialog {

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
