/*
 * Reads and writes the JSON used by dialog requests and answers: numbers are integers only,
 * strings must be valid UTF-8 without NUL, and nesting stops at kMaxDepth. Parser walks the text
 * once with a single offset pos_, going from parseValue down into objects, arrays, strings,
 * numbers and literals, and stops at the first error, reporting it with its offset. Strings and
 * member names held by a Value are wiped when it is destroyed, and write emits compact text into a
 * SecretBuffer. An object keeps every member in order, duplicates included, and find returns the
 * last one with a name.
 */
#include "json.h"
#include "kelvane/tools.h"
#include "kelvane_dialog/rules.h"
#include "platform/digits.h"
#include "platform/secure_wipe.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvane::dialog::json {

namespace {

// Growing to the capacity first means the wipe also covers bytes past the current size that
// earlier, longer contents left in the buffer; a string that never allocated has nothing to wipe.
void wipeString(std::string& s) {
    if (s.capacity() == 0)
        return;
    s.resize(s.capacity());
    qo::platform::wipeSecret(s.data(), s.size());
    s.clear();
}

class Parser {
public:
    Parser(std::string_view text, std::string* error) : text_(text), error_(error) {}

    // Whitespace may surround the value but nothing else may follow it: "1 2" fails with "text
    // after the value at offset 2".
    bool run(Value& out) {
        skipSpace();
        if (!parseValue(out, 0))
            return false;
        skipSpace();
        if (pos_ != text_.size())
            return fail("text after the value");
        return true;
    }

private:
    // Always returns false so callers can write "return fail(...)"; only the message of the first
    // failure is stored, since every caller returns at once.
    bool fail(const char* why) {
        if (error_ != nullptr)
            *error_ = std::string(why) + " at offset " + std::to_string(pos_);
        return false;
    }

