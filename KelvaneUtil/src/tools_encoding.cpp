// Base64, hexadecimal and UTF-8 / UTF-16 conversions.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvane/tools.h"
#include "platform/digits.h"
#include "platform/secure_wipe.h"

using qo::platform::base64DigitValue;
using qo::platform::hexDigitValue;
using qo::platform::kBase64Alphabet;
using qo::platform::kUpperHexDigits;

namespace {

// Returns a heap-allocated empty UTF-16 string, so rejected input still gives a result the caller
// frees like any other. It is null only when the allocation fails, and that failure is reported
// first.
char16_t* emptyWide() {
    auto* text = static_cast<char16_t*>(std::calloc(1, sizeof(char16_t)));
    if (text == nullptr)
        KELVANE_REPORT_MEMORY();
    return text;
}

// This is the narrow counterpart of emptyWide, and wideToUtf8 returns it when it rejects its
// input.
char* emptyNarrow() {
    auto* text = static_cast<char*>(std::calloc(1, 1));
    if (text == nullptr)
        KELVANE_REPORT_MEMORY();
    return text;
}

// The texts converted here may be PINs or request data: scratch copies are
// reserved up front (no reallocation leaves a stray copy) and wiped.
template <typename Text> class WipedOnExit {
public:
    // Holds a reference, not a copy, so the destructor wipes the live buffer even when the caller
    // returns early from inside a conversion loop.
    explicit WipedOnExit(Text& text) : text_(text) {}
    ~WipedOnExit() {
        // Wipes the whole capacity, not just size(), so reserved bytes past the current end are
        // cleared too.
        qo::platform::wipeSecret(text_.data(),
                                 text_.capacity() * sizeof(typename Text::value_type));
    }
    // Copying is disabled so that a second guard cannot wipe the same buffer again after the
    // first.
    WipedOnExit(const WipedOnExit&) = delete;
    WipedOnExit& operator=(const WipedOnExit&) = delete;

private:
    Text& text_;
};

bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Decodes one strict UTF-8 sequence at `p`; false for a malformed, overlong,
// surrogate or out-of-range one.
bool decodeUtf8(const unsigned char*& p, char32_t* out) {
    // Lead bytes 0x80 to 0xC1 and 0xF5 and above fall through to the final else and are rejected.
    // This covers stray continuation bytes and leads that could only form overlong two-byte forms.
    unsigned char lead = *p;
    if (lead < 0x80) {
        *out = lead;
        ++p;
        return true;
    }
    int extra;
    char32_t value;
    char32_t minimum;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return false;
    }
    // If the text ends mid-sequence, p[i] is the terminating NUL, which is not a continuation
    // byte. The loop stops there and never reads past the end.
    for (int i = 1; i <= extra; ++i) {
        if (!isContinuation(p[i]))
            return false;
        value = (value << 6) | (p[i] & 0x3F);
    }
    // E0 80 80 decodes to 0, below the 0x800 minimum, so this overlong form is refused. ED A0 80
    // decodes to 0xD800 and is refused as a surrogate.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return false;
    *out = value;
    // p advances only on success, so after a false result the caller's pointer still marks the
    // offending lead byte.
    p += extra + 1;
    return true;
}

} // namespace

