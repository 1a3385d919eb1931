/*
 * Pure helpers behind the dialogs. They map dialog outcomes to status codes, choose a display
 * language from a name or the locale variables, clamp and format the countdown, and measure and
 * cut UTF-8 text. They also sort the certificate list, plan PIN pad key presses and field edits,
 * make and check the picture confirmation code, and vet PKCS#12 file names. Every random choice
 * goes through uniformBelow on the RandomSource the caller passes in, so a caller can supply its
 * own source.
 */
#include "kelvane_dialog/rules.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "kelvane_dialog/status.h"
#include "platform/check.h"

namespace kelvane::dialog {

// Closing the dialog counts the same as pressing Cancel, and an empty selection the same as a
// system failure.
int statusForOutcome(Outcome outcome) {
    switch (outcome) {
    case Outcome::Accepted:
        return kStatusOk;
    case Outcome::Cancelled:
    case Outcome::Closed:
        return kStatusCancelled;
    case Outcome::TimedOut:
        return kStatusDialogTimeout;
    case Outcome::WrongCode:
        return kStatusPictureCodeMismatch;
    case Outcome::NotPfx:
        return kStatusNotPfxFile;
    case Outcome::NoSelection:
    case Outcome::Failed:
        return kStatusSystemFailure;
    }
    // Reached only when outcome holds a value outside the listed enumerators, such as an integer
    // cast to Outcome.
    return kStatusSystemFailure;
}

// ---------------------------------------------------------------- languages

int languageFromName(const char* name, int* index) {
    // Both pointers must be non-null; otherwise the call reports kStatusBadArgument.
    return_val_if_fail(name != nullptr && index != nullptr, kStatusBadArgument);
    static const struct {
        const char* name;
        int index;
    } names[] = {{"big5", kLanguageTraditionalChinese},
                 {"english", kLanguageEnglish},
                 {"gb", kLanguageSimplifiedChinese},
                 {"jp", kLanguageJapanese}};
    for (const auto& entry : names) {
        // The match is exact apart from case, so "English" or "GB" match but "en" does not.
        if (strcasecmp(name, entry.name) == 0) {
            *index = entry.index;
            return kStatusOk;
        }
    }
    // "default" is resolved at call time from the locale variables, not stored as a marker.
    if (strcasecmp(name, "default") == 0) {
        *index = systemLanguage();
        return kStatusOk;
    }
    // Unknown names leave *index untouched.
    return kStatusNotAvailable;
}

// Only the start of the locale is checked, so "ja_JP.UTF-8" gives Japanese and anything
// unrecognised, including "C", gives English.
int languageFromLocale(const char* locale) {
    if (locale == nullptr)
        return kLanguageEnglish;
    std::string_view name(locale);
    auto startsNoCase = [&](std::string_view prefix) {
        return name.size() >= prefix.size() &&
               strncasecmp(name.data(), prefix.data(), prefix.size()) == 0;
    };
    if (startsNoCase("ja"))
        return kLanguageJapanese;
    if (startsNoCase("en"))
        return kLanguageEnglish;
    if (startsNoCase("zh")) {
        // The simplified script: mainland China and Singapore, or named.
        std::string rest(name.substr(2));
        for (auto& c : rest)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (rest.rfind("_cn", 0) == 0 || rest.rfind("_sg", 0) == 0 ||
            rest.find("hans") != std::string::npos)
            return kLanguageSimplifiedChinese;
        return kLanguageTraditionalChinese;
    }
    return kLanguageEnglish;
}

int systemLanguage() {
    // The first variable that is set and non-empty decides, even when its value is unrecognised;
    // later variables are not consulted.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0')
            return languageFromLocale(value);
    }
    return kLanguageEnglish;
}

int effectiveLanguage(int index) {
    // Relies on the four language constants being consecutive from traditional Chinese to
    // Japanese; any other index, such as 0, follows the system locale.
    if (index >= kLanguageTraditionalChinese && index <= kLanguageJapanese)
        return index;
    return systemLanguage();
}

// ---------------------------------------------------------------- countdown

int effectiveCountdown(long long requestedSeconds) {
    // Zero or a negative request means the default, not an immediate timeout.
    if (requestedSeconds <= 0)
        return kDefaultCountdownSeconds;
    // Clamping before the cast keeps huge requests such as 10^12 from overflowing int.
    return static_cast<int>(std::min<long long>(requestedSeconds, kMaxCountdownSeconds));
}

// Example: 3725 gives "1:02:05" and 125 gives "02:05"; negative input shows "00:00".
std::string countdownClock(int seconds) {
    if (seconds < 0)
        seconds = 0;
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%d:%02d:%02d", seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
    else
        std::snprintf(text, sizeof text, "%02d:%02d", seconds / 60, seconds % 60);
    return text;
}

