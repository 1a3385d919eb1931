#include "platform/codepage.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <mutex>
#include <string.h>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/secure_wipe.h"

namespace qo::platform {

namespace {

constexpr const char* kUtf16 = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

bool isPlainAscii(std::string_view codeset) {
    return codeset == "ANSI_X3.4-1968" || codeset == "ASCII" || codeset == "US-ASCII";
}

// The locale that LC_CTYPE takes from the environment, in POSIX order of
// precedence; null when none is named.
const char* environmentLocaleName() {
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0')
            return value;
    }
    return nullptr;
}

const std::string& environmentCodeset() {
    static std::once_flag once;
    static std::string codeset;
    std::call_once(once, [] { codeset = localeCodeset(environmentLocaleName()); });
    return codeset;
}

bool charsetKnown(const char* name) {
    iconv_t cd = iconv_open(name, kUtf16);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv_close(cd);
    return true;
}

const char* big5Charset() {
    static const char* name = charsetKnown("CP950") ? "CP950" : "BIG5";
    return name;
}

// Opening a converter looks up and loads the character set's tables, which
// costs more than converting a request's strings; every request converts
// several. Converters are kept for reuse, reset to their initial state.
class ConverterPool {
public:
    ~ConverterPool() {
        for (const Idle& idle : idle_)
            iconv_close(idle.cd);
    }

    iconv_t take(const std::string& to, const std::string& from) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (auto it = idle_.begin(); it != idle_.end(); ++it) {
                if (it->to == to && it->from == from) {
                    iconv_t cd = it->cd;
                    idle_.erase(it);
                    return cd;
                }
            }
        }
        return iconv_open(to.c_str(), from.c_str());
    }

    void give(const std::string& to, const std::string& from, iconv_t cd) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        std::lock_guard<std::mutex> guard(lock_);
        if (idle_.size() < kMaxIdle) {
            idle_.push_back(Idle{to, from, cd});
            return;
        }
        iconv_close(cd);
    }

private:
    struct Idle {
        std::string to;
        std::string from;
        iconv_t cd;
    };
    static constexpr std::size_t kMaxIdle = 8;
    std::mutex lock_;
    std::vector<Idle> idle_;
};

// A static object, not one left on the heap: a session's copy of this code
// frees its converters when it is unloaded.
ConverterPool gConverters;

class Converter {
public:
    Converter(std::string to, std::string from)
        : to_(std::move(to)), from_(std::move(from)), cd_(gConverters.take(to_, from_)) {}
    ~Converter() {
        if (ok())
            gConverters.give(to_, from_, cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    std::string to_;
    std::string from_;
    iconv_t cd_;
};

void wipeString(std::string& s) {
    s.resize(s.capacity());
    wipeSecret(s.data(), s.size());
    s.clear();
}

// Output bytes with room to grow; a move to a larger block wipes the old one.
class OutputBuffer {
public:
    explicit OutputBuffer(std::size_t initial) { bytes_.resize(initial < 16 ? 16 : initial); }
    ~OutputBuffer() { wipeString(bytes_); }
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    char* cursor() { return bytes_.data() + used_; }
    std::size_t room() const { return bytes_.size() - used_; }
    void advance(std::size_t n) { used_ += n; }
    void grow() {
        std::string bigger(bytes_.size() * 2, '\0');
        std::memcpy(bigger.data(), bytes_.data(), used_);
        wipeString(bytes_);
        bytes_.swap(bigger);
    }
    bool append(const void* data, std::size_t n) {
        while (room() < n)
            grow();
        std::memcpy(cursor(), data, n);
        used_ += n;
        return true;
    }
    std::size_t used() const { return used_; }
    const char* data() const { return bytes_.data(); }

private:
    std::string bytes_;
    std::size_t used_ = 0;
};

// Runs iconv over the whole input. `skipBad` tells how many input bytes an
// unconvertible sequence at `in` spans; `replace` writes its stand-in.
template <class SkipBad, class Replace>
void convertAll(iconv_t cd, const char* input, std::size_t length, OutputBuffer& out,
                SkipBad skipBad, Replace replace) {
    char* in = const_cast<char*>(input);
    std::size_t inLeft = length;
    while (true) {
        char* outPtr = out.cursor();
        std::size_t outLeft = out.room();
        const std::size_t r = iconv(cd, inLeft > 0 ? &in : nullptr, &inLeft, &outPtr, &outLeft);
        out.advance(out.room() - outLeft);
        if (r != static_cast<std::size_t>(-1)) {
            if (inLeft == 0 && in != nullptr) {
                // Input done: let a stateful encoding return to its initial
                // shift state.
                in = nullptr;
                continue;
            }
            return;
        }
        if (errno == E2BIG) {
            out.grow();
            continue;
        }
        if (errno == EILSEQ && inLeft > 0) {
            const std::size_t skip = std::min(skipBad(in, inLeft), inLeft);
            in += skip;
            inLeft -= skip;
            replace(out);
            continue;
        }
        // EINVAL: the input ends inside a sequence.
        if (inLeft > 0)
            replace(out);
        return;
    }
}

void assignWiping(std::string& target, const char* data, std::size_t n) {
    wipeString(target);
    target.assign(data, n);
}

} // namespace

std::string localeCodeset(const char* localeName) {
    // A session without a locale, or with the C locale, still types and
    // pastes UTF-8; its ASCII codeset would turn every other character
    // into "?". A locale that is not installed tells nothing either.
    if (localeName == nullptr || localeName[0] == '\0' || std::strcmp(localeName, "C") == 0 ||
        std::strcmp(localeName, "POSIX") == 0)
        return "UTF-8";
    // A private locale object: switching the process locale would change
    // the behaviour of every other thread while we look.
    const locale_t loc = newlocale(LC_CTYPE_MASK, localeName, static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr))
        return "UTF-8";
    const char* codeset = nl_langinfo_l(CODESET, loc);
    std::string result = codeset != nullptr ? codeset : "";
    freelocale(loc);
    if (result.empty() || isPlainAscii(result))
        return "UTF-8";
    return result;
}