char* base64EncodeBytes(const unsigned char* bytes, std::size_t length) {
    if (bytes == nullptr && length > 0) {
        KELVANE_REPORT_NULL("inputBytes");
        return nullptr;
    }
    // Every started group of three bytes becomes four characters. Length 5 gives (5 + 2) / 3 * 4 =
    // 8: the full group fills 4, and the two-byte tail fills 3 plus one '='. Length 0 gives a
    // one-byte empty string.
    std::size_t outLength = (length + 2) / 3 * 4;
    char* out = static_cast<char*>(std::malloc(outLength + 1));
    if (out == nullptr) {
        KELVANE_REPORT_MEMORY();
        return nullptr;
    }
    std::size_t o = 0;
    std::size_t i = 0;
    // Testing i + 3 <= length avoids the unsigned wrap that length - 3 would cause for inputs
    // shorter than three bytes.
    for (; i + 3 <= length; i += 3) {
        std::uint32_t group =
            (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out[o++] = kBase64Alphabet[(group >> 18) & 0x3F];
        out[o++] = kBase64Alphabet[(group >> 12) & 0x3F];
        out[o++] = kBase64Alphabet[(group >> 6) & 0x3F];
        out[o++] = kBase64Alphabet[group & 0x3F];
    }
    // A one-byte tail supplies 8 bits, enough for two characters, and is padded with two '='. A
    // two-byte tail supplies 16 bits for three characters and one '='.
    if (length - i == 1) {
        std::uint32_t group = std::uint32_t(bytes[i]) << 16;
        out[o++] = kBase64Alphabet[(group >> 18) & 0x3F];
        out[o++] = kBase64Alphabet[(group >> 12) & 0x3F];
        out[o++] = '=';
        out[o++] = '=';
    } else if (length - i == 2) {
        std::uint32_t group = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
        out[o++] = kBase64Alphabet[(group >> 18) & 0x3F];
        out[o++] = kBase64Alphabet[(group >> 12) & 0x3F];
        out[o++] = kBase64Alphabet[(group >> 6) & 0x3F];
        out[o++] = '=';
    }
    out[o] = '\0';
    return out;
}

char* base64Encode(const char* text) {
    kelvane_return_val_if_null(text, "inputString", nullptr);
    // strlen stops at the first zero byte, so data containing zeros has to go through
    // base64EncodeBytes with an explicit length.
    return base64EncodeBytes(reinterpret_cast<const unsigned char*>(text), std::strlen(text));
}

char* base64Decode(const char* text, std::size_t* outLength) {
    // Cleared first, so a caller that reads *outLength after a null input or a failed allocation
    // sees 0.
    if (outLength != nullptr)
        *outLength = 0;
    kelvane_return_val_if_null(text, "inputString", nullptr);
    // Pages send the field URL-encoded at times.
    std::string input;
    input.reserve(std::strlen(text));
    WipedOnExit<std::string> wipeInput(input);
    for (const char* p = text; *p != '\0';) {
        // Only the uppercase escapes %2B, %2F and %3D are translated; everything else, including
        // lowercase forms, is copied as is. When '%' sits near the end, the && chain stops at the
        // terminator, so nothing past it is read.
        if (p[0] == '%' && p[1] == '2' && p[2] == 'B') {
            input.push_back('+');
            p += 3;
        } else if (p[0] == '%' && p[1] == '2' && p[2] == 'F') {
            input.push_back('/');
            p += 3;
        } else if (p[0] == '%' && p[1] == '3' && p[2] == 'D') {
            input.push_back('=');
            p += 3;
        } else {
            input.push_back(*p++);
        }
    }
    std::size_t usable = 0;
    // Decoding ends at the first character that base64DigitValue does not accept. Padding,
    // whitespace and anything after them are ignored rather than reported.
    while (usable < input.size() && base64DigitValue(input[usable]) >= 0)
        ++usable;

    // Each full group of four characters yields three bytes, and a trailing partial group of up to
    // three characters yields at most two. So usable / 4 * 3 + 3 covers the output, and the last
    // byte holds the NUL.
    char* out = static_cast<char*>(std::malloc(usable / 4 * 3 + 3 + 1));
    if (out == nullptr) {
        KELVANE_REPORT_MEMORY();
        return nullptr;
    }
    std::size_t o = 0;
    std::uint32_t accumulator = 0;
    int bits = 0;
    // Each character adds 6 bits, and a byte is emitted whenever 8 are pending. Three characters
    // give 18 bits: bytes come out after the second and third character, and the 2 leftover bits
    // are dropped. Pending bits stay below 14, so bits shifted out of the top of the accumulator
    // are never needed.
    for (std::size_t i = 0; i < usable; ++i) {
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(base64DigitValue(input[i]));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[o++] = static_cast<char>((accumulator >> bits) & 0xFF);
        }
    }
    // The NUL makes the output usable as text, but decoded bytes may contain zeros, so *outLength
    // carries the real size.
    out[o] = '\0';
    if (outLength != nullptr)
        *outLength = o;
    return out;
}

