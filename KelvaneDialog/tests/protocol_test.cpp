/*
 * Tests the JSON wire format between the gateway and the dialog program: encodeRequest,
 * decodeRequest, encodeAnswer and decodeAnswer, with the kind names, limits and defaults they
 * apply. requestOf builds a minimal valid request for each DialogKind, and the two encoded helpers
 * serialise through SecretBuffer, so most tests are round trips that encode, decode and compare
 * fields. Other tests feed hand-written JSON: decodeRequest cuts or defaults some fields and
 * refuses malformed ones with kStatusBadArgument. decodeAnswer turns any answer that does not fit
 * the expected kind and certificate count into kStatusSystemFailure. answerFor builds an answer
 * whose status follows from the Outcome.
 */
#include <gtest/gtest.h>
#include <string>

#include "kelvane_dialog/protocol.h"

using namespace kelvane::dialog;
using enum kelvane::Status;

namespace {

// Fields vary with n so that swapped or duplicated entries show up in comparisons. The subject
// holds non-ASCII text, quotes and semicolons to test escaping. n must be a single digit, because
// the dates splice it after a '0'.
CertificateEntry sampleCertificate(int n) {
    CertificateEntry c;
    c.subject = "CN=持有人 " + std::to_string(n) + "; O=\"Firm\"; C=TW";
    c.issuer = "CN=Test CA; O=Firm";
    c.notBefore = "2024/01/0" + std::to_string(n) + " 08:00:00";
    c.notAfter = "2026/01/0" + std::to_string(n) + " 08:00:00";
    c.serial = "0A1B2C" + std::to_string(n);
    c.email = "user" + std::to_string(n) + "@example.com";
    c.owner = "持有人 " + std::to_string(n);
    c.issuerShort = "Test CA";
    return c;
}

// Fills only what each kind needs to pass validation. Both selection kinds get two certificates,
// and showCertificate and rootConfirm get exactly one, since two are refused. confirmCode gets a
// six-character code, originConsent an origin, and certConfig a user id. language 2 is set so the
// round trip can check it.
DialogRequest requestOf(DialogKind kind) {
    DialogRequest r;
    r.kind = kind;
    r.language = 2;
    if (kind == DialogKind::SelectOne || kind == DialogKind::SelectMany) {
        r.certificates = {sampleCertificate(1), sampleCertificate(2)};
    } else if (kind == DialogKind::ShowCertificate || kind == DialogKind::RootConfirm) {
        r.certificates = {sampleCertificate(1)};
    }
    if (kind == DialogKind::ConfirmCode)
        r.code = kelvane::SecretBuffer(std::string("aB3xYz"));
    if (kind == DialogKind::OriginConsent)
        r.origin = "https://trade.example.com";
    if (kind == DialogKind::CertConfig)
        r.userId = "A123456789";
    return r;
}

// Uses EXPECT rather than ASSERT because a gtest ASSERT cannot be used in a function that returns
// a value. On failure, the string that comes back then fails the decode that follows.
std::string encoded(const DialogRequest& r) {
    kelvane::SecretBuffer out;
    EXPECT_EQ(encodeRequest(r, out), 0);
    return out.str();
}

std::string encoded(const DialogAnswer& a) {
    kelvane::SecretBuffer out;
    EXPECT_EQ(encodeAnswer(a, out), 0);
    return out.str();
}

} // namespace

// Names are matched exactly, so 'SelectOne' with a capital letter is refused.
TEST(DialogProtocol, KindsHaveStableWireNames) {
    const struct {
        DialogKind kind;
        const char* name;
    } cases[] = {
        {DialogKind::SelectOne, "selectOne"},
        {DialogKind::SelectMany, "selectMany"},
        {DialogKind::ShowCertificate, "showCertificate"},
        {DialogKind::PinPad, "pinPad"},
        {DialogKind::Password, "password"},
        {DialogKind::ConfirmCode, "confirmCode"},
        {DialogKind::OpenFile, "openFile"},
        {DialogKind::SaveFile, "saveFile"},
        {DialogKind::SelectFolder, "selectFolder"},
        {DialogKind::Message, "message"},
        {DialogKind::OriginConsent, "originConsent"},
        {DialogKind::RootConfirm, "rootConfirm"},
        {DialogKind::CertConfig, "certConfig"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kindName(c.kind), c.name);
        DialogKind back{};
        ASSERT_TRUE(kindFromName(c.name, &back)) << c.name;
        EXPECT_EQ(back, c.kind);
    }
    DialogKind k{};
    EXPECT_FALSE(kindFromName("SelectOne", &k));
}

