// A page's origin as the gateway and its dialogs accept it: only the plain
// form, so that nothing they show or compare can pass for another site.
#include <gtest/gtest.h>

#include <string>

#include "kelvane/plain_origin.h"

namespace {

using kelvane::normalisePlainOrigin;
using kelvane::originOfReferer;

// Normalising lowers the scheme and host and drops the default port, 443 for https and 80 for
// http, while keeping any other port. It compresses an IPv6 literal, so "[0:0:0:0:0:0:0:1]"
// becomes "[::1]". Punycode hosts and other schemes pass through unchanged.
TEST(PlainOrigin, PlainOriginsAreNormalised) {
    const struct {
        const char* sent;
        const char* normalised;
    } cases[] = {
        {"https://trade.example", "https://trade.example"},
        {"HTTPS://Trade.EXAMPLE", "https://trade.example"},
        {"https://trade.example:443", "https://trade.example"},
        {"http://trade.example:80", "http://trade.example"},
        {"https://trade.example:8443", "https://trade.example:8443"},
        {"http://127.0.0.1:56380", "http://127.0.0.1:56380"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"http://[0:0:0:0:0:0:0:1]", "http://[::1]"},
        {"https://xn--fiqs8s.example", "https://xn--fiqs8s.example"},
        {"chrome-extension://abcdef", "chrome-extension://abcdef"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        // value_or turns a refusal into "<refused>", which no expected form equals, so a refused
        // case fails with readable output instead of throwing.
        EXPECT_EQ(normalisePlainOrigin(c.sent).value_or("<refused>"), c.normalised);
    }
}

// Each text must be refused. The list covers a path, query, fragment or user info; an empty, zero,
// signed, repeated or above-65535 port; whitespace, control characters or any non-ASCII byte;
// empty, hyphen-edged or over-long labels and a trailing dot; a bad IPv6 literal; a percent
// escape; and a NUL with more text after it.
TEST(PlainOrigin, AnythingElseIsRefused) {
    const std::string refused[] = {
        "",
        "null",
        "trade.example",
        "https://",
        "https:///path",
        "https://trade.example/",
        "https://trade.example/page?x=1",
        "https://trade.example#top",
        "https://user@trade.example",
        "https://user:pw@trade.example",
        "https://trade.example:",
        "https://trade.example:0",
        "https://trade.example:65536",
        "https://trade.example:+80",
        "https://trade.example:80:80",
        "https://trade example",
        "https://trade.example\n",
        "https://trade.example\r\nX: y",
        "https://evil.example\xE2\x80\xAE"
        "elpmaxe.edart", // right-to-left override
        "https://tr\xD0\xB0"
        "de.example", // Cyrillic look-alike
        "https://trade..example",
        "https://trade.example.",
        "https://-trade.example",
        "https://trade-.example",
        "https://" + std::string(64, 'a') + ".example",
        "https://" + std::string(250, 'a') + ".example",
        "https://[::1",
        "https://[not-an-address]",
        "https://%74rade.example",
        "1https://trade.example",
        std::string("https://trade.example\0.evil", 27),
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(normalisePlainOrigin(text).has_value());
    }
}

// A referer gives the origin of its URL, with path, query and fragment dropped and the host
// lowered. User info, a right-to-left override or a space anywhere in the URL refuses the whole
// referer.
TEST(PlainOrigin, RefererGivesTheOriginOfItsUrl) {
    const struct {
        const char* referer;
        const char* origin; // null: refused
    } cases[] = {
        {"https://trade.example:8443/dir/page", "https://trade.example:8443"},
        {"http://trade.example/", "http://trade.example"},
        {"https://Trade.example?q=1", "https://trade.example"},
        {"https://trade.example#part", "https://trade.example"},
        {"https://trade.example", "https://trade.example"},
        {"no-slash-at-all", nullptr},
        {"null", nullptr},
        {"https://user@trade.example/page", nullptr},
        {"https://trade.example/\xE2\x80\xAEpage", nullptr},
        {"https://trade.example/a b", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.referer);
        std::optional<std::string> origin = originOfReferer(c.referer);
        // A null expected origin marks a referer that must give no value at all.
        if (c.origin == nullptr)
            EXPECT_FALSE(origin.has_value());
        else
            EXPECT_EQ(origin.value_or("<refused>"), c.origin);
    }
}

TEST(PlainOrigin, OriginListsSplitOnSpacesTabsAndLineBreaks) {
    // Runs of spaces, tabs, CR and LF separate the entries, and separators at either end add no
    // empty entries.
    EXPECT_EQ(kelvane::splitOriginList(" https://a.example\thttps://b.example:8443\r\n\n"
                                       "http://127.0.0.1:56380  "),
              (std::vector<std::string>{"https://a.example", "https://b.example:8443",
                                        "http://127.0.0.1:56380"}));
    // A text of separators alone gives an empty vector.
    EXPECT_TRUE(kelvane::splitOriginList(" \n\t").empty());
}

} // namespace
