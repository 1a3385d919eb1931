/*
 * Exercises the JSON key/value map through its C interface. parseJsonMap builds a table sorted by
 * key without case; getJsonMapValue and the typed getters return decoded copies that the caller
 * frees; setJsonMapValue edits the table in place; jsonMapToString and displayJsonMap write it
 * out. Companion flag keys in the same map (Base64, slash, encryption, hide) change what a lookup
 * returns, which is why encipher builds AES-CBC hex under the same key the maps then carry. The
 * parameter-check switch and the logging setup are process-wide, so the fixtures reset both after
 * each test.
 */
#include "kelvane/json_map.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvane/log.h"
#include "kelvane/qolog.h"
#include "kelvane/secret_keys.h"
#include "kelvane/tools.h"
#include "kelvane_test/isolated_environment.h"
#include "platform/bstr.h"
#include "platform/folders.h"
#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;

using MapPtr = kelvane::UniqueJsonMap;

// Wraps the result at once, so a failing ASSERT later in a test still frees the map. A rejected
// text gives an empty MapPtr, which the tests check with ASSERT_TRUE.
MapPtr parse(const std::string& text) {
    return MapPtr(parseJsonMap(text.c_str()));
}

// Each char is passed through unsigned char because std::tolower is undefined for negative values
// other than EOF, which bytes above 0x7F would be.
std::string toLower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Takes ownership of a returned text; "<null>" stands for a null result.
std::string take(char* text) {
    if (text == nullptr)
        return "<null>";
    std::string result(text);
    // The returned text is released with std::free, so it must come from malloc; copying it first
    // lets every caller drop the pointer in one expression.
    std::free(text);
    return result;
}

std::string valueOf(const JsonMap* map, const char* key) {
    // Goes through getJsonMapValue, so flag decoding and the parameter check apply.
    // BinarySearchKelvaneJsonMap is used instead where a test needs the stored text.
    return take(getJsonMapValue(map, key));
}

std::u16string takeBstr(qo::platform::Bstr s) {
    // A null Bstr reads as an empty string, so this helper cannot tell a missing result from an
    // empty one.
    std::u16string result(s != nullptr ? s : u"", qo::platform::bstrLength(s));
    qo::platform::bstrFree(s);
    return result;
}

// "{"k000": "v000", ...}" with `pairs` members.
std::string manyPairs(int pairs) {
    std::string text = "{";
    // Three-digit numbering keeps key order equal to index order ("k009" sorts before "k010"), so
    // entry i holds key i after sorting.
    for (int i = 0; i < pairs; ++i) {
        // The longest member, ", \"k999\": \"v999\"", is 16 characters, well inside the 32-byte
        // buffer with its terminator.
        char member[32];
        std::snprintf(member, sizeof member, "%s\"k%03d\": \"v%03d\"", i ? ", " : "", i, i);
        text += member;
    }
    return text + "}";
}

// These 32 characters are used directly as the AES-256 key bytes, and the same text goes into maps
// as Kelvane_share_secret, so the library can decipher what encipher produced.
const char kSecret[] = "0123456789abcdef0123456789ABCDEF"; // 32 bytes

// Hex of AES-256-CBC(plain) under kSecret, as a page would send it.
std::string encipher(const std::string& plain, const unsigned char* iv = kelvaneDefaultValueIv,
                     const char* secret = kSecret) {
    std::size_t length = 0;
    // The ciphertext length comes back through length. The cipher buffer and the hex text are
    // freed separately, the hex by take.
    unsigned char* cipher = kelvaneAesCbcEncrypt(
        reinterpret_cast<const unsigned char*>(secret), iv,
        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), &length);
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // that return void.
    EXPECT_NE(cipher, nullptr);
    std::string hex = take(hexEncodeUpper(cipher, length));
    std::free(cipher);
    return hex;
}

// The test program already runs with every platform folder (log settings,
// registry) in a private temporary tree (test_environment.cpp).
class JsonMapTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The switch and its error are global. If a test turned the check on and then stopped at a
        // failing ASSERT, every later test would otherwise run with it still on.
        setJsonMapParameterCheck(false);
        clearJsonMapParameterCheckError();
    }
};

// ---- Parsing ----------------------------------------------------------------