// ---------------------------------------------------------------- texts

namespace {

// Length of the (valid) UTF-8 sequence starting with this byte.
std::size_t sequenceLength(unsigned char lead) {
    // Continuation bytes and invalid leads also count as 2. Callers therefore must check the
    // length against the text size themselves.
    if (lead < 0x80)
        return 1;
    if (lead >= 0xF0)
        return 4;
    if (lead >= 0xE0)
        return 3;
    return 2;
}

} // namespace

// Returns 0 for any malformed sequence. at must be below text.size(), because text[at] is read
// unchecked.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
    auto b0 = static_cast<unsigned char>(text[at]);
    std::size_t need;
    unsigned cp;
    if (b0 < 0x80)
        return 1;
    // Leads C0 and C1 could only start overlong two-byte forms, and leads above F4 only code
    // points past U+10FFFF, so both fall through to 0.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (at + need > text.size())
        return 0;
    for (std::size_t k = 1; k < need; ++k) {
        auto b = static_cast<unsigned char>(text[at + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        // Example: E2 82 AC yields ((0x2 << 6 | 0x02) << 6) | 0x2C = 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    if ((need == 3 && cp < 0x800) || (need == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return need;
}

bool isValidUtf8(std::string_view text) {
    // Empty text is valid.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

// Keeps the longest whole-character prefix that fits in the given number of UTF-16 units. Example:
// "a" followed by an emoji and "b", with units 2: "a" costs 1 and the emoji would bring the total
// to 3, so the result is "a". The input is assumed valid; a sequence cut short at the end is
// dropped.
std::string truncateUtf16Units(std::string_view text, std::size_t units) {
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t n = sequenceLength(static_cast<unsigned char>(text[i]));
        std::size_t cost = n == 4 ? 2 : 1; // outside the BMP: a surrogate pair
        if (used + cost > units || i + n > text.size())
            break;
        used += cost;
        i += n;
    }
    return std::string(text.substr(0, i));
}

// Largest byte count not above maxBytes that ends on a sequence boundary. Example: "aé" (61 C3 A9)
// with maxBytes 2 gives 1.
std::size_t utf8PrefixLength(std::string_view text, std::size_t maxBytes) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t n = sequenceLength(static_cast<unsigned char>(text[i]));
        if (i + n > maxBytes || i + n > text.size())
            break;
        i += n;
    }
    return i;
}

// ---------------------------------------------------------------- certificate list

SortState nextSortState(SortState current, int clickedColumn) {
    // A new column starts ascending, and a second click on the same column flips the direction.
    if (clickedColumn != current.column)
        return SortState{clickedColumn, false};
    return SortState{clickedColumn, !current.descending};
}

// Folds case byte by byte with std::tolower in the current C locale, so multibyte UTF-8 letters
// are compared raw. When one string is a prefix of the other, the shorter sorts first: "abc"
// before "ABCD".
int compareTextNoCase(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        int ca = std::tolower(static_cast<unsigned char>(a[i]));
        int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

namespace {

// Unknown columns fall back to the subject, though sortedOrder filters them out first.
const std::string& sortKey(const CertificateEntry& entry, int column) {
    switch (column) {
    case kColumnNotBefore:
        return entry.notBefore;
    case kColumnNotAfter:
        return entry.notAfter;
    case kColumnIssuer:
        return entry.issuer;
    default:
        return entry.subject;
    }
}

} // namespace

int compareCertificates(const CertificateEntry& a, const CertificateEntry& b, SortState sort) {
    // Descending order swaps the operands instead of negating the result. Equal keys still compare
    // as 0, so stable_sort keeps their list order.
    const CertificateEntry& first = sort.descending ? b : a;
    const CertificateEntry& second = sort.descending ? a : b;
    return compareTextNoCase(sortKey(first, sort.column), sortKey(second, sort.column));
}

// Returns indices into list rather than a reordered copy. An out-of-range column leaves the list
// order unchanged.
std::vector<int> sortedOrder(const std::vector<CertificateEntry>& list, SortState sort) {
    std::vector<int> order(list.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<int>(i);
    if (sort.column < 0 || sort.column >= kColumnCount)
        return order;
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
        return compareCertificates(list[static_cast<std::size_t>(x)],
                                   list[static_cast<std::size_t>(y)], sort) < 0;
    });
    return order;
}

// A reported width that is zero, negative or above kMaxRememberedColumnWidth keeps the remembered
// value. Example: remembered 120 and reported 0 stays 120.
ColumnWidths mergeColumnWidths(const ColumnWidths& remembered, const ColumnWidths& reported) {
    ColumnWidths result = remembered;
    for (int i = 0; i < kColumnCount; ++i) {
        int width = reported[static_cast<std::size_t>(i)];
        if (width > 0 && width <= kMaxRememberedColumnWidth)
            result[static_cast<std::size_t>(i)] = width;
    }
    return result;
}