char* hexEncodeUpper(const unsigned char* bytes, std::size_t length) {
    if (bytes == nullptr && length > 0) {
        KELVANE_REPORT_NULL("inputBytes");
        return nullptr;
    }
    // Guards length * 2 + 1 against size_t overflow. This path returns null without a report.
    if (length > (SIZE_MAX - 1) / 2)
        return nullptr;
    char* out = static_cast<char*>(std::malloc(length * 2 + 1));
    if (out == nullptr) {
        KELVANE_REPORT_MEMORY();
        return nullptr;
    }
    for (std::size_t i = 0; i < length; ++i) {
        // The high nibble comes first, so byte 0x3C becomes "3C".
        out[2 * i] = kUpperHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kUpperHexDigits[bytes[i] & 0x0F];
    }
    out[length * 2] = '\0';
    return out;
}

unsigned char* hexDecode(const char* text, std::size_t* outLength) {
    if (outLength != nullptr)
        *outLength = 0;
    kelvane_return_val_if_null(text, "inputString", nullptr);
    // An odd length drops the last character, so "ABC" yields the single byte 0xAB.
    std::size_t length = std::strlen(text) / 2;
    auto* out = static_cast<unsigned char*>(std::malloc(length + 1));
    if (out == nullptr) {
        KELVANE_REPORT_MEMORY();
        return nullptr;
    }
    // A character that is not a hexadecimal digit counts as 0.
    const auto digit = [](char c) { return std::max(hexDigitValue(c), 0); };
    for (std::size_t i = 0; i < length; ++i)
        out[i] = static_cast<unsigned char>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
    out[length] = 0;
    if (outLength != nullptr)
        *outLength = length;
    return out;
}

char16_t* utf8ToWide(const char* text) {
    kelvane_return_val_if_null(text, "inputString", nullptr);
    std::u16string wide;
    // One UTF-8 byte never yields more than one UTF-16 unit, since a four-byte sequence gives two.
    // Reserving strlen units therefore prevents any reallocation that would leave an unwiped copy.
    wide.reserve(std::strlen(text));
    WipedOnExit<std::u16string> wipeWide(wide);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != '\0') {
        char32_t c;
        // One malformed sequence rejects the whole text, and the result is an allocated empty
        // string, not null. Null means null input or a failed allocation.
        if (!decodeUtf8(p, &c))
            return emptyWide();
        // Code points above 0xFFFF become a surrogate pair. For U+1F600, subtracting 0x10000
        // leaves 0xF600, which gives a high unit of 0xD800 + 0x3D = 0xD83D and a low unit of
        // 0xDC00 + 0x200 = 0xDE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            wide.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            wide.push_back(static_cast<char16_t>(c));
        }
    }
    auto* out = static_cast<char16_t*>(std::malloc((wide.size() + 1) * sizeof(char16_t)));
    if (out == nullptr) {
        KELVANE_REPORT_MEMORY();
        return nullptr;
    }
    // Copies size() + 1 units so that the terminating zero from c_str() comes along.
    std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    return out;
}

char* wideToUtf8(const char16_t* text) {
    kelvane_return_val_if_null(text, "inputString", nullptr);
    std::size_t units = 0;
    while (text[units] != 0)
        ++units;
    std::string narrow;
    // One UTF-16 unit never yields more than three UTF-8 bytes, since a surrogate pair gives four
    // from two units. So units * 3 is enough and the wiped buffer is never reallocated.
    narrow.reserve(units * 3);
    WipedOnExit<std::string> wipeNarrow(narrow);
    for (const char16_t* p = text; *p != 0; ++p) {
        char32_t c = *p;
        if (c >= 0xD800 && c <= 0xDBFF) {
            // p[1] may be the terminating zero, which fails the range test, so a high surrogate at
            // the very end is rejected without reading further.
            if (p[1] < 0xDC00 || p[1] > 0xDFFF)
                return emptyNarrow();
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and ++p then skips the low
            // unit.
            c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return emptyNarrow();
        }
        appendUtf8CodePoint(narrow, static_cast<unsigned>(c));
    }
    char* out = static_cast<char*>(std::malloc(narrow.size() + 1));
    if (out == nullptr) {
        KELVANE_REPORT_MEMORY();
        return nullptr;
    }
    std::memcpy(out, narrow.c_str(), narrow.size() + 1);
    return out;
}

void appendUtf8CodePoint(std::string& out, unsigned codePoint) {
    // The byte count follows the value: below 0x80 one byte, below 0x800 two, below 0x10000 three,
    // otherwise four. For example, 0xE9 becomes C3 A9. No range check is made here, and wideToUtf8
    // passes only code points it has already validated.
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}