TEST_F(JsonMapTest, ParsedEntriesAreSortedAndFoundWithoutCase) {
    // Keys arrive out of order and in mixed case. The table sorts them without case ("A" before
    // "b") but keeps their spelling, and rawText keeps the whole input verbatim.
    const std::string text = R"({"b": "2", "A": "1"})";
    MapPtr map = parse(text);
    ASSERT_TRUE(map);
    ASSERT_EQ(map->count, 2);
    EXPECT_STREQ(map->entries[0].key, "A");
    EXPECT_STREQ(map->entries[1].key, "b");
    EXPECT_EQ(valueOf(map.get(), "a"), "1");
    EXPECT_EQ(valueOf(map.get(), "B"), "2");
    EXPECT_EQ(valueOf(map.get(), "c"), "<null>");
    ASSERT_NE(map->rawText, nullptr);
    EXPECT_EQ(std::string(map->rawText), text);
}

TEST_F(JsonMapTest, TextsWithoutAPairAreRejected) {
    // Each text lacks a complete key/value pair: an empty object, a bare string, a bare number,
    // nothing at all, an unterminated object, a stray bracket, and a value with an invalid \x
    // escape.
    for (const char* text : {"{}", "\"abc\"", "42", "", "{\"a\": \"1\"", "]", "{\"a\": \"\\x\"}"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseJsonMap(text), nullptr);
    }
    // A null text is rejected like the others rather than dereferenced.
    EXPECT_EQ(parseJsonMap(nullptr), nullptr);
}

TEST_F(JsonMapTest, ObjectWithOnlyAKeyGivesEmptyMapWithRawText) {
    // A key without a value is still accepted: the map has no entries but keeps its rawText, and
    // it serializes as an empty object.
    MapPtr map = parse(R"({"a"})");
    ASSERT_TRUE(map);
    EXPECT_EQ(map->count, 0);
    ASSERT_NE(map->rawText, nullptr);
    EXPECT_STREQ(map->rawText, R"({"a"})");
    EXPECT_EQ(valueOf(map.get(), "a"), "<null>");
    EXPECT_EQ(take(jsonMapToString(map.get())), "{}");
}

TEST_F(JsonMapTest, ValueEscapes) {
    struct Case {
        const char* json; // the value as written between the quotes
        std::string expected;
    };
    const Case cases[] = {
        {R"(a\nb)", "a\nb"},
        {R"(a\\b)", R"(a\\b)"},     // a doubled backslash is kept
        {R"(\u000F)", R"(\u000F)"}, // upper-case hex is not decoded
        {R"(\u000f)", "\x0f"},      //
        {R"(\r\t\u000e\u001b\")", "\r\t\x0e\x1b\""},
        {R"(\u0041)", R"(\u0041)"}, // other \u escapes stay
        {R"(\\n)", "\\\n"},         // replacements run over the raw text
        {R"(x\/y)", R"(x\/y)"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // The raw escape text goes between the quotes of key "k", so the parser sees exactly what
        // the case lists.
        MapPtr map = parse(std::string(R"({"k": ")") + c.json + "\"}");
        ASSERT_TRUE(map);
        EXPECT_EQ(valueOf(map.get(), "k"), c.expected);
    }
}

TEST_F(JsonMapTest, PrimitivesAndNestedObjectsAreTakenAsText) {
    // Numbers, booleans, arrays and nested objects come back as the slice of source text they
    // covered.
    MapPtr map = parse(R"({"n": 123, "t": true, "o": {"x": "1"}, "a": [1, 2]})");
    ASSERT_TRUE(map);
    EXPECT_EQ(valueOf(map.get(), "n"), "123");
    EXPECT_EQ(valueOf(map.get(), "t"), "true");
    EXPECT_EQ(valueOf(map.get(), "o"), R"({"x": "1"})");
    // the nested object's own tokens pair up like the others
    EXPECT_EQ(valueOf(map.get(), "x"), "1");
    EXPECT_EQ(valueOf(map.get(), "a"), "[1, 2]");
}

TEST_F(JsonMapTest, EmptyKeyStopsTheParseWithWhatWasBuilt) {
    // pairs are taken from the end: "a" is stored before the empty key stops
    MapPtr map = parse(R"({"b": "1", "": "2", "a": "3"})");
    ASSERT_TRUE(map);
    ASSERT_EQ(map->count, 1);
    EXPECT_STREQ(map->entries[0].key, "a");
    // A parse stopped early leaves rawText null, while the pairs already stored stay in the table.
    EXPECT_EQ(map->rawText, nullptr);
}

TEST_F(JsonMapTest, CapacityIs128Pairs) {
    // 128 members fit exactly, and "K127" in capitals still finds the last slot. One member more
    // fails the whole parse instead of truncating it.
    MapPtr full = parse(manyPairs(128));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->count, 128);
    EXPECT_EQ(valueOf(full.get(), "K127"), "v127");
    EXPECT_EQ(parseJsonMap(manyPairs(129).c_str()), nullptr);
}