    // Only the four JSON whitespace characters; a form feed is not skipped and then fails as an
    // unexpected value.
    void skipSpace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    // The first letter already chose the value, so "tru" or "nul" end here with "unknown literal".
    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word)
            return fail("unknown literal");
        pos_ += word.size();
        return true;
    }

    // The top value has depth 0 and each array item or object member adds one, so a value nested
    // deeper than kMaxDepth is refused before its container is read.
    bool parseValue(Value& out, int depth) {
        if (depth > kMaxDepth)
            return fail("nesting too deep");
        if (pos_ >= text_.size())
            return fail("value expected");
        char c = text_[pos_];
        switch (c) {
        case '{':
            return parseObject(out, depth);
        case '[':
            return parseArray(out, depth);
        case '"':
            // The string is unescaped straight into the value's own storage, which the destructor
            // wipes.
            out = Value::string("");
            return parseString(out.mutableString());
        case 't':
            out = Value::boolean(true);
            return literal("true");
        case 'f':
            out = Value::boolean(false);
            return literal("false");
        case 'n':
            out = Value();
            return literal("null");
        default:
            if (c == '-' || (c >= '0' && c <= '9'))
                return parseNumber(out);
            return fail("value expected");
        }
    }

    // Accepts an optional '-' and digits only: "-" alone, "01", "1.5" and "1e3" all fail.
    bool parseNumber(Value& out) {
        std::size_t start = pos_;
        if (text_[pos_] == '-')
            ++pos_;
        std::size_t digits = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
            ++pos_;
        if (pos_ == digits)
            return fail("digit expected");
        // Safe to read because at least one digit was found; a single "0" is allowed.
        if (text_[digits] == '0' && pos_ - digits > 1)
            return fail("leading zero");
        if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E'))
            return fail("only integers are used");
        // The limit counts the sign, so a negative number may have at most 18 digits; a 19-digit
        // positive number above the long long range is caught by ERANGE below.
        if (pos_ - start > 19)
            return fail("number too large");
        std::string number(text_.substr(start, pos_ - start));
        errno = 0;
        long long n = std::strtoll(number.c_str(), nullptr, 10);
        if (errno == ERANGE)
            return fail("number too large");
        out = Value::integer(n);
        return true;
    }

    // pos_ moves on only when all four characters are hex digits, so the error offset points at
    // the start of the escape.
    bool hex4(unsigned* out) {
        if (pos_ + 4 > text_.size())
            return fail("short \\u escape");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = qo::platform::hexDigitValue(text_[pos_ + i]);
            if (h < 0)
                return fail("bad \\u escape");
            v = v * 16 + static_cast<unsigned>(h);
        }
        pos_ += 4;
        *out = v;
        return true;
    }

    bool parseString(std::string& s) {
        ++pos_; // opening quote
        // The unescaped text is never longer than the escaped one: reserving
        // that much keeps the string from moving (and leaving copies of a
        // secret behind) while it grows.
        std::size_t end = pos_;
        while (end < text_.size() && text_[end] != '"') {
            if (text_[end] == '\\')
                ++end;
            ++end;
        }
        s.reserve(end - pos_ + 1);
        while (true) {
            if (pos_ >= text_.size())
                return fail("unterminated string");
            char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return true;
            }
            // Raw control bytes, NUL among them, must be written as escapes.
            if (static_cast<unsigned char>(c) < 0x20)
                return fail("control character in string");
            if (c != '\\') {
                // Copies one whole UTF-8 sequence at a time; a length of 0 means the bytes here
                // start no valid sequence.
                std::size_t n = utf8SequenceLength(text_, pos_);
                if (n == 0)
                    return fail("invalid UTF-8");
                s.append(text_.substr(pos_, n));
                pos_ += n;
                continue;
            }
            ++pos_;
            if (pos_ >= text_.size())
                return fail("unterminated escape");
            char e = text_[pos_++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                s.push_back(e);
                break;
            case 'b':
                s.push_back('\b');
                break;
            case 'f':
                s.push_back('\f');
                break;
            case 'n':
                s.push_back('\n');
                break;
            case 'r':
                s.push_back('\r');
                break;
            case 't':
                s.push_back('\t');
                break;
            case 'u': {
                unsigned cp = 0;
                if (!hex4(&cp))
                    return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return fail("lone low surrogate");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    unsigned low = 0;
                    if (text_.substr(pos_, 2) != "\\u")
                        return fail("lone high surrogate");
                    pos_ += 2;
                    if (!hex4(&low))
                        return false;
                    if (low < 0xDC00 || low > 0xDFFF)
                        return fail("lone high surrogate");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                // With raw control bytes already refused, this keeps every parsed string free of
                // NUL.
                if (cp == 0)
                    return fail("NUL in string");
                appendUtf8CodePoint(s, cp);
                break;
            }
            default:
                return fail("unknown escape");
            }
        }
    }

    // An empty array is taken first; after that a value must follow every comma, so "[1,]" fails
    // when parseValue meets ']'.
    bool parseArray(Value& out, int depth) {
        out = Value::array();
        ++pos_;
        skipSpace();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            return true;
        }
        while (true) {
            skipSpace();
            Value item;
            if (!parseValue(item, depth + 1))
                return false;
            out.push(std::move(item));
            skipSpace();
            if (pos_ >= text_.size())
                return fail("unterminated array");
            if (text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (text_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return fail("',' or ']' expected");
        }
    }

    bool parseObject(Value& out, int depth) {
        out = Value::object();
        ++pos_;
        skipSpace();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            return true;
        }
        while (true) {
            skipSpace();
            // Member names must be strings; set appends even when the name repeats.
            if (pos_ >= text_.size() || text_[pos_] != '"')
                return fail("member name expected");
            std::string key;
            if (!parseString(key))
                return false;
            skipSpace();
            if (pos_ >= text_.size() || text_[pos_] != ':')
                return fail("':' expected");
            ++pos_;
            skipSpace();
            Value member;
            if (!parseValue(member, depth + 1))
                return false;
            out.set(key, std::move(member));
            skipSpace();
            if (pos_ >= text_.size())
                return fail("unterminated object");
            if (text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (text_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return fail("',' or '}' expected");
        }
    }

    std::string_view text_;
    std::string* error_;
    std::size_t pos_ = 0;
};

void writeString(std::string_view s, kelvane::SecretBuffer& out) {
    static const char hex[] = "0123456789abcdef";
    out.append("\"", 1);
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        const char* escape = nullptr;
        char unicode[7];
        switch (c) {
        case '"':
            escape = "\\\"";
            break;
        case '\\':
            escape = "\\\\";
            break;
        case '\n':
            escape = "\\n";
            break;
        case '\r':
            escape = "\\r";
            break;
        case '\t':
            escape = "\\t";
            break;
        default:
            if (c < 0x20) {
                unicode[0] = '\\';
                unicode[1] = 'u';
                unicode[2] = '0';
                unicode[3] = '0';
                unicode[4] = hex[c >> 4];
                unicode[5] = hex[c & 0xF];
                unicode[6] = '\0';
                escape = unicode;
            }
        }
        // Unescaped bytes are counted in run and appended together when an escape or the end is
        // reached, instead of byte by byte.
        if (escape == nullptr) {
            ++run;
            continue;
        }
        // The pending run is the run bytes just before position i.
        out.append(s.data() + i - run, run);
        run = 0;
        out.append(escape, std::strlen(escape));
    }
    // Flushes the bytes after the last escape, or the whole string when none needed escaping.
    out.append(s.data() + s.size() - run, run);
    out.append("\"", 1);
}

} // namespace