// Every converted string asks for the system code page, several per
// request, and each reading looks at the machine hive's file. An answer read
// a moment ago from the same hive stands: another program's change within
// that moment races the request whichever way it is read. This process's own
// registry writes are seen at once.
constexpr std::chrono::milliseconds kCodePageRecheck{10};

std::uint32_t systemCodePage() {
    struct Reading {
        std::string hive;
        std::uint64_t writes = 0;
        std::chrono::steady_clock::time_point readAt;
        std::uint32_t codePage = kCodePageSystem;
        bool valid = false;
    };
    static std::mutex lock;
    static Reading last;
    const std::string hive = regHivePath(Hive::LocalMachine);
    const std::uint64_t writes = regWritesInThisProcess();
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> guard(lock);
        if (last.valid && last.hive == hive && last.writes == writes &&
            now - last.readAt < kCodePageRecheck)
            return last.codePage;
    }
    RegValue value;
    std::uint32_t codePage = kCodePageSystem;
    if (regGetValue(Hive::LocalMachine, kSystemCodePageKey, kSystemCodePageValue, value) ==
            RegStatus::Ok &&
        value.type == RegValue::Type::Dword)
        codePage = value.number;
    std::lock_guard<std::mutex> guard(lock);
    last = Reading{hive, writes, now, codePage, true};
    return codePage;
}

std::string codePageCharset(std::uint32_t codePage) {
    if (codePage == kCodePageSystem)
        codePage = systemCodePage();
    switch (codePage) {
    case kCodePageSystem:
        return environmentCodeset();
    case kCodePageUtf8:
        return "UTF-8";
    case kCodePageBig5:
        return big5Charset();
    default:
        return "CP" + std::to_string(codePage);
    }
}

std::uint32_t codePageNumber(std::uint32_t codePage) {
    if (codePage != kCodePageSystem)
        return codePage;
    codePage = systemCodePage();
    if (codePage != kCodePageSystem)
        return codePage;
    std::string codeset = environmentCodeset();
    for (char& c : codeset)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::erase(codeset, '-');
    std::erase(codeset, '_');
    if (codeset == "UTF8")
        return kCodePageUtf8;
    if (codeset == "BIG5" || codeset == "CP950" || codeset == "BIG5HKSCS")
        return kCodePageBig5;
    unsigned number = 0;
    char rest = '\0';
    if (std::sscanf(codeset.c_str(), "CP%u%c", &number, &rest) == 1 && number != 0)
        return number;
    if (std::sscanf(codeset.c_str(), "ISO8859%u%c", &number, &rest) == 1 && number != 0)
        return 28590 + number;
    if (codeset == "GBK" || codeset == "GB2312")
        return 936;
    if (codeset == "EUCJP")
        return 20932;
    if (codeset == "EUCKR")
        return 51949;
    return kCodePageSystem;
}

bool wideToCodePage(std::uint32_t codePage, std::u16string_view text, std::string& out) {
    wipeString(out);
    Converter cd(codePageCharset(codePage), kUtf16);
    if (!cd.ok())
        return false;
    OutputBuffer buffer(text.size() * 2 + 16);
    const auto skipBad = [](const char* in, std::size_t left) -> std::size_t {
        // A surrogate pair is one character.
        char16_t unit;
        std::memcpy(&unit, in, sizeof unit);
        if (unit >= 0xD800 && unit <= 0xDBFF && left >= 4) {
            char16_t next;
            std::memcpy(&next, in + 2, sizeof next);
            if (next >= 0xDC00 && next <= 0xDFFF)
                return 4;
        }
        return 2;
    };
    // The stand-in "?" goes through the same converter: not every code page
    // writes it as 0x3F.
    const auto replace = [&cd](OutputBuffer& o) {
        static const char16_t question = u'?';
        char* in = const_cast<char*>(reinterpret_cast<const char*>(&question));
        std::size_t inLeft = sizeof question;
        char mark[8];
        char* markPtr = mark;
        std::size_t markLeft = sizeof mark;
        if (iconv(cd.get(), &in, &inLeft, &markPtr, &markLeft) != static_cast<std::size_t>(-1))
            o.append(mark, sizeof mark - markLeft);
        else
            o.append("?", 1);
    };
    convertAll(cd.get(), reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t),
               buffer, skipBad, replace);
    assignWiping(out, buffer.data(), buffer.used());
    return true;
}

bool codePageToWide(std::uint32_t codePage, std::string_view bytes, std::u16string& out) {
    out.resize(out.capacity());
    std::fill(out.begin(), out.end(), u'\0');
    out.clear();
    Converter cd(kUtf16, codePageCharset(codePage));
    if (!cd.ok())
        return false;
    OutputBuffer buffer(bytes.size() * 2 + 16);
    const auto skipBad = [](const char*, std::size_t) -> std::size_t { return 1; };
    const auto replace = [](OutputBuffer& o) {
        const char16_t mark = 0xFFFD;
        o.append(&mark, sizeof mark);
    };
    convertAll(cd.get(), bytes.data(), bytes.size(), buffer, skipBad, replace);
    out.assign(reinterpret_cast<const char16_t*>(buffer.data()), buffer.used() / sizeof(char16_t));
    return true;
}

} // namespace qo::platform
