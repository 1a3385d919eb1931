// Base64/PEM text of the component, and its status vocabulary.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "status_messages.h"
#include "text_coding.h"

using namespace mztqocapi;

namespace {

// With an empty title the output is bare base64 with every line ended by a line feed, the last
// included; empty input gives nothing at all.
TEST(TextCoding, Base64BreaksLinesAfter64Characters) {
    EXPECT_EQ(encodeText("", ""), "");
    EXPECT_EQ(encodeText("a", ""), "YQ==\n");
    // 48 bytes fill exactly one line: one line feed, not two.
    const std::string line48(48, 'x');
    // 48 bytes give 4 * 16 = 64 characters, so the only line feed sits at index 64 and the size is
    // 65.
    const std::string encoded48 = encodeText(line48, "");
    EXPECT_EQ(encoded48.size(), 65u);
    EXPECT_EQ(encoded48.find('\n'), 64u);
    // The 49th byte starts a second line; a single byte pads to four characters with "==".
    const std::string encoded49 = encodeText(line48 + "x", "");
    EXPECT_EQ(encoded49, encoded48 + "eA==\n");
    // 4 * ceil(n / 3) plus one line feed per started line of 64.
    for (std::size_t n : {1u, 47u, 95u, 96u, 97u, 300u}) {
        // Worked case: n = 97 gives chars = 4 * 33 = 132, which starts three lines of 64, so the
        // size is 135. Filling with 0x81 keeps every byte above 0x7F.
        const std::size_t chars = 4 * ((n + 2) / 3);
        EXPECT_EQ(encodeText(std::string(n, '\x81'), "").size(), chars + (chars + 63) / 64) << n;
    }
}

TEST(TextCoding, PemWrapsTheBase64) {
    // With a title, the base64 lines sit between BEGIN and END lines built from it, each ended by
    // a line feed.
    EXPECT_EQ(encodeText("abc", "PKCS7"), "-----BEGIN PKCS7-----\nYWJj\n-----END PKCS7-----\n");
}

// Every byte value from 0 to 255 appears once, so a wrong mapping in either direction shows as a
// mismatch.
TEST(TextCoding, DecodingRoundTripsEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    std::string out;
    ASSERT_EQ(decodeBase64(encodeText(all, ""), out), kStatusOk);
    EXPECT_EQ(out, all);
}

TEST(TextCoding, Base64DecodingRules) {
    const struct {
        const char* text;
        int status;
        const char* bytes;
    } cases[] = {
        {"YWJj", kStatusOk, "abc"},
        {"YW\r\nJj\n", kStatusOk, "abc"}, // line breaks are ignored
        {"YQ==", kStatusOk, "a"},
        {"YQ==YWJj", kStatusOk, "a"},     // decoding stops at "="
        {"P/ 8", kStatusOk, "?\xFF\xBC"}, // a space reads as "+"
        {"YWJ", kStatusBadBase64, ""},    // not a multiple of 4
        {"YW*j", kStatusBadBase64, ""},   // outside the alphabet
        {"YWJj\t", kStatusBadBase64, ""},
        {"", kStatusOk, ""},
    };
    for (const auto& c : cases) {
        // out starts non-empty, so each case also shows that decodeBase64 replaces it, and leaves
        // it empty on failure.
        std::string out = "stale";
        EXPECT_EQ(decodeBase64(c.text, out), c.status) << c.text;
        EXPECT_EQ(out, c.bytes) << c.text;
    }
}

TEST(TextCoding, PemDecodingLooksForTheGivenTitles) {
    // The empty piece between the two semicolons is dropped, as the expected two-title vector
    // shows.
    const std::vector<std::string> titles = splitTitles("CERTIFICATE;;X509 CERTIFICATE");
    ASSERT_EQ(titles, (std::vector<std::string>{"CERTIFICATE", "X509 CERTIFICATE"}));
    // A leading line feed and a space before the armour are accepted, and no line feed is needed
    // after the END line.
    const std::string pem =
        "\n -----BEGIN X509 CERTIFICATE-----\nYWJj\n-----END X509 CERTIFICATE-----";
    std::string out;
    EXPECT_EQ(decodeText(pem, &titles, out), kStatusOk);
    EXPECT_EQ(out, "abc");

    // A title list that does not include the armour's own title makes the text malformed.
    const std::vector<std::string> other = {"PKCS7"};
    EXPECT_EQ(decodeText(pem, &other, out), kStatusMalformedText) << "no title found";
    EXPECT_EQ(decodeText("-----BEGIN CERTIFICATE-----\nYWJj\n", &titles, out), kStatusMalformedText)
        << "no END line";
    const std::vector<std::string> tooLong = {std::string(111, 'T')};
    EXPECT_EQ(decodeText(pem, &tooLong, out), kStatusMalformedText);
    // Text that does not start with "-" is base64 even with titles.
    EXPECT_EQ(decodeText("  YWJj", &titles, out), kStatusOk);
    EXPECT_EQ(out, "abc");
    // Without titles the armour is just bad base64.
    EXPECT_EQ(decodeText(pem, nullptr, out), kStatusBadBase64);
}

// Several codes share one message, 5070 maps to an empty string, and 0 and 5001 give the same
// message as 5018.
TEST(StatusCodes, UserMessagesFollowTheMapping) {
    const struct {
        int status;
        const char* message;
    } cases[] = {
        {5010, "找不到指定憑證。"},
        {5045, "憑證檔案損毀。"},
        {5046, "憑證檔案損毀。"},
        {5065, "產生金鑰失敗。"},
        {5066, "刪除憑證失敗。"},
        {5070, ""},
        {5071, "憑證密碼錯誤。"},
        {5205, "憑證已被標記成不能匯出。"},
        {5902, "找不到憑證檔案，請重新指定路徑。"},
        {5903, "找不到憑證檔案，請重新指定路徑。"},
        {5008, "憑證錯誤。"},
        {5011, "憑證錯誤。"},
        {5017, "憑證錯誤。"},
        {5026, "憑證錯誤。"},
        {5028, "憑證錯誤。"},
        {5034, "憑證錯誤。"},
        {5044, "憑證錯誤。"},
        {5051, "憑證錯誤。"},
        {5060, "憑證錯誤。"},
        {5064, "憑證錯誤。"},
        {5202, "憑證錯誤。"},
        {5901, "憑證錯誤。"},
        {5018, "簽章失敗。"},
        {5033, "簽章失敗。"},
        {5061, "簽章失敗。"},
        {5001, "簽章失敗。"},
        {0, "簽章失敗。"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(statusUserMessage(c.status), c.message) << c.status;
}

// The listed codes, spread from 0 to 5909, each have a condition; 5007 gets the "unknown status"
// text.
TEST(StatusCodes, EveryCodeHasACondition) {
    for (int status : {0, 5001, 5004, 5010, 5079, 5101, 5206, 5906, 5909})
        EXPECT_STRNE(statusCondition(status), "unknown status") << status;
    EXPECT_STREQ(statusCondition(5007), "unknown status");
}

} // namespace