TEST(DialogProtocol, EveryKindRoundTrips) {
    // Walks every value from 0 to CertConfig, which must be the last kind, with no gaps.
    for (int k = 0; k <= static_cast<int>(DialogKind::CertConfig); ++k) {
        DialogRequest r = requestOf(static_cast<DialogKind>(k));
        DialogRequest back;
        std::string error;
        ASSERT_EQ(decodeRequest(encoded(r), back, &error), 0) << k << " " << error;
        EXPECT_EQ(back.kind, r.kind);
        EXPECT_EQ(back.language, 2);
        // requestOf never sets a timeout, so 600 is the default that decoding fills in.
        EXPECT_EQ(back.timeoutSeconds, 600);
        ASSERT_EQ(back.certificates.size(), r.certificates.size());
        for (std::size_t i = 0; i < r.certificates.size(); ++i) {
            EXPECT_EQ(back.certificates[i].subject, r.certificates[i].subject);
            EXPECT_EQ(back.certificates[i].owner, r.certificates[i].owner);
            EXPECT_EQ(back.certificates[i].email, r.certificates[i].email);
            EXPECT_EQ(back.certificates[i].notAfter, r.certificates[i].notAfter);
        }
        EXPECT_EQ(back.code.str(), r.code.str());
        EXPECT_EQ(back.origin, r.origin);
        EXPECT_EQ(back.userId, r.userId);
    }
}

// The first case puts quotes, a backslash and non-ASCII text in both strings. The longest case
// uses 255 folder bytes and 127 password bytes, the most allowed; one more byte is refused on both
// sides. The 19-character userId is the longest accepted, since 20 is refused below.
TEST(DialogProtocol, CertConfigCarriesTheRecordBothWays) {
    const struct {
        const char* what;
        std::string folder;
        std::string password;
        int mode;
    } cases[] = {
        {"stored password", "/home/u/憑證 \"資料夾\"", "p\"w\\d 密碼", kCertModeStored},
        {"nothing set yet", "", "", kCertModeFirstUse},
        {"longest values", std::string(255, 'f'), std::string(127, 'p'), kCertModeEveryUse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DialogRequest r = requestOf(DialogKind::CertConfig);
        r.userId = std::string(19, 'U');
        r.folder = c.folder;
        r.password = kelvane::SecretBuffer(c.password);
        r.passwordMode = c.mode;
        DialogRequest back;
        std::string error;
        ASSERT_EQ(decodeRequest(encoded(r), back, &error), 0) << error;
        EXPECT_EQ(back.userId, r.userId);
        EXPECT_EQ(back.folder, c.folder);
        EXPECT_EQ(back.password.str(), c.password);
        EXPECT_EQ(back.passwordMode, c.mode);

        // An accepted certConfig answer with an empty folder is refused (see
        // BrokenAnswersCountAsAFailedDialog), so that case checks the request only.
        if (c.folder.empty())
            continue;
        DialogAnswer a = answerFor(DialogKind::CertConfig, Outcome::Accepted);
        a.folder = c.folder;
        a.password = kelvane::SecretBuffer(c.password);
        a.passwordMode = c.mode;
        DialogAnswer answered;
        ASSERT_EQ(decodeAnswer(encoded(a), DialogKind::CertConfig, 0, answered, &error), 0)
            << error;
        EXPECT_EQ(answered.status, 0);
        EXPECT_EQ(answered.folder, c.folder);
        EXPECT_EQ(answered.password.str(), c.password);
        EXPECT_EQ(answered.passwordMode, c.mode);
    }

    // Without mode, folder or password, the request defaults to kCertModeFirstUse, an empty folder
    // and no password.
    DialogRequest r;
    ASSERT_EQ(decodeRequest(R"({"protocol":1,"kind":"certConfig","userId":"A1"})", r), 0);
    EXPECT_EQ(r.passwordMode, kCertModeFirstUse);
    EXPECT_EQ(r.folder, "");
    EXPECT_TRUE(r.password.empty());

    // Only OK carries the record; an answer without a password sets none.
    for (Outcome outcome : {Outcome::Cancelled, Outcome::TimedOut, Outcome::Failed}) {
        DialogAnswer a = answerFor(DialogKind::CertConfig, outcome);
        a.folder = "/home/u";
        a.password = kelvane::SecretBuffer(std::string("secret"));
        const std::string text = encoded(a);
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("folder"), std::string::npos) << text;
    }
    // An accepted answer may leave out the password; its mode is still taken.
    DialogAnswer a;
    ASSERT_EQ(
        decodeAnswer(R"({"protocol":1,"kind":"certConfig","status":0,"folder":"/x","mode":3})",
                     DialogKind::CertConfig, 0, a),
        0);
    EXPECT_TRUE(a.password.empty());
    EXPECT_EQ(a.passwordMode, 3);

    // The sender refuses what the dialog could not show either.
    DialogRequest tooLong = requestOf(DialogKind::CertConfig);
    tooLong.userId = std::string(20, 'U');
    kelvane::SecretBuffer out;
    EXPECT_EQ(encodeRequest(tooLong, out), kStatusBadArgument);
    tooLong.userId = "A1";
    tooLong.password = kelvane::SecretBuffer(std::string(128, 'p'));
    EXPECT_EQ(encodeRequest(tooLong, out), kStatusBadArgument);
}

