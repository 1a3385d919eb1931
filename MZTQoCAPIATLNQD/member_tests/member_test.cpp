// The certificate-information, selection and signing members as a caller
// sees them: the component registered and created by class identifier,
// certificates in the isolated user's personal store with software key
// containers or on a SoftHSM2 token, results checked with the openssl
// command line.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cert_test_support.h"
#include "member_support.h"
#include "mztqocapi/imztqocapinqd.h"
#include "platform/cert_store.h"
#include "platform/certificate.h"
#include "platform/codepage.h"
#include "platform/key_provider.h"
#include "platform/registry.h"

using namespace qo::platform;
using member_test::Arg;
using member_test::wide;

namespace {

// Flag passed only with the smart-card provider when the token certificate is looked up or used to
// sign. The store certificates are never asked for with it.
constexpr std::int32_t kNoSignatureKeys = 0x20;
// Flag OR-ed into RQCAPIAuth's flags. The signed data then becomes the code-page bytes plus one
// trailing zero byte, as the checks against bytes + '\0' show.
constexpr std::int32_t kIncludeNul = 0x40000;
// The lastError() value the component reports when a required BSTR argument is null.
constexpr int kBadArgument = 5005;

// Keeps only the low 8 bits of each code unit, so it gives a faithful result only for ASCII text
// such as base64 or PEM. Tests use it to compare component output with openssl's files.
std::string narrow(const std::u16string& ascii) {
    std::string out;
    for (char16_t c : ascii)
        out += static_cast<char>(c);
    return out;
}

// Copies a returned BSTR into an owned string, frees it and nulls the handle, so the same Bstr can
// take the next out-parameter. nullopt means the component returned no string, which tests keep
// apart from an empty one.
std::optional<std::u16string> take(Bstr& s) {
    if (s == nullptr)
        return std::nullopt;
    // The explicit length keeps any embedded NULs.
    std::u16string text(s, bstrLength(s));
    bstrFree(s);
    s = nullptr;
    return text;
}

// Strips only trailing CR and LF, so spaces inside a value such as "成員 RSA" stay.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// The one line `openssl x509 <option>` prints for a certificate, after "=".
std::string x509Field(const std::string& certPem, const std::vector<std::string>& option) {
    // Runs openssl without stopping the test on failure: a nonzero exit is recorded as a failed
    // expectation with openssl's output attached, and parsing goes on.
    std::vector<std::string> args = {"openssl", "x509", "-noout", "-in", certPem};
    args.insert(args.end(), option.begin(), option.end());
    std::string output;
    EXPECT_EQ(certtest::run(args, &output), 0) << output;
    // Keeps the text after the first '='. For example, "serial=5A01\n" becomes "5A01", and a
    // SHA-256 fingerprint line becomes its colon-separated hex. Output without any '=' is returned
    // whole, minus its trailing line breaks.
    const std::size_t eq = output.find('=');
    return trimmed(eq == std::string::npos ? output : output.substr(eq + 1));
}

// Test data: the same Chinese text in UTF-8 and in Big5.
const std::u16string kChineseText = u"簽章測試資料";
// The bytes a signature must cover when the code page is 65001.
const std::string kChineseUtf8 = "簽章測試資料";
// The bytes a signature must cover when the code page is 950. Tests compare them with the
// component's output and never convert them here.
const std::string kChineseBig5 = "\xC3\xB1\xB3\xB9\xB4\xFA\xB8\xD5\xB8\xEA\xAE\xC6";

// The certificates of these tests, made once per process before the
// component first looks at a store or a token.
struct Fixtures {
    // Declared before token, so the PKI directory exists before the constructor body makes the
    // token.
    certtest::Pki pki{certtest::makeTempDir("fixtures")};
    std::unique_ptr<certtest::SoftToken> token;

