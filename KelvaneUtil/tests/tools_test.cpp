// The common tools: numbers, versions, texts, encodings, randomness, paths,
// processes, per-user mutexes, the system probes and the JSON field reader.
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kelvane/tools.h"
#include "kelvane_test/isolated_environment.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/secure_wipe.h"

using namespace kelvane_test;

namespace {

// The tools return buffers that the caller frees with std::free. These unique_ptr aliases do that
// at the end of each scope.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using CText = std::unique_ptr<char, FreeDeleter>;
using WText = std::unique_ptr<char16_t, FreeDeleter>;
using Bytes = std::unique_ptr<unsigned char, FreeDeleter>;

std::string str(const CText& text) {
    // A null result becomes "<null>", so comparisons fail visibly instead of building a
    // std::string from a null pointer.
    return text ? std::string(text.get()) : "<null>";
}

// ---- Numbers ----------------------------------------------------------------

struct DecimalCase {
    const char* text;
    bool strict;
    int value;
    int error;
};

void PrintTo(const DecimalCase& c, std::ostream* os) {
    *os << (c.text ? c.text : "<null>") << (c.strict ? " strict" : " lenient");
}

class ParseDecimalTest : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(ParseDecimalTest, ValueAndConversionError) {
    const DecimalCase& c = GetParam();
    // A previous failure must not linger after a success, nor the reverse.
    parseDecimal(c.error == 0 ? "x" : "1", false);
    EXPECT_EQ(parseDecimal(c.text, c.strict), c.value);
    EXPECT_EQ(lastConversionError(), c.error);
    EXPECT_EQ(lastConversionFailed(), c.error != 0);
}

// Strict parsing refuses leading spaces, trailing text and a '+' sign, while lenient parsing
// accepts them and stops at the first non-digit. "0510" reads as 510, not octal. The range is
// exactly int's, so "2147483648" fails with 0. Null text gives its own code, 61004.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDecimalTest,
    ::testing::Values(DecimalCase{"123", true, 123, 0}, DecimalCase{"-45", true, -45, 0},
                      DecimalCase{"0510", true, 510, 0}, DecimalCase{" 12", true, 0, 61003},
                      DecimalCase{" 12", false, 12, 0}, DecimalCase{"12abc", false, 12, 0},
                      DecimalCase{"12abc", true, 0, 61003}, DecimalCase{"+5", true, 0, 61003},
                      DecimalCase{"+5", false, 5, 0}, DecimalCase{"", false, 0, 61003},
                      DecimalCase{"", true, 0, 61003}, DecimalCase{"-", true, 0, 61003},
                      DecimalCase{"abc", false, 0, 61003},
                      DecimalCase{"2147483647", true, INT_MAX, 0},
                      DecimalCase{"-2147483648", true, INT_MIN, 0},
                      DecimalCase{"2147483648", false, 0, 61003},
                      DecimalCase{"-2147483649", true, 0, 61003},
                      DecimalCase{"99999999999999999999", false, 0, 61003},
                      DecimalCase{nullptr, false, 0, 61004}, DecimalCase{nullptr, true, 0, 61004}));

struct HexCase {
    const char* text;
    int value;
    int error;
};

void PrintTo(const HexCase& c, std::ostream* os) {
    *os << (c.text ? c.text : "<null>");
}

class ParseHexTest : public ::testing::TestWithParam<HexCase> {};

TEST_P(ParseHexTest, ValueAndConversionError) {
    const HexCase& c = GetParam();
    // parseHex skips leading spaces and stops at the first non-hex character, so "12g" gives 0x12
    // = 18. 0x80000000 exceeds INT_MAX and fails.
    EXPECT_EQ(parseHex(c.text), c.value);
    EXPECT_EQ(lastConversionError(), c.error);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseHexTest,
                         ::testing::Values(HexCase{"1F", 31, 0}, HexCase{"  ff", 255, 0},
                                           HexCase{"12g", 18, 0}, HexCase{"7FFFFFFF", INT_MAX, 0},
                                           HexCase{"80000000", 0, 61003}, HexCase{"zz", 0, 61003},
                                           HexCase{"", 0, 61003}, HexCase{nullptr, 0, 61004}));