TEST(DialogProtocol, SelectionSettingsTravel) {
    DialogRequest r = requestOf(DialogKind::SelectOne);
    // The title holds a quote, a backslash, a newline, a tab and byte 0x01, all of which must be
    // escaped on encode and restored on decode.
    r.title = "Title \"quoted\" \\ and\nnew line\t\x01";
    r.displayText = "<b>買進</b> 2330 × 1000";
    r.html = true;
    r.fontFace = "Noto Sans CJK TC";
    r.fontHeight = 20;
    r.logo = 30051;
    r.columnWidths = {300, 90, 91, 92};
    r.sort = {kColumnNotAfter, true};
    // A short timeout of 2 seconds is kept as sent; only zero or negative values fall back to 600.
    r.timeoutSeconds = 2;
    DialogRequest back;
    ASSERT_EQ(decodeRequest(encoded(r), back), 0);
    EXPECT_EQ(back.title, r.title);
    EXPECT_EQ(back.displayText, r.displayText);
    EXPECT_TRUE(back.html);
    EXPECT_EQ(back.fontFace, r.fontFace);
    EXPECT_EQ(back.fontHeight, 20);
    EXPECT_EQ(back.logo, 30051);
    EXPECT_EQ(back.columnWidths, r.columnWidths);
    EXPECT_EQ(back.sort, r.sort);
    EXPECT_EQ(back.timeoutSeconds, 2);
}

