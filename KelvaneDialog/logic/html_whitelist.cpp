#include "kelvane_dialog/html_whitelist.h"

#include "platform/digits.h"

#include <vector>

#include "kelvane_dialog/rules.h"

namespace kelvane::dialog {

namespace {

enum class Handling {
    Keep,            // written again, without attributes
    KeepVoid,        // the same, for elements without content (br, hr)
    DropWithContent, // the element and everything inside it go
    DropRawText,     // the same, for elements whose content is not markup
    DropVoid,        // elements without content that would load or show something
    DropToEnd,       // plaintext: everything after it is its content
    Unwrap,          // any other tag: the tag goes, its text stays
};

struct TagRule {
    std::string_view name;
    Handling handling;
};

// Tags written back hold no attribute, so none of them can hide, colour,
// size, link or load anything; the browser's own defaults apply.
constexpr TagRule kTagRules[] = {
    {"b", Handling::Keep},
    {"strong", Handling::Keep},
    {"i", Handling::Keep},
    {"em", Handling::Keep},
    {"u", Handling::Keep},
    {"p", Handling::Keep},
    {"div", Handling::Keep},
    {"span", Handling::Keep},
    {"h1", Handling::Keep},
    {"h2", Handling::Keep},
    {"h3", Handling::Keep},
    {"h4", Handling::Keep},
    {"h5", Handling::Keep},
    {"h6", Handling::Keep},
    {"ul", Handling::Keep},
    {"ol", Handling::Keep},
    {"li", Handling::Keep},
    {"table", Handling::Keep},
    {"thead", Handling::Keep},
    {"tbody", Handling::Keep},
    {"tfoot", Handling::Keep},
    {"tr", Handling::Keep},
    {"td", Handling::Keep},
    {"th", Handling::Keep},
    {"pre", Handling::Keep},
    {"code", Handling::Keep},
    {"blockquote", Handling::Keep},
    {"br", Handling::KeepVoid},
    {"hr", Handling::KeepVoid},

    {"script", Handling::DropRawText},
    {"style", Handling::DropRawText},
    {"title", Handling::DropRawText},
    {"textarea", Handling::DropRawText},
    {"xmp", Handling::DropRawText},
    {"iframe", Handling::DropRawText},
    {"noembed", Handling::DropRawText},
    {"noframes", Handling::DropRawText},
    {"noscript", Handling::DropRawText},
    {"plaintext", Handling::DropToEnd},

    {"head", Handling::DropWithContent},
    {"template", Handling::DropWithContent},
    {"svg", Handling::DropWithContent},
    {"math", Handling::DropWithContent},
    {"object", Handling::DropWithContent},
    {"applet", Handling::DropWithContent},
    {"form", Handling::DropWithContent},
    {"select", Handling::DropWithContent},
    {"datalist", Handling::DropWithContent},
    {"button", Handling::DropWithContent},
    {"audio", Handling::DropWithContent},
    {"video", Handling::DropWithContent},
    {"canvas", Handling::DropWithContent},
    {"map", Handling::DropWithContent},
    {"picture", Handling::DropWithContent},
    {"frameset", Handling::DropWithContent},
    {"dialog", Handling::DropWithContent},

    {"img", Handling::DropVoid},
    {"image", Handling::DropVoid},
    {"input", Handling::DropVoid},
    {"link", Handling::DropVoid},
    {"meta", Handling::DropVoid},
    {"base", Handling::DropVoid},
    {"embed", Handling::DropVoid},
    {"frame", Handling::DropVoid},
    {"param", Handling::DropVoid},
    {"source", Handling::DropVoid},
    {"track", Handling::DropVoid},
    {"area", Handling::DropVoid},
    {"col", Handling::DropVoid},
    {"wbr", Handling::DropVoid},
    {"keygen", Handling::DropVoid},
};

// The character references decoded; any other name stays visible as typed.
struct NamedReference {
    std::string_view name;
    char32_t codePoint;
};
constexpr NamedReference kNamedReferences[] = {
    {"amp", U'&'},     {"lt", U'<'},      {"gt", U'>'},      {"quot", U'"'},    {"apos", U'\''},
    {"nbsp", 0xA0},    {"copy", 0xA9},    {"reg", 0xAE},     {"trade", 0x2122}, {"hellip", 0x2026},
    {"mdash", 0x2014}, {"ndash", 0x2013}, {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C},
    {"rdquo", 0x201D}, {"laquo", 0xAB},   {"raquo", 0xBB},   {"middot", 0xB7},  {"bull", 0x2022},
    {"times", 0xD7},   {"divide", 0xF7},  {"deg", 0xB0},     {"plusmn", 0xB1},  {"euro", 0x20AC},
    {"yen", 0xA5},     {"pound", 0xA3},   {"cent", 0xA2},    {"sect", 0xA7},    {"para", 0xB6},
};

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

bool isHtmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

Handling handlingOf(std::string_view lowerName, std::string_view* ruleName) {
    for (const TagRule& rule : kTagRules)
        if (rule.name == lowerName) {
            *ruleName = rule.name;
            return rule.handling;
        }
    return Handling::Unwrap;
}

// Characters a person cannot see, or that are not characters at all.
bool isInvisibleControl(char32_t cp) {
    if (cp == '\t' || cp == '\n' || cp == '\r')
        return false;
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

char32_t decodeUtf8(std::string_view sequence) {
    auto lead = static_cast<unsigned char>(sequence[0]);
    char32_t cp = sequence.size() == 1   ? lead
                  : sequence.size() == 2 ? (lead & 0x1F)
                  : sequence.size() == 3 ? (lead & 0x0F)
                                         : (lead & 0x07);
    for (std::size_t k = 1; k < sequence.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(sequence[k]) & 0x3F);
    return cp;
}

class Sanitizer {
public:
    explicit Sanitizer(std::string_view html) : in_(html) {}

    std::string run() {
        out_.reserve(in_.size() + in_.size() / 8);
        while (pos_ < in_.size()) {
            std::size_t lt = in_.find('<', pos_);
            if (lt == std::string_view::npos)
                lt = in_.size();
            if (lt > pos_) {
                text(in_.substr(pos_, lt - pos_), true);
                pos_ = lt;
            }
            if (pos_ < in_.size() && !markup()) {
                text("<", false);
                ++pos_;
            }
        }
        while (!open_.empty())
            closeLast();
        return std::move(out_);
    }

private:
    // A tag as read: its lower-case name, whether it ended in "/>", and the
    // position after its '>'.
    struct Tag {
        std::string name;
        bool selfClosing = false;
        std::size_t end = 0;
    };

    // At a '<'. False when it starts no markup (it is then plain text).
    bool markup() {
        std::string_view rest = in_.substr(pos_);
        if (rest.starts_with("<!--")) {
            comment();
            return true;
        }
        if (rest.starts_with("<![CDATA[")) {
            cdata();
            return true;
        }
        if (rest.size() < 2)
            return false;
        const char next = rest[1];
        if (next == '!' || next == '?') {
            skipBogusComment(pos_ + 2);
            return true;
        }
        if (next == '/') {
            if (rest.size() < 3)
                return false;
            if (rest[2] == '>') {
                pos_ += 3;
                return true;
            }
            if (!isAsciiLetter(rest[2])) {
                skipBogusComment(pos_ + 2);
                return true;
            }
            Tag tag;
            if (!readTag(pos_ + 2, &tag)) {
                restAsText();
                return true;
            }
            pos_ = tag.end;
            endTag(tag.name);
            return true;
        }
        if (!isAsciiLetter(next))
            return false;
        Tag tag;
        if (!readTag(pos_ + 1, &tag)) {
            restAsText();
            return true;
        }
        pos_ = tag.end;
        startTag(tag);
        return true;
    }

    // The name and attributes of a tag from `at` (after "<" or "</") to its
    // '>', following the browser's reading: a quoted value may hold '>'.
    // False when the input ends first.
    bool readTag(std::size_t at, Tag* tag) const {
        const std::size_t n = in_.size();
        std::size_t i = at;
        while (i < n && !isHtmlSpace(in_[i]) && in_[i] != '/' && in_[i] != '>') {
            if (tag->name.size() <= 16) // longer than any rule: unknown anyway
                tag->name.push_back(asciiLower(in_[i]));
            ++i;
        }
        for (;;) {
            while (i < n && (isHtmlSpace(in_[i]) || in_[i] == '/')) {
                tag->selfClosing = in_[i] == '/' && i + 1 < n && in_[i + 1] == '>';
                ++i;
            }
            if (i >= n)
                return false;
            if (in_[i] == '>') {
                tag->end = i + 1;
                return true;
            }
            tag->selfClosing = false;
            // An attribute name (its first character may be '='), then maybe
            // a value; both are dropped.
            ++i;
            while (i < n && !isHtmlSpace(in_[i]) && in_[i] != '/' && in_[i] != '>' && in_[i] != '=')
                ++i;
            while (i < n && isHtmlSpace(in_[i]))
                ++i;
            if (i >= n || in_[i] != '=')
                continue;
            ++i;
            while (i < n && isHtmlSpace(in_[i]))
                ++i;
            if (i < n && (in_[i] == '"' || in_[i] == '\'')) {
                std::size_t close = in_.find(in_[i], i + 1);
                if (close == std::string_view::npos)
                    return false;
                i = close + 1;
            } else {
                while (i < n && !isHtmlSpace(in_[i]) && in_[i] != '>')
                    ++i;
            }
        }
    }

    void startTag(const Tag& tag) {
        std::string_view ruleName;
        const Handling handling = handlingOf(tag.name, &ruleName);
        if (!dropping_.empty()) {
            if (handling == Handling::DropRawText)
                skipRawText(ruleName);
            else if (handling == Handling::DropToEnd)
                pos_ = in_.size();
            else if (tag.name == dropping_ && !tag.selfClosing)
                ++dropDepth_;
            return;
        }
        switch (handling) {
        case Handling::Keep:
            if (open_.size() < kMaxHtmlDepth) {
                out_ += '<';
                out_ += ruleName;
                out_ += '>';
                open_.push_back(ruleName);
            }
            break;
        case Handling::KeepVoid:
            out_ += '<';
            out_ += ruleName;
            out_ += '>';
            break;
        case Handling::DropRawText:
            skipRawText(ruleName);
            break;
        case Handling::DropWithContent:
            // "<svg/>" holds nothing; a container never closed hides the rest,
            // as it would in a browser.
            if (!tag.selfClosing) {
                dropping_ = ruleName;
                dropDepth_ = 1;
            }
            break;
        case Handling::DropToEnd:
            pos_ = in_.size();
            break;
        case Handling::DropVoid:
        case Handling::Unwrap:
            break;
        }
    }

    void endTag(const std::string& name) {
        if (!dropping_.empty()) {
            if (name == dropping_ && --dropDepth_ == 0)
                dropping_ = {};
            return;
        }
        std::string_view ruleName;
        if (handlingOf(name, &ruleName) != Handling::Keep)
            return;
        // Closes what was opened inside it too; an end tag of nothing open
        // is ignored.
        for (std::size_t k = open_.size(); k-- > 0;) {
            if (open_[k] != ruleName)
                continue;
            while (open_.size() > k)
                closeLast();
            return;
        }
    }

    void closeLast() {
        out_ += "</";
        out_ += open_.back();
        out_ += '>';
        open_.pop_back();
    }

    // Skips the content of a raw-text element up to its end tag ("</name"
    // in any case, then a space, '/' or '>'), and that tag. Without one the
    // rest of the input is its content.
    void skipRawText(std::string_view name) {
        std::size_t from = pos_;
        for (;;) {
            std::size_t at = in_.find("</", from);
            if (at == std::string_view::npos) {
                pos_ = in_.size();
                return;
            }
            from = at + 2;
            if (!matchesName(at + 2, name))
                continue;
            Tag tag;
            if (!readTag(at + 2, &tag)) {
                pos_ = in_.size();
                return;
            }
            pos_ = tag.end;
            return;
        }
    }

    bool matchesName(std::size_t at, std::string_view name) const {
        if (at + name.size() >= in_.size())
            return false;
        for (std::size_t k = 0; k < name.size(); ++k)
            if (asciiLower(in_[at + k]) != name[k])
                return false;
        const char after = in_[at + name.size()];
        return isHtmlSpace(after) || after == '/' || after == '>';
    }

    // "<!-->" and "<!--->" are empty comments; otherwise "-->" or "--!>" ends it.
    void comment() {
        const std::size_t body = pos_ + 4;
        std::string_view rest = in_.substr(body);
        if (rest.starts_with(">")) {
            pos_ = body + 1;
            return;
        }
        if (rest.starts_with("->")) {
            pos_ = body + 2;
            return;
        }
        // "--!>" is looked for only before the first "-->", so that a long
        // run of comments is read once.
        const std::size_t plain = in_.find("-->", body);
        const std::size_t searchEnd = plain == std::string_view::npos ? in_.size() : plain;
        const std::size_t bang = in_.substr(0, searchEnd).find("--!>", body);
        if (bang != std::string_view::npos) {
            pos_ = bang + 4;
            return;
        }
        if (plain == std::string_view::npos) {
            restAsText();
            return;
        }
        pos_ = plain + 3;
    }

    // Its content is text, shown as it stands: no references inside.
    void cdata() {
        const std::size_t body = pos_ + 9;
        std::size_t end = in_.find("]]>", body);
        if (end == std::string_view::npos) {
            restAsText();
            return;
        }
        text(in_.substr(body, end - body), false);
        pos_ = end + 3;
    }

    void skipBogusComment(std::size_t from) {
        std::size_t end = in_.find('>', from);
        if (end == std::string_view::npos) {
            restAsText();
            return;
        }
        pos_ = end + 1;
    }

    // Markup that never ends is shown as the text it is, so that nothing
    // signed after it disappears (unless an element dropped with its
    // content is still open).
    void restAsText() {
        text(in_.substr(pos_), false);
        pos_ = in_.size();
    }

    void text(std::string_view raw, bool decodeReferences) {
        if (!dropping_.empty())
            return;
        for (std::size_t i = 0; i < raw.size();) {
            const char c = raw[i];
            if (c == '&' && decodeReferences) {
                char32_t cp = 0;
                std::size_t used = reference(raw.substr(i), &cp);
                if (used > 0) {
                    codePoint(cp);
                    i += used;
                    continue;
                }
            }
            const std::size_t length = utf8SequenceLength(raw, i);
            if (length == 0) {
                out_ += kReplacementUtf8;
                ++i;
                continue;
            }
            std::string_view sequence = raw.substr(i, length);
            const char32_t cp = decodeUtf8(sequence);
            if (cp < 0x80 || isInvisibleControl(cp))
                codePoint(cp);
            else
                out_ += sequence;
            i += length;
        }
    }

    // A character reference at the start of `s` ("&...").  Returns the
    // bytes it takes, 0 when it is none (the '&' is then plain text).
    static std::size_t reference(std::string_view s, char32_t* cp) {
        if (s.size() < 3)
            return 0;
        if (s[1] == '#') {
            const bool hex = s[2] == 'x' || s[2] == 'X';
            std::size_t i = hex ? 3 : 2;
            const std::size_t digitsStart = i;
            char32_t value = 0;
            for (; i < s.size(); ++i) {
                int digit = hex ? qo::platform::hexDigitValue(s[i])
                                : (isAsciiDigit(s[i]) ? s[i] - '0' : -1);
                if (digit < 0)
                    break;
                // Clamped above Unicode so that long digit runs cannot wrap.
                value = value > 0x10FFFF ? value : value * (hex ? 16 : 10) + digit;
            }
            if (i == digitsStart)
                return 0;
            if (i < s.size() && s[i] == ';')
                ++i;
            *cp = value;
            return i;
        }
        std::size_t end = 1;
        while (end < s.size() && end <= 8 && (isAsciiLetter(s[end]) || isAsciiDigit(s[end])))
            ++end;
        if (end >= s.size() || s[end] != ';')
            return 0;
        std::string_view name = s.substr(1, end - 1);
        for (const NamedReference& r : kNamedReferences)
            if (r.name == name) {
                *cp = r.codePoint;
                return end + 1;
            }
        return 0;
    }

    // One character, escaped where it could be read as markup.
    void codePoint(char32_t cp) {
        if (cp == 0 || isInvisibleControl(cp) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            cp = kReplacement;
        switch (cp) {
        case '&':
            out_ += "&amp;";
            return;
        case '<':
            out_ += "&lt;";
            return;
        case '>':
            out_ += "&gt;";
            return;
        case '"':
            out_ += "&quot;";
            return;
        case '\'':
            out_ += "&#39;";
            return;
        default:
            break;
        }
        if (cp < 0x80) {
            out_ += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out_ += static_cast<char>(0xC0 | (cp >> 6));
            out_ += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out_ += static_cast<char>(0xE0 | (cp >> 12));
            out_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out_ += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out_ += static_cast<char>(0xF0 | (cp >> 18));
            out_ += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out_ += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    std::string out_;
    // Whitelisted elements written and not yet closed (names from kTagRules).
    std::vector<std::string_view> open_;
    // The element whose content is being dropped, and how deep it nests.
    std::string_view dropping_;
    std::size_t dropDepth_ = 0;
};

} // namespace

std::string sanitizeDisplayHtml(std::string_view html) {
    return Sanitizer(html).run();
}

} // namespace kelvane::dialog