    // Order matters: store certificates are issued and imported with their key containers first.
    // The token is then created, a key is generated on it, a certificate is issued for that key,
    // and the certificate is written back under the same id "01" so the token pairs them.
    Fixtures() {
        using CertRequest = certtest::Pki::CertRequest;
        const char* signing = "digitalSignature,nonRepudiation";
        // Serial 5A01 and these dates are what the selection and NotBefore/NotAfter tests expect.
        // For example, "240102030405Z" must come back as 20240102030405.
        pki.issue(CertRequest("rsa", "/O=Kelvane Members/CN=成員 RSA")
                      .rsa()
                      .usage(signing)
                      .serial("5A01")
                      .dates("240102030405Z", "340102030405Z"));
        // The EC certificate gets serial 5A02 and the PKI's default key type and dates.
        pki.issue(
            CertRequest("ec", "/O=Kelvane Members/CN=Member EC").usage(signing).serial("5A02"));
        // Container name and provider set here are what RQCAPI_UsrCertGetContainerName and
        // RQCAPI_UsrCertGetProvName must return for CN=成員 RSA.
        importSoftware("rsa",
                       {"member rsa", kEnhancedRsaAesProvider, kProvRsaAes, 0, kKeySpecSignature});
        // The EC key goes to the key storage provider with provider type and key spec left at
        // zero.
        importSoftware("ec", {"member ec", kSoftwareKeyStorageProvider, 0, 0, 0});

        token = std::make_unique<certtest::SoftToken>("membercard");
        // Subject O differs from the store certificates, so the O=... filter in
        // GetCertsExListsEveryMatchAsBase64 matches only the two store certificates.
        pki.issue(CertRequest("tok", "/O=Kelvane Tokens/CN=Member Token")
                      .usage(signing)
                      .forKey(token->generateKey("rsa:2048", "01", "member key")));
        token->writeCertificate(pki.dir() + "/tok.cert.der", "01", "Member Token");
    }

    void importSoftware(const std::string& name, const KeyProvInfo& info) {
        member_test::importSoftware(pki, name, info);
    }

    // CA file given to openssl cms -verify as -CAfile, so verification also checks the chain to
    // the test CA.
    std::string ca() const { return pki.dir() + "/ca.cert.pem"; }
    std::string certText(const std::string& name) const {
        return certtest::readText(pki.certPem(name));
    }
};

// Shared by Members and DefaultCodePage. The null check in SetUpTestSuite makes the second suite
// reuse the first one's certificates, containers and token.
Fixtures* gFixtures = nullptr;

class Members : public member_test::ComponentTest {
protected:
    // DefaultCodePage inherits this static, so without the guard the certificates would be
    // imported and the token made twice.
    static void SetUpTestSuite() {
        if (gFixtures == nullptr)
            gFixtures = new Fixtures;
    }

    const Fixtures& fx() const { return *gFixtures; }

    // A null provider or PIN is passed as an empty BSTR, not a null one, and the key-usage mask
    // argument is 0. nullopt means no signature, and lastError() then holds the reason.
    std::optional<std::u16string> auth(const std::u16string& data, const std::string& subject,
                                       std::int32_t flags, const char* provider = nullptr,
                                       const char* pin = nullptr) {
        Arg d(data), s(wide(subject)), p(wide(provider != nullptr ? provider : "")),
            n(wide(pin != nullptr ? pin : ""));
        Bstr out = nullptr;
        // The call reports S_OK even when signing fails. Failure shows only as a null out value
        // and lastError().
        EXPECT_EQ(object_->RQCAPIAuth(d.get(), s.get(), p.get(), n.get(), flags, 0, &out), kS_OK);
        return take(out);
    }