TEST(DialogProtocol, OtherKindsCarryTheirFields) {
    DialogRequest confirm = requestOf(DialogKind::ConfirmCode);
    // A permutation of four places. A list with a repeated place is refused on decode.
    confirm.places = {3, 1, 4, 2};
    DialogRequest back;
    ASSERT_EQ(decodeRequest(encoded(confirm), back), 0);
    EXPECT_EQ(back.places, confirm.places);

    DialogRequest pad = requestOf(DialogKind::PinPad);
    pad.pinMode = 2;
    ASSERT_EQ(decodeRequest(encoded(pad), back), 0);
    EXPECT_EQ(back.pinMode, 2);

    DialogRequest save = requestOf(DialogKind::SaveFile);
    save.initialFolder = "/home/u/Desktop";
    save.fileName = "backup";
    save.filterLabel = "個人資訊交換";
    save.pattern = "*.pfx;*.p12";
    save.pfxCheck = false;
    save.defaultExtension = ".p12";
    ASSERT_EQ(decodeRequest(encoded(save), back), 0);
    EXPECT_EQ(back.initialFolder, save.initialFolder);
    EXPECT_EQ(back.fileName, "backup");
    EXPECT_EQ(back.filterLabel, save.filterLabel);
    EXPECT_EQ(back.pattern, save.pattern);
    EXPECT_FALSE(back.pfxCheck);
    EXPECT_EQ(back.defaultExtension, ".p12");

    DialogRequest box = requestOf(DialogKind::Message);
    box.text = "此檔案非支援格式";
    box.buttons = MessageButtons::YesNo;
    box.icon = MessageIcon::Error;
    ASSERT_EQ(decodeRequest(encoded(box), back), 0);
    EXPECT_EQ(back.text, box.text);
    EXPECT_EQ(back.buttons, MessageButtons::YesNo);
    EXPECT_EQ(back.icon, MessageIcon::Error);

    DialogRequest root = requestOf(DialogKind::RootConfirm);
    root.thumbprint = "A1B2C3";
    ASSERT_EQ(decodeRequest(encoded(root), back), 0);
    EXPECT_EQ(back.thumbprint, "A1B2C3");

    DialogRequest cert = requestOf(DialogKind::ShowCertificate);
    cert.message = std::string(300, 'm');
    // The sender does not cut: the receiver applies the limit.
    ASSERT_EQ(decodeRequest(encoded(cert), back), 0);
    // 300 bytes become 255.
    EXPECT_EQ(back.message, std::string(255, 'm'));
}

TEST(DialogProtocol, LimitsAndDefaultsAreAppliedOnDecode) {
    const std::string base = R"({"protocol":1,"kind":"message")";
    DialogRequest r;
    // An 80-character title is cut to 59, and missing timeout and language become 600 and 0.
    ASSERT_EQ(decodeRequest(base + R"(,"title":")" + std::string(80, 't') + "\"}", r), 0);
    EXPECT_EQ(r.title, std::string(59, 't'));
    EXPECT_EQ(r.timeoutSeconds, 600);
    EXPECT_EQ(r.language, 0);
    ASSERT_EQ(decodeRequest(base + R"(,"timeout":0})", r), 0);
    EXPECT_EQ(r.timeoutSeconds, 600);
    ASSERT_EQ(decodeRequest(base + R"(,"timeout":-3})", r), 0);
    EXPECT_EQ(r.timeoutSeconds, 600);
    ASSERT_EQ(decodeRequest(base + R"(,"timeout":2,"language":null})", r), 0);
    EXPECT_EQ(r.timeoutSeconds, 2);
    // Escapes, including a pair for a character outside the BMP.
    ASSERT_EQ(decodeRequest(base + R"(,"text":"\u6191\u8b49 \ud83d\ude00 \/"})", r), 0);
    EXPECT_EQ(r.text, "憑證 \xF0\x9F\x98\x80 /");
}