// ---------------------------------------------------------------- PIN pad

int pinPadModeFromFlags(std::uint32_t flags) {
    // The mode is a bitmask: bit 1 for compact, bit 2 for keys-only.
    int mode = 0;
    if (flags & kPinFlagCompact)
        mode |= 1;
    if (flags & kPinFlagKeysOnly)
        mode |= 2;
    return mode;
}

// A mode equal to neither kPinPadCompact nor kPinPadKeysOnly both accepts typing and shows the
// keys.
bool pinPadAcceptsTyping(int mode) {
    return mode != kPinPadKeysOnly;
}
bool pinPadShowsKeys(int mode) {
    return mode != kPinPadCompact;
}
bool pinPadFieldReadOnly(int mode) {
    return mode == kPinPadKeysOnly;
}

std::array<char, kPinDigitKeys> shuffleDigits(RandomSource& source) {
    std::array<char, kPinDigitKeys> keys{};
    for (int i = 0; i < kPinDigitKeys; ++i)
        keys[static_cast<std::size_t>(i)] = static_cast<char>('0' + i);
    // Fisher–Yates shuffle: j is drawn from 0 to i, so every ordering of the digits is equally
    // likely.
    for (int i = kPinDigitKeys - 1; i > 0; --i) {
        auto j = uniformBelow(source, static_cast<std::uint32_t>(i + 1));
        std::swap(keys[static_cast<std::size_t>(i)], keys[j]);
    }
    return keys;
}

// Key 0 gives 'a' or 'A'; out-of-range keys give '\0'.
char letterOnKey(int key, bool upper) {
    if (key < 0 || key >= kPinLetterKeys)
        return '\0';
    return static_cast<char>((upper ? 'A' : 'a') + key);
}

bool lettersUpper(int mode, bool capsLockOn, bool padFlipped) {
    // In keys-only mode nothing is typed, so caps lock is ignored. Otherwise a flipped pad inverts
    // caps lock; both on gives lower case.
    if (mode == kPinPadKeysOnly)
        return padFlipped;
    return capsLockOn != padFlipped;
}

// Selection ends may come in either order. Example: selection 5 to 2 deletes [2,5), inserts at 2
// and leaves the caret at 3. With no selection the caret position is used.
FieldEdit planKeyInsert(int caret, int selectionStart, int selectionEnd) {
    FieldEdit edit;
    edit.changed = true;
    edit.insert = true;
    int start = std::min(selectionStart, selectionEnd);
    int end = std::max(selectionStart, selectionEnd);
    if (start != end) {
        edit.deleteStart = start;
        edit.deleteEnd = end;
        edit.insertAt = start;
    } else {
        edit.deleteStart = edit.deleteEnd = caret;
        edit.insertAt = caret;
    }
    edit.caretAfter = edit.insertAt + 1;
    return edit;
}

FieldEdit planBackspace(int caret, int selectionStart, int selectionEnd) {
    FieldEdit edit;
    int start = std::min(selectionStart, selectionEnd);
    int end = std::max(selectionStart, selectionEnd);
    // A selection is removed on its own, without also deleting the character before it.
    if (start != end) {
        edit.changed = true;
        edit.deleteStart = start;
        edit.deleteEnd = end;
        edit.caretAfter = start;
        return edit;
    }
    // At the start of the field nothing is deleted, and changed keeps FieldEdit's default.
    if (caret <= 0) {
        edit.caretAfter = 0;
        return edit;
    }
    edit.changed = true;
    edit.deleteStart = caret - 1;
    edit.deleteEnd = caret;
    edit.caretAfter = caret - 1;
    return edit;
}

// ---------------------------------------------------------------- picture code

std::string generateConfirmationCode(RandomSource& source) {
    // Each character is drawn on its own, uniformly from kCodeAlphabet.
    std::string code;
    code.reserve(kCodeLength);
    for (int i = 0; i < kCodeLength; ++i)
        code.push_back(kCodeAlphabet[uniformBelow(source, kCodeAlphabetSize)]);
    return code;
}

// Membership is case-sensitive here, unlike the case-insensitive comparison in
// checkConfirmationCode.
bool isValidConfirmationCode(std::string_view code) {
    if (code.size() != kCodeLength)
        return false;
    return std::all_of(code.begin(), code.end(),
                       [](char c) { return kCodeAlphabet.find(c) != std::string_view::npos; });
}