struct VersionCase {
    const char* a;
    const char* b;
    int expected;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << (c.a ? c.a : "<null>") << " vs " << (c.b ? c.b : "<null>");
}

class CompareVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(CompareVersionTest, Result) {
    const VersionCase& c = GetParam();
    EXPECT_EQ(compareVersion(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// Numeric fields compare as numbers, so "1.2" against "1.10" compares 2 with 10 and gives -1.
// Differing non-numeric fields give 2, and differing field counts give 3 even for "1.0" against
// "1.0.0". An empty field gives 61005 and a null gives 61001. Spaces are ignored and ',' separates
// fields like '.'.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompareVersionTest,
    ::testing::Values(VersionCase{"1.2", "1.10", -1}, VersionCase{"1.10", "1.2", 1},
                      VersionCase{"1.a", "1.a", 0}, VersionCase{"1.a", "1.b", 2},
                      VersionCase{"1.2", "1.b", 2}, VersionCase{"1.0", "1.0.0", 3},
                      VersionCase{"1.0.2", "1.0.2.1", 3},
                      VersionCase{"1.0.23.0510", "1.0.23.510", 0},
                      VersionCase{"1. 0 .23", "1,0,23", 0}, VersionCase{"", "", 0},
                      VersionCase{"", "1", 3}, VersionCase{"1..2", "1.0.2", 61005},
                      VersionCase{"1.0.2", "1.0.", 61005}, VersionCase{"2.0", "10.0", -1},
                      VersionCase{nullptr, "1.0", 61001}, VersionCase{"1.0", nullptr, 61001}));

// ---- Texts and memory -------------------------------------------------------

struct ReplaceCase {
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* expected;
};

void PrintTo(const ReplaceCase& c, std::ostream* os) {
    *os << c.text << " / " << c.pattern << " -> " << c.replacement;
}

class ReplaceAllTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceAllTest, Result) {
    const ReplaceCase& c = GetParam();
    CText result(replaceAll(c.text, c.pattern, c.replacement));
    EXPECT_EQ(str(result), c.expected);
}

// Matches are replaced left to right without overlap, so "aaa" with "aa" gives "ba". Inserted text
// is not scanned again, so "aa" with "a" becoming "aa" ends as "aaaa". An empty pattern leaves the
// text unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, ReplaceAllTest,
                         ::testing::Values(ReplaceCase{"aaa", "aa", "b", "ba"},
                                           ReplaceCase{"abcabc", "bc", "XYZ", "aXYZaXYZ"},
                                           ReplaceCase{"a.b.c", ".", "", "abc"},
                                           ReplaceCase{"abc", "d", "x", "abc"},
                                           ReplaceCase{"abc", "", "x", "abc"},
                                           ReplaceCase{"", "a", "b", ""},
                                           ReplaceCase{"aa", "a", "aa", "aaaa"}));

TEST(TextTools, CopySubstringRangesAndEmbeddedNul) {
    const char text[] = "ab\0cdef";
    // The range is half-open, [1, 3) of "hello" giving "el". An empty or reversed range gives
    // null.
    EXPECT_EQ(str(CText(copySubstring("hello", 1, 3))), "el");
    EXPECT_EQ(CText(copySubstring("hello", 3, 3)), nullptr);
    EXPECT_EQ(CText(copySubstring("hello", 4, 2)), nullptr);
    EXPECT_EQ(CText(copySubstring(nullptr, 0, 2)), nullptr);
    // Only the text before the first NUL counts, so a range beyond it yields an empty copy, not
    // null.
    EXPECT_EQ(str(CText(copySubstring(text, 0, 6))), "ab");
    EXPECT_EQ(str(CText(copySubstring(text, 3, 6))), "");
}

