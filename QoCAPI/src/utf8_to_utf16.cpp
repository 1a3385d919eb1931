// UTF-8 to UTF-16 for texts the second firm's members sign. Bad input never
// fails the call: each bad sequence becomes U+FFFD, so what is signed is
// always the same for the same bytes.
#include <vector>

#include "internal.h"
#include "kelvane/log.h"
#include "platform/check.h"
#include "platform/secure_wipe.h"
#include "qocapi/qoxcrypt.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// A lead byte belongs to the class whose mask picks out its pattern; the
// bits outside the mask start the code point.
struct LeadClass {
    unsigned char mask;
    unsigned char pattern;
    int length;
};
constexpr LeadClass kLeadClasses[] = {
    {0x80, 0x00, 1}, {0xE0, 0xC0, 2}, {0xF0, 0xE0, 3}, {0xF8, 0xF0, 4}};

const LeadClass* classOf(unsigned char lead) {
    for (const LeadClass& leadClass : kLeadClasses) {
        if ((lead & leadClass.mask) == leadClass.pattern)
            return &leadClass;
    }
    return nullptr;
}

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

int shortestLength(char32_t codePoint) {
    if (codePoint < 0x80)
        return 1;
    if (codePoint < 0x800)
        return 2;
    return codePoint < 0x10000 ? 3 : 4;
}

void append(std::vector<char16_t>& units, char32_t codePoint) {
    if (codePoint > 0xFFFF) {
        const char32_t offset = codePoint - 0x10000;
        units.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
        units.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
    } else {
        units.push_back(static_cast<char16_t>(codePoint));
    }
}

std::vector<char16_t> decode(const unsigned char* data, std::size_t length) {
    std::vector<char16_t> units;
    units.reserve(length);
    std::size_t next = 0;
    while (next < length) {
        const unsigned char lead = data[next++];
        const LeadClass* leadClass = classOf(lead);
        if (leadClass == nullptr) {
            append(units, kReplacement);
            continue;
        }
        char32_t codePoint = lead & static_cast<unsigned char>(~leadClass->mask);
        int read = 1;
        for (; read < leadClass->length; ++read) {
            if (next == length) {
                append(units, kReplacement);
                return units;
            }
            // A byte that does not continue the sequence starts the next one.
            if (!isContinuation(data[next]))
                break;
            codePoint = (codePoint << 6) | (data[next++] & 0x3F);
        }
        if (read < leadClass->length) {
            append(units, kReplacement);
            continue;
        }
        const bool valid = shortestLength(codePoint) == leadClass->length &&
                           (codePoint < 0xD800 || codePoint > 0xDFFF) && codePoint <= 0x10FFFF;
        append(units, valid ? codePoint : kReplacement);
    }
    return units;
}

} // namespace

int Utf8ToUtf16(const unsigned char* data, std::size_t length, std::uint32_t flags, QoBlob* out) {
    return_val_if_fail(out != nullptr, kStatusBadArgument);
    return_val_if_fail(data != nullptr || length == 0, kStatusBadArgument);
    std::vector<char16_t> units = decode(data, length);
    const bool bigEndian = (flags & QOX_UTF16_BIG_ENDIAN) != 0;
    std::vector<unsigned char> bytes;
    bytes.reserve(units.size() * 2);
    for (const char16_t unit : units) {
        const auto high = static_cast<unsigned char>(unit >> 8);
        const auto low = static_cast<unsigned char>(unit & 0xFF);
        bytes.push_back(bigEndian ? high : low);
        bytes.push_back(bigEndian ? low : high);
    }
    // The text is what the caller signs, a request value: the log gets its
    // sizes only, never its bytes.
    logNormalInt("Utf8ToUtf16 input length", static_cast<int>(length));
    logNormalInt("Utf8ToUtf16 cstrUtf16 length", static_cast<int>(bytes.size()));
    // The text form of the output convention is exactly the units plus one
    // zero byte, with the length counting the units' bytes only.
    const int status = qoxCAPIPutOutput(out, bytes.data(), bytes.size(), true);
    qo::platform::wipeSecret(units.data(), units.size() * sizeof(char16_t));
    qo::platform::wipeSecret(bytes.data(), bytes.size());
    return status;
}
