// The rules the dialogs follow, kept apart from GTK so that the dialog
// program and the component's dialog layer share them and tests run headless.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane_dialog/random.h"

namespace kelvane::dialog {

// ---------------------------------------------------------------- languages

enum Language : int {
    kLanguageNone = 0,
    kLanguageTraditionalChinese = 1,
    kLanguageEnglish = 2,
    kLanguageSimplifiedChinese = 3,
    kLanguageJapanese = 4,
};

// "big5", "english", "gb", "jp" (any case) select 1 to 4; "default" takes
// the system language (systemLanguage()). A null name gives 5005, any other
// name 5004; both leave *index unchanged. 0 on success.
[[nodiscard]] int languageFromName(const char* name, int* index);

// The language of a POSIX locale name ("zh_TW.UTF-8", "ja_JP", "C"):
// Chinese of the simplified script (zh_CN, zh_SG, zh_Hans...) gives 3, any
// other Chinese 1, English 2, Japanese 4, anything else 2.
int languageFromLocale(const char* locale);

// languageFromLocale of LC_ALL, else LC_MESSAGES, else LANG.
int systemLanguage();

// The language a dialog uses: the index when it is 1 to 4, else the system's.
int effectiveLanguage(int index);

// ---------------------------------------------------------------- countdown

enum : int { kDefaultCountdownSeconds = 600, kMaxCountdownSeconds = 86400 };

// Seconds a dialog may stay open: the request's value, 600 when it is
// missing or not positive, at most a day.
int effectiveCountdown(long long requestedSeconds);

// One-second ticks from the start value down to 0.
class Countdown {
public:
    explicit Countdown(int seconds) : left_(effectiveCountdown(seconds)) {}
    // One second passed; true once the countdown has reached 0.
    bool tick() {
        if (left_ > 0)
            --left_;
        return left_ == 0;
    }
    int remaining() const { return left_; }

private:
    int left_;
};

// "mm:ss" ("hh:mm:ss" from an hour on).
std::string countdownClock(int seconds);

// ---------------------------------------------------------------- texts

// Cuts UTF-8 text after `units` UTF-16 code units, never inside a
// character (limits of titles, messages and face names are counted that way).
std::string truncateUtf16Units(std::string_view text, std::size_t units);
// The longest prefix of at most `maxBytes` bytes that ends on a character
// boundary.
std::size_t utf8PrefixLength(std::string_view text, std::size_t maxBytes);
bool isValidUtf8(std::string_view text);
// Length of the UTF-8 sequence starting at `at` (< text.size()), 0 when it is
// not a valid one.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

enum : std::size_t {
    kMaxTitleUnits = 59,
    kMaxMessageUnits = 255,
    kMaxFaceUnits = 29,
    kMaxPasswordBytes = 259,
    kMaxCodeFieldChars = 255,
};

// ---------------------------------------------------------------- certificate list

struct CertificateEntry {
    std::string subject;     // X.500 name with "; " between the parts
    std::string issuer;      // same form
    std::string notBefore;   // "YYYY/MM/DD hh:mm:ss", local time
    std::string notAfter;    // same form
    std::string serial;      // upper-case hexadecimal
    std::string email;       // may be empty
    std::string owner;       // CN, else OU, else O of the subject
    std::string issuerShort; // CN, else OU, else O of the issuer