// The search's bounds rules must find every key of every table size and
// nothing else, including before the first and after the last key.
TEST_F(JsonMapTest, LookupFindsEveryKeyForEveryTableSize) {
    // Each size from 1 to the capacity gives a different sequence of midpoints. "a" and "k" sort
    // before every key, "z" and "k999" after, and "k0005" falls between "k000" and "k001": it
    // matches "k000" as a prefix and is longer, but its fourth character '0' is below the '1' of
    // "k001".
    for (int size = 1; size <= JSON_MAP_CAPACITY; ++size) {
        SCOPED_TRACE(size);
        MapPtr map = parse(manyPairs(size));
        ASSERT_TRUE(map);
        ASSERT_EQ(map->count, size);
        for (int i = 0; i < size; ++i) {
            char key[16], expected[16];
            std::snprintf(key, sizeof key, "K%03d", i);
            std::snprintf(expected, sizeof expected, "v%03d", i);
            ASSERT_EQ(valueOf(map.get(), key), expected) << key;
        }
        for (const char* absent : {"a", "k0005", "k999", "z", "k"})
            ASSERT_EQ(valueOf(map.get(), absent), "<null>") << absent;
    }
    MapPtr map = parse(manyPairs(10));
    // odd bounds from a caller never read outside the table
    EXPECT_EQ(take(BinarySearchKelvaneJsonMap(map.get(), "k005", -50, 400)), "<null>");
    EXPECT_EQ(take(BinarySearchKelvaneJsonMap(map.get(), "k005", 0, 9)), "v005");
    JsonMap* empty = createJsonMap();
    // An empty map searched with high -1 below low 0 finds nothing.
    EXPECT_EQ(take(BinarySearchKelvaneJsonMap(empty, "k", 0, -1)), "<null>");
    freeJsonMap(empty);
}

// ---- Flag keys --------------------------------------------------------------

TEST_F(JsonMapTest, FlagKeysDecodeTheValue) {
    struct Case {
        const char* json;
        std::string expected;
    };
    // Flag keys are the value's key plus a suffix. Both the suffix and the flag value match
    // without case ("TRUE", "True", "V_KELVANEFLAG"), and only "true" turns a flag on ("yes" does
    // nothing). KelvaneFlag turns each '*' into a backslash, while SlashFlag alone turns
    // "==KelvaneSlash==" into one and leaves '*'. The "%2F" case shows the value is read with "/"
    // in its place before the Base64 decoding.
    const Case cases[] = {
        {R"({"v": "YWJj", "v_KelvaneBase64Flag": "TRUE"})", "abc"},
        {R"({"v": "YWJj", "v_KelvaneBase64Flag": "false"})", "YWJj"},
        {R"({"v": "Pz8%2F", "v_KelvaneBase64Flag": "true"})", "???"},
        {R"({"v": "a*b", "v_KelvaneFlag": "true", "v_KelvaneSlashFlag": "true"})", "a\\b"},
        {R"({"v": "a*b==KelvaneSlash==c", "v_KelvaneSlashFlag": "true"})", "a*b\\c"},
        {R"({"v": "c:*dir*", "V_KELVANEFLAG": "True"})", "c:\\dir\\"},
        {R"({"v": "a*b", "v_KelvaneFlag": "yes"})", "a*b"},
        {R"({"v": "YWJj", "v_KelvaneFlag": "false", "v_KelvaneBase64Flag": "true"})", "abc"},
        {R"({"v": "a*b"})", "a*b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        MapPtr map = parse(c.json);
        ASSERT_TRUE(map);
        EXPECT_EQ(valueOf(map.get(), "v"), c.expected);
    }
}

TEST_F(JsonMapTest, EncipheredValueReadsAsPlaintext) {
    // The first plaintext starts with the marker "KelvaneAESCBC", which a read drops, leaving
    // "1234 secret". The second has no marker and comes back whole.
    const std::string withMarker = encipher("KelvaneAESCBC1234 secret");
    const std::string withoutMarker = encipher("plain text");
    // Lower-case hex deciphers the same as the upper-case hex that encipher produces.
    std::string lowerHex = withMarker;
    for (char& c : lowerHex)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        std::string value;
        std::string expected;
    };
    const Case cases[] = {
        {withMarker, "1234 secret"},
        {lowerHex, "1234 secret"},
        {withoutMarker, "plain text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The flag key "pin_KelvaneEncryptFlag" asks for deciphering, and the secret travels in
        // the same map under Kelvane_share_secret.
        MapPtr map = parse(R"({"pin": ")" + c.value +
                           R"(", "pin_KelvaneEncryptFlag": "true", "Kelvane_share_secret": ")" +
                           kSecret + "\"}");
        ASSERT_TRUE(map);
        EXPECT_EQ(valueOf(map.get(), "pin"), c.expected);
    }
}

