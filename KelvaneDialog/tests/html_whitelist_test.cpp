/*
 * Table-driven checks that sanitizeDisplayHtml turns page-supplied HTML into display markup.
 * Hidden-text tricks lose their attributes, elements that hide or load content disappear together
 * with their content, and every other '<', '&' or bad byte becomes escaped text or U+FFFD. Each
 * Case pairs an input with the exact output expected, and expectAll compares them row by row. Two
 * tests build large inputs: one checks that nesting is capped at kMaxHtmlDepth, the other that
 * quote-heavy input is still read in one pass. The last test scans the outputs and checks that
 * only whitelisted tag names survive, with no attributes.
 */
#include <algorithm>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

#include "kelvane_dialog/html_whitelist.h"
#include "kelvane_dialog/rules.h"

using namespace kelvane::dialog;

namespace {

// One table row. name labels a failing EXPECT, html is passed to sanitizeDisplayHtml, and shown is
// the exact string expected back, compared byte for byte.
struct Case {
    const char* name;
    std::string html;
    std::string shown;
};

// Checks every row even after a mismatch, because EXPECT_EQ does not stop the loop; count comes
// from std::size on the caller's array.
void expectAll(const Case* cases, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(sanitizeDisplayHtml(cases[i].html), cases[i].shown) << cases[i].name;
}

} // namespace

// Attributes are dropped but the element stays. The display:none span keeps its tag and loses its
// style, so '00000' becomes visible and the amount reads 1000000. Non-whitelisted elements such as
// font, a, s and small are removed, but their text is kept.
TEST(HtmlWhitelist, TextHiddenByStyleIsShownPlainly) {
    const Case cases[] = {
        {"display none", "Pay 10<span style=\"display:none\">00000</span> NTD",
         "Pay 10<span>00000</span> NTD"},
        {"white on white", "<font color=\"#ffffff\">to account 999</font>", "to account 999"},
        {"zero size", "<span style='font-size:0'>secret</span>", "<span>secret</span>"},
        {"hidden attribute", "<p hidden>hidden words</p>", "<p>hidden words</p>"},
        {"class from a style block", "<style>.x{display:none}</style><div class=x>shown</div>",
         "<div>shown</div>"},
        {"ids, events, titles", "<b id=a onclick=\"x()\" title='t'>bold</b>", "<b>bold</b>"},
        {"link keeps its text only", "<a href=\"https://evil.example\">click</a>", "click"},
        {"strike and small", "<s>old</s><small>fine print</small>", "oldfine print"},
        {"uppercase tags", "<B STYLE=\"color:white\">x</B><BR/><Script>y</SCRIPT>", "<b>x</b><br>"},
        {"kept formatting", "<h1>T</h1><ul><li>a</li></ul><table><tr><td>1</td></tr></table>",
         "<h1>T</h1><ul><li>a</li></ul><table><tr><td>1</td></tr></table>"},
        {"pre keeps line breaks", "<pre>a\n  b</pre>", "<pre>a\n  b</pre>"},
    };
    expectAll(cases, std::size(cases));
}

// A script body is not parsed as markup: the '</b>' inside the string ends nothing, and everything
// up to '</script>' is removed. svg is counted by depth, so the inner '</svg>' does not close the
// outer one and 'still' is removed too. A self-closed '<svg/>' opens nothing.
TEST(HtmlWhitelist, ElementsThatHideOrLoadGoWithTheirContent) {
    const Case cases[] = {
        {"script", "a<script>alert('</b>')</script>b", "ab"},
        {"style", "a<style>b{}</style>b", "ab"},
        {"title and head", "<head><title>t</title><meta charset=x></head>body", "body"},
        {"template", "<template><b>x</b></template>y", "y"},
        {"nested svg", "<svg><svg><text>x</text></svg>still</svg>after", "after"},
        {"self-closed svg holds nothing", "<svg/>after", "after"},
        {"iframe", "<iframe src=x>fallback</iframe>z", "z"},
        {"object and embed", "<object data=x><embed src=y>alt</object>z", "z"},
        {"images and links", "a<img src=x alt=pic><link rel=stylesheet href=y>b", "ab"},
        {"form controls", "<form><input value=v><button>Go</button>inside</form>out", "out"},
        {"noscript", "<noscript><p>n</p></noscript>x", "x"},
        {"math", "<math><mi>x</mi></math>y", "y"},
        {"raw text ends only at its own end tag", "<script>x</scriptx></script >y", "y"},
        {"unclosed raw text hides the rest", "a<style>b", "a"},
        {"plaintext hides the rest", "a<plaintext><b>b", "a"},
    };
    expectAll(cases, std::size(cases));
}

