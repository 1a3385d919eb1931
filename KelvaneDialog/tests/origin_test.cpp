#include <gtest/gtest.h>
#include <string>

#include "kelvane_dialog/origin.h"

using namespace kelvane::dialog;

TEST(PlainOrigin, PlainFormsAreTakenAndLowered) {
    const struct {
        const char* origin;
        const char* scheme;
        const char* host;
        const char* port;
    } cases[] = {
        {"https://trade.example.com", "https", "trade.example.com", ""},
        {"https://trade.example.com:8443", "https", "trade.example.com", "8443"},
        {"HTTP://Trade.Example.COM:080", "http", "trade.example.com", "80"},
        {"https://xn--fiqs8s.example", "https", "xn--fiqs8s.example", ""},
        {"http://127.0.0.1:56312", "http", "127.0.0.1", "56312"},
        {"http://[::1]:8080", "http", "[::1]", "8080"},
        {"https://[2001:db8::ffff:192.0.2.1]", "https", "[2001:db8::ffff:192.0.2.1]", ""},
        {"chrome-extension://abcdefgh", "chrome-extension", "abcdefgh", ""},
        {"http://intranet", "http", "intranet", ""},
        {"http://a_b.example:65535", "http", "a_b.example", "65535"},
    };
    for (const auto& c : cases) {
        PlainOrigin parsed;
        ASSERT_TRUE(parsePlainOrigin(c.origin, &parsed)) << c.origin;
        EXPECT_EQ(parsed.scheme, c.scheme) << c.origin;
        EXPECT_EQ(parsed.host, c.host) << c.origin;
        EXPECT_EQ(parsed.port, c.port) << c.origin;
    }
}

TEST(PlainOrigin, AnythingElseIsRefused) {
    const std::string longLabel(64, 'a');
    std::string longHost;
    for (int i = 0; i < 64; ++i)
        longHost += "abc.";
    longHost += "example"; // 263 characters
    const std::string refused[] = {
        "",
        "null",
        "https://",
        "https://:443",
        "trade.example.com",
        "https:/trade.example.com",
        "https://trade.example.com/",
        "https://trade.example.com/path",
        "https://trade.example.com?q=1",
        "https://trade.example.com#frag",
        "https://user@trade.example.com",
        "https://user:pw@trade.example.com",
        "https://trade.example.com:",
        "https://trade.example.com:0",
        "https://trade.example.com:65536",
        "https://trade.example.com:123456",
        "https://trade.example.com:-1",
        "https://trade.example.com:80:80",
        "https://trade example.com",
        " https://trade.example.com",
        "https://trade.example.com\n",
        "https://bank.example\nhttps://trade.example.com",
        "https://trade.example.com\r",
        "https://trade.example.com\t",
        std::string("https://trade\0.example.com", 26),
        "https://\u202emoc.elpmaxe.live",
        "https://evil.example\u202e",
        "https://trade\u200b.example.com",
        "https://b\u00fccher.example",
        "https://trade\u3002example.com",
        "https://trade..example.com",
        "https://.trade.example.com",
        "https://trade.example.com.",
        "https://" + longLabel + ".example",
        "https://" + longHost,
        "https://[::1",
        "https://[]",
        "https://[fe80::1%25eth0]",
        "https://[zz::1]",
        "1https://trade.example.com",
        "ht_tp://trade.example.com",
        "https://trade.example.com\\@evil.example",
        "https://tr%61de.example.com",
    };
    for (const std::string& origin : refused) {
        PlainOrigin parsed;
        parsed.host = "untouched";
        EXPECT_FALSE(parsePlainOrigin(origin, &parsed)) << escapedOriginLine(origin);
        EXPECT_EQ(parsed.host, "untouched");
    }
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

    std::string newlines(80, '\n');
    std::string line = escapedOriginLine("https://a.example" + newlines + "https://b.example");
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find("https://b.example"), std::string::npos);
}