TEST_F(JsonMapTest, EncipheredValueThatCannotBeDecodedReadsAsSent) {
    const std::string hex = encipher("KelvaneAESCBCabc");
    const std::string flag = R"(", "pin_KelvaneEncryptFlag": "true")";
    // Every case fails at a different step: no key, a 31-byte key, ciphertext short by one byte
    // (two hex digits) so it is not a whole number of blocks, and a value that is not hex at all.
    const std::string cases[] = {
        // no secret in the map
        R"({"pin": ")" + hex + flag + "}",
        // a secret shorter than an AES-256 key
        R"({"pin": ")" + hex + flag +
            R"(, "Kelvane_share_secret": "0123456789abcdef0123456789ABCDE"})",
        // a ciphertext cut short
        R"({"pin": ")" + hex.substr(0, hex.size() - 2) + flag + R"(, "Kelvane_share_secret": ")" +
            kSecret + "\"}",
        // not hex at all
        R"({"pin": "zz", "pin_KelvaneEncryptFlag": "true", "Kelvane_share_secret": ")" +
            std::string(kSecret) + "\"}",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        MapPtr map = parse(text);
        ASSERT_TRUE(map);
        // BinarySearchKelvaneJsonMap returns the stored text without decoding. A match therefore
        // shows that a failed decipher falls back to the value as sent rather than to null.
        char* stored = BinarySearchKelvaneJsonMap(map.get(), "pin", 0, map->count - 1);
        EXPECT_EQ(valueOf(map.get(), "pin"), take(stored));
    }
}

TEST_F(JsonMapTest, InitialisationVectorComesFromTheMachineSetting) {
    using namespace qo::platform;
    // The 16-byte IV is stored as the binary machine setting EncryptedValueIV. A value enciphered
    // under it reads back only if the map picks the setting up.
    const unsigned char custom[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::string text = R"({"v": ")" + encipher("KelvaneAESCBCok", custom) +
                             R"(", "v_KelvaneEncryptFlag": "true", "Kelvane_share_secret": ")" +
                             kSecret + "\"}";
    ASSERT_EQ(regSetValue(Hive::LocalMachine, "Software\\MZTKelvane", "EncryptedValueIV",
                          RegValue::binary(std::vector<std::uint8_t>(custom, custom + 16))),
              RegStatus::Ok);
    {
        MapPtr map = parse(text);
        EXPECT_EQ(valueOf(map.get(), "v"), "ok");
    }
    // a setting of the wrong size is ignored: the default IV applies
    ASSERT_EQ(regSetValue(Hive::LocalMachine, "Software\\MZTKelvane", "EncryptedValueIV",
                          RegValue::binary(std::vector<std::uint8_t>(custom, custom + 15))),
              RegStatus::Ok);
    unsigned char iv[16];
    // kelvaneValueIv always fills 16 bytes. With a 15-byte setting it returns the default, so the
    // wrong-sized setting is ignored rather than partly used.
    kelvaneValueIv(iv);
    EXPECT_EQ(0, std::memcmp(iv, kelvaneDefaultValueIv, 16));
    // The setting is deleted so that later tests decipher with the default IV again.
    EXPECT_EQ(regDeleteValue(Hive::LocalMachine, "Software\\MZTKelvane", "EncryptedValueIV"),
              RegStatus::Ok);
}