TEST(DialogProtocol, MalformedRequestsAreRefused) {
    const char* cases[] = {
        "",
        "[]",
        "{}",
        R"({"protocol":2,"kind":"message"})",
        R"({"protocol":"1","kind":"message"})",
        R"({"protocol":1})",
        R"({"protocol":1,"kind":"nonsense"})",
        R"({"protocol":1,"kind":"message"} x)",
        R"({"protocol":1,"kind":"message",})",
        R"({"protocol":1,"kind":"message","text":"a)",
        R"({"protocol":1,"kind":"message","text":5})",
        R"({"protocol":1,"kind":"message","language":5})",
        R"({"protocol":1,"kind":"message","timeout":1.5})",
        R"({"protocol":1,"kind":"message","buttons":"maybe"})",
        R"({"protocol":1,"kind":"message","text":"\ud83d"})",
        R"({"protocol":1,"kind":"message","text":"\ude00"})",
        R"({"protocol":1,"kind":"message","text":"\u0000"})",
        R"({"protocol":1,"kind":"message","text":"\x"})",
        "{\"protocol\":1,\"kind\":\"message\",\"text\":\"\xC3\x28\"}",
        "{\"protocol\":1,\"kind\":\"message\",\"text\":\"a\nb\"}",
        R"({"protocol":1,"kind":"message","timeout":99999999999999999999})",
        R"({"protocol":1,"kind":"selectOne"})",
        R"({"protocol":1,"kind":"selectOne","certificates":[]})",
        R"({"protocol":1,"kind":"selectOne","certificates":[{}],"sort":{"column":4}})",
        R"({"protocol":1,"kind":"selectOne","certificates":[{}],"columnWidths":[1,2,3]})",
        R"({"protocol":1,"kind":"selectOne","certificates":[{}],"font":{"face":""}})",
        R"({"protocol":1,"kind":"selectOne","certificates":[{"owner":7}]})",
        R"({"protocol":1,"kind":"showCertificate","certificates":[{},{}]})",
        R"({"protocol":1,"kind":"rootConfirm"})",
        R"({"protocol":1,"kind":"pinPad","pinMode":4})",
        R"({"protocol":1,"kind":"confirmCode"})",
        R"({"protocol":1,"kind":"confirmCode","code":"abc23O"})",
        R"({"protocol":1,"kind":"confirmCode","code":"abc234","places":[1,1,2,3]})",
        R"({"protocol":1,"kind":"openFile","pattern":""})",
        R"({"protocol":1,"kind":"originConsent"})",
        R"({"protocol":1,"kind":"certConfig"})",
        R"({"protocol":1,"kind":"certConfig","userId":""})",
        R"({"protocol":1,"kind":"certConfig","userId":"A1234567890123456789"})",
        R"({"protocol":1,"kind":"certConfig","userId":"A1","mode":0})",
        R"({"protocol":1,"kind":"certConfig","userId":"A1","mode":4})",
        R"({"protocol":1,"kind":"certConfig","userId":"A1","mode":"3"})",
        R"({"protocol":1,"kind":"certConfig","userId":"A1","password":7})",
    };
    for (const char* text : cases) {
        DialogRequest r;
        std::string error;
        EXPECT_EQ(decodeRequest(text, r, &error), kStatusBadArgument) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    // Nesting is bounded.
    std::string deep = R"({"protocol":1,"kind":"message","x":)" + std::string(40, '[') +
                       std::string(40, ']') + "}";
    DialogRequest r;
    EXPECT_EQ(decodeRequest(deep, r), kStatusBadArgument);
}

// The encoder refuses an empty certificate list and invalid UTF-8, so such a request is never
// written.
TEST(DialogProtocol, InvalidRequestsAreNotEncoded) {
    DialogRequest r = requestOf(DialogKind::SelectOne);
    r.certificates.clear();
    kelvane::SecretBuffer out;
    EXPECT_EQ(encodeRequest(r, out), kStatusBadArgument);
    r = requestOf(DialogKind::Message);
    r.text = "\xFF";
    EXPECT_EQ(encodeRequest(r, out), kStatusBadArgument);
}

