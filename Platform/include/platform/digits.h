// Single digits of the hexadecimal and base64 texts that every part of the
// system reads and writes, and the upper-case hexadecimal form of bytes.
#pragma once

#include <cstddef>
#include <string>

namespace qo::platform {

inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
inline constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0 to 15 for a hexadecimal digit of either case, -1 for anything else.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// 0 to 63 for a character of the standard base64 alphabet, -1 for anything
// else (padding included).
constexpr int base64DigitValue(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Two upper-case hexadecimal digits per byte.
inline std::string upperHex(const unsigned char* bytes, std::size_t length) {
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        text.push_back(kUpperHexDigits[bytes[i] >> 4]);
        text.push_back(kUpperHexDigits[bytes[i] & 0x0F]);
    }
    return text;
}

} // namespace qo::platform