// Input is read once, left to right. '<scr<script>' is one unknown tag ending at the first '>',
// and it is dropped. 'ipt>' then stays text with '>' escaped, and '</script>' is a stray end tag
// that is dropped. The pieces never join into a script. A numeric reference ends at its first
// non-digit, so '&#65B' gives 'AB'. '<' not followed by a letter stays text. Unclosed elements are
// closed in reverse order at the end, and a '</div>' closes the b inside it first.
TEST(HtmlWhitelist, NothingThePageSentBecomesMarkup) {
    const Case cases[] = {
        {"split script tag", "<scr<script>ipt>alert(1)</script>", "ipt&gt;alert(1)"},
        {"'>' inside a quoted attribute", "<span title=\"a>b\" style='x>y'>t</span>",
         "<span>t</span>"},
        {"quote characters in a name", "<b \"x\"='y' z=w>t</b>", "<b>t</b>"},
        {"escaped markup stays text", "&lt;b&gt;x&lt;/b&gt;", "&lt;b&gt;x&lt;/b&gt;"},
        {"numeric references to markup", "&#60;i&#x3E;", "&lt;i&gt;"},
        {"named references", "&amp;&nbsp;&copy;&euro;&quot;&apos;",
         "&amp;\u00a0\u00a9\u20ac&quot;&#39;"},
        {"unknown or open references stay visible", "&bogus; &amp &#; &#x;",
         "&amp;bogus; &amp;amp &amp;#; &amp;#x;"},
        {"references to controls and outside Unicode", "&#0;&#1;&#x110000;&#xD800;&#99999999999;",
         "\ufffd\ufffd\ufffd\ufffd\ufffd"},
        {"reference without semicolon", "&#65B", "AB"},
        {"bare angle brackets", "1 < 2 > 0 <3 </ 4", "1 &lt; 2 &gt; 0 &lt;3 &lt;/ 4"},
        {"comments", "a<!-- <b>x</b> -->b<!---->c<!-->d<!--->e<!-- x --!>f", "abcdef"},
        {"doctype and processing instruction", "<!DOCTYPE html><?xml x?>t", "t"},
        {"CDATA text stays text", "<![CDATA[<b>&amp;]]>x", "&lt;b&gt;&amp;amp;x"},
        {"empty end tag", "a</>b", "ab"},
        {"bogus end tag", "a</ x>b", "ab"},
        {"unclosed tag is shown as text", "a<b title=\"x", "a&lt;b title=&quot;x"},
        {"unclosed comment is shown as text", "a<!-- b", "a&lt;!-- b"},
        {"unclosed tags are closed", "<div><b><i>x", "<div><b><i>x</i></b></div>"},
        {"end tag closes what is inside", "<div><b>x</div>y</b>", "<div><b>x</b></div>y"},
        {"stray end tags", "</p></div>x", "x"},
        {"controls and invalid UTF-8", std::string("a\x01\x7f\xc3(\xff") + "b\t\n",
         "a\ufffd\ufffd\ufffd(\ufffdb\t\n"},
        {"C1 controls", "a\u0085b", "a\ufffdb"},
        {"non-ASCII text", "<b>買進 2330</b> 株式", "<b>買進 2330</b> 株式"},
    };
    expectAll(cases, std::size(cases));
}

// Nests 1000 '<div>' tags with no end tags. Exactly kMaxHtmlDepth are kept, the deeper ones are
// dropped without losing their text, and the kept ones are closed when the input ends.
TEST(HtmlWhitelist, DeepNestingKeepsTextAndBoundsTheTags) {
    std::string html;
    for (int i = 0; i < 1000; ++i)
        html += "<div>";
    html += "deep";
    std::string shown = sanitizeDisplayHtml(html);
    EXPECT_NE(shown.find("deep"), std::string::npos);
    std::size_t opened = 0;
    // Starting the next search at at + 1 counts every '<div>' once, because the pattern cannot
    // overlap itself.
    for (std::size_t at = shown.find("<div>"); at != std::string::npos;
         at = shown.find("<div>", at + 1))
        ++opened;
    EXPECT_EQ(opened, kMaxHtmlDepth);
    EXPECT_TRUE(shown.ends_with("</div>"));
}