TEST(DialogProtocol, AnswersRoundTrip) {
    DialogAnswer one = answerFor(DialogKind::SelectOne, Outcome::Accepted);
    one.index = 1;
    one.sort = {kColumnOwner, true};
    one.hasColumnWidths = true;
    one.columnWidths = {250, 80, 80, 500};
    DialogAnswer back;
    // With 2 certificates, index 1 is the last valid one.
    ASSERT_EQ(decodeAnswer(encoded(one), DialogKind::SelectOne, 2, back), 0);
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.index, 1);
    EXPECT_EQ(back.sort, one.sort);
    EXPECT_TRUE(back.hasColumnWidths);
    // Merging the decoded widths with the defaults gives {250, 80, 80, 80}: the 500 sent for the
    // last column is not taken as sent.
    EXPECT_EQ(mergeColumnWidths(kDefaultColumnWidths, back.columnWidths),
              (ColumnWidths{250, 80, 80, 80}));

    // Sorting counts even when the dialog was cancelled; widths do not.
    DialogAnswer cancelled = answerFor(DialogKind::SelectMany, Outcome::Cancelled);
    cancelled.sort = {kColumnIssuer, false};
    ASSERT_EQ(decodeAnswer(encoded(cancelled), DialogKind::SelectMany, 2, back), 0);
    EXPECT_EQ(back.status, 5070);
    EXPECT_EQ(back.sort, cancelled.sort);
    EXPECT_FALSE(back.hasColumnWidths);

    DialogAnswer many = answerFor(DialogKind::SelectMany, Outcome::Accepted);
    many.indices = {2, 0};
    many.hasColumnWidths = true;
    // Indices keep the order the dialog sent them in, and each must be below the count of 3.
    ASSERT_EQ(decodeAnswer(encoded(many), DialogKind::SelectMany, 3, back), 0);
    EXPECT_EQ(back.indices, (std::vector<int>{2, 0}));

    DialogAnswer pin = answerFor(DialogKind::PinPad, Outcome::Accepted);
    const std::string secret = "a\"b\\c 密碼";
    pin.password = kelvane::SecretBuffer(secret);
    ASSERT_EQ(decodeAnswer(encoded(pin), DialogKind::PinPad, 0, back), 0);
    EXPECT_EQ(back.password.str(), secret);

    DialogAnswer file = answerFor(DialogKind::OpenFile, Outcome::Accepted);
    file.path = "/home/u/cert.pfx";
    ASSERT_EQ(decodeAnswer(encoded(file), DialogKind::OpenFile, 0, back), 0);
    EXPECT_EQ(back.path, file.path);

    DialogAnswer notPfx = answerFor(DialogKind::OpenFile, Outcome::NotPfx);
    ASSERT_EQ(decodeAnswer(encoded(notPfx), DialogKind::OpenFile, 0, back), 0);
    EXPECT_EQ(back.status, 5079);

    DialogAnswer consent = answerFor(DialogKind::OriginConsent, Outcome::Accepted);
    consent.consent = Consent::Once;
    ASSERT_EQ(decodeAnswer(encoded(consent), DialogKind::OriginConsent, 0, back), 0);
    EXPECT_EQ(back.consent, Consent::Once);

    // A timed-out consent reports 5078 and always decodes as Deny.
    DialogAnswer late = answerFor(DialogKind::OriginConsent, Outcome::TimedOut);
    ASSERT_EQ(decodeAnswer(encoded(late), DialogKind::OriginConsent, 0, back), 0);
    EXPECT_EQ(back.status, 5078);
    EXPECT_EQ(back.consent, Consent::Deny);

    DialogAnswer wrong = answerFor(DialogKind::ConfirmCode, Outcome::WrongCode);
    ASSERT_EQ(decodeAnswer(encoded(wrong), DialogKind::ConfirmCode, 0, back), 0);
    EXPECT_EQ(back.status, 5038);
}

