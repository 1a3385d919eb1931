/*
 * Tests the code-page converters in both directions against fixed byte strings, including NULs,
 * unmappable characters, malformed input, long text and unknown code pages. Tests of code page 0
 * set a machine registry value and remove it in the fixture's TearDown. Code page 0 is resolved
 * once per process, so the locale-dependent cases re-run this same executable under chosen
 * environments, and the child test runs only when a marker variable is set.
 */
#include "platform/codepage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/registry.h"

using namespace qo::platform;

// Read to copy the parent's environment into each spawned child.
extern char** environ;

namespace {

// A failed conversion is recorded as a test failure, but the output is still returned so the
// caller's comparison also reports what came back.
std::string toBytes(std::uint32_t codePage, std::u16string_view text) {
    std::string out;
    EXPECT_TRUE(wideToCodePage(codePage, text, out));
    return out;
}

std::u16string toWide(std::uint32_t codePage, std::string_view bytes) {
    std::u16string out;
    EXPECT_TRUE(codePageToWide(codePage, bytes, out));
    return out;
}

struct KnownText {
    std::uint32_t codePage;
    std::u16string text;
    std::string bytes;
};

// Known encodings, both ways. The Big5 row with 0x5C trail bytes catches a
// converter that treats the second byte as a backslash.
TEST(CodePage, KnownTextsConvertBothWays) {
    // Each row is checked in both directions, so every byte string must be the exact encoding of
    // its text.
    const KnownText cases[] = {
        {kCodePageBig5, u"中文", "\xA4\xA4\xA4\xE5"},
        {kCodePageBig5, u"測試abc",
         "\xB4\xFA\xB8\xD5"
         "abc"},
        {kCodePageBig5, u"許功蓋", "\xB3\x5C\xA5\x5C\xBB\x5C"},
        {kCodePageBig5, u"€", "\xA3\xE1"},
        {kCodePageUtf8, u"中文", "\xE4\xB8\xAD\xE6\x96\x87"},
        {kCodePageUtf8, u"😀", "\xF0\x9F\x98\x80"},
        {1252, u"café", "caf\xE9"},
        {kCodePageUtf8, u"", ""},
    };
    for (const KnownText& c : cases) {
        EXPECT_EQ(toBytes(c.codePage, c.text), c.bytes) << c.codePage;
        EXPECT_EQ(toWide(c.codePage, c.bytes), c.text) << c.codePage;
    }
}

TEST(CodePage, TextHoldingNulsKeepsThem) {
    // The length argument keeps the embedded NUL, which a plain literal would end the string at.
    const std::u16string text(u"a\0b", 3);
    EXPECT_EQ(toBytes(kCodePageBig5, text), std::string("a\0b", 3));
    EXPECT_EQ(toWide(kCodePageBig5, std::string("a\0b", 3)), text);
}

TEST(CodePage, UnrepresentableCharactersBecomeQuestionMarks) {
    // Kana, Hangul and an emoji (a surrogate pair: one mark, not two) have no
    // Big5 form; the neighbours survive.
    EXPECT_EQ(toBytes(kCodePageBig5, u"中あ한😀文"), "\xA4\xA4???\xA4\xE5");
    // A lone surrogate is no character in any target.
    EXPECT_EQ(toBytes(kCodePageUtf8, std::u16string(u"a") + char16_t(0xD800) + u"b"), "a?b");
    // A high surrogate also counts as lone when it is the last unit, so the text ends with one
    // mark.
    EXPECT_EQ(toBytes(kCodePageUtf8, std::u16string(u"a") + char16_t(0xDC00)), "a?");
}

TEST(CodePage, InvalidBytesBecomeReplacementCharacters) {
    // 0xA4 needs a trail byte: followed by a control byte, and at the end.
    EXPECT_EQ(toWide(kCodePageBig5, "\xA4\x01z"), u"\uFFFD\u0001z");
    EXPECT_EQ(toWide(kCodePageBig5, "ab\xA4"), u"ab\uFFFD");
    EXPECT_EQ(toWide(kCodePageUtf8, "a\xFF"
                                    "b"),
              u"a\uFFFDb");
}

TEST(CodePage, LongTextGrowsTheBuffer) {
    std::u16string text;
    std::string big5;
    // Each round is 中 and 文 at 3 UTF-8 bytes each plus 'a' at 1, or 7 bytes, so 5000 rounds give
    // 35000 bytes.
    for (int i = 0; i < 5000; ++i) {
        text += u"中文a";
        big5 += "\xA4\xA4\xA4\xE5"
                "a";
    }
    EXPECT_EQ(toBytes(kCodePageBig5, text), big5);
    EXPECT_EQ(toWide(kCodePageBig5, big5), text);
    std::string utf8 = toBytes(kCodePageUtf8, text);
    EXPECT_EQ(utf8.size(), 5000u * 7);
}

TEST(CodePage, UnknownCodePageFails) {
    // Pre-filled so the test can show that a failed conversion clears the output instead of
    // leaving old content.
    std::string bytes = "left over";
    EXPECT_FALSE(wideToCodePage(12345, u"abc", bytes));
    EXPECT_TRUE(bytes.empty());
    std::u16string wide = u"left over";
    EXPECT_FALSE(codePageToWide(12345, "abc", wide));
    EXPECT_TRUE(wide.empty());
}

TEST(CodePage, CharsetNames) {
    EXPECT_EQ(codePageCharset(kCodePageUtf8), "UTF-8");
    const std::string big5 = codePageCharset(kCodePageBig5);
    // Either charset name is accepted for Big5.
    EXPECT_TRUE(big5 == "CP950" || big5 == "BIG5") << big5;
    EXPECT_EQ(codePageCharset(1252), "CP1252");
}

class SystemCodePage : public ::testing::Test {
protected:
    // The value may not exist, so the status of the delete is ignored.
    void TearDown() override {
        // Absent when the test set none.
        (void)regDeleteValue(Hive::LocalMachine, kSystemCodePageKey, kSystemCodePageValue);
    }
};

TEST_F(SystemCodePage, DefaultsToTheLocaleCodeset) {
    EXPECT_EQ(systemCodePage(), kCodePageSystem);
    const std::string charset = codePageCharset(kCodePageSystem);
    EXPECT_FALSE(charset.empty());
    EXPECT_NE(charset, "CP0");
    EXPECT_EQ(toBytes(kCodePageSystem, u"plain ASCII"), "plain ASCII");
}

TEST_F(SystemCodePage, MachineSettingNamesAnotherCodePage) {
    ASSERT_EQ(regSetValue(Hive::LocalMachine, kSystemCodePageKey, kSystemCodePageValue,
                          RegValue::dword(950)),
              RegStatus::Ok);
    EXPECT_EQ(systemCodePage(), 950u);
    EXPECT_EQ(toBytes(kCodePageSystem, u"中文"), "\xA4\xA4\xA4\xE5");
    EXPECT_EQ(toWide(kCodePageSystem, "\xB4\xFA\xB8\xD5"), u"測試");

    // A setting of 0 or of the wrong type names nothing.
    ASSERT_EQ(regSetValue(Hive::LocalMachine, kSystemCodePageKey, kSystemCodePageValue,
                          RegValue::string("950")),
              RegStatus::Ok);
    // A string value, even one reading "950", is not taken as a code page number.
    EXPECT_EQ(systemCodePage(), kCodePageSystem);
    ASSERT_EQ(regSetValue(Hive::LocalMachine, kSystemCodePageKey, kSystemCodePageValue,
                          RegValue::dword(0)),
              RegStatus::Ok);
    EXPECT_EQ(systemCodePage(), kCodePageSystem);
    EXPECT_NE(codePageCharset(kCodePageSystem), "CP0");
}

// Sessions without a usable locale still type UTF-8: the ASCII codeset of
// the C locale would sign "?" for every Chinese character.
TEST(CodePage, LocalesWithoutAUsableCodesetMeanUtf8) {
    // Null, empty, C and POSIX, a locale that is not installed, and C.UTF-8 must all map to UTF-8.
    for (const char* name :
         {static_cast<const char*>(nullptr), "", "C", "POSIX", "zz_ZZ.NOT-INSTALLED", "C.UTF-8"})
        EXPECT_EQ(localeCodeset(name), "UTF-8") << (name != nullptr ? name : "(none)");
}

TEST_F(SystemCodePage, NumberOfTheCodePageInUse) {
    EXPECT_EQ(codePageNumber(950), 950u);
    EXPECT_EQ(codePageNumber(1252), 1252u);
    ASSERT_EQ(regSetValue(Hive::LocalMachine, kSystemCodePageKey, kSystemCodePageValue,
                          RegValue::dword(950)),
              RegStatus::Ok);
    EXPECT_EQ(codePageNumber(kCodePageSystem), 950u);
}

// Code page 0 is resolved once per process, so each environment runs in a
// fresh copy of this program (the child test below).
constexpr const char* kChildMarker = "KELVANE_CODEPAGE_CHILD";

// Without the marker, this test would run in the ordinary test pass under the parent's own locale.
TEST(CodePageZeroChild, ChineseBecomesUtf8) {
    if (std::getenv(kChildMarker) == nullptr)
        GTEST_SKIP() << "runs only as a child of CodePageZero.WithoutAUsableLocaleIsUtf8";
    EXPECT_EQ(toBytes(kCodePageSystem, u"中文"), "\xE4\xB8\xAD\xE6\x96\x87");
    EXPECT_EQ(codePageNumber(kCodePageSystem), kCodePageUtf8);
}

TEST(CodePageZero, WithoutAUsableLocaleIsUtf8) {
    // The empty set runs with no locale variables at all. The last set pairs an uninstalled Big5
    // LC_CTYPE with a UTF-8 LANG.
    const std::vector<std::vector<std::string>> environments = {
        {},
        {"LANG=C"},
        {"LANG=POSIX"},
        {"LANG=zz_ZZ.NOT-INSTALLED"},
        {"LC_ALL=", "LANG=C"},
        {"LC_CTYPE=zz_ZZ.BIG5", "LANG=C.UTF-8"}};
    for (const auto& locale : environments) {
        std::vector<std::string> env;
        // Every LANG= and LC_ entry is dropped from the inherited environment, so only the listed
        // variables set the child's locale.
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("LANG=", 0) != 0 && entry.rfind("LC_", 0) != 0)
                env.push_back(entry);
        }
        env.insert(env.end(), locale.begin(), locale.end());
        env.push_back(std::string(kChildMarker) + "=1");
        std::vector<char*> envp;
        for (std::string& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        // /proc/self/exe re-runs this same test binary, and the filter limits it to the child
        // test.
        std::string self = "/proc/self/exe";
        std::string filter = "--gtest_filter=CodePageZeroChild.*";
        char* argv[] = {self.data(), filter.data(), nullptr};
        // The child's report would only repeat what its exit code says.
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        // Only standard output is silenced; standard error still reaches the parent.
        posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&quiet);
        ASSERT_EQ(spawned, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The child's gtest run exits with status 0 only when its test passes. The message names
        // the last variable of the failing set.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (locale.empty() ? "no locale variables" : locale.back());
    }
}

} // namespace