TEST_F(JsonMapTest, AesRoundTripAndBadInput) {
    const unsigned char* key = reinterpret_cast<const unsigned char*>(kSecret);
    // Padding always adds at least one byte, so the ciphertext is the next whole block above the
    // plaintext: 0 and 15 give 16, 16 and 17 give 32, and 100 gives (6 + 1) * 16 = 112.
    for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 100u}) {
        SCOPED_TRACE(length);
        const std::string plain(length, 'x');
        std::size_t cipherLength = 0;
        unsigned char* cipher = kelvaneAesCbcEncrypt(
            key, kelvaneDefaultValueIv, reinterpret_cast<const unsigned char*>(plain.data()),
            length, &cipherLength);
        ASSERT_NE(cipher, nullptr);
        EXPECT_EQ(cipherLength, (length / 16 + 1) * 16);
        // Starts at 99 so that a decrypt which failed to set the length would show.
        std::size_t plainLength = 99;
        char* back =
            kelvaneAesCbcDecrypt(key, kelvaneDefaultValueIv, cipher, cipherLength, &plainLength);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(plainLength, length);
        EXPECT_EQ(std::string(back, plainLength), plain);
        // The plaintext is NUL-terminated just past plainLength, so it can also be used as a C
        // string.
        EXPECT_EQ(back[plainLength], '\0');
        std::free(back);
        // not a whole number of blocks, or nothing at all
        EXPECT_EQ(kelvaneAesCbcDecrypt(key, kelvaneDefaultValueIv, cipher, cipherLength - 1,
                                       &plainLength),
                  nullptr);
        EXPECT_EQ(kelvaneAesCbcDecrypt(key, kelvaneDefaultValueIv, cipher, 0, &plainLength),
                  nullptr);
        std::free(cipher);
    }
}

// ---- Setting and serializing ------------------------------------------------

TEST_F(JsonMapTest, SetReplacesWithoutCaseAndKeepsTheFirstSpelling) {
    MapPtr map = parse(R"({"Name": "a", "z": "1"})");
    ASSERT_TRUE(map);
    // A key matching "Name" without case replaces that entry's value and keeps the first spelling.
    // The return value is 0 in every call checked here, so results are judged from the table
    // rather than from it.
    EXPECT_EQ(setJsonMapValue(map.get(), "NAME", "b"), 0);
    ASSERT_EQ(map->count, 2);
    EXPECT_STREQ(map->entries[0].key, "Name");
    EXPECT_STREQ(map->entries[0].value, "b");
    // a new key is sorted in
    setJsonMapValue(map.get(), "m", "2");
    ASSERT_EQ(map->count, 3);
    // "m" sorts before "Name" without case, since m comes before n, so it takes index 0 and pushes
    // the others up.
    EXPECT_STREQ(map->entries[0].key, "m");
    EXPECT_STREQ(map->entries[1].key, "Name");
    EXPECT_EQ(valueOf(map.get(), "M"), "2");
    // a null value is stored as such
    setJsonMapValue(map.get(), "z", nullptr);
    EXPECT_EQ(map->entries[2].value, nullptr);
    EXPECT_EQ(valueOf(map.get(), "z"), "<null>");
    EXPECT_EQ(setJsonMapValue(nullptr, "k", "v"), 0);
    // A null map or a null key leaves everything unchanged.
    EXPECT_EQ(setJsonMapValue(map.get(), nullptr, "v"), 0);
    EXPECT_EQ(map->count, 3);
}

TEST_F(JsonMapTest, FullMapRefusesANewKeyButReplacesExistingOnes) {
    MapPtr map = parse(manyPairs(128));
    ASSERT_TRUE(map);
    // A full table turns a new key away but still replaces an existing one, matched without case
    // ("K000" against "k000").
    EXPECT_EQ(setJsonMapValue(map.get(), "new", "x"), 0);
    EXPECT_EQ(map->count, 128);
    EXPECT_EQ(valueOf(map.get(), "new"), "<null>");
    setJsonMapValue(map.get(), "K000", "replaced");
    EXPECT_EQ(map->count, 128);
    EXPECT_EQ(valueOf(map.get(), "k000"), "replaced");
    EXPECT_EQ(valueOf(map.get(), "k127"), "v127");
}

TEST_F(JsonMapTest, Serialization) {
    JsonMap* map = createJsonMap();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(take(jsonMapToString(map)), "{}");
    // Entries whose value is null are left out of the text, so a map holding only such an entry
    // serializes as "{}".
    setJsonMapValue(map, "only", nullptr);
    EXPECT_EQ(take(jsonMapToString(map)), "{}");
    freeJsonMap(map);

    map = createJsonMap();
    // setJsonMapResult stores the number as the "result" entry, and a later call replaces it.
    // Every value is written Base64-encoded ("1" becomes "MQ=="), entries follow the sorted table,
    // and an empty string is kept while a null value is dropped.
    setJsonMapResult(map, 0);
    setJsonMapValue(map, "SessionID", "1");
    EXPECT_EQ(take(jsonMapToString(map)), R"({"result": "MA==", "SessionID": "MQ=="})");
    setJsonMapValue(map, "empty", "");
    setJsonMapValue(map, "gap", nullptr);
    setJsonMapResult(map, -61016);
    EXPECT_EQ(take(jsonMapToString(map)),
              R"({"empty": "", "result": "LTYxMDE2", "SessionID": "MQ=="})");
    freeJsonMap(map);
    // A null map gives a null text.
    EXPECT_EQ(jsonMapToString(nullptr), nullptr);
}

