/*
 * Checks the dialog rules library with GoogleTest: outcome status codes, language choice from
 * names and locale variables, the countdown, text limits, column sorting and widths, pin-pad modes
 * and edits, confirmation codes and glyph styles, uniform random draws, and PFX file names. Most
 * tests are table-driven: a local struct array of inputs and expected results is looped over, and
 * the input is streamed into each failure message. Randomized rules are checked two ways: broad
 * properties over many systemRandom draws, and exact results from ScriptedRandom sequences.
 * LocaleEnvironment wraps the one test that changes locale variables, so the test leaves them as
 * it found them.
 */
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>

#include "kelvane_dialog/rules.h"
#include "kelvane_dialog/status.h"
#include "scripted_random.h"

using namespace kelvane::dialog;
using enum kelvane::Status;
using kelvane_dialog_test::FailingRandom;
using kelvane_dialog_test::ScriptedRandom;

namespace {

// Sets locale variables for one test and puts the old values back.
class LocaleEnvironment {
public:
    // Records each variable in kNames order, with nullopt for an unset one, and then unsets it, so
    // only the variables the test sets itself decide the locale.
    LocaleEnvironment() {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name);
        }
    }
    // Walks saved_ by the same index as kNames, overwriting or unsetting each variable. Because
    // this runs in the destructor, the variables are restored even when a failed ASSERT leaves the
    // test early.
    ~LocaleEnvironment() {
        for (std::size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i])
                setenv(kNames[i], saved_[i]->c_str(), 1);
            else
                unsetenv(kNames[i]);
        }
    }

private:
    // The position of each name is its index in saved_, so a name added here is both saved and
    // restored.
    static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::vector<std::optional<std::string>> saved_;
};

// Fills only the four text fields the sort tests compare; any other fields keep their defaults.
CertificateEntry certificate(std::string subject, std::string notBefore, std::string notAfter,
                             std::string issuer) {
    CertificateEntry c;
    c.subject = std::move(subject);
    c.notBefore = std::move(notBefore);
    c.notAfter = std::move(notAfter);
    c.issuer = std::move(issuer);
    return c;
}

} // namespace

// Several outcomes share one code: Cancelled and Closed both give 5070, and NoSelection and Failed
// both give 5001. Only Accepted gives 0.
TEST(DialogStatus, OutcomesMapToTheComponentCodes) {
    const struct {
        Outcome outcome;
        int status;
    } cases[] = {
        {Outcome::Accepted, 0},    {Outcome::Cancelled, 5070}, {Outcome::Closed, 5070},
        {Outcome::TimedOut, 5078}, {Outcome::WrongCode, 5038}, {Outcome::NoSelection, 5001},
        {Outcome::NotPfx, 5079},   {Outcome::Failed, 5001},
    };
    for (const auto& c : cases)
        EXPECT_EQ(statusForOutcome(c.outcome), c.status) << static_cast<int>(c.outcome);
}

// Names match without regard to case but must match exactly, so a trailing space, the prefix "big"
// and the empty name all fail with 5004. Each failing case expects 9, the value index starts with,
// which shows that a failure leaves index unwritten.
TEST(DialogLanguage, NamesInAnyCaseSelectTheirIndex) {
    const struct {
        const char* name;
        int status;
        int index;
    } cases[] = {
        {"big5", 0, 1},   {"BIG5", 0, 1},        {"English", 0, 2},   {"gb", 0, 3},
        {"Gb", 0, 3},     {"jP", 0, 4},          {"french", 5004, 9}, {"", 5004, 9},
        {"big", 5004, 9}, {"english ", 5004, 9},
    };
    for (const auto& c : cases) {
        int index = 9;
        EXPECT_EQ(languageFromName(c.name, &index), c.status) << c.name;
        EXPECT_EQ(index, c.index) << c.name;
    }
    int index = 9;
    // A null name is a separate error with its own status, and index is again left untouched.
    EXPECT_EQ(languageFromName(nullptr, &index), kStatusBadArgument);
    EXPECT_EQ(index, 9);
}