TEST(TextTools, StartsWithAndLowerCopy) {
    EXPECT_TRUE(startsWith("abc", "ab"));
    // An empty or null prefix matches any text, but null text matches nothing.
    EXPECT_TRUE(startsWith("abc", ""));
    EXPECT_TRUE(startsWith("abc", nullptr));
    EXPECT_FALSE(startsWith("abc", "abd"));
    EXPECT_FALSE(startsWith("ab", "abc"));
    EXPECT_FALSE(startsWith(nullptr, "a"));
    // Only ASCII letters are lowered; the UTF-8 bytes at the end stay as they were.
    EXPECT_EQ(str(CText(toLowerCopy("MZT-Kelvane.EXE \xc3\x89"))), "mzt-kelvane.exe \xc3\x89");
}

TEST(TextTools, AllocZeroed) {
    EXPECT_EQ(allocZeroed(0), nullptr);
    // A zero size and a size above half of SIZE_MAX both give null instead of a block.
    EXPECT_EQ(allocZeroed(SIZE_MAX / 2 + 1), nullptr);
    std::unique_ptr<void, FreeDeleter> block(allocZeroed(64));
    ASSERT_NE(block, nullptr);
    const auto* bytes = static_cast<const unsigned char*>(block.get());
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(bytes[i], 0);
}

TEST(TextTools, WriteAndReadTextFile) {
    std::string folder = makeTempFolder("files");
    std::string path = folder + "/settings.txt";
    std::string content;
    for (int i = 0; i < 300; ++i)
        content += "line " + std::to_string(i) + "\n";
    // The assertion keeps the round trip at a text of more than 1500 bytes.
    ASSERT_GT(content.size(), 1500u);
    ASSERT_TRUE(writeTextFile(path.c_str(), content.c_str()));
    EXPECT_EQ(str(CText(readTextFile(path.c_str()))), content);
    // Writing replaces the content.
    ASSERT_TRUE(writeTextFile(path.c_str(), "short"));
    EXPECT_EQ(str(CText(readTextFile(path.c_str()))), "short");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Written files are readable and writable by the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_FALSE(writeTextFile(nullptr, "x"));
    EXPECT_FALSE(writeTextFile("", "x"));
    EXPECT_FALSE(writeTextFile(path.c_str(), nullptr));
    // Missing parent folders are not created, so the write fails.
    EXPECT_FALSE(writeTextFile((folder + "/missing/dir/file").c_str(), "x"));
    EXPECT_EQ(CText(readTextFile(nullptr)), nullptr);
    EXPECT_EQ(CText(readTextFile((folder + "/absent").c_str())), nullptr);
}

TEST(TextTools, WipeMemory) {
    char secret[] = "123456";
    // The count of 6 covers the digits but not the terminator, and every byte in it must be zero
    // afterwards.
    qo::platform::wipeSecret(secret, sizeof secret - 1);
    for (std::size_t i = 0; i + 1 < sizeof secret; ++i)
        EXPECT_EQ(secret[i], 0);
    wipeAndFree(copyText("pin"));
    // wipeAndFree accepts null without effect.
    wipeAndFree(nullptr);
}

// ---- Encodings --------------------------------------------------------------

struct Base64Case {
    std::string plain;
    std::string encoded;
};

void PrintTo(const Base64Case& c, std::ostream* os) {
    *os << c.plain;
}

class Base64Test : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Test, EncodeAndDecode) {
    const Base64Case& c = GetParam();
    EXPECT_EQ(str(CText(base64Encode(c.plain.c_str()))), c.encoded);
    // The length starts at 99 to prove that base64Decode writes it, including 0 for the empty
    // case.
    std::size_t length = 99;
    CText decoded(base64Decode(c.encoded.c_str(), &length));
    EXPECT_EQ(str(decoded), c.plain);
    EXPECT_EQ(length, c.plain.size());
}

INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64Test,
                         ::testing::Values(Base64Case{"", ""}, Base64Case{"f", "Zg=="},
                                           Base64Case{"fo", "Zm8="}, Base64Case{"foo", "Zm9v"},
                                           Base64Case{"foob", "Zm9vYg=="},
                                           Base64Case{"fooba", "Zm9vYmE="},
                                           Base64Case{"foobar", "Zm9vYmFy"}));