TEST(HtmlWhitelist, LongHostileInputStaysLinearAndValid) {
    // Quotes and '<' everywhere: a reader that started again at every '<'
    // would scan to the end each time.
    std::string quotes;
    // 200000 repeats of '<a "' give 800000 bytes and an even number of quote characters.
    for (int i = 0; i < 200000; ++i)
        quotes += "<a \"";
    // The quotes pair up, so the '>' of the final '<b>' lies outside quotes and closes one tag
    // that began at the very first '<'. That unknown tag is dropped, and only the trailing
    // three-byte UTF-8 character remains.
    EXPECT_EQ(sanitizeDisplayHtml(quotes + "<b>\xe5\x9b\xa0"), "\xe5\x9b\xa0")
        << "one long unknown tag, closed by the last '>'";
    // The extra quote in the prefix makes the quote count odd, so the tag never closes and the
    // whole input is shown as escaped text.
    std::string unclosed = sanitizeDisplayHtml("<b title=\"" + quotes);
    EXPECT_TRUE(isValidUtf8(unclosed));
    EXPECT_EQ(unclosed.find('<'), std::string::npos);
    EXPECT_TRUE(unclosed.starts_with("&lt;b title=&quot;&lt;a &quot;"));

    // Each repeat must become '<span>x</span>&amp;': the style is dropped, the comment and script
    // are removed, and the reference is kept. An exact size of 100000 repeats shows that nothing
    // merges across repeats.
    std::string many;
    for (int i = 0; i < 100000; ++i)
        many += "<span style=\"display:none\">x</span><!--c--><script>s</script>&amp;";
    std::string out = sanitizeDisplayHtml(many);
    EXPECT_EQ(out.find("style"), std::string::npos);
    EXPECT_EQ(out.find("script"), std::string::npos);
    EXPECT_EQ(out.size(), 100000u * std::string("<span>x</span>&amp;").size());
}

TEST(HtmlWhitelist, OutputHasOnlyWhitelistedTagsWithoutAttributes) {
    // Whatever comes in, every '<' in the output opens or closes a tag of the
    // whitelist with nothing between its name and '>'.
    const char* inputs[] = {
        "<div style=x><p class=y>a<span id=z>b</span></p></div>",
        "<<b>>x<</b>>",
        "<b/onclick=x>y</b>",
        "<b\tstyle=\"color:#fff\"\n>y</b\n>",
        "<table><tr><td style=\"width:0;overflow:hidden\">x</td></tr></table>",
        "<svg><style><img src=x onerror=y></style></svg><b>t",
        "<p>&lt;script&gt;<!--<script>-->",
    };
    // The 29 allowed names. A tag that kept any attribute would give a name such as 'b style=x',
    // which is not in this list.
    const std::string allowed[] = {
        "b",  "strong", "i",   "em",   "u",  "p",     "div",   "span",  "h1",        "h2",
        "h3", "h4",     "h5",  "h6",   "ul", "ol",    "li",    "table", "tr",        "td",
        "th", "br",     "pre", "code", "hr", "thead", "tbody", "tfoot", "blockquote"};
    for (const char* input : inputs) {
        std::string shown = sanitizeDisplayHtml(input);
        for (std::size_t at = shown.find('<'); at != std::string::npos;
             at = shown.find('<', at + 1)) {
            // Text '<' is escaped as '&lt;', so any raw '<' must start a tag and needs a later
            // '>'.
            std::size_t end = shown.find('>', at);
            ASSERT_NE(end, std::string::npos) << input;
            // The name is everything between '<' and '>'. A leading '/' is removed so that end
            // tags are checked by the same list.
            std::string name = shown.substr(at + 1, end - at - 1);
            if (name.starts_with("/"))
                name.erase(0, 1);
            EXPECT_NE(std::find(std::begin(allowed), std::end(allowed), name), std::end(allowed))
                << input << " gave " << shown;
        }
    }
}
