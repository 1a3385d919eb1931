/*
 * Converts between bytes and base64 or PEM text. encodeText wraps the base64 into 64-character
 * lines and can add a PEM title; decodeText skips leading white space, finds the block of the
 * first listed title that is present and passes its body to decodeBase64, which is the only
 * function that checks the characters. splitTitles builds the title list that decodeText takes.
 */
#include "text_coding.h"

#include <cstdint>
#include <cstdlib>

#include "kelvane/tools.h"
#include "platform/digits.h"
#include "status_messages.h"

namespace mztqocapi {

namespace {

constexpr std::size_t kLineLength = 64;
constexpr std::size_t kTitleMax = 110;

} // namespace

std::string encodeText(std::string_view bytes, std::string_view title) {
    std::string lines;
    if (!bytes.empty()) {
        char* plain =
            base64EncodeBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        // If the encoder fails, the result is empty even when a title was asked for, so no PEM
        // block is produced.
        if (plain == nullptr)
            return {};
        const std::string_view text(plain);
        // For 136 characters the lines are 64, 64 and 8, each followed by a line feed: 139
        // characters, which matches 136 + 136/64 + 1.
        lines.reserve(text.size() + text.size() / kLineLength + 1);
        for (std::size_t at = 0; at < text.size(); at += kLineLength) {
            lines.append(text.substr(at, kLineLength));
            lines.push_back('\n');
        }
        std::free(plain);
    }
    // Empty bytes with a title give a BEGIN line followed directly by the END line.
    if (title.empty())
        return lines;
    std::string pem = "-----BEGIN ";
    pem.append(title).append("-----\n").append(lines);
    pem.append("-----END ").append(title).append("-----\n");
    return pem;
}

int decodeBase64(std::string_view text, std::string& out) {
    out.clear();
    std::size_t significant = 0;
    for (char c : text)
        if (c != '\r' && c != '\n')
            ++significant;
    // This count includes "=" and spaces, so "QQ==" passes with 4 characters.
    if (significant % 4 != 0)
        return kStatusBadBase64;
    std::uint32_t bits = 0;
    int held = 0;
    for (char c : text) {
        if (c == '\r' || c == '\n')
            continue;
        // Anything after the first "=" is never checked.
        if (c == '=')
            break;
        const int v =
            c == ' ' ? 62 : qo::platform::base64DigitValue(c); // a "+" through a form encoder
        if (v < 0) {
            out.clear();
            return kStatusBadBase64;
        }
        // Old bits shift out of the top, but only the low `held` + 8 bits are read, so this does
        // no harm. For "QQ": 16, then 16<<6|16 = 1040 with 12 bits held; 4 remain, and 1040>>4 &
        // 0xFF = 65 is the byte sent out.
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    return kStatusOk;
}

int decodeText(std::string_view text, const std::vector<std::string>* titles, std::string& out) {
    out.clear();
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t' ||
                                   text[start] == '\r' || text[start] == '\n'))
        ++start;
    text.remove_prefix(start);
    // Text that does not start with "-" is read as plain base64 even when titles are given.
    if (titles == nullptr || text.empty() || text.front() != '-')
        return decodeBase64(text, out);
    // Titles are tried in list order, so the first listed title that is found wins, wherever its
    // block lies in the text.
    for (const std::string& title : *titles) {
        // A title that is too long stops the search; the titles after it are not tried.
        if (title.size() > kTitleMax)
            return kStatusMalformedText;
        const std::string begin = "-----BEGIN " + title + "-----";
        const std::size_t at = text.find(begin);
        if (at == std::string_view::npos)
            continue;
        const std::size_t body = at + begin.size();
        // The END line is searched only after the BEGIN line, so an earlier END line is ignored.
        const std::size_t end = text.find("-----END " + title + "-----", body);
        if (end == std::string_view::npos)
            return kStatusMalformedText;
        return decodeBase64(text.substr(body, end - body), out);
    }
    return kStatusMalformedText;
}

// For "CERTIFICATE;;PKCS7;" this returns CERTIFICATE and PKCS7; the parts are not trimmed, so
// spaces stay part of a title.
std::vector<std::string> splitTitles(std::string_view list) {
    std::vector<std::string> titles;
    while (!list.empty()) {
        const std::size_t cut = list.find(';');
        const std::string_view part = list.substr(0, cut);
        if (!part.empty())
            titles.emplace_back(part);
        if (cut == std::string_view::npos)
            break;
        list.remove_prefix(cut + 1);
    }
    return titles;
}

} // namespace mztqocapi