TEST(Base64, UrlEscapesAndStopAtForeignCharacter) {
    std::size_t length = 0;
    // "+/=" after unescaping: 12 bits, one whole byte.
    CText escaped(base64Decode("%2B%2F%3D", &length));
    ASSERT_EQ(length, 1u);
    // '+' is 62 and '/' is 63, giving the bits 111110 111111. The first eight, 11111011, make
    // 0xFB, and the remaining four are dropped.
    EXPECT_EQ(static_cast<unsigned char>(escaped.get()[0]), 0xFB);
    EXPECT_EQ(str(CText(base64Decode("Zm8%3D"))), "fo");
    EXPECT_EQ(str(CText(base64Decode("P%2B%2B%2F"))), "?\xef\xbf");
    // Decoding stops at the first character outside the alphabet, such as '!' or a newline, and
    // keeps what was decoded before it.
    EXPECT_EQ(str(CText(base64Decode("Zm9v!Zm9v", &length))), "foo");
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(str(CText(base64Decode("Zm9v\nYmFy"))), "foo");
    EXPECT_EQ(str(CText(base64Decode("%2b"))), "");
    EXPECT_EQ(CText(base64Decode(nullptr)), nullptr);
}

TEST(Base64, BinaryRoundTrip) {
    unsigned char all[256];
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<unsigned char>(i);
    CText encoded(base64EncodeBytes(all, sizeof all));
    ASSERT_NE(encoded, nullptr);
    // 256 bytes form 86 groups of up to three, and each group gives 4 characters: 86 × 4 = 344.
    EXPECT_EQ(std::strlen(encoded.get()), 344u);
    std::size_t length = 0;
    CText decoded(base64Decode(encoded.get(), &length));
    ASSERT_EQ(length, sizeof all);
    // memcmp is used because the decoded bytes include zeros that string comparison would stop at.
    EXPECT_EQ(std::memcmp(decoded.get(), all, sizeof all), 0);
}

TEST(Hex, EncodeUpperAndDecodeEitherCase) {
    const unsigned char bytes[] = {0x00, 0xAB, 0xFF, 0x1C};
    EXPECT_EQ(str(CText(hexEncodeUpper(bytes, sizeof bytes))), "00ABFF1C");
    EXPECT_EQ(str(CText(hexEncodeUpper(bytes, 0))), "");

    struct Case {
        const char* text;
        std::vector<unsigned char> bytes;
    };
    // An odd last digit is dropped, so "abc" gives {0xAB}. A non-hex character counts as zero, so
    // "g1" gives 0x01 and "1g" gives 0x10. Empty text gives a non-null result of length 0.
    const Case cases[] = {{"00abFF1c", {0x00, 0xAB, 0xFF, 0x1C}},
                          {"abc", {0xAB}},
                          {"g1", {0x01}},
                          {"1g", {0x10}},
                          {"", {}}};
    for (const Case& c : cases) {
        std::size_t length = 99;
        Bytes decoded(hexDecode(c.text, &length));
        ASSERT_NE(decoded, nullptr) << c.text;
        EXPECT_EQ(std::vector<unsigned char>(decoded.get(), decoded.get() + length), c.bytes)
            << c.text;
    }
}

TEST(Utf, RoundTripThroughAllPlanes) {
    // The text has characters of one, two, three and four UTF-8 bytes. U+1D11E becomes a surrogate
    // pair in UTF-16 and must come back unchanged.
    const char* utf8 = "A\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e z";
    WText wide(utf8ToWide(utf8));
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(std::u16string(wide.get()), u"A\u00e9\u20ac\U0001D11E z");
    EXPECT_EQ(str(CText(wideToUtf8(wide.get()))), utf8);
    EXPECT_EQ(std::u16string(WText(utf8ToWide("")).get()), u"");
}

class InvalidUtf8Test : public ::testing::TestWithParam<const char*> {};

// Any invalid sequence gives an empty, non-null result, never a partial one, so "ok" followed by a
// surrogate gives nothing at all.
TEST_P(InvalidUtf8Test, GivesEmptyNotNull) {
    WText wide(utf8ToWide(GetParam()));
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide.get()[0], 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, InvalidUtf8Test,
                         ::testing::Values("\xc0\xaf",         // overlong "/"
                                           "\xe0\x80\xaf",     // overlong, three bytes
                                           "ok\xed\xa0\x80",   // surrogate
                                           "\xf4\x90\x80\x80", // beyond U+10FFFF
                                           "\xe2\x82",         // truncated
                                           "\x80",             // lone continuation
                                           "\xff",             // never valid
                                           "a\xc3(b"));        // bad continuation