// ---- Getters ----------------------------------------------------------------

TEST_F(JsonMapTest, IntAndBoolGetters) {
    struct Case {
        const char* key;
        long asInt;
        bool asBool;
    };
    MapPtr map =
        parse(R"({"t": "TRUE", "f": "false", "n": "12abc", "neg": " -7", "e": "", "x": "abc"})");
    ASSERT_TRUE(map);
    const Case cases[] = {
        {"t", 1, true},  {"f", 0, false}, {"n", 12, false},     {"neg", -7, false},
        {"e", 0, false}, {"x", 0, false}, {"absent", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(getJsonMapInt(map.get(), c.key), c.asInt);
        EXPECT_EQ(getJsonMapBool(map.get(), c.key), c.asBool);
    }
    // the getters read the decoded value
    MapPtr flagged = parse(R"({"b": "dHJ1ZQ==", "b_KelvaneBase64Flag": "true"})");
    EXPECT_TRUE(getJsonMapBool(flagged.get(), "b"));
    EXPECT_EQ(getJsonMapInt(flagged.get(), "b"), 1);
    // A null map or a null key gives false or 0.
    EXPECT_FALSE(getJsonMapBool(nullptr, "t"));
    EXPECT_EQ(getJsonMapInt(map.get(), nullptr), 0);
}

TEST_F(JsonMapTest, BstrGetterConvertsUtf8) {
    // Valid UTF-8 becomes UTF-16. Invalid bytes ("\xFF\xFE") give an empty string, as do an empty
    // value and a missing key.
    MapPtr map = parse("{\"ok\": \"h\xC3\xA9llo\", \"bad\": \"a\xFF\xFE\", \"e\": \"\"}");
    ASSERT_TRUE(map);
    EXPECT_EQ(takeBstr(getJsonMapBstr(map.get(), "ok")), u"h\u00e9llo");
    EXPECT_EQ(takeBstr(getJsonMapBstr(map.get(), "bad")), u"");
    EXPECT_EQ(takeBstr(getJsonMapBstr(map.get(), "e")), u"");
    EXPECT_EQ(takeBstr(getJsonMapBstr(map.get(), "absent")), u"");
}

// ---- Parameter check --------------------------------------------------------

TEST_F(JsonMapTest, ParameterCheckFlagsMissingRequiredKeys) {
    MapPtr map = parse(R"({"present": "1"})");
    ASSERT_TRUE(map);
    struct Case {
        const char* key;
        int expectedError;
    };
    // With the check on, looking up a missing key sets the error unless the key is exempt.
    // "topuidetect" is exempt, and so is a key containing "Kelvane" with that capital K. A key
    // that is present sets nothing.
    const Case cases[] = {
        {"PIN", 61016},           {"topuidetect", 0},
        {"SomeKelvaneOption", 0}, {"kelvane_lower", 61016}, // the exemption is case-sensitive
        {"present", 0},
    };
    setJsonMapParameterCheck(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The error stays set until cleared, so it is cleared before each case to tell the cases
        // apart.
        clearJsonMapParameterCheckError();
        std::free(getJsonMapValue(map.get(), c.key));
        EXPECT_EQ(jsonMapParameterCheckError(), c.expectedError);
    }
    // flag keys looked up while decoding never count as missing parameters
    clearJsonMapParameterCheckError();
    // Decoding "present" looks up its flag keys, which are missing, yet the error stays 0.
    EXPECT_EQ(valueOf(map.get(), "present"), "1");
    EXPECT_EQ(jsonMapParameterCheckError(), 0);
    // an empty map finds nothing and still checks
    JsonMap* empty = createJsonMap();
    std::free(getJsonMapValue(empty, "PIN"));
    EXPECT_EQ(jsonMapParameterCheckError(), 61016);
    freeJsonMap(empty);

    setJsonMapParameterCheck(false);
    clearJsonMapParameterCheckError();
    // With the switch off again, even a missing required key sets no error.
    std::free(getJsonMapValue(map.get(), "PIN"));
    EXPECT_EQ(jsonMapParameterCheckError(), 0);
}

// ---- Display ----------------------------------------------------------------

class JsonMapDisplayTest : public JsonMapTest {
protected:
    void SetUp() override {
        // Logging state is process-wide: both resets drop whatever earlier tests left, so setLog
        // reads the ini written below.
        clearLogEnabled();
        QoLogReset();
        const std::string tempFolder = qo::platform::userTempFolder();
        ASSERT_FALSE(tempFolder.empty());
        logDir_ = kelvane_test::makeTempFolder("json_map_logs");
        iniPath_ = fs::path(tempFolder) / "MZTKelvane.ini";
        std::ofstream ini(iniPath_);
        // The ini in the user temp folder points logging at a file in a fresh folder, at level 5.
        // Files there are dated, so logText reads every file in the folder.
        ini << "[MZTKelvane]\nLog File=" << (logDir_ / "x.log").string() << "\nLog Level=5\n";
        ini.close();
        ASSERT_TRUE(setLog("test"));
    }
    void TearDown() override {
        clearLogEnabled();
        QoLogReset();
        // Later tests of the same program expect logging to stay off.
        std::error_code ignored;
        // The error_code overload keeps a missing ini from throwing out of TearDown.
        fs::remove(iniPath_, ignored);
        // The base TearDown turns the parameter check off and clears its error.
        JsonMapTest::TearDown();
    }
    // Everything written to the dated log files so far.
    std::string logText() const {
        std::string all;
        for (const auto& file : fs::directory_iterator(logDir_)) {
            std::ifstream in(file.path());
            std::stringstream text;
            text << in.rdbuf();
            all += text.str();
        }
        return all;
    }
    fs::path logDir_;
    fs::path iniPath_;
};

TEST_F(JsonMapDisplayTest, SecretsAreMaskedAndOtherValuesShown) {
    // Masked lines show "********" and the byte length, such as 7 for "hunter2" and 32 for the
    // secret. Keys named as secrets are masked, and so is "note" because "note_KelvaneHide" is
    // true. "user" and "KelvaneFunctionIndex" are shown as they are.
    MapPtr map = parse(
        R"({"user": "alice", "pass": "hunter2", "Kelvane_share_secret": ")" + std::string(kSecret) +
        R"(", "note": "private-note", "note_KelvaneHide": "true", "KelvaneFunctionIndex": "RQXCAPISign", "userPIN": "9876", "api_secret": "s3cr3t"})");
    ASSERT_TRUE(map);
    // a binary value (no operation stores one; the map frees it)
    setJsonMapValue(map.get(), "blob", nullptr);
    for (int i = 0; i < map->count; ++i) {
        if (std::string(map->entries[i].key) == "blob") {
            // The entry is created with a null value first, then given binary bytes by hand. They
            // come from malloc because freeing the map releases them.
            map->entries[i].binaryData = static_cast<unsigned char*>(std::malloc(3));
            std::memcpy(map->entries[i].binaryData, "\x01\x02\x03", 3);
            map->entries[i].binaryLength = 3;
        }
    }
    // An entry with neither text nor binary bytes displays as "[empty]".
    setJsonMapValue(map.get(), "nothing", nullptr);
    displayJsonMap(map.get());
    const std::string log = logText();

    EXPECT_NE(log.find("= DISPLAY PARAMETER ===== start ====="), std::string::npos) << log;
    EXPECT_NE(log.find("= DISPLAY PARAMETER ===== end ====="), std::string::npos);
    EXPECT_NE(log.find("user: alice"), std::string::npos);
    EXPECT_NE(log.find("KelvaneFunctionIndex: RQXCAPISign"), std::string::npos);
    EXPECT_NE(log.find("pass: ******** (7 bytes)"), std::string::npos);
    EXPECT_NE(log.find("Kelvane_share_secret: ******** (32 bytes)"), std::string::npos);
    EXPECT_NE(log.find("note: ******** (12 bytes)"), std::string::npos);
    EXPECT_NE(log.find("userPIN: ******** (4 bytes)"), std::string::npos);
    EXPECT_NE(log.find("api_secret: ******** (6 bytes)"), std::string::npos);
    EXPECT_NE(log.find("blob: [binary_value]"), std::string::npos);
    EXPECT_NE(log.find("nothing: [empty]"), std::string::npos);
    for (const char* secret : {"hunter2", kSecret, "private-note", "9876", "s3cr3t"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    // Looking up a binary entry returns its bytes as the text.
    EXPECT_EQ(take(BinarySearchKelvaneJsonMap(map.get(), "blob", 0, map->count - 1)),
              "\x01\x02\x03");
}

// Every named secret, in the spellings pages use and beside its companion
// flag keys, is masked; keys that only resemble one are still shown.
TEST_F(JsonMapDisplayTest, NamedSecretsAreMaskedInAnyCase) {
    std::vector<std::pair<std::string, std::string>> secrets;
    // Each value names its key, so any value found in the log points to the entry that leaked.
    for (std::string_view key : kelvane::kSecretParameterKeys)
        secrets.emplace_back(key, "clear-value-of-" + std::string(key));
    secrets.emplace_back("SessionID", "FEEDC0DE_SID");
    // Flag keys of secret names are masked too, whatever the case of their suffix.
    secrets.emplace_back("BRAWKEY_KelvaneBase64Flag", "true");
    secrets.emplace_back("strPin_kelvaneencryptflag", "false");
    // These keys only resemble secret names or their flag keys, so their values must appear in
    // full.
    const std::vector<std::pair<std::string, std::string>> shown = {
        {"strSubject", "CN=shown-subject"},  {"bRawKeyId", "shown-near-miss"},
        {"SessionIdle", "shown-idle"},       {"FunctionName", "RQCAPISymmetricRawKeyEncrypt"},
        {"bData_KelvaneBase64Flag", "true"},
    };
    JsonMap* map = createJsonMap();
    ASSERT_NE(map, nullptr);
    // owner frees the map even if an assertion stops the test early, while map is still used as a
    // plain pointer.
    MapPtr owner(map);
    // Stored in lower case: the list is compared without case.
    for (const auto& [key, value] : secrets)
        setJsonMapValue(map, toLower(key).c_str(), value.c_str());
    for (const auto& [key, value] : shown)
        setJsonMapValue(map, key.c_str(), value.c_str());
    displayJsonMap(map);
    const std::string log = logText();

    for (const auto& [key, value] : secrets) {
        EXPECT_NE(
            log.find(toLower(key) + ": ******** (" + std::to_string(value.size()) + " bytes)"),
            std::string::npos)
            << key << "\n"
            << log;
        // "true" and "false" are skipped in the leak search, since those words can appear
        // elsewhere in the log.
        if (value != "true" && value != "false") {
            EXPECT_EQ(log.find(value), std::string::npos) << key;
        }
    }
    for (const auto& [key, value] : shown)
        EXPECT_NE(log.find(key + ": " + value), std::string::npos) << key << "\n" << log;
}

TEST_F(JsonMapDisplayTest, DecipheringNeverLogsTheSecretOrThePlaintext) {
    MapPtr map = parse(R"({"pin": ")" + encipher("KelvaneAESCBCplain-pin-4321") +
                       R"(", "pin_KelvaneEncryptFlag": "true", "Kelvane_share_secret": ")" +
                       kSecret + "\"}");
    ASSERT_TRUE(map);
    EXPECT_EQ(valueOf(map.get(), "pin"), "plain-pin-4321");
    const std::string log = logText();
    // The lookup of the secret's key name is logged, so logging was on while deciphering. Even so,
    // neither the secret nor the plaintext appears.
    EXPECT_NE(log.find("find key: Kelvane_share_secret"), std::string::npos) << log;
    EXPECT_EQ(log.find(kSecret), std::string::npos);
    EXPECT_EQ(log.find("plain-pin-4321"), std::string::npos);
}