// The table maps zh with TW, HK or no region to 1; zh_CN, zh_SG and zh_Hans to 3; ja to 4; and
// everything else, including C, POSIX and the empty string, to 2.
TEST(DialogLanguage, DefaultFollowsTheLocale) {
    const struct {
        const char* locale;
        int language;
    } cases[] = {
        {"zh_TW.UTF-8", 1}, {"zh_HK", 1},   {"zh", 1},          {"zh_CN.UTF-8", 3},
        {"zh_SG", 3},       {"zh_Hans", 3}, {"ja_JP.UTF-8", 4}, {"en_US.UTF-8", 2},
        {"C", 2},           {"POSIX", 2},   {"de_DE", 2},       {"", 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(languageFromLocale(c.locale), c.language) << c.locale;

    // From here on, LC_ALL, LC_MESSAGES and LANG are cleared, so only the values set below count.
    LocaleEnvironment env;
    setenv("LANG", "ja_JP.UTF-8", 1);
    int index = 0;
    // The name "DEFAULT" succeeds and takes its index from the locale: with LANG set to ja_JP, the
    // index is 4.
    EXPECT_EQ(languageFromName("DEFAULT", &index), 0);
    EXPECT_EQ(index, 4);
    // LC_ALL outranks LANG.
    setenv("LC_ALL", "zh_CN.UTF-8", 1);
    EXPECT_EQ(systemLanguage(), 3);
    // Zero and 7 both fall back to the system language, 3, while the explicit 2 is kept.
    EXPECT_EQ(effectiveLanguage(0), 3);
    EXPECT_EQ(effectiveLanguage(2), 2);
    EXPECT_EQ(effectiveLanguage(7), 3);
}

TEST(DialogCountdown, DefaultsTo600AndEndsAtZero) {
    // A zero or negative request gives the default of 600 seconds, and a very large one is clamped
    // to kMaxCountdownSeconds.
    EXPECT_EQ(effectiveCountdown(0), 600);
    EXPECT_EQ(effectiveCountdown(-5), 600);
    EXPECT_EQ(effectiveCountdown(2), 2);
    EXPECT_EQ(effectiveCountdown(10'000'000), kMaxCountdownSeconds);

    Countdown full(0);
    EXPECT_EQ(full.remaining(), 600);
    // A 600-second countdown reports false for 599 ticks and true on the tick that reaches zero.
    for (int i = 0; i < 599; ++i)
        ASSERT_FALSE(full.tick()) << i;
    EXPECT_TRUE(full.tick());
    EXPECT_EQ(full.remaining(), 0);
    EXPECT_TRUE(full.tick()) << "an ended countdown stays ended";

    // Every dialog starts its own countdown from the full value again.
    Countdown next(600);
    EXPECT_EQ(next.remaining(), 600);

    // Below one hour the clock shows mm:ss. From one hour it shows h:mm:ss, so 3725 seconds, which
    // is 1 h 2 min 5 s, gives "1:02:05".
    EXPECT_EQ(countdownClock(600), "10:00");
    EXPECT_EQ(countdownClock(59), "00:59");
    EXPECT_EQ(countdownClock(0), "00:00");
    EXPECT_EQ(countdownClock(3725), "1:02:05");
}

TEST(DialogText, LimitsCountUtf16UnitsAndKeepCharactersWhole) {
    std::string eighty(80, 'x');
    // Eighty one-unit characters cut to kMaxTitleUnits leave 59, which shows the title limit is 59
    // units.
    EXPECT_EQ(truncateUtf16Units(eighty, kMaxTitleUnits), std::string(59, 'x'));
    // Chinese characters are one unit each, three bytes each.
    std::string chinese;
    for (int i = 0; i < 70; ++i)
        chinese += "憑";
    // Seventy three-byte characters cut at 59 units keep 59 × 3 = 177 bytes, so the cut counts
    // units, not bytes.
    EXPECT_EQ(truncateUtf16Units(chinese, 59).size(), 59u * 3);
    // A character outside the BMP takes two units and is never split.
    std::string emoji = std::string(58, 'a') + "\xF0\x9F\x98\x80";
    // The text needs 58 + 2 = 60 units. A limit of 59 drops the whole surrogate pair, while a
    // limit of 60 keeps everything.
    EXPECT_EQ(truncateUtf16Units(emoji, 59), std::string(58, 'a'));
    EXPECT_EQ(truncateUtf16Units(emoji, 60), emoji);

    // This limit counts bytes: 300 ASCII bytes cut at kMaxPasswordBytes give 259.
    EXPECT_EQ(utf8PrefixLength(std::string(300, 'a'), kMaxPasswordBytes), 259u);
    // The two-byte é would end at byte 260, so the prefix stops at 258 instead of splitting the
    // character.
    EXPECT_EQ(utf8PrefixLength(std::string(258, 'a') + "é", 259), 258u);

    EXPECT_TRUE(isValidUtf8("plain 憑證 \xF0\x9F\x98\x80"));
    // Each of these byte sequences must be rejected, while the sample above that mixes one-,
    // three- and four-byte characters is accepted.
    for (const char* bad :
         {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE6\x86", "\xFF"})
        EXPECT_FALSE(isValidUtf8(bad)) << bad;
}

TEST(DialogSort, ClicksToggleTheDirectionOfTheSameColumnOnly) {
    // A fresh state has column -1, meaning no sort.
    SortState s;
    EXPECT_EQ(s.column, -1);
    // Each click on the column already sorted flips the direction. A click on any other column
    // resets the sort to ascending on that column.
    s = nextSortState(s, kColumnOwner);
    EXPECT_EQ(s, (SortState{kColumnOwner, false}));
    s = nextSortState(s, kColumnOwner);
    EXPECT_EQ(s, (SortState{kColumnOwner, true}));
    s = nextSortState(s, kColumnOwner);
    EXPECT_EQ(s, (SortState{kColumnOwner, false}));
    s = nextSortState(nextSortState(s, kColumnOwner), kColumnIssuer);
    EXPECT_EQ(s, (SortState{kColumnIssuer, false})) << "another column starts ascending";
}

TEST(DialogSort, TextOrderIgnoresCaseAndPutsPrefixesFirst) {
    const struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"abc", "ABC", 0}, {"abc", "abd", -1}, {"ABD", "abc", 1},    {"ab", "abc", -1},
        {"abc", "ab", 1},  {"", "a", -1},      {"Zeta", "alpha", 1},
    };
    for (const auto& c : cases) {
        int r = compareTextNoCase(c.a, c.b);
        // Only the sign of the comparison is specified, so r is folded to -1, 0 or 1. The cases
        // show that case is ignored ("Zeta" sorts after "alpha"), a prefix sorts first, and the
        // empty string sorts before any text.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b;
    }
}

TEST(DialogSort, ColumnsSortByTheirFullTextsAndDescendingSwaps) {
    // The list shows only the day; the end column must still order two
    // certificates ending the same day by their times.
    std::vector<CertificateEntry> list = {
        certificate("CN=bob; O=Firm", "2024/01/02 08:00:00", "2026/05/01 12:00:00", "CN=CA 2"),
        certificate("CN=Alice; O=Firm", "2023/12/31 23:59:59", "2026/05/01 09:30:00", "cn=ca 1"),
        certificate("CN=alice", "2024/01/02 07:59:59", "2025/01/01 00:00:00", "CN=CA 10"),
    };
    // Each order lists indices into list. Owner ascending puts "CN=alice" (2) before "CN=Alice;
    // O=Firm" (1), then "CN=bob" (0). NotAfter puts 2 (2025) first, then 1 (09:30) before 0
    // (12:00) on the shared day. Issuer compares character by character, so "ca 1" < "CA 10" < "CA
    // 2". Column -1 keeps list order.
    const struct {
        SortState sort;
        std::vector<int> order;
    } cases[] = {
        {{-1, false}, {0, 1, 2}},
        {{kColumnOwner, false}, {2, 1, 0}}, // "CN=alice" is a prefix of "CN=Alice; ..."
        {{kColumnOwner, true}, {0, 1, 2}},
        {{kColumnNotBefore, false}, {1, 2, 0}},
        {{kColumnNotAfter, false}, {2, 1, 0}},
        {{kColumnNotAfter, true}, {0, 1, 2}},
        {{kColumnIssuer, false}, {1, 2, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sortedOrder(list, c.sort), c.order) << c.sort.column << c.sort.descending;

    // Two clicks on the owner column: the state the caller keeps opens the
    // next dialog in descending order.
    SortState kept = nextSortState(nextSortState(SortState{}, kColumnOwner), kColumnOwner);
    EXPECT_EQ(sortedOrder(list, kept), (std::vector<int>{0, 1, 2}));
}

TEST(DialogSort, EqualKeysKeepListOrder) {
    // With all keys equal, both directions keep list order, so descending is not a plain reversal
    // of the ascending result.
    std::vector<CertificateEntry> list(4, certificate("CN=same", "x", "y", "z"));
    EXPECT_EQ(sortedOrder(list, {kColumnOwner, false}), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(sortedOrder(list, {kColumnOwner, true}), (std::vector<int>{0, 1, 2, 3}));
}

TEST(DialogSort, OnlyWidthsUpTo400AreRemembered) {
    ColumnWidths remembered = kDefaultColumnWidths;
    // Widths of 400 and 35 are taken, while 401 and 0 keep the remembered value.
    ColumnWidths merged = mergeColumnWidths(remembered, {400, 401, 0, 35});
    EXPECT_EQ(merged, (ColumnWidths{400, 80, 80, 35}));
}

// Only bits 0x400 and 0x800 pick the mode, which gives four modes (0 to 3); other bits such as
// 0x40 and 0x2000 leave mode 0. Mode 1 accepts typing but shows no keys. Mode 2 shows keys only,
// with a read-only field. Modes 0 and 3 allow both.
TEST(DialogPinPad, ModesComeFromTheFlagWord) {
    const struct {
        std::uint32_t flags;
        int mode;
        bool typing;
        bool keys;
        bool readOnly;
    } cases[] = {
        {0, 0, true, true, false},
        {0x400, 1, true, false, false},
        {0x800, 2, false, true, true},
        {0xC00, 3, true, true, false},
        {0x40 | 0x2000, 0, true, true, false},
    };
    for (const auto& c : cases) {
        int mode = pinPadModeFromFlags(c.flags);
        EXPECT_EQ(mode, c.mode) << std::hex << c.flags;
        EXPECT_EQ(pinPadAcceptsTyping(mode), c.typing) << mode;
        EXPECT_EQ(pinPadShowsKeys(mode), c.keys) << mode;
        EXPECT_EQ(pinPadFieldReadOnly(mode), c.readOnly) << mode;
    }
}

TEST(DialogPinPad, DigitLayoutIsAPermutationThatChanges) {
    std::set<std::string> layouts;
    // Sorting each layout must give the ten digits exactly once, which proves it is a permutation.
    for (int i = 0; i < 20; ++i) {
        auto keys = shuffleDigits(systemRandom());
        std::string layout(keys.begin(), keys.end());
        std::string sorted = layout;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(sorted, "0123456789");
        layouts.insert(layout);
    }
    // Twenty equal layouts out of 10! would mean no randomness at all.
    EXPECT_GT(layouts.size(), 1u);

    // The draws decide the layout: a source of zeros gives a fixed one, so
    // the layout is not the identity by construction.
    ScriptedRandom zeros({0});
    // A source that always returns zero gives a fixed layout other than 0 to 9, so the layout
    // comes from the draws and not from the starting order.
    auto keys = shuffleDigits(zeros);
    EXPECT_EQ(std::string(keys.begin(), keys.end()), "1234567890");
}

TEST(DialogPinPad, LettersAndTheirCase) {
    // Indices 0 to 25 map to a to z, with the flag choosing the case; any index outside that range
    // gives '\0'.
    EXPECT_EQ(letterOnKey(0, false), 'a');
    EXPECT_EQ(letterOnKey(25, false), 'z');
    EXPECT_EQ(letterOnKey(25, true), 'Z');
    EXPECT_EQ(letterOnKey(26, true), '\0');
    EXPECT_EQ(letterOnKey(-1, true), '\0');

    // In modes 0 and 3, caps and flipped cancel each other: caps alone gives upper case, and caps
    // with flipped gives lower. In mode 2, caps alone stays lower and only flipped gives upper.
    const struct {
        int mode;
        bool caps;
        bool flipped;
        bool upper;
    } cases[] = {
        {0, false, false, false}, {0, true, false, true},  {0, true, true, false},
        {3, false, true, true},   {2, true, false, false}, {2, false, true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lettersUpper(c.mode, c.caps, c.flipped), c.upper)
            << c.mode << c.caps << c.flipped;
}

TEST(DialogPinPad, KeysAndBackspaceEditAtTheCaretOrSelection) {
    // Applies a plan to a text the way the program applies it to the field.
    auto apply = [](std::string text, const FieldEdit& e, char key) {
        if (!e.changed)
            return text;
        text.erase(static_cast<std::size_t>(e.deleteStart),
                   static_cast<std::size_t>(e.deleteEnd - e.deleteStart));
        if (e.insert)
            text.insert(static_cast<std::size_t>(e.insertAt), 1, key);
        return text;
    };
    // A selection can run either way, so (1,3) and (3,1) act the same. The key replaces the
    // selection, or backspace removes it, and the caret lands after the inserted key. For example,
    // "1234" with 1..3 selected becomes "1X4" with the caret at 2.
    const struct {
        const char* text;
        int caret, selStart, selEnd;
        bool backspace;
        const char* result;
        int caretAfter;
    } cases[] = {
        {"1234", 4, 4, 4, false, "1234X", 5}, {"1234", 0, 0, 0, false, "X1234", 1},
        {"1234", 2, 2, 2, false, "12X34", 3}, {"1234", 3, 1, 3, false, "1X4", 2},
        {"1234", 1, 3, 1, false, "1X4", 2}, // selection made backwards
        {"1234", 4, 4, 4, true, "123", 3},    {"1234", 2, 2, 2, true, "134", 1},
        {"1234", 0, 0, 0, true, "1234", 0}, // at the start nothing happens
        {"", 0, 0, 0, true, "", 0},           {"1234", 4, 0, 4, true, "", 0},
    };
    for (const auto& c : cases) {
        FieldEdit e = c.backspace ? planBackspace(c.caret, c.selStart, c.selEnd)
                                  : planKeyInsert(c.caret, c.selStart, c.selEnd);
        EXPECT_EQ(apply(c.text, e, 'X'), c.result) << c.text << " " << c.caret;
        EXPECT_EQ(e.caretAfter, c.caretAfter) << c.text << " " << c.caret;
    }
    EXPECT_FALSE(planBackspace(0, 0, 0).changed);
}

TEST(DialogConfirmCode, CodesUseTheWholeAlphabetAndNothingElse) {
    ASSERT_EQ(kCodeAlphabet.size(), static_cast<std::size_t>(kCodeAlphabetSize));
    std::set<char> seen;
    // The length checks below reject 5 and 7 characters, so each code has 6, and 2000 codes make
    // 12000 draws.
    for (int i = 0; i < 2000; ++i) {
        std::string code = generateConfirmationCode(systemRandom());
        ASSERT_TRUE(isValidConfirmationCode(code)) << code;
        seen.insert(code.begin(), code.end());
    }
    // 12000 draws leave a character unseen with odds below 1e-100.
    EXPECT_EQ(seen.size(), kCodeAlphabet.size());

    // Look-alikes stay out.
    for (char c : std::string("01cijloIJNOT"))
        EXPECT_EQ(kCodeAlphabet.find(c), std::string_view::npos) << c;
    // These fail, in order, as empty, too short, too long, containing the excluded 'O', and
    // containing a space.
    for (const char* bad : {"", "abc23", "abc2345", "abc23O", "abc23 "})
        EXPECT_FALSE(isValidConfirmationCode(bad)) << bad;
}

TEST(DialogConfirmCode, TypedCodeIsComparedWithoutCase) {
    const struct {
        const char* typed;
        CodeCheck result;
    } cases[] = {
        {"aB3xYz", CodeCheck::Match},   {"AB3XYZ", CodeCheck::Match},
        {"ab3xyz", CodeCheck::Match},   {"ab3xya", CodeCheck::Mismatch},
        {"ab3xy", CodeCheck::Mismatch}, {"", CodeCheck::Empty},
        {"ab3xyz7", CodeCheck::Match},  {" ab3xyz", CodeCheck::Mismatch},
    };
    // Case is ignored and an empty entry is its own result. A leading space or a short entry
    // mismatches, but a longer entry whose start matches still counts as a match.
    for (const auto& c : cases)
        EXPECT_EQ(checkConfirmationCode(c.typed, "aB3xYz"), c.result) << c.typed;
}

TEST(DialogConfirmCode, GlyphStylesStayInTheirRanges) {
    std::set<int> heights, angles;
    std::set<std::string> faces;
    // Over 3000 draws, every height from 24 to 39 (16 values), every angle from -20 to 19 (40
    // values) and every face must appear. Green stays within 0 to 49, and red and blue within 0 to
    // 149.
    for (int i = 0; i < 3000; ++i) {
        GlyphStyle s = randomGlyphStyle(systemRandom());
        ASSERT_GE(s.pixelHeight, 24);
        ASSERT_LE(s.pixelHeight, 39);
        ASSERT_GE(s.angleDegrees, -20);
        ASSERT_LE(s.angleDegrees, 19);
        ASSERT_GE(s.red, 0);
        ASSERT_LE(s.red, 149);
        ASSERT_GE(s.green, 0);
        ASSERT_LE(s.green, 49);
        ASSERT_GE(s.blue, 0);
        ASSERT_LE(s.blue, 149);
        heights.insert(s.pixelHeight);
        angles.insert(s.angleDegrees);
        faces.insert(s.face);
    }
    EXPECT_EQ(heights.size(), 16u);
    EXPECT_EQ(angles.size(), 40u);
    EXPECT_EQ(faces.size(), kGlyphFaces.size());
    // Both points fit 30 + 30 × index.
    EXPECT_EQ(glyphCentreX(0), 30);
    EXPECT_EQ(glyphCentreX(5), 180);
}

TEST(DialogConfirmCode, PlacesShuffleIntoAPermutation) {
    std::set<Places> seen;
    for (int i = 0; i < 400; ++i) {
        Places p = shufflePlaces(systemRandom());
        ASSERT_TRUE(isValidPlaces(p));
        seen.insert(p);
    }
    // With 400 shuffles, all 24 orders of the four places are expected to appear.
    EXPECT_EQ(seen.size(), 24u) << "every order of four places can come up";

    // Each control picks among the places still free, in order.
    ScriptedRandom draws({3, 0, 1, 0});
    // The first draw, 3, takes the fourth free place of {1,2,3,4}, giving 4. Then 0 takes 1 from
    // {1,2,3}, 1 takes 3 from {2,3}, and the last control gets 2.
    EXPECT_EQ(shufflePlaces(draws), (Places{4, 1, 3, 2}));

    EXPECT_TRUE(isValidPlaces(kDefaultPlaces));
    // A valid value uses each of 1 to 4 exactly once, so a repeat, a 0 or a 5 is rejected.
    EXPECT_FALSE(isValidPlaces({1, 1, 2, 3}));
    EXPECT_FALSE(isValidPlaces({0, 1, 2, 3}));
    EXPECT_FALSE(isValidPlaces({1, 2, 3, 5}));

    const struct {
        int place, x, y;
    } origins[] = {{1, 28, 255}, {2, 212, 255}, {3, 28, 365}, {4, 212, 365}};
    for (const auto& o : origins) {
        // For a 400 by 500 size, odd places sit at x 28 and even places at x 212; places 1 and 2
        // are at y 255, and places 3 and 4 at y 365.
        PlaceOrigin p = placeOrigin(o.place, 400, 500);
        EXPECT_EQ(p.x, o.x) << o.place;
        EXPECT_EQ(p.y, o.y) << o.place;
    }
}

TEST(DialogRandom, UniformDrawsRejectTheBiasedTail) {
    // 0xFFFFFFFF lies in the tail for bound 10 and must be drawn again.
    ScriptedRandom draws({0xFFFFFFFFu, 13});
    // The first draw is rejected and redrawn, and 13 then gives 13 mod 10 = 3.
    EXPECT_EQ(uniformBelow(draws, 10), 3u);
    // Bounds of 1 and 0 both give 0.
    EXPECT_EQ(uniformBelow(draws, 1), 0u);
    EXPECT_EQ(uniformBelow(draws, 0), 0u);
}

TEST(DialogRandomDeathTest, AFailingSourceNeverYieldsALayout) {
    FailingRandom failing;
    // The process must die rather than return a layout; the empty pattern accepts any message.
    EXPECT_DEATH(shuffleDigits(failing), "");
}

TEST(DialogPfx, SelectionsAreJudgedByTheirExactExtension) {
    const struct {
        const char* path;
        const char* patterns;
        PfxCheck result;
    } cases[] = {
        {"/home/u/cert.pfx", "*.pfx", PfxCheck::Accept},
        {"/home/u/CERT.PFX", "*.pfx", PfxCheck::Reject},
        {"/home/u/cert.p12", "*.pfx", PfxCheck::Reject},
        {"/home/u/a.b.pfx", "*.pfx", PfxCheck::Accept},
        {"/home/u/cert.pfx.txt", "*.pfx", PfxCheck::Reject},
        {"/home/u/certificate", "*.pfx", PfxCheck::Ignore},
        {"/home/u/", "*.pfx", PfxCheck::Ignore},
        {"/a", "*.pfx", PfxCheck::Ignore},
        {"/ab", "*.pfx", PfxCheck::Ignore},  // at most 3 characters
        {"/a.b", "*.pfx", PfxCheck::Reject}, // 4 characters are judged
        {"cert.pfx", "*.pfx", PfxCheck::Ignore},
        {"/home/u/cert.p12", "*.pfx;*.p12", PfxCheck::Accept},
        {"/home/u/cert.p12", ".p12", PfxCheck::Accept},
        {"/home/u/cert.p1", "*.pfx;*.p12", PfxCheck::Reject},
    };
    // Matching is case-sensitive and looks only at the last extension. Any path without a slash, a
    // name without a dot, a trailing slash, or a path of at most 3 characters is ignored. Patterns
    // are separated by ';' and work with or without the leading '*'.
    for (const auto& c : cases)
        EXPECT_EQ(checkPfxSelection(c.path, c.patterns), c.result) << c.path;
}

TEST(DialogPfx, SaveNamesGetTheDefaultExtensionWhenTheyHaveNone) {
    // An extension is added only when the last path component has no dot, so the dot in "u.d" does
    // not count, and a path ending in a slash is returned unchanged.
    EXPECT_EQ(withDefaultExtension("/home/u/backup", ".pfx"), "/home/u/backup.pfx");
    EXPECT_EQ(withDefaultExtension("/home/u/backup.p12", ".pfx"), "/home/u/backup.p12");
    EXPECT_EQ(withDefaultExtension("/home/u.d/backup", ".pfx"), "/home/u.d/backup.pfx");
    EXPECT_EQ(withDefaultExtension("/home/u/", ".pfx"), "/home/u/");
    // The label appends the patterns in parentheses, and an empty pattern shows as "*.*".
    EXPECT_EQ(fileFilterLabel("個人資訊交換", "*.pfx"), "個人資訊交換(*.pfx)");
    EXPECT_EQ(fileFilterLabel("All", ""), "All(*.*)");
}