TEST(Utf, InvalidUtf16GivesEmptyNotNull) {
    const char16_t loneHigh[] = {u'a', 0xD800, u'b', 0};
    const char16_t loneLow[] = {0xDC00, 0};
    const char16_t highAtEnd[] = {u'a', 0xDBFF, 0};
    for (const char16_t* text : {loneHigh, loneLow, highAtEnd}) {
        CText narrow(wideToUtf8(text));
        ASSERT_NE(narrow, nullptr);
        EXPECT_STREQ(narrow.get(), "");
    }
    // Invalid UTF-16 gives an empty string, but a null input gives null.
    EXPECT_EQ(CText(wideToUtf8(nullptr)), nullptr);
}

// ---- Randomness, system -----------------------------------------------------

TEST(Random, MakeRandomIdShape) {
    std::regex shape("[0-9A-Z]{8}_SID");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        CText id(makeRandomId());
        ASSERT_NE(id, nullptr);
        EXPECT_TRUE(std::regex_match(id.get(), shape)) << id.get();
        seen.insert(id.get());
    }
    // 50 identifiers of eight digits or capital letters with "_SID". More than 45 distinct values
    // allows a few repeats and still catches a constant or rarely changing result.
    EXPECT_GT(seen.size(), 45u);
}

TEST(SystemTools, OsFlagsAndName) {
    std::uint32_t flags = getOSFlags();
    EXPECT_NE(flags & KELVANE_OS_LINUX, 0u);
    // Exactly one of the 64-bit and x86 flags is set, and the low 16 bits are never used.
    EXPECT_NE((flags & KELVANE_OS_64BIT) != 0, (flags & KELVANE_OS_X86) != 0);
    EXPECT_EQ(flags & 0xFFFFu, 0u);
#if defined(__x86_64__) || defined(__aarch64__)
    EXPECT_NE(flags & KELVANE_OS_64BIT, 0u);
#endif
    struct utsname system {};
    ASSERT_EQ(uname(&system), 0);
    EXPECT_EQ(str(CText(getOSName())), std::string("Linux ") + system.release);
}

