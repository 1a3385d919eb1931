/*
 * Checks kelvane::parsePlainOrigin and escapedOriginLine. Accepted origins come back with a
 * lowercased scheme and host. A port equal to the scheme's default, even written with a leading
 * zero as in 080, becomes empty. An IPv6 host is bracketed and canonical, so an embedded IPv4 tail
 * is rewritten in hex. Anything with spaces, controls, non-ASCII characters, percent escapes,
 * backslashes, empty labels, a zone id or an overlong host is refused. escapedOriginLine spells
 * out every hidden character so the text fits on one line.
 */
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "kelvane/plain_origin.h"
#include "kelvane_dialog/origin.h"

using namespace kelvane::dialog;

// The consent dialog checks what it shows with the same rules as the
// gateway, among them every hostile form a page could send.
TEST(ConsentOrigin, PlainFormsShowTheirPartsAndAnythingElseIsRefused) {
    const struct {
        const char* origin;
        const char* scheme;
        const char* host;
        const char* port;
    } plain[] = {
        {"https://trade.example.com:8443", "https", "trade.example.com", "8443"},
        {"HTTP://Trade.Example.COM:080", "http", "trade.example.com", ""},
        {"http://[::1]:8080", "http", "[::1]", "8080"},
        {"https://[2001:db8::ffff:192.0.2.1]", "https", "[2001:db8::ffff:c000:201]", ""},
        {"http://a_b.example:65535", "http", "a_b.example", "65535"},
    };
    for (const auto& c : plain) {
        SCOPED_TRACE(c.origin);
        std::optional<kelvane::PlainOrigin> parsed = kelvane::parsePlainOrigin(c.origin);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->scheme, c.scheme);
        EXPECT_EQ(parsed->host, c.host);
        EXPECT_EQ(parsed->port, c.port);
    }
    std::string longHost;
    for (int i = 0; i < 64; ++i)
        longHost += "abc.";
    longHost += "example"; // 263 characters
    const std::string refused[] = {
        "https://:443",
        "https://trade.example.com:-1",
        " https://trade.example.com",
        "https://bank.example\nhttps://trade.example.com",
        "https://trade.example.com\t",
        "https://\u202emoc.elpmaxe.live",
        "https://trade\u200b.example.com",
        "https://b\u00fccher.example",
        "https://trade\u3002example.com",
        "https://.trade.example.com",
        "https://trade.example.com.",
        "https://" + longHost,
        "https://[]",
        "https://[fe80::1%25eth0]",
        "ht_tp://trade.example.com",
        "https://trade.example.com\\@evil.example",
        "https://tr%61de.example.com",
    };
    // escapedOriginLine is used in the failure message so that hidden characters in a refused
    // origin are readable.
    for (const std::string& origin : refused)
        EXPECT_FALSE(kelvane::parsePlainOrigin(origin).has_value()) << escapedOriginLine(origin);
}

TEST(PlainOrigin, EscapedLineShowsEveryHiddenCharacter) {
    const struct {
        std::string text;
        std::string line;
    } cases[] = {
        {"https://trade.example.com", "https://trade.example.com"},
        {"https://evil.example\u202e/moc", "https://evil.example\\u202E/moc"},
        {"a\nb\r\tc", "a\\u000Ab\\u000D\\u0009c"},
        {"back\\slash", "back\\\\slash"},
        {"\x7f", "\\u007F"},
        {"\xff\xc3", "\\xFF\\xC3"},
        {"\xf0\x9f\x98\x80", "\\U0001F600"},
        {"\u00e9", "\\u00E9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escapedOriginLine(c.text), c.line) << c.line;

    // 80 newlines become 480 characters of escapes. The line still has no newline and still
    // contains the second origin, so nothing after the newlines is cut off at that length.
    std::string newlines(80, '\n');
    std::string line = escapedOriginLine("https://a.example" + newlines + "https://b.example");
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find("https://b.example"), std::string::npos);
}