    // The first 10 characters of the validity texts: the list shows days.
    std::string startDate() const { return notBefore.substr(0, 10); }
    std::string endDate() const { return notAfter.substr(0, 10); }
};

enum : int {
    kColumnOwner = 0,
    kColumnNotBefore = 1,
    kColumnNotAfter = 2,
    kColumnIssuer = 3,
    kColumnCount = 4,
    kMaxRememberedColumnWidth = 400,
};

using ColumnWidths = std::array<int, kColumnCount>;
inline constexpr ColumnWidths kDefaultColumnWidths{210, 80, 80, 80};

struct SortState {
    int column = -1; // -1: never sorted
    bool descending = false;
    bool operator==(const SortState&) const = default;
};

// A click on a column other than the last sorted sorts it ascending; a click
// on the same column flips the direction.
SortState nextSortState(SortState current, int clickedColumn);

// Text order ignoring ASCII case; a text that is the beginning of a longer
// one comes first. <0, 0, >0.
int compareTextNoCase(std::string_view a, std::string_view b);

// Order of two certificates under a column: owner by the full subject,
// validity start and end by the full validity texts (which run from the year
// down to the second, so the order is chronological), issuer by the full
// issuer text. Descending swaps the operands.
int compareCertificates(const CertificateEntry& a, const CertificateEntry& b, SortState sort);

// List positions in display order; without a sort state the list order.
// Equal keys keep their list order.
std::vector<int> sortedOrder(const std::vector<CertificateEntry>& list, SortState sort);

// Widths to remember after OK: a reported width of at most 400 (and above 0)
// replaces the remembered one, a wider one is ignored.
ColumnWidths mergeColumnWidths(const ColumnWidths& remembered, const ColumnWidths& reported);

// ---------------------------------------------------------------- PIN pad

enum PinPadMode : int {
    kPinPadFull = 0,     // typing and on-screen keys
    kPinPadCompact = 1,  // typing only: the keys are hidden
    kPinPadKeysOnly = 2, // on-screen keys only: the field is read-only
    kPinPadBoth = 3,     // as 0
};

enum : std::uint32_t { kPinFlagCompact = 0x400, kPinFlagKeysOnly = 0x800 };

// 0x400 gives 1, 0x800 gives 2, both 3, neither 0.
int pinPadModeFromFlags(std::uint32_t flags);
bool pinPadAcceptsTyping(int mode);
bool pinPadShowsKeys(int mode);
bool pinPadFieldReadOnly(int mode);

enum : int { kPinDigitKeys = 10, kPinLetterKeys = 26 };

// The digit on each of the ten digit keys: '0' to '9' in a random order.
std::array<char, kPinDigitKeys> shuffleDigits(RandomSource& source);
// The letter on letter key i (0 to 25): alphabetical, in the given case.
char letterOnKey(int key, bool upper);

// Whether the letters show upper case. In mode 2 the pad keeps its own case
// (the Caps Lock button flips it); in the other modes they follow the
// keyboard's Caps Lock, and the pad's button flips that.
bool lettersUpper(int mode, bool capsLockOn, bool padFlipped);

// What an on-screen key does to the field, in character positions: delete
// [deleteStart, deleteEnd), then insert at insertAt (when `insert`), then
// put the caret at caretAfter. `changed` false: nothing happens.
struct FieldEdit {
    bool changed = false;
    int deleteStart = 0;
    int deleteEnd = 0;
    bool insert = false;
    int insertAt = 0;
    int caretAfter = 0;
};

// A character key: with a selection it replaces the selection, otherwise it
// goes in at the caret; the caret ends behind it.
FieldEdit planKeyInsert(int caret, int selectionStart, int selectionEnd);
// Backspace: with a selection the selection goes; otherwise the character
// before the caret goes and the caret stays where it was; at the start of
// the field nothing happens.
FieldEdit planBackspace(int caret, int selectionStart, int selectionEnd);

// ---------------------------------------------------------------- picture code

enum : int { kCodeLength = 6, kCodeAlphabetSize = 50 };
// Digits and letters that do not look alike.
inline constexpr std::string_view kCodeAlphabet =
    "23456789abdefghkmnpqrstuvwxyzABCDEFGHKLMPQRSUVWXYZ";

// Six characters of the alphabet, each chosen uniformly.
std::string generateConfirmationCode(RandomSource& source);
bool isValidConfirmationCode(std::string_view code);

enum class CodeCheck { Empty, Match, Mismatch };
// The field (at most 255 characters are read) against the code over the
// first 6 characters, ignoring case. An empty field leaves the dialog open.
[[nodiscard]] CodeCheck checkConfirmationCode(std::string_view typed, std::string_view code);

// How one code character is drawn; every repaint draws new styles.
struct GlyphStyle {
    int pixelHeight;  // 24 to 39
    int angleDegrees; // -20 to 19
    const char* face; // one of kGlyphFaces
    int red;          // 0 to 149
    int green;        // 0 to 49
    int blue;         // 0 to 149
};
inline constexpr std::array<const char*, 5> kGlyphFaces{"Arial", "Monotype Corsiva", "Arial Narrow",
                                                        "Comic Sans MS", "Impact"};
GlyphStyle randomGlyphStyle(RandomSource& source);

// Character k (0 to 5) sits in a 60-pixel cell centred 30 * (k + 1) pixels
// from the left edge.
int glyphCentreX(int k);

// The places of the code field, OK, Cancel and the new-code button, in that
// order, each 1 to 4.
using Places = std::array<int, 4>;
inline constexpr Places kDefaultPlaces{1, 2, 3, 4};
// The code field takes a random place, OK another, Cancel a third, the
// new-code button the last.
Places shufflePlaces(RandomSource& source);
bool isValidPlaces(const Places& places);

struct PlaceOrigin {
    int x;
    int y;
};
// Left top corner of a place within a client area: place 1 at (7 %, 51 %),
// 2 at (53 %, 51 %), 3 at (7 %, 73 %), 4 at (53 %, 73 %).
PlaceOrigin placeOrigin(int place, int clientWidth, int clientHeight);

// ---------------------------------------------------------------- PKCS#12 file dialogs

inline constexpr std::string_view kPfxPattern = "*.pfx";
inline constexpr std::string_view kPfxExtension = ".pfx";

enum class PfxCheck {
    Ignore, // not a file name to judge (too short, no folder, no dot...)
    Accept, // the extension is one of the patterns
    Reject, // another extension: the dialog ends with 5079
};

// A changed selection in a PKCS#12 file dialog. Paths of at most 3
// characters, paths without '/', empty file names and file names without a
// dot are ignored; otherwise the extension from the last dot of the file
// name must equal (case matters) one entry of the ';'-separated pattern list
// without its leading '*'.
[[nodiscard]] PfxCheck checkPfxSelection(std::string_view path,
                                         std::string_view patterns = kPfxPattern);

// A name typed into the save dialog: without a dot in its file name it gets
// the default extension; the result is then judged like a selection.
std::string withDefaultExtension(std::string_view path, std::string_view extension);

// The filter's label "label(pattern)"; an empty pattern stands as "*.*".
std::string fileFilterLabel(std::string_view label, std::string_view pattern);

} // namespace kelvane::dialog