// An enciphered hide flag is decoded during the display, and deciphering
// displays the map: that must not recurse without end.
TEST_F(JsonMapDisplayTest, EncipheredHideFlagDoesNotRecurse) {
    // The hide flag holds only ciphertext. Deciding whether to mask "v" means deciphering that
    // flag, and deciphering displays the map again.
    MapPtr map =
        parse(R"({"v": "x", "v_KelvaneHide": ")" + encipher("true") +
              R"(", "v_KelvaneHide_KelvaneEncryptFlag": "true", "Kelvane_share_secret": ")" +
              kSecret + "\"}");
    ASSERT_TRUE(map);
    displayJsonMap(map.get());
    // Finishing at all shows the display did not recurse. The deciphered "true" hides "v", whose
    // value "x" is 1 byte.
    EXPECT_NE(logText().find("v: ******** (1 bytes)"), std::string::npos);
}

TEST_F(JsonMapDisplayTest, RejectedTextIsNotLogged) {
    // The text breaks off inside an array. The parse error and the "Error json: " line are logged,
    // but the PIN value "1234" is not.
    EXPECT_EQ(parseJsonMap(R"({"PIN": "1234", "x": )"
                           "[}"),
              nullptr);
    const std::string log = logText();
    EXPECT_NE(log.find("jsmn parse error"), std::string::npos) << log;
    EXPECT_NE(log.find("Error json: "), std::string::npos);
    EXPECT_EQ(log.find("1234"), std::string::npos);
}

} // namespace