TEST(SystemTools, Paths) {
    std::string temp = getUserTempPath();
    EXPECT_EQ(temp, qo::platform::userTempFolder() + "/");
    // rfind(prefix, 0) == 0 checks for a prefix. Every path is derived from the variables the test
    // environment redirected, and the temp path ends with '/'.
    EXPECT_EQ(temp.rfind(std::string(std::getenv("TMPDIR")) + "/MZTKelvane-", 0), 0u);
    EXPECT_EQ(getCopyPath(), std::string(std::getenv("XDG_DATA_HOME")) + "/MZTKelvane");
    EXPECT_EQ(getProgramFolder(),
              std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
}

TEST(SystemTools, IsFilePresent) {
    std::string folder = makeTempFolder("present");
    std::string file = folder + "/file";
    writeFile(file, "x");
    EXPECT_TRUE(isFilePresent(file.c_str()));
    EXPECT_FALSE(isFilePresent((folder + "/absent").c_str()));
    // Only regular files count, so a path through a file or a folder gives false.
    EXPECT_FALSE(isFilePresent((file + "/below").c_str()));
    EXPECT_FALSE(isFilePresent(folder.c_str()));
    EXPECT_FALSE(isFilePresent(nullptr));
    // Root ignores permission bits, so the unreadable case runs only for other users. Mode 0700 is
    // restored afterwards so that the tree can be removed.
    if (geteuid() != 0) {
        // A file that cannot be examined counts as present.
        std::string locked = folder + "/locked";
        std::filesystem::create_directory(locked);
        writeFile(locked + "/inside", "x");
        chmod(locked.c_str(), 0);
        EXPECT_TRUE(isFilePresent((locked + "/inside").c_str()));
        chmod(locked.c_str(), 0700);
    }
}

TEST(SystemTools, JsonValue) {
    const char* message = R"({"From":"KelvaneWorker", "To":"MZTKelvane.exe", )"
                          R"("Instruction":"KelvaneInstruction_Suicide", "Message":"say \"hi\"", )"
                          R"("TimeValue":"1a2b", "HashValue":"AB"})";
    EXPECT_EQ(str(CText(getJSONValue(message, "instruction"))), "KelvaneInstruction_Suicide");
    EXPECT_EQ(str(CText(getJSONValue(message, "TO"))), "MZTKelvane.exe");
    EXPECT_EQ(str(CText(getJSONValue(message, "Message"))), "say \"hi\"");
    EXPECT_EQ(CText(getJSONValue(message, "Absent")), nullptr);
    // A value equal to a key name is not a key.
    EXPECT_EQ(CText(getJSONValue(R"({"a":"From","b":"c"})", "From")), nullptr);
    EXPECT_EQ(CText(getJSONValue(R"({"From":"x)", "From")), nullptr);
    EXPECT_EQ(CText(getJSONValue(nullptr, "From")), nullptr);
}

// ---- Processes and mutexes --------------------------------------------------

TEST(Processes, EndProgramWithoutAnyProcessSucceedsAtOnce) {
    auto start = std::chrono::steady_clock::now();
    // With no matching process the call succeeds without waiting, within 500 ms, while a null name
    // fails.
    EXPECT_TRUE(endProgramByName("MZTNoSuchProgramAnywhere.exe", "KelvaneWorker"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_FALSE(isProcessRunning("MZTNoSuchProgramAnywhere.exe"));
    EXPECT_FALSE(endProgramByName(nullptr, "KelvaneWorker"));
}

TEST(Processes, FindsAndEndsAProgramByName) {
    // A private copy of sleep gives a name no other process of the user has.
    std::string folder = makeTempFolder("proc");
    // The pid in the name keeps it unique among the user's processes, so ending it cannot hit
    // another program.
    std::string name = "kvsleep" + std::to_string(getpid());
    std::string program = folder + "/" + name;
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    ASSERT_GT(qo::platform::startHidden(program, {"30"}), 0);

    bool seen = false;
    // Polls up to 50 × 20 ms, one second, for the started process to appear.
    for (int i = 0; i < 50 && !seen; ++i) {
        seen = isProcessRunning(name.c_str());
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(seen);
    std::string upper = name;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Process names match case-insensitively.
    EXPECT_TRUE(isProcessRunning(upper.c_str()));

    EXPECT_TRUE(endProgramByName(name.c_str(), "KelvaneWorker"));
    EXPECT_FALSE(isProcessRunning(name.c_str()));
}

TEST(Processes, HideWaitCommandReturnsExitCode) {
    EXPECT_EQ(hideWaitCommand("/bin/true", {}), 0);
    EXPECT_EQ(hideWaitCommand("/bin/false", {}), 1);
    // An exit status is returned as is, while a program that cannot start and a null path both
    // give -1.
    EXPECT_EQ(hideWaitCommand("/nonexistent/program", {}), -1);
    EXPECT_EQ(hideWaitCommand(nullptr, {}), -1);
}

TEST(UserMutex, SecondHolderWaitsForTheFirst) {
    UserMutexHandle* first = tryUserMutex("kelvane_test_lock", 0);
    ASSERT_NE(first, nullptr);
    UserMutexHandle* second = nullptr;
    // The mutex is per user, not per thread: another thread of the same process cannot take it
    // while it is held, and a timeout of 0 fails at once.
    std::thread([&] { second = tryUserMutex("kelvane_test_lock", 0); }).join();
    EXPECT_EQ(second, nullptr);
    releaseUserMutex(first);
    // Once released, a waiting attempt with a timeout of 100 succeeds.
    std::thread([&] { second = tryUserMutex("kelvane_test_lock", 100); }).join();
    EXPECT_NE(second, nullptr);
    releaseUserMutex(second);
    releaseUserMutex(nullptr);
    // Releasing null has no effect, and a null name gives no handle.
    EXPECT_EQ(tryUserMutex(nullptr, 0), nullptr);
}

} // namespace