// Only the first kCodeLength typed characters are compared, ignoring case, so extra trailing input
// still matches. Shorter input fails on length, and an empty stored code never matches.
CodeCheck checkConfirmationCode(std::string_view typed, std::string_view code) {
    typed = typed.substr(0, kMaxCodeFieldChars);
    if (typed.empty())
        return CodeCheck::Empty;
    std::string_view a = typed.substr(0, kCodeLength);
    std::string_view b = code.substr(0, kCodeLength);
    if (b.empty())
        return CodeCheck::Mismatch;
    return compareTextNoCase(a, b) == 0 ? CodeCheck::Match : CodeCheck::Mismatch;
}

GlyphStyle randomGlyphStyle(RandomSource& source) {
    GlyphStyle style{};
    // Draws a height of 24 to 39, an angle of -20 to 19, red and blue of 0 to 149, and green of 0
    // to 49.
    style.pixelHeight = 24 + static_cast<int>(uniformBelow(source, 16));
    style.angleDegrees = -20 + static_cast<int>(uniformBelow(source, 40));
    style.face = kGlyphFaces[uniformBelow(source, kGlyphFaces.size())];
    style.red = static_cast<int>(uniformBelow(source, 150));
    style.green = static_cast<int>(uniformBelow(source, 50));
    style.blue = static_cast<int>(uniformBelow(source, 150));
    return style;
}

int glyphCentreX(int k) {
    // Glyph k is centred at 30, 60, 90 and so on.
    return 30 * (k + 1);
}

Places shufflePlaces(RandomSource& source) {
    // Free places in order; each control in turn takes one of those left.
    std::vector<int> free{1, 2, 3, 4};
    Places places{};
    for (std::size_t control = 0; control < places.size(); ++control) {
        // Removing each pick keeps the places distinct, and every assignment of places 1 to 4 is
        // equally likely.
        auto pick = uniformBelow(source, static_cast<std::uint32_t>(free.size()));
        places[control] = free[pick];
        free.erase(free.begin() + pick);
    }
    return places;
}

bool isValidPlaces(const Places& places) {
    // Indexed by place 1 to 4; slot 0 is unused.
    bool seen[5] = {};
    for (int place : places) {
        if (place < 1 || place > 4 || seen[place])
            return false;
        seen[place] = true;
    }
    return true;
}

PlaceOrigin placeOrigin(int place, int clientWidth, int clientHeight) {
    // Origins are percentages of the client area. Example: place 2 on 400 by 300 gives (212, 153),
    // with integer division truncating.
    static const int fractions[4][2] = {{7, 51}, {53, 51}, {7, 73}, {53, 73}};
    if (place < 1 || place > 4)
        place = 1;
    const int* f = fractions[place - 1];
    return PlaceOrigin{clientWidth * f[0] / 100, clientHeight * f[1] / 100};
}

// ---------------------------------------------------------------- PKCS#12 file dialogs

PfxCheck checkPfxSelection(std::string_view path, std::string_view patterns) {
    // Paths without a slash, with an empty name or with no dot are Ignore, not Reject. Patterns
    // are split on ';' with a leading '*' removed and compared exactly, case included, with the
    // extension and its dot. Example: "/a/key.p12" with "*.pfx;*.p12" is Accept, while
    // "/a/key.P12" is Reject.
    if (path.size() <= 3)
        return PfxCheck::Ignore;
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return PfxCheck::Ignore;
    std::string_view name = path.substr(slash + 1);
    if (name.empty())
        return PfxCheck::Ignore;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return PfxCheck::Ignore;
    std::string_view extension = name.substr(dot);
    while (!patterns.empty()) {
        std::size_t cut = patterns.find(';');
        std::string_view entry = patterns.substr(0, cut);
        patterns = cut == std::string_view::npos ? std::string_view{} : patterns.substr(cut + 1);
        if (!entry.empty() && entry.front() == '*')
            entry.remove_prefix(1);
        if (!entry.empty() && entry == extension)
            return PfxCheck::Accept;
    }
    return PfxCheck::Reject;
}

std::string withDefaultExtension(std::string_view path, std::string_view extension) {
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The extension is added only when the final name has no dot. "/tmp/key" with ".pfx" gives
    // "/tmp/key.pfx", while "/tmp/" and "/tmp/.hidden" are returned unchanged.
    if (name.empty() || name.find('.') != std::string_view::npos)
        return std::string(path);
    return std::string(path) + std::string(extension);
}

std::string fileFilterLabel(std::string_view label, std::string_view pattern) {
    // No space is inserted: ("Keys ", "*.pfx") gives "Keys (*.pfx)", and an empty pattern shows
    // "(*.*)".
    std::string result(label);
    result += '(';
    result += pattern.empty() ? std::string_view("*.*") : pattern;
    result += ')';
    return result;
}

} // namespace kelvane::dialog