// Refused answers cover a kind mismatch, a missing or string status, and a missing sort even when
// cancelled. Selection answers fail for a missing, negative or out-of-range index, missing widths
// on success, or empty or repeated indices. Other kinds fail for a pin with no password, an
// openFile with no path, or a consent of 'deny' with success, 'always' when cancelled, or an
// unknown word. certConfig fails for a missing or empty folder, or a mode that is missing, outside
// 1 to 3, or a string.
TEST(DialogProtocol, BrokenAnswersCountAsAFailedDialog) {
    const struct {
        DialogKind expected;
        std::size_t count;
        const char* text;
    } cases[] = {
        {DialogKind::SelectOne, 2, ""},
        {DialogKind::SelectOne, 2, "garbage"},
        {DialogKind::SelectOne, 2, R"({"protocol":1,"kind":"selectMany","status":5070,"sort":{}})"},
        {DialogKind::SelectOne, 2, R"({"protocol":1,"kind":"selectOne","sort":{}})"},
        {DialogKind::SelectOne, 2, R"({"protocol":1,"kind":"selectOne","status":5070})"},
        {DialogKind::SelectOne, 2,
         R"({"protocol":1,"kind":"selectOne","status":0,"sort":{},"columnWidths":[1,1,1,1]})"},
        {DialogKind::SelectOne, 2,
         R"({"protocol":1,"kind":"selectOne","status":0,"index":2,"sort":{},"columnWidths":[1,1,1,1]})"},
        {DialogKind::SelectOne, 2,
         R"({"protocol":1,"kind":"selectOne","status":0,"index":-1,"sort":{},"columnWidths":[1,1,1,1]})"},
        {DialogKind::SelectOne, 2,
         R"({"protocol":1,"kind":"selectOne","status":0,"index":1,"sort":{}})"},
        {DialogKind::SelectMany, 2,
         R"({"protocol":1,"kind":"selectMany","status":0,"indices":[],"sort":{},"columnWidths":[1,1,1,1]})"},
        {DialogKind::SelectMany, 2,
         R"({"protocol":1,"kind":"selectMany","status":0,"indices":[1,1],"sort":{},"columnWidths":[1,1,1,1]})"},
        {DialogKind::PinPad, 0, R"({"protocol":1,"kind":"pinPad","status":0})"},
        {DialogKind::Password, 0, R"({"protocol":1,"kind":"password","status":"0"})"},
        {DialogKind::OpenFile, 0, R"({"protocol":1,"kind":"openFile","status":0})"},
        {DialogKind::OriginConsent, 0,
         R"({"protocol":1,"kind":"originConsent","status":0,"consent":"deny"})"},
        {DialogKind::OriginConsent, 0,
         R"({"protocol":1,"kind":"originConsent","status":5070,"consent":"always"})"},
        {DialogKind::OriginConsent, 0,
         R"({"protocol":1,"kind":"originConsent","status":0,"consent":"maybe"})"},
        {DialogKind::CertConfig, 0,
         R"({"protocol":1,"kind":"certConfig","status":0,"password":"","mode":2})"},
        {DialogKind::CertConfig, 0,
         R"({"protocol":1,"kind":"certConfig","status":0,"folder":"","password":"","mode":2})"},
        {DialogKind::CertConfig, 0,
         R"({"protocol":1,"kind":"certConfig","status":0,"folder":"/x","password":""})"},
        {DialogKind::CertConfig, 0,
         R"({"protocol":1,"kind":"certConfig","status":0,"folder":"/x","password":"","mode":0})"},
        {DialogKind::CertConfig, 0,
         R"({"protocol":1,"kind":"certConfig","status":0,"folder":"/x","password":"","mode":4})"},
        {DialogKind::CertConfig, 0,
         R"({"protocol":1,"kind":"certConfig","status":0,"folder":"/x","password":"","mode":"1"})"},
    };
    for (const auto& c : cases) {
        DialogAnswer a;
        std::string error;
        EXPECT_EQ(decodeAnswer(c.text, c.expected, c.count, a, &error), kStatusSystemFailure)
            << c.text;
        EXPECT_FALSE(error.empty()) << c.text;
    }
    // A 260-byte password is too long for a password answer.
    std::string longPassword = R"({"protocol":1,"kind":"password","status":0,"password":")" +
                               std::string(260, 'p') + "\"}";
    DialogAnswer a;
    EXPECT_EQ(decodeAnswer(longPassword, DialogKind::Password, 0, a), kStatusSystemFailure);
    // The record takes a folder of 255 bytes and a password of 127 at most.
    const std::string certAnswer = R"({"protocol":1,"kind":"certConfig","status":0,"mode":1,)";
    EXPECT_EQ(decodeAnswer(certAnswer + R"("folder":")" + std::string(256, 'f') + "\"}",
                           DialogKind::CertConfig, 0, a),
              kStatusSystemFailure);
    EXPECT_EQ(
        decodeAnswer(certAnswer + R"("folder":"/x","password":")" + std::string(128, 'p') + "\"}",
                     DialogKind::CertConfig, 0, a),
        kStatusSystemFailure);
}