    // openssl cms -verify of a base64 PKCS#7 over exactly `data`, to the test CA.
    bool verifies(const std::u16string& base64, const std::string& data) {
        // The body goes straight before the END line with no separator added. -binary stops
        // openssl from translating line endings in the content, and -content supplies the data for
        // a detached message.
        const std::string dir = certtest::makeTempDir("cms");
        certtest::writeText(dir + "/p7",
                            "-----BEGIN PKCS7-----\n" + narrow(base64) + "-----END PKCS7-----\n");
        certtest::writeText(dir + "/data", data);
        std::string output;
        if (certtest::run({"openssl", "cms", "-verify", "-binary", "-CAfile", fx().ca(), "-inform",
                           "PEM", "-in", dir + "/p7", "-content", dir + "/data", "-out",
                           dir + "/out"},
                          &output) != 0)
            return false;
        // A zero exit is not enough: the content openssl wrote must equal data byte for byte.
        return certtest::readText(dir + "/out") == data;
    }
};

// ---- Certificate information ---------------------------------------------

TEST_F(Members, CertificateInformationMatchesOpenssl) {
    const std::string pem = fx().certText("rsa");
    const std::string certPath = fx().pki.certPem("rsa");
    // Code page 65001 makes the Chinese CN come back as the expected UTF-16 text.
    ASSERT_EQ(object_->SetCodePage(65001), kS_OK);
    Arg cert(wide(pem));
    Bstr out = nullptr;

    ASSERT_EQ(object_->RQXCAPICertGetSerialNumber(cert.get(), 0, &out), kS_OK);
    EXPECT_EQ(take(out), wide(x509Field(certPath, {"-serial"})));
    EXPECT_EQ(lastError(), 0);

    // Digest code 4 must give uppercase-or-lowercase-identical SHA-256 hex without separators, so
    // openssl's "AB:CD:…" is compared as "ABCD…" after the colons are erased.
    ASSERT_EQ(object_->RQCAPICertGetDigest(cert.get(), 4, &out), kS_OK);
    std::string fingerprint = x509Field(certPath, {"-fingerprint", "-sha256"});
    std::erase(fingerprint, ':');
    EXPECT_EQ(take(out), wide(fingerprint));

    ASSERT_EQ(object_->RQCAPICertGetSubject(cert.get(), 0, &out), kS_OK);
    EXPECT_EQ(take(out), u"CN=成員 RSA, O=Kelvane Members");
    // Flag 0x10000 returns only the CN value. With 0 the whole name comes back, CN first and O
    // second.
    ASSERT_EQ(object_->RQCAPICertGetSubject(cert.get(), 0x10000, &out), kS_OK);
    EXPECT_EQ(take(out), u"成員 RSA");
    ASSERT_EQ(object_->RQCAPICertGetIssuer(cert.get(), 0, &out), kS_OK);
    EXPECT_EQ(take(out), u"O=Kelvane, CN=Kelvane Test CA");

    ASSERT_EQ(object_->RQCAPICertGetNotBefore(cert.get(), 0, &out), kS_OK);
    // Only the first 14 characters (YYYYMMDDhhmmss) are compared, so anything the member appends
    // after them is ignored.
    EXPECT_EQ(take(out).value_or(u"").substr(0, 14), u"20240102030405");
    ASSERT_EQ(object_->RQCAPICertGetNotAfter(cert.get(), 0, &out), kS_OK);
    EXPECT_EQ(take(out).value_or(u"").substr(0, 14), u"20340102030405");

    ASSERT_EQ(object_->RQCAPICertGetPublicKey(cert.get(), 0, &out), kS_OK);
    std::string pubkey;
    // The whole PEM public key openssl prints, newlines included, must match the member's output
    // exactly.
    ASSERT_EQ(certtest::run({"openssl", "x509", "-noout", "-pubkey", "-in", certPath}, &pubkey), 0);
    EXPECT_EQ(take(out), wide(pubkey));
    EXPECT_EQ(lastError(), 0);
}

TEST_F(Members, CertificateInformationRefusesMissingOrBadText) {
    // A null BSTR, an empty one and text that is not a certificate give 5005, 5010 and 5040. Each
    // call still returns S_OK.
    Arg none(nullptr), empty(u""), junk(u"QUJD");
    Bstr out = nullptr;
    ASSERT_EQ(object_->RQXCAPICertGetSerialNumber(none.get(), 0, &out), kS_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(lastError(), kBadArgument);
    ASSERT_EQ(object_->RQCAPICertGetNotAfter(empty.get(), 0, &out), kS_OK);
    EXPECT_EQ(lastError(), 5010);
    ASSERT_EQ(object_->RQCAPICertGetDigest(junk.get(), 4, &out), kS_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(lastError(), 5040);
}

// ---- Selection -------------------------------------------------------------

TEST_F(Members, SelectionWithoutDialogFindsTheOneMatch) {
    ASSERT_EQ(object_->SetCodePage(65001), kS_OK);
    Arg subject(u"CN=成員 RSA");
    Bstr out = nullptr;
    // Non-interactive, and interactive that takes a single match unasked.
    for (std::int32_t flags : {0, 0x3}) {
        ASSERT_EQ(object_->RQXCAPISelectCert(subject.get(), flags, 0, &out), kS_OK);
        // Only one store certificate matches, so both flag values return its serial without
        // asking.
        EXPECT_EQ(take(out), u"5A01") << flags;
        EXPECT_EQ(lastError(), 0) << flags;
    }
    // Both members look the certificate up by subject again and report the key location the
    // fixture imported.
    ASSERT_EQ(object_->RQCAPI_UsrCertGetProvName(subject.get(), 0, 0, &out), kS_OK);
    EXPECT_EQ(take(out), wide(kEnhancedRsaAesProvider));
    ASSERT_EQ(object_->RQCAPI_UsrCertGetContainerName(subject.get(), 0, 0, &out), kS_OK);
    EXPECT_EQ(take(out), u"member rsa");
    // The selected certificate is kept for GetVerifyRtnCert.
    ASSERT_EQ(object_->GetVerifyRtnCert(&out), kS_OK);
    // Selection leaves its certificate behind for GetVerifyRtnCert. The first 64 base64 characters
    // are the first PEM line, so finding them in the fixture's PEM ties it to that certificate.
    const std::optional<std::u16string> kept = take(out);
    ASSERT_TRUE(kept.has_value());
    EXPECT_NE(fx().certText("rsa").find(narrow(kept->substr(0, 64))), std::string::npos);

    Arg nobody(u"CN=Nobody Here");
    // With no match the out value stays null and lastError() is 5010.
    ASSERT_EQ(object_->RQXCAPISelectCert(nobody.get(), 0, 0, &out), kS_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(lastError(), 5010);
}

TEST_F(Members, GetCertsExListsEveryMatchAsBase64) {
    // An empty provider searches the store. The O filter matches both store certificates, so
    // exactly two BSTR items come back in a VARIANT array.
    Arg provider(u""), subject(u"O=Kelvane Members");
    Variant list;
    variantInit(&list);
    ASSERT_EQ(object_->RQXCAPIGetCertsEx(provider.get(), subject.get(), 0, 0, 0, &list), kS_OK);
    EXPECT_EQ(lastError(), 0);
    ASSERT_EQ(list.vt, kVT_ARRAY | kVT_VARIANT);
    ASSERT_EQ(list.array->count, 2u);
    std::string both = fx().certText("rsa") + fx().certText("ec");
    // Order is not checked: each item only has to appear inside the concatenated PEM text of the
    // two certificates.
    for (std::uint32_t i = 0; i < list.array->count; ++i) {
        ASSERT_EQ(list.array->items[i].vt, kVT_BSTR);
        const Bstr text = list.array->items[i].bstrVal;
        EXPECT_NE(both.find(narrow(std::u16string(text, bstrLength(text)))), std::string::npos);
    }
    // Frees the array together with its BSTRs.
    variantClear(&list);
}

TEST_F(Members, GetCertSubjectGivesOneFieldOrTheWholeName) {
    ASSERT_EQ(object_->SetCodePage(65001), kS_OK);
    Arg subject(u"CN=成員 RSA");
    // The field name is matched regardless of case ("cn" finds the CN), and an empty field gives
    // the whole name. Each case yields exactly one item.
    const struct {
        std::u16string field;
        std::u16string expected;
    } cases[] = {
        {u"cn", u"成員 RSA"}, {u"O", u"Kelvane Members"}, {u"", u"CN=成員 RSA, O=Kelvane Members"}};
    for (const auto& c : cases) {
        Arg field(c.field);
        Variant list;
        variantInit(&list);
        ASSERT_EQ(object_->RQXCAPIGetCertSubject(subject.get(), field.get(), 0, 0, &list), kS_OK);
        EXPECT_EQ(lastError(), 0);
        ASSERT_EQ(list.vt, kVT_ARRAY | kVT_VARIANT);
        ASSERT_EQ(list.array->count, 1u);
        const Bstr text = list.array->items[0].bstrVal;
        EXPECT_EQ(std::u16string(text, bstrLength(text)), c.expected);
        variantClear(&list);
    }
}

TEST_F(Members, XGetUserCertificateFromStoreAndToken) {
    Arg none(u""), store(u"CN=Member EC"), provider(wide(kSmartCardProvider)),
        onToken(u"CN=Member Token");
    Bstr out = nullptr;
    // With an empty provider the EC certificate is found in the store. With the smart-card
    // provider and kNoSignatureKeys it is found on the token.
    ASSERT_EQ(object_->RQCAPI_XGetUserCertificate(none.get(), store.get(), 0, 0, &out), kS_OK);
    std::optional<std::u16string> text = take(out);
    ASSERT_TRUE(text.has_value()) << lastError();
    EXPECT_NE(fx().certText("ec").find(narrow(text->substr(0, 64))), std::string::npos);
    ASSERT_EQ(object_->RQCAPI_XGetUserCertificate(provider.get(), onToken.get(), kNoSignatureKeys,
                                                  0, &out),
              kS_OK);
    text = take(out);
    ASSERT_TRUE(text.has_value()) << lastError();
    EXPECT_NE(fx().certText("tok").find(narrow(text->substr(0, 64))), std::string::npos);
}

// ---- Signing ---------------------------------------------------------------

TEST_F(Members, AuthSignsTheCodePageBytesOfTheText) {
    // For each code page, the signature must cover that page's bytes and must not verify over the
    // other encoding's bytes.
    const struct {
        std::int32_t codePage;
        const std::string* bytes;
        const std::string* otherBytes;
    } pages[] = {{65001, &kChineseUtf8, &kChineseBig5}, {950, &kChineseBig5, &kChineseUtf8}};
    for (const std::u16string subject : {u"CN=成員 RSA", u"CN=Member EC"}) {
        for (const auto& page : pages) {
            // narrow keeps only the low byte of each character, so for the Chinese subject the
            // trace label is only approximate.
            SCOPED_TRACE(narrow(subject.substr(3)) + " " + std::to_string(page.codePage));
            ASSERT_EQ(object_->SetCodePage(page.codePage), kS_OK);
            Arg d(kChineseText), s(subject), p(u""), n(u"");
            Bstr out = nullptr;
            ASSERT_EQ(object_->RQCAPIAuth(d.get(), s.get(), p.get(), n.get(), 0, 0, &out), kS_OK);
            const std::optional<std::u16string> signature = take(out);
            ASSERT_TRUE(signature.has_value());
            EXPECT_EQ(lastError(), 0);
            EXPECT_TRUE(verifies(*signature, *page.bytes));
            EXPECT_FALSE(verifies(*signature, *page.otherBytes));

            // The terminating NUL joins the data with its flag.
            ASSERT_EQ(object_->RQCAPIAuth(d.get(), s.get(), p.get(), n.get(), kIncludeNul, 0, &out),
                      kS_OK);
            // With the flag, the signed data is the page's bytes with one zero byte appended.
            const std::optional<std::u16string> withNul = take(out);
            ASSERT_TRUE(withNul.has_value());
            EXPECT_TRUE(verifies(*withNul, *page.bytes + std::string(1, '\0')));
        }
    }
}

TEST_F(Members, AuthResultsAndMissingData) {
    ASSERT_EQ(object_->SetCodePage(65001), kS_OK);
    // A successful Auth comes first, so the null results below cannot be blamed on nothing having
    // been signed yet.
    ASSERT_TRUE(auth(u"results", "CN=Member EC", 0).has_value());
    // Starts as a non-null dummy, so the expected nullptr proves the member wrote the out value.
    Bstr out = reinterpret_cast<Bstr>(1);
    // No member keeps these two; the returned certificate belongs to the
    // second firm's flows only.
    ASSERT_EQ(object_->RQCAPIGetRtnSignature(&out), kS_OK);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(object_->GetSignRtnContent(&out), kS_OK);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(object_->RQCAPIGetRtnCert(&out), kS_OK);
    EXPECT_EQ(out, nullptr);

    Arg none(nullptr), s(u"CN=Member EC"), p(u""), n(u"");
    out = reinterpret_cast<Bstr>(1);
    // Null data clears out and sets 5005. An unknown subject gives no signature and 5010.
    ASSERT_EQ(object_->RQCAPIAuth(none.get(), s.get(), p.get(), n.get(), 0, 0, &out), kS_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(lastError(), kBadArgument);
    EXPECT_FALSE(auth(u"x", "CN=Nobody Here", 0).has_value());
    EXPECT_EQ(lastError(), 5010);
}

TEST_F(Members, AuthWithTokenKeyAndPinArgument) {
    ASSERT_EQ(object_->SetCodePage(65001), kS_OK);
    // The PIN reaches the token through Auth's PIN argument. The signature then verifies over the
    // UTF-8 bytes, since the code page is 65001.
    const std::optional<std::u16string> signature =
        auth(kChineseText, "CN=Member Token", kNoSignatureKeys, kSmartCardProvider,
             certtest::SoftToken::pin());
    ASSERT_TRUE(signature.has_value()) << lastError();
    EXPECT_TRUE(verifies(*signature, kChineseUtf8));
    // A wrong PIN gives no signature and lastError() 5071.
    EXPECT_FALSE(
        auth(kChineseText, "CN=Member Token", kNoSignatureKeys, kSmartCardProvider, "000000")
            .has_value());
    EXPECT_EQ(lastError(), 5071);
}

TEST_F(Members, ComposePKCS7AroundARawSignature) {
    ASSERT_EQ(object_->SetCodePage(65001), kS_OK);
    const std::string dir = certtest::makeTempDir("raw");
    // The data file holds the UTF-8 bytes that RQCAPIComposePKCS7 must hash when given
    // kChineseText with code page 65001.
    certtest::writeText(dir + "/data", kChineseUtf8);
    // Hash code 0 of the member is SHA-1.
    ASSERT_EQ(certtest::run({"openssl", "dgst", "-sha1", "-sign", fx().pki.keyPem("rsa"), "-out",
                             dir + "/sig", dir + "/data"}),
              0);
    // openssl base64 wraps its output into lines, so the member has to accept line breaks in the
    // raw signature text.
    ASSERT_EQ(certtest::run({"openssl", "base64", "-in", dir + "/sig", "-out", dir + "/sig.b64"}),
              0);
    Arg cert(wide(fx().certText("rsa"))), raw(wide(certtest::readText(dir + "/sig.b64"))),
        data(kChineseText);
    Bstr out = nullptr;
    // Wraps the externally made raw signature, the certificate and the converted data into a
    // PKCS#7 message that openssl must verify against the UTF-8 bytes.
    ASSERT_EQ(object_->RQCAPIComposePKCS7(cert.get(), raw.get(), data.get(), 0, &out), kS_OK);
    const std::optional<std::u16string> pkcs7 = take(out);
    ASSERT_TRUE(pkcs7.has_value()) << lastError();
    EXPECT_TRUE(verifies(*pkcs7, kChineseUtf8));

    Arg none(nullptr);
    // A null raw signature gives no message and 5005.
    ASSERT_EQ(object_->RQCAPIComposePKCS7(cert.get(), none.get(), data.get(), 0, &out), kS_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(lastError(), kBadArgument);
}

// ---- Key-usage switch -------------------------------------------------------

// The fixtures' certificates may sign but not encipher keys.
constexpr std::int32_t kKeyEncipherment = 0x20;

TEST_F(Members, CheckKeyUsageDecidesWhetherTheMaskCounts) {
    ASSERT_EQ(object_->SetCodePage(65001), kS_OK);
    Arg subject(u"CN=成員 RSA"), d(kChineseText), p(u""), n(u"");
    Bstr out = nullptr;
    // Puts the switch back to 1 when the test ends, even after a failed ASSERT returns early. The
    // switch is process-wide, as the end of this test shows, so a left-over 0 would change later
    // tests.
    struct Restore {
        IMZTQoCAPINQD* object;
        ~Restore() { object->CheckKeyUsage(1); }
    } restore{object_.get()};

    // Both 1 and 5 count as on and only 0 turns the switch off. When it is on, the RSA
    // certificate, which lacks key encipherment, no longer matches and 5010 results.
    for (std::int32_t check : {1, 0, 5}) {
        SCOPED_TRACE(check);
        const bool honoured = check != 0;
        ASSERT_EQ(object_->CheckKeyUsage(check), kS_OK);
        ASSERT_EQ(object_->RQXCAPISelectCert(subject.get(), 0, kKeyEncipherment, &out), kS_OK);
        const std::optional<std::u16string> serial = take(out);
        EXPECT_EQ(serial.has_value(), !honoured);
        EXPECT_EQ(lastError(), honoured ? 5010 : 0);

        // Auth's second integer argument is the same key-usage mask, filtered the same way.
        ASSERT_EQ(object_->RQCAPIAuth(d.get(), subject.get(), p.get(), n.get(), 0, kKeyEncipherment,
                                      &out),
                  kS_OK);
        const std::optional<std::u16string> signature = take(out);
        EXPECT_EQ(signature.has_value(), !honoured);
        if (signature)
            EXPECT_TRUE(verifies(*signature, kChineseUtf8));
        else
            EXPECT_EQ(lastError(), 5010);
    }
    // Another object of the process sees the same switch.
    ASSERT_EQ(object_->CheckKeyUsage(0), kS_OK);
    // A second object, created after the switch was set to 0 through the first, still selects the
    // certificate despite the mask.
    ComPtr<IMZTQoCAPINQD> other;
    ASSERT_EQ(comCreateInstance(kCLSID_MZTQoCAPINQD, nullptr, kIID_IMZTQoCAPINQD, other.put()),
              kS_OK);
    ASSERT_EQ(other->SetCodePage(65001), kS_OK);
    ASSERT_EQ(other->RQXCAPISelectCert(subject.get(), 0, kKeyEncipherment, &out), kS_OK);
    EXPECT_EQ(take(out), u"5A01");
}

// ---- Code page 0 -------------------------------------------------------------

// An object that never sets a code page, as most pages use it. ctest also
// runs these without LANG, with LANG=C and with a locale that is not
// installed: the conversions must still be UTF-8 there.
class DefaultCodePage : public Members {
protected:
    // Removes the machine code-page value. The status is ignored because only
    // TheMachineSettingStillNamesBig5 writes it.
    void TearDown() override {
        // Cleanup only: a value a test removed itself is not there any more.
        (void)regDeleteValue(Hive::LocalMachine, kSystemCodePageKey, kSystemCodePageValue);
        Members::TearDown();
    }
};

TEST_F(DefaultCodePage, ChineseFiltersMatchAndTheTextIsSignedAsUtf8) {
    // Without SetCodePage, the Chinese subject filter still matches, and the text is signed as its
    // UTF-8 bytes.
    Arg subject(u"CN=成員 RSA"), d(kChineseText), p(u""), n(u"");
    Bstr out = nullptr;
    ASSERT_EQ(object_->RQXCAPISelectCert(subject.get(), 0, 0, &out), kS_OK);
    EXPECT_EQ(take(out), u"5A01");
    EXPECT_EQ(lastError(), 0);

    ASSERT_EQ(object_->RQCAPIAuth(d.get(), subject.get(), p.get(), n.get(), 0, 0, &out), kS_OK);
    const std::optional<std::u16string> signature = take(out);
    ASSERT_TRUE(signature.has_value()) << lastError();
    EXPECT_TRUE(verifies(*signature, kChineseUtf8));
}

TEST_F(DefaultCodePage, TheMachineSettingStillNamesBig5) {
    // Machine value 950 is read by an object left at code page 0.
    ASSERT_EQ(regSetValue(Hive::LocalMachine, kSystemCodePageKey, kSystemCodePageValue,
                          RegValue::dword(950)),
              RegStatus::Ok);
    Arg subject(u"CN=成員 RSA"), d(kChineseText), p(u""), n(u"");
    Bstr out = nullptr;
    // The filter is UTF-16 and still matches, but the signed bytes must now be kChineseBig5.
    ASSERT_EQ(object_->RQXCAPISelectCert(subject.get(), 0, 0, &out), kS_OK);
    EXPECT_EQ(take(out), u"5A01");

    ASSERT_EQ(object_->RQCAPIAuth(d.get(), subject.get(), p.get(), n.get(), 0, 0, &out), kS_OK);
    const std::optional<std::u16string> signature = take(out);
    ASSERT_TRUE(signature.has_value()) << lastError();
    EXPECT_TRUE(verifies(*signature, kChineseBig5));
}

} // namespace