// Only this value's own string and member names are wiped here; nested items and member values
// wipe theirs when they are destroyed in turn.
Value::~Value() {
    wipeString(string_);
    for (auto& member : members_)
        wipeString(member.first);
}

Value Value::boolean(bool b) {
    Value v;
    v.type_ = Type::Bool;
    v.boolean_ = b;
    return v;
}

Value Value::integer(long long n) {
    Value v;
    v.type_ = Type::Integer;
    v.integer_ = n;
    return v;
}

Value Value::string(std::string_view s) {
    Value v;
    v.type_ = Type::String;
    v.string_.assign(s);
    return v;
}

Value Value::array() {
    Value v;
    v.type_ = Type::Array;
    return v;
}

Value Value::object() {
    Value v;
    v.type_ = Type::Object;
    return v;
}

Value& Value::push(Value v) {
    items_.push_back(std::move(v));
    return items_.back();
}

Value& Value::set(std::string_view key, Value v) {
    members_.emplace_back(std::string(key), std::move(v));
    return members_.back().second;
}

const Value* Value::find(std::string_view key) const {
    if (type_ != Type::Object)
        return nullptr;
    // Searching from the end makes the last of several members with the same name win, matching
    // the order set appends them in.
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
        if (it->first == key)
            return &it->second;
    return nullptr;
}

// On failure out may already hold part of the document; only the return value tells whether it is
// complete.
bool parse(std::string_view text, Value& out, std::string* error) {
    Parser parser(text, error);
    return parser.run(out);
}

// Writes without any whitespace, object members in stored order with duplicates repeated, and
// strings through writeString.
void write(const Value& value, kelvane::SecretBuffer& out) {
    switch (value.type()) {
    case Value::Type::Null:
        out.append("null", 4);
        break;
    case Value::Type::Bool:
        if (value.asBool())
            out.append("true", 4);
        else
            out.append("false", 5);
        break;
    case Value::Type::Integer: {
        // The longest "%lld" output, "-9223372036854775808", is 20 characters, so 24 bytes always
        // hold it with its NUL.
        char number[24];
        int n = std::snprintf(number, sizeof number, "%lld", value.asInteger());
        out.append(number, static_cast<std::size_t>(n));
        break;
    }
    case Value::Type::String:
        writeString(value.asString(), out);
        break;
    case Value::Type::Array: {
        out.append("[", 1);
        bool first = true;
        for (const auto& item : value.items()) {
            if (!first)
                out.append(",", 1);
            first = false;
            write(item, out);
        }
        out.append("]", 1);
        break;
    }
    case Value::Type::Object: {
        out.append("{", 1);
        bool first = true;
        for (const auto& [key, member] : value.members()) {
            if (!first)
                out.append(",", 1);
            first = false;
            writeString(key, out);
            out.append(":", 1);
            write(member, out);
        }
        out.append("}", 1);
        break;
    }
    }
}

} // namespace kelvane::dialog::json
