// The value store on its own: entries, sliding time-out, the domain check
// and the cipher, the last checked against the openssl command line tool.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "kelvane/status_codes.h"
#include "kelvane_session/dispatch.h"
#include "kelvane_test/isolated_environment.h"
#include "test_support.h"
#include "value_store.h"

// Passed to posix_spawnp so openssl runs with this process's environment, including the redirected
// HOME and TMPDIR.
extern char** environ;

using namespace kelvane_session;
using kelvane_test::makeTempFolder;
using kelvane_test::readFile;
using kelvane_test::writeFile;

namespace {

const char kTrade[] = "https://trade.example";

// Seconds on the store's clock. SetUp puts it back to the same start for every test, and tests
// move it forward by hand.
std::int64_t gNow = 1'700'000'000;
std::int64_t testClock() {
    return gNow;
}

// What the log gained since the watch was made.
class LogWatch {
public:
    // Records the log's size at construction. added() returns what lies past that point, or
    // nothing when the log is no longer than it was.
    LogWatch() : start_(session_test::logText().size()) {}
    std::string added() const {
        std::string text = session_test::logText();
        return text.size() > start_ ? text.substr(start_) : std::string();
    }

private:
    std::size_t start_;
};

// getValue as a std::string; "<null>" when it gave nothing at all.
std::string read(const char* channel, const char* origin = kTrade) {
    // getValue hands back heap memory, which is freed here. The <null> marker keeps a null result
    // apart from the empty string that refused or expired reads give.
    char* value = getValue(channel, origin);
    if (value == nullptr)
        return "<null>";
    std::string text(value);
    std::free(value);
    return text;
}

// Runs argv[0], looked up on PATH, and waits for it. It returns the exit status, or -1 for a
// failed spawn, a wait error or a child that did not exit normally. The array ends with the null
// pointer that exec needs.
int exitCodeOf(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Lowercase hex, high nibble first: the byte 0x0f becomes 0f.
std::string hex(const unsigned char* bytes, std::size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return text;
}

// A 32-byte key for AES-256 and a one-block 16-byte IV, given to both the store and openssl so
// their ciphertexts can be compared.
const unsigned char kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const unsigned char kIv[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                               0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

// `openssl enc` over `input` with kKey and kIv; false when the tool fails.
bool opensslEnc(bool decrypt, const std::string& input, std::string& output) {
    // Each call works in its own fresh folder under the isolated root, so files from earlier calls
    // never mix. -K and -iv pass raw hex, so no salt or passphrase is involved. output is read
    // even when the tool failed.
    const std::string folder = makeTempFolder("openssl");
    writeFile(folder + "/in", input);
    const int code = exitCodeOf({"openssl", "enc", decrypt ? "-d" : "-e", "-aes-256-cbc", "-K",
                                 hex(kKey, sizeof kKey), "-iv", hex(kIv, sizeof kIv), "-in",
                                 folder + "/in", "-out", folder + "/out"});
    output = readFile(folder + "/out");
    return code == 0;
}

class ValueStoreTest : public ::testing::Test {
protected:
    // Order matters: initSessionTable comes first, then the clock is reset and installed. TearDown
    // clears the clock hook again.
    void SetUp() override {
        // The store is prepared, with a fresh key, by the session table's start.
        initSessionTable();
        gNow = 1'700'000'000;
        setValueStoreClockForTests(testClock);
    }
    void TearDown() override { setValueStoreClockForTests(nullptr); }

    // Counts the slots that have a channel set, across all KELVANE_VALUE_ENTRY_COUNT of them.
    static int usedEntries() {
        int used = 0;
        for (int index = 0; index < KELVANE_VALUE_ENTRY_COUNT; ++index)
            used += valueEntry(index).channel != nullptr ? 1 : 0;
        return used;
    }
};

TEST_F(ValueStoreTest, ValueWithoutTimeOutComesBackAndNeverReachesTheLog) {
    LogWatch watch;
    // A time-out of 0 stores expiry 0, which the read a year later treats as never expiring.
    ASSERT_EQ(setValue("quote", "trade.example", 0, "value-7f3a9c"), 0);
    EXPECT_EQ(valueEntry(0).expiry, 0);
    gNow += 365 * 24 * 3600;
    EXPECT_EQ(read("quote"), "value-7f3a9c");
    const std::string log = watch.added();
    EXPECT_NE(log.find("KelvaneValue: No expired time"), std::string::npos);
    EXPECT_NE(log.find("AES: Remove prefix"), std::string::npos);
    EXPECT_EQ(log.find("value-7f3a9c"), std::string::npos);
    // The check list is emptied after every read.
    EXPECT_TRUE(domainCheckList().empty());
    EXPECT_FALSE(domainCheckPassed());
}

TEST_F(ValueStoreTest, TimeOutSlidesWithEveryRead) {
    // Time-outs are in minutes. With start T, a time-out of 1 gives expiry T+60. The read at T+30
    // moves it to T+90, the read at exactly T+90 succeeds and moves it to T+150, and the read at
    // T+151 is refused.
    ASSERT_EQ(setValue("quote", "trade.example", 1, "v1"), 0);
    EXPECT_EQ(valueEntry(0).expiry, gNow + 60);

    gNow += 30;
    LogWatch watch;
    EXPECT_EQ(read("quote"), "v1");
    EXPECT_EQ(valueEntry(0).expiry, gNow + 60);
    EXPECT_NE(watch.added().find("KelvaneValue update expired_time: " + std::to_string(gNow + 60)),
              std::string::npos);

    // Exactly at the expiry it is still there; a second later it is not.
    gNow += 60;
    EXPECT_EQ(read("quote"), "v1");
    gNow += 61;
    LogWatch expired;
    EXPECT_EQ(read("quote"), "");
    EXPECT_NE(expired.added().find("KelvaneValue: Timeout"), std::string::npos);
    EXPECT_NE(expired.added().find("KelvaneValue expired_time: "), std::string::npos);
    // An expired value stays stored, and a failed read does not slide it.
    const std::int64_t expiry = valueEntry(0).expiry;
    EXPECT_EQ(read("quote"), "");
    EXPECT_EQ(valueEntry(0).expiry, expiry);
    EXPECT_STRCASEEQ(valueEntry(0).channel, "quote");
    EXPECT_GT(valueEntry(0).cipherLength, 0u);
    // Setting the channel again makes it readable again.
    ASSERT_EQ(setValue("quote", "trade.example", 1, "v2"), 0);
    EXPECT_EQ(read("quote"), "v2");
}

TEST_F(ValueStoreTest, SeventeenthChannelReusesTheLastClearedEntry) {
    // Fills every slot with a channel that has no time-out, from ch0 up to one below the entry
    // count.
    for (int i = 0; i < KELVANE_VALUE_ENTRY_COUNT; ++i) {
        const std::string channel = "ch" + std::to_string(i);
        ASSERT_EQ(setValue(channel.c_str(), "trade.example", 0, channel.c_str()), 0);
    }
    // Entries without a time-out all count as expired: all are cleared and
    // the highest-numbered one is taken.
    ASSERT_EQ(setValue("ch16", "trade.example", 0, "newest"), 0);
    EXPECT_STREQ(valueEntry(KELVANE_VALUE_ENTRY_COUNT - 1).channel, "ch16");
    EXPECT_EQ(usedEntries(), 1);
    EXPECT_EQ(read("ch16"), "newest");
    LogWatch watch;
    // The cleared channels are gone, so ch0 now reads empty and the log says so.
    EXPECT_EQ(read("ch0"), "");
    EXPECT_NE(watch.added().find("KelvaneValue no current channelch0"), std::string::npos);
}

TEST_F(ValueStoreTest, FullStoreOfLiveTimeOutsRefusesANewChannel) {
    for (int i = 0; i < KELVANE_VALUE_ENTRY_COUNT; ++i) {
        const std::string channel = "ch" + std::to_string(i);
        // Entry 7 has no time-out; every other entry's runs 5 minutes.
        ASSERT_EQ(setValue(channel.c_str(), "trade.example", i == 7 ? 0 : 5, "v"), 0);
    }
    // Only entry 7 can be cleared; the new channel's own time-out is live.
    ASSERT_EQ(setValue("extra", "trade.example", 5, "x"), 0);
    EXPECT_STREQ(valueEntry(7).channel, "extra");
    EXPECT_EQ(usedEntries(), KELVANE_VALUE_ENTRY_COUNT);

    LogWatch watch;
    // With every slot holding a live time-out, a new channel is refused with
    // kResultValueStoreFull, whatever its own time-out.
    EXPECT_EQ(setValue("refused", "trade.example", 0, "x"), kelvane::kResultValueStoreFull);
    EXPECT_NE(watch.added().find("KelvaneValue: Full"), std::string::npos);
    // An existing channel is still replaced in place.
    EXPECT_EQ(setValue("CH3", "trade.example", 5, "again"), 0);
    EXPECT_EQ(read("ch3"), "again");

    // Once the time-outs have run out, the entries are free again.
    gNow += 5 * 60 + 1;
    // 301 seconds is past the 300-second expiries, and an entry expires only after its expiry
    // second. So every slot is cleared and the highest index is taken.
    ASSERT_EQ(setValue("late", "trade.example", 0, "y"), 0);
    EXPECT_STREQ(valueEntry(KELVANE_VALUE_ENTRY_COUNT - 1).channel, "late");
}

TEST_F(ValueStoreTest, ChannelInAnotherCaseReplacesTheValueAndKeepsTheFirstSpelling) {
    ASSERT_EQ(setValue("Quote", "trade.example", 0, "first"), 0);
    // The second set finds the entry by a case-insensitive match. It replaces the domain list,
    // time-out and value, but not the channel's spelling, so the first domain loses access.
    ASSERT_EQ(setValue("QUOTE", "other.example", 2, "second"), 0);
    EXPECT_EQ(usedEntries(), 1);
    EXPECT_STREQ(valueEntry(0).channel, "Quote");
    EXPECT_STREQ(valueEntry(0).domainList, "other.example");
    EXPECT_EQ(valueEntry(0).timeoutMinutes, 2);
    EXPECT_EQ(read("quote", "https://other.example"), "second");
    EXPECT_EQ(read("quote", kTrade), "");
}

TEST_F(ValueStoreTest, DomainListDecidesWhichOriginsRead) {
    struct Case {
        const char* domainList;
        const char* origin;
        bool allowed;
    };
    // The loop stops at 320 characters (160 labels of a.), so with lan added the host is 323
    // characters long.
    const std::string manyLabels = [] {
        std::string host;
        while (host.size() < 320)
            host += "a.";
        return "https://" + host + "lan";
    }();
    // The rows show that pieces are split on ';' and trimmed, and a leading or trailing '.'
    // matches any run of characters. A port does not count, letters are compared case-sensitively,
    // and only http and https origins are accepted.
    const Case cases[] = {
        {" .lan ;", "https://a.lan", true},
        {" .lan ;", "https://lan", false},
        {" .lan ;", "https://a.lan.evil.example", false},
        {"intranet", "https://intranet:8443", true},
        {"intranet", "https://intranet.lan", false},
        {"intranet", "file://intranet", false},
        {"intranet", "https://intranet/path", false},
        {"Intranet", "https://intranet", false}, // matching tells case apart
        {"", "https://intranet", false},
        {" ; ;", "https://intranet", false},
        {"trade.example/", "https://trade.example/", true},
        {"a.lan", "https://axlan", false}, // "." is no wildcard
        {"other.example;*.trade.example", "http://www.trade.example:80", true},
        {"10.0.0.1", "http://10.0.0.1:8080", true},
        {"10.0.0.1", "http://10.0.0.12", false},
        {"shop.", "https://shop.example", true},
        {"*", "https://anything.example", true},
        {"*", "https://a.b:c", false},    // not a URL
        {"*", manyLabels.c_str(), false}, // longer than any host
        // Pieces that would mean something else, or not compile, as
        // regular expressions are taken literally.
        {"a(b", "https://ab", false},
        {"[", "https://a", false},
        {"x{999999}", "https://x", false},
        {"x|trade.example", kTrade, false},
        {"\\S*", kTrade, false},
        {"(trade.example)?", kTrade, false},
        {"trade.example$|^", kTrade, false},
        // More wildcards than a piece may hold: that piece is ignored.
        {"*a*b*c", "https://xaybzc", false},
        {"*a*b*c;trade.example", kTrade, true},
        {"*a*bc", "https://xaybc", true},
    };
    // Every row overwrites the same channel, so one slot is in use throughout. A refused origin
    // reads as the empty string.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("list \"") + c.domainList + "\", origin " + c.origin);
        ASSERT_EQ(setValue("ch", c.domainList, 0, "secret"), 0);
        EXPECT_EQ(read("ch", c.origin), c.allowed ? "secret" : "");
    }
}

TEST_F(ValueStoreTest, CheckListIsBuiltAsLogged) {
    LogWatch watch;
    // Empty pieces are dropped, regular-expression characters are escaped, and an edge '.' becomes
    // \S*. The log shows the same pieces with * in place of \S*.
    buildDomainCheckList(" .lan ; intranet;;a(b ;shop.");
    const std::vector<std::string> expected = {"\\S*\\.lan", "intranet", "a\\(b", "shop\\.\\S*"};
    EXPECT_EQ(domainCheckList(), expected);
    const std::string log = watch.added();
    EXPECT_NE(log.find("Enable url check list"), std::string::npos);
    EXPECT_NE(log.find("Url check list: *.lan"), std::string::npos);
    EXPECT_NE(log.find("Url check list: shop.*"), std::string::npos);

    checkDomain("https://x.lan");
    EXPECT_TRUE(domainCheckPassed());
    // Once set, the flag stays set until the list is built again.
    checkDomain("https://elsewhere.example");
    EXPECT_TRUE(domainCheckPassed());
    buildDomainCheckList("intranet");
    EXPECT_FALSE(domainCheckPassed());
    LogWatch notUrl;
    // A file URL is not taken as a URL at all: the flag stays clear and a warning is logged.
    checkDomain("file:///etc/passwd");
    EXPECT_FALSE(domainCheckPassed());
    EXPECT_NE(notUrl.added().find("[Warning] Input domain is not url"), std::string::npos);
}

TEST_F(ValueStoreTest, OversizedDomainListsAllowNothing) {
    // 4000 spaces, then ;trade.example; and 200 more spaces, make 4215 characters. The second list
    // has 41 pieces. Both lists hold trade.example, yet neither allows anything.
    std::string longList(4000, ' ');
    longList += ";trade.example;" + std::string(200, ' ');
    std::string manyPieces;
    for (int i = 0; i < 40; ++i)
        manyPieces += "d" + std::to_string(i) + ".example;";
    manyPieces += "trade.example";
    for (const std::string& list : {longList, manyPieces}) {
        ASSERT_EQ(setValue("ch", list.c_str(), 0, "v"), 0);
        EXPECT_EQ(read("ch"), "");
    }
    // The same domain in a list within the bounds reads.
    ASSERT_EQ(setValue("ch", longList.substr(3800).c_str(), 0, "v"), 0);
    EXPECT_EQ(read("ch"), "v");
}

TEST_F(ValueStoreTest, MissingTextsAndNegativeTimeOutAreRefused) {
    struct Case {
        const char* channel;
        const char* domainList;
        int timeout;
        const char* value;
        const char* logged; // the null-parameter report, when one is due
    };
    const Case cases[] = {
        {nullptr, "d", 0, "v", "Parameter channel is null at value_store.cpp"},
        {"c", nullptr, 0, "v", "Parameter domain_list is null at value_store.cpp"},
        {"c", "d", 0, nullptr, "Parameter value is null at value_store.cpp"},
        {"c", "d", -1, "v", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged != nullptr ? c.logged : "negative time-out");
        LogWatch watch;
        // Each null text and the negative time-out are refused with kResultMissingParameter. Only
        // the null texts are checked against a log report.
        EXPECT_EQ(setValue(c.channel, c.domainList, c.timeout, c.value),
                  kelvane::kResultMissingParameter);
        if (c.logged != nullptr) {
            EXPECT_NE(watch.added().find(c.logged), std::string::npos);
        }
    }
    // No refused call took a slot. Reads with a null channel, a null origin or an unknown channel
    // all give the empty string, not null.
    EXPECT_EQ(usedEntries(), 0);
    EXPECT_EQ(read(nullptr), "");
    EXPECT_EQ(read("c", nullptr), "");
    EXPECT_EQ(read("unknown"), "");
}

TEST_F(ValueStoreTest, CipherTextCoversPrefixValueAndZeroByte) {
    struct Case {
        std::size_t valueLength;
        std::size_t cipherLength;
    };
    // 13 prefix bytes + the value + the zero byte, then 1 to 16 padding bytes.
    const Case cases[] = {{0, 16}, {1, 16}, {2, 32}, {17, 32}, {18, 48}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.valueLength);
        const std::string value(c.valueLength, 'v');
        std::size_t length = 0;
        unsigned char* cipher = aesEncryptValue(value.c_str(), &length);
        ASSERT_NE(cipher, nullptr);
        EXPECT_EQ(length, c.cipherLength);
        std::free(cipher);
    }
}

TEST_F(ValueStoreTest, EachStartDrawsANewKey) {
    std::size_t length = 0;
    unsigned char* first = aesEncryptValue("same value", &length);
    ASSERT_NE(first, nullptr);
    // Starting the table again must change the key, so the same value enciphers to different bytes
    // of the same length.
    initSessionTable();
    std::size_t secondLength = 0;
    unsigned char* second = aesEncryptValue("same value", &secondLength);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(length, secondLength);
    EXPECT_NE(std::memcmp(first, second, length), 0);
    std::free(first);
    std::free(second);
}

TEST_F(ValueStoreTest, CipherAgreesWithTheOpensslTool) {
    // Makes the store encipher with kKey and kIv, so openssl with the same key and IV can undo it.
    setValueKeyForTests(kKey, kIv);

    // What the store enciphers is the prefix, the value and its zero byte,
    // with PKCS#7 padding.
    std::size_t length = 0;
    unsigned char* cipher = aesEncryptValue("hello store", &length);
    ASSERT_NE(cipher, nullptr);
    std::string plain;
    ASSERT_TRUE(opensslEnc(true, std::string(reinterpret_cast<char*>(cipher), length), plain));
    // The 25 bytes are the 13-byte prefix, the 11 bytes of hello store and the zero byte.
    EXPECT_EQ(plain, std::string("KelvaneAESCBChello store\0", 25));
    std::free(cipher);

    struct Case {
        std::string plain;
        const char* expected;
    };
    // A leading prefix is removed, and text without one comes back unchanged. The bare prefix,
    // with no zero byte after it, gives the empty string.
    const Case cases[] = {
        {std::string("KelvaneAESCBCfrom the tool\0", 27), "from the tool"},
        {"no prefix here", "no prefix here"},
        {"KelvaneAESCBC", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::string made;
        ASSERT_TRUE(opensslEnc(false, c.plain, made));
        char* text = aesDecryptValue(reinterpret_cast<const unsigned char*>(made.data()),
                                     made.size(), kKey, kIv);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.expected);
        std::free(text);
    }
}

TEST_F(ValueStoreTest, DamagedCipherTextGivesNull) {
    std::string made;
    ASSERT_TRUE(opensslEnc(false, std::string("KelvaneAESCBCvalue\0", 19), made));
    const auto* bytes = reinterpret_cast<const unsigned char*>(made.data());
    unsigned char otherKey[32];
    std::memcpy(otherKey, kKey, sizeof otherKey);
    // Flips the top bit of the first key byte, so the key differs while the IV stays the same.
    otherKey[0] ^= 0x80;
    std::string badPadding = made;
    // Flipping the last ciphertext byte changes what the last block deciphers to, so its padding
    // no longer checks.
    badPadding.back() = static_cast<char>(badPadding.back() ^ 0x01);

    LogWatch watch;
    // Each malformed input, and each null pointer below, yields null rather than partial text.
    EXPECT_EQ(aesDecryptValue(bytes, made.size() - 1, kKey, kIv), nullptr); // not whole blocks
    EXPECT_EQ(aesDecryptValue(bytes, made.size(), otherKey, kIv), nullptr);
    EXPECT_EQ(aesDecryptValue(reinterpret_cast<const unsigned char*>(badPadding.data()),
                              badPadding.size(), kKey, kIv),
              nullptr);
    EXPECT_NE(watch.added().find("Error code 64 = 0x40 at "), std::string::npos);
    EXPECT_EQ(aesDecryptValue(nullptr, 16, kKey, kIv), nullptr);
    EXPECT_EQ(aesDecryptValue(bytes, made.size(), nullptr, kIv), nullptr);
    EXPECT_EQ(aesDecryptValue(bytes, made.size(), kKey, nullptr), nullptr);
    EXPECT_NE(watch.added().find("Parameter inputIV is null"), std::string::npos);

    // A stored value that no longer deciphers reads as null.
    setValueKeyForTests(kKey, kIv);
    ASSERT_EQ(setValue("ch", "trade.example", 0, "value"), 0);
    // Switching the key after storing leaves the stored ciphertext undecipherable. read then shows
    // <null>, not the empty string of a refused domain.
    setValueKeyForTests(otherKey, kIv);
    EXPECT_EQ(read("ch"), "<null>");
}

} // namespace
