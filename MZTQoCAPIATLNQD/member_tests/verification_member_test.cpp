// The verification and PKCS#7 members as a caller sees them: messages made
// by `openssl cms -sign` and by the component's own RQCAPIAuth, verified,
// tampered with and taken apart; signed content written to a page's file.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cert_test_support.h"
#include "member_support.h"
#include "mztqocapi/imztqocapinqd.h"
#include "platform/cert_store.h"
#include "platform/certificate.h"
#include "platform/key_provider.h"

using namespace qo::platform;
using member_test::Arg;
using member_test::wide;

namespace {

// Auth and Verify flag: the data includes a trailing zero byte.
constexpr std::int32_t kIncludeNul = 0x40000;
// Verify flag for a message that carries no content, whose data comes from the data argument.
constexpr std::int32_t kDetached = 0x4000;
// PureVerify's hash argument. Digest code 4 is the one the certificate-digest test reads as
// SHA-256.
constexpr std::int32_t kSha256OfData = 0x10000 | 4;
constexpr int kBadArgument = 5005;
// Statuses from RQCAPIVerifiedContent2File: the file could not be created, or the path was
// refused.
constexpr int kFileNotCreated = 5902;
constexpr int kPathRefused = 5906;

// Truncates each code unit to a char, so it is exact only for ASCII results such as base64 or
// kTextBytes. nullopt means the member returned nothing.
std::optional<std::string> takeAscii(Bstr& s) {
    if (s == nullptr)
        return std::nullopt;
    std::string text;
    for (std::uint32_t i = 0; i < bstrLength(s); ++i)
        text += static_cast<char>(s[i]);
    bstrFree(s);
    s = nullptr;
    return text;
}

// Drops CR, LF and spaces, so base64 wrapped into PEM lines compares equal to the same base64 on
// one line.
std::string withoutSpace(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ')
            out += c;
    return out;
}

// EVP_EncodeBlock writes 4 characters per 3 input bytes plus a NUL and no line breaks. For
// example, 10 bytes need 4*4+1 = 17 characters and return length 16, which the resize keeps.
std::string base64(const std::vector<std::uint8_t>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// The base64 body of a PEM certificate, on one line.
std::string pemBody(const std::string& pem) {
    // Takes the text between the BEGIN and END markers and removes its line breaks.
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::size_t start = pem.find(begin) + begin.size();
    return withoutSpace(pem.substr(start, pem.find("-----END CERTIFICATE-----") - start));
}

// The signature value of the first signer of a DER message, and the same
// message with one bit of that value changed.
struct SignatureValue {
    std::vector<std::uint8_t> value;
    std::vector<std::uint8_t> tamperedMessage;
};

// Parses the DER message, copies the first signer's signature, flips the low bit of its middle
// byte, writes it back into the parsed structure and re-encodes. For example, a 256-byte RSA
// signature gets byte 128 changed. On a parse failure, the failed expectation is recorded and an
// empty result is returned.
SignatureValue signatureValue(const std::vector<std::uint8_t>& der) {
    const unsigned char* in = der.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &in, static_cast<long>(der.size()));
    EXPECT_NE(cms, nullptr);
    SignatureValue out;
    if (cms == nullptr)
        return out;
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(signer);
    const unsigned char* bytes = ASN1_STRING_get0_data(signature);
    out.value.assign(bytes, bytes + ASN1_STRING_length(signature));
    std::vector<std::uint8_t> changed = out.value;
    changed[changed.size() / 2] ^= 0x01;
    EXPECT_EQ(ASN1_OCTET_STRING_set(signature, changed.data(), static_cast<int>(changed.size())),
              1);
    unsigned char* tampered = nullptr;
    // Re-encoding the modified structure leaves every other part of the message as it was.
    const int length = i2d_CMS_ContentInfo(cms, &tampered);
    out.tamperedMessage.assign(tampered, tampered + length);
    OPENSSL_free(tampered);
    CMS_ContentInfo_free(cms);
    return out;
}

// Only the RSA certificate is imported into the store with a key container. The EC certificate and
// key exist as files, for openssl to sign with.
struct Fixtures {
    certtest::Pki pki{certtest::makeTempDir("fixtures")};
    std::string dir = certtest::makeTempDir("messages");

    Fixtures() {
        using CertRequest = certtest::Pki::CertRequest;
        const char* signing = "digitalSignature,nonRepudiation";
        pki.issue(CertRequest("rsa", "/O=Kelvane Verify/CN=Verify RSA").rsa().usage(signing));
        pki.issue(CertRequest("ec", "/O=Kelvane Verify/CN=Verify EC").usage(signing));
        importSoftware("rsa",
                       {"verify rsa", kEnhancedRsaAesProvider, kProvRsaAes, 0, kKeySpecSignature});
    }

    void importSoftware(const std::string& name, const KeyProvInfo& info) {
        member_test::importSoftware(pki, name, info);
    }

    // `openssl cms -sign` of `data` by the certificate `name`, as DER.
    std::vector<std::uint8_t> cmsSign(const std::string& name, const std::string& data,
                                      bool detached) const {
        // The counter gives each message its own files (m1, m2, …), so a later message never
        // overwrites one a test still uses.
        static int count = 0;
        const std::string stem = dir + "/m" + std::to_string(++count);
        certtest::writeText(stem + ".data", data);
        std::vector<std::string> args = {
            "openssl",   "cms",          "-sign",           "-binary", "-md",
            "sha256",    "-signer",      pki.certPem(name), "-inkey",  pki.keyPem(name),
            "-in",       stem + ".data", "-outform",        "DER",     "-out",
            stem + ".p7"};
        // openssl cms -sign leaves the content out unless -nodetach is given.
        if (!detached)
            args.push_back("-nodetach");
        std::string output;
        EXPECT_EQ(certtest::run(args, &output), 0) << output;
        return certtest::readBytes(stem + ".p7");
    }

    std::string certBody(const std::string& name) const {
        return pemBody(certtest::readText(pki.certPem(name)));
    }
};

Fixtures* gFixtures = nullptr;

class Verification : public member_test::ComponentTest {
protected:
    // ContentFile inherits this, so the guard keeps the fixtures from being made twice.
    static void SetUpTestSuite() {
        if (gFixtures == nullptr)
            gFixtures = new Fixtures;
    }
    void SetUp() override {
        ComponentTest::SetUp();
        // Stops before object_ is used if the base SetUp failed.
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(object_->SetCodePage(65001), kS_OK);
    }

    const Fixtures& fx() const { return *gFixtures; }

    // RQCAPIVerify; its return value must be the last error too.
    std::int32_t verify(const std::string& pkcs7, const std::u16string& data, std::int32_t flags,
                        const std::u16string& subject = u"") {
        // The last two integer arguments are passed as 0. The status is expected both in result
        // and from lastError().
        Arg p(wide(pkcs7)), d(data), s(subject);
        std::int32_t result = -1;
        EXPECT_EQ(object_->RQCAPIVerify(p.get(), d.get(), s.get(), flags, 0, 0, &result), kS_OK);
        EXPECT_EQ(result, lastError());
        return result;
    }

    // Reads what the latest verification left on the object. nullopt means nothing is stored.
    std::optional<std::string> storedSignerCert() {
        Bstr out = nullptr;
        EXPECT_EQ(object_->GetVerifyRtnCert(&out), kS_OK);
        return takeAscii(out);
    }
    std::optional<std::string> storedSignerInfo() {
        Bstr out = nullptr;
        EXPECT_EQ(object_->GetVerifyRtnSignerInfo(&out), kS_OK);
        return takeAscii(out);
    }

    // Passes an empty reserved argument and flag 0. As with verify, the status must also be the
    // last error.
    std::int32_t contentToFile(const std::string& pkcs7, const std::string& path) {
        Arg p(wide(pkcs7)), reserved(u""), out(wide(path));
        std::int32_t result = -1;
        EXPECT_EQ(
            object_->RQCAPIVerifiedContent2File(p.get(), reserved.get(), 0, out.get(), &result),
            kS_OK);
        EXPECT_EQ(result, lastError());
        return result;
    }
};

// ASCII text, so its UTF-8 bytes are exactly kTextBytes.
const std::u16string kText = u"Order 5521: buy 40 shares";
const std::string kTextBytes = "Order 5521: buy 40 shares";

// ---- Verification --------------------------------------------------------------

TEST_F(Verification, OpensslMessagesVerifyAndNameTheirSigner) {
    // Each key type is tried with attached and detached messages. Detached messages are verified
    // with kDetached and take their data from kText.
    for (const char* name : {"rsa", "ec"}) {
        for (bool detached : {false, true}) {
            SCOPED_TRACE(std::string(name) + (detached ? " detached" : " attached"));
            // The stored signer certificate must be the signing certificate's body, whatever line
            // breaks the member uses.
            const std::string pkcs7 = base64(fx().cmsSign(name, kTextBytes, detached));
            const std::int32_t flags = detached ? kDetached : 0;
            ASSERT_EQ(verify(pkcs7, kText, flags), 0);
            const std::optional<std::string> cert = storedSignerCert();
            ASSERT_TRUE(cert.has_value());
            EXPECT_EQ(withoutSpace(*cert), fx().certBody(name));
            const std::optional<std::string> info = storedSignerInfo();
            ASSERT_TRUE(info.has_value());
            EXPECT_FALSE(info->empty());

            // One character of the data changed.
            EXPECT_NE(verify(pkcs7, u"Order 5521: buy 41 shares", flags), 0);
            // A bit of the signature value changed.
            const std::string tampered =
                base64(signatureValue(fx().cmsSign(name, kTextBytes, detached)).tamperedMessage);
            // The tampered message comes from a fresh signature, and its failure must also clear
            // the stored signer.
            EXPECT_NE(verify(tampered, kText, flags), 0);
            EXPECT_EQ(storedSignerCert(), std::nullopt);
        }
    }
}

TEST_F(Verification, DataAndSubjectAreChecked) {
    // An attached message carries its content; given data must equal it, or 5037 results. Empty
    // data counts as zero bytes, so it fails against kText and passes for a message over nothing.
    const std::string attached = base64(fx().cmsSign("rsa", kTextBytes, false));
    const std::string detached = base64(fx().cmsSign("rsa", kTextBytes, true));
    // An attached message carries its content; data given must equal it,
    // and empty data is data: zero bytes.
    EXPECT_EQ(verify(attached, kText, 0), 0);
    EXPECT_EQ(verify(attached, u"something else", 0), 5037);
    EXPECT_EQ(verify(attached, u"", 0), 5037);
    EXPECT_EQ(verify(base64(fx().cmsSign("rsa", "", false)), u"", 0), 0);
    // A detached one needs it.
    EXPECT_NE(verify(detached, u"", kDetached), 0);
    // A subject filter must match the signer for the message to verify.
    EXPECT_EQ(verify(attached, kText, 0, u"CN=Verify RSA"), 0);
    EXPECT_NE(verify(attached, kText, 0, u"CN=Somebody Else"), 0);

    // A null data, subject or message BSTR gives 5005, while an empty subject BSTR is accepted.
    Arg p(wide(attached)), none(nullptr), d(kText), s(u"");
    std::int32_t result = -1;
    ASSERT_EQ(object_->RQCAPIVerify(p.get(), none.get(), s.get(), 0, 0, 0, &result), kS_OK);
    EXPECT_EQ(result, kBadArgument);
    ASSERT_EQ(object_->RQCAPIVerify(p.get(), d.get(), none.get(), 0, 0, 0, &result), kS_OK);
    EXPECT_EQ(result, kBadArgument);
    ASSERT_EQ(object_->RQCAPIVerify(none.get(), d.get(), s.get(), 0, 0, 0, &result), kS_OK);
    EXPECT_EQ(result, kBadArgument);
}

TEST_F(Verification, EveryVerificationReplacesTheStoredSigner) {
    const std::string byRsa = base64(fx().cmsSign("rsa", kTextBytes, false));
    const std::string byEc = base64(fx().cmsSign("ec", kTextBytes, false));
    // A second successful verification replaces both the stored certificate and the stored signer
    // information.
    ASSERT_EQ(verify(byRsa, kText, 0), 0);
    const std::optional<std::string> rsaInfo = storedSignerInfo();
    ASSERT_EQ(verify(byEc, kText, 0), 0);
    EXPECT_EQ(withoutSpace(storedSignerCert().value_or("")), fx().certBody("ec"));
    EXPECT_NE(storedSignerInfo(), rsaInfo);

    // A failure leaves nothing of the earlier success to read back, whether
    // the signature is wrong or the call never got to verify.
    const std::function<std::int32_t()> failures[] = {
        [&] { return verify(byRsa, u"other data", 0); },
        [&] { return verify("not a message", kText, 0); },
        [&] {
            // Null data stops the call before any verification.
            Arg p(wide(byRsa)), none(nullptr), s(u"");
            std::int32_t result = -1;
            EXPECT_EQ(object_->RQCAPIVerify(p.get(), none.get(), s.get(), 0, 0, 0, &result), kS_OK);
            return result;
        },
        [&] {
            // A null code-page name passed to RQCAPIVerifyEx2 fails early as well.
            Arg p(wide(byRsa)), d(kText), none(nullptr), s(u"");
            std::int32_t result = -1;
            EXPECT_EQ(
                object_->RQCAPIVerifyEx2(p.get(), d.get(), none.get(), s.get(), 0, 0, 0, &result),
                kS_OK);
            return result;
        },
    };
    // Each round first re-establishes a stored signer, so its clearing can be blamed on that
    // round's failure alone.
    int round = 0;
    for (const auto& fail : failures) {
        SCOPED_TRACE(++round);
        ASSERT_EQ(verify(byRsa, kText, 0), 0);
        ASSERT_TRUE(storedSignerCert().has_value());
        EXPECT_NE(fail(), 0);
        EXPECT_EQ(storedSignerCert(), std::nullopt);
        EXPECT_EQ(storedSignerInfo(), std::nullopt);
    }
}

TEST_F(Verification, TheComponentsOwnSignatureVerifies) {
    // Only the RSA certificate has a key in the store, so the component signs with it.
    Arg d(kText), s(u"CN=Verify RSA"), p(u""), n(u"");
    for (std::int32_t flags : {0, kIncludeNul}) {
        SCOPED_TRACE(flags);
        Bstr out = nullptr;
        // Flags 0 and kIncludeNul both verify when the same flags are given to Verify with the
        // signer's subject.
        ASSERT_EQ(object_->RQCAPIAuth(d.get(), s.get(), p.get(), n.get(), flags, 0, &out), kS_OK);
        const std::optional<std::string> signature = takeAscii(out);
        ASSERT_TRUE(signature.has_value()) << lastError();
        // Toggling the flag fails: 0 becomes 0x40000 and the reverse, which adds or drops the zero
        // byte in the data.
        EXPECT_EQ(verify(*signature, kText, flags, u"CN=Verify RSA"), 0);
        EXPECT_EQ(withoutSpace(storedSignerCert().value_or("")), fx().certBody("rsa"));
        // The NUL is part of the data or it is not.
        EXPECT_NE(verify(*signature, kText, flags ^ kIncludeNul), 0);
    }
}

TEST_F(Verification, VerifyEx2ReadsTheDataInTheNamedCodePage) {
    const std::u16string text = u"簽章測試資料";
    const std::string big5 = "\xC3\xB1\xB3\xB9\xB4\xFA\xB8\xD5\xB8\xEA\xAE\xC6";
    const std::string utf8 = "簽章測試資料";
    // The code-page argument decides how the UTF-16 text becomes bytes. "MS950" and "ms950-extra"
    // both give the bytes signed in big5, and "UTF-8" or an empty name gives the UTF-8 bytes.
    // Every other pairing fails.
    const struct {
        const std::string* signedBytes;
        std::u16string codePage;
        bool verifies;
    } cases[] = {{&big5, u"MS950", true},  {&big5, u"ms950-extra", true},
                 {&big5, u"UTF-8", false}, {&utf8, u"UTF-8", true},
                 {&utf8, u"", true},       {&utf8, u"MS950", false}};
    // The object's own code page plays no part.
    ASSERT_EQ(object_->SetCodePage(950), kS_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.codePage.begin(), c.codePage.end()));
        // Each case signs a fresh detached EC message over the expected bytes.
        Arg p(wide(base64(fx().cmsSign("ec", *c.signedBytes, true)))), d(text), cp(c.codePage),
            s(u"");
        std::int32_t result = -1;
        ASSERT_EQ(
            object_->RQCAPIVerifyEx2(p.get(), d.get(), cp.get(), s.get(), kDetached, 0, 0, &result),
            kS_OK);
        EXPECT_EQ(result == 0, c.verifies) << result;
    }
}

TEST_F(Verification, PureVerifyChecksARawSignatureWithTheUsersCertificate) {
    // openssl dgst -sign writes a raw signature over the SHA-256 of the data, with no PKCS#7
    // around it.
    const std::string data = fx().dir + "/raw.data";
    const std::string signature = fx().dir + "/raw.sig";
    certtest::writeText(data, kTextBytes);
    ASSERT_EQ(certtest::run({"openssl", "dgst", "-sha256", "-sign", fx().pki.keyPem("rsa"), "-out",
                             signature, data}),
              0);
    std::vector<std::uint8_t> raw = certtest::readBytes(signature);
    const auto pureVerify = [&](const std::vector<std::uint8_t>& sig, const std::u16string& text) {
        // The certificate is found by subject in the store. kSha256OfData tells the member to hash
        // the converted text.
        Arg sg(wide(base64(sig))), d(text), s(u"CN=Verify RSA");
        std::int32_t result = -1;
        EXPECT_EQ(
            object_->RQCAPIPureVerify(sg.get(), d.get(), s.get(), 0, kSha256OfData, 0, &result),
            kS_OK);
        EXPECT_EQ(result, lastError());
        return result;
    };
    EXPECT_EQ(pureVerify(raw, kText), 0);
    EXPECT_NE(pureVerify(raw, u"Order 5521: buy 41 shares"), 0);
    // Flips the low bit of the middle byte, like signatureValue does.
    raw[raw.size() / 2] ^= 0x01;
    EXPECT_NE(pureVerify(raw, kText), 0);
}

// ---- Taking messages apart --------------------------------------------------------

TEST_F(Verification, InspectionMembersReadTheMessage) {
    // An attached EC message, so it carries both the signer certificate and the content.
    const std::vector<std::uint8_t> der = fx().cmsSign("ec", kTextBytes, false);
    const std::string pkcs7 = base64(der);
    Arg p(wide(pkcs7)), reserved(u"");
    Bstr out = nullptr;

    ASSERT_EQ(object_->RQCAPI_PKCS7GetSignerCert(p.get(), 0, 0, &out), kS_OK);
    EXPECT_EQ(withoutSpace(takeAscii(out).value_or("")), fx().certBody("ec"));
    // Signer index 1 does not exist in a one-signer message: no result and a nonzero status.
    ASSERT_EQ(object_->RQCAPI_PKCS7GetSignerCert(p.get(), 1, 0, &out), kS_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(lastError(), 0);

    ASSERT_EQ(object_->RQXCAPIPKCS7GetUserCertificate(p.get(), &out), kS_OK);
    EXPECT_EQ(withoutSpace(takeAscii(out).value_or("")), fx().certBody("ec"));

    // Returns the embedded content without verifying it, as the member's bytes read back as ASCII.
    ASSERT_EQ(object_->RQCAPIGetVerifiedContent(p.get(), reserved.get(), 0, &out), kS_OK);
    EXPECT_EQ(takeAscii(out), kTextBytes);

    // The result must be the base64 of the first signer's signature value.
    ASSERT_EQ(object_->RQCAPIPKCS7GetEncryptedDigest(p.get(), 0, &out), kS_OK);
    EXPECT_EQ(withoutSpace(takeAscii(out).value_or("")), base64(signatureValue(der).value));
    EXPECT_EQ(lastError(), 0);

    // Not a message: nothing, and a status that says so.
    Arg junk(u"bm90IGEgbWVzc2FnZQ=="), none(nullptr);
    // Base64 text that is not a message gives no content and a nonzero status. A null message
    // gives 5005.
    ASSERT_EQ(object_->RQCAPIGetVerifiedContent(junk.get(), reserved.get(), 0, &out), kS_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(lastError(), 0);
    ASSERT_EQ(object_->RQCAPIPKCS7GetEncryptedDigest(none.get(), 0, &out), kS_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(lastError(), kBadArgument);
}

// ---- Content to a file --------------------------------------------------------------

class ContentFile : public Verification {
protected:
    // Each test gets a new folder named after itself under HOME/Documents. Creating Documents may
    // fail because it already exists, but the test folder must be new, so a folder left by an
    // earlier run fails SetUp.
    void SetUp() override {
        Verification::SetUp();
        // A folder of its own in Documents for each test, so that each
        // sees only what it wrote.
        const std::string documents = std::string(std::getenv("HOME")) + "/Documents";
        ::mkdir(documents.c_str(), 0700);
        documents_ =
            documents + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(::mkdir(documents_.c_str(), 0700), 0);
        // A temporary folder outside Documents, used to see that nothing is written there.
        outside_ = certtest::makeTempDir("outside");
    }

    // The names in a folder, to see that no temporary file stays behind.
    static std::vector<std::string> names(const std::string& folder) {
        // ls -A lists hidden names but not . and .., and ends every line with '\n', so each name
        // is collected.
        std::string listing;
        EXPECT_EQ(certtest::run({"ls", "-A", folder}, &listing), 0);
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t end; (end = listing.find('\n', start)) != std::string::npos;
             start = end + 1)
            out.push_back(listing.substr(start, end - start));
        return out;
    }

    std::string documents_;
    std::string outside_;
};

TEST_F(ContentFile, BinaryContentReachesTheFileUnchanged) {
    // The content includes zero bytes, CR LF, 0x1A and bytes above 0x7F. sizeof minus one drops
    // only the literal's own terminating NUL.
    const char bytes[] = "\0\x01\xFF\xFE\r\n\x1A\0after the NUL \x80\x81";
    const std::string content(bytes, sizeof bytes - 1);
    const std::string pkcs7 = base64(fx().cmsSign("rsa", content, false));
    const std::string target = documents_ + "/content.bin";
    // The old content is longer than the new, so any old bytes left after the write would show in
    // the comparison.
    certtest::writeText(target, "the old content, longer than the new one by far");

    ASSERT_EQ(contentToFile(pkcs7, target), 0);
    const std::vector<std::uint8_t> written = certtest::readBytes(target);
    EXPECT_EQ(std::string(written.begin(), written.end()), content);
    // Exactly one name in the folder, so no temporary file stays next to the target.
    EXPECT_EQ(names(documents_), std::vector<std::string>{"content.bin"});
}

TEST_F(ContentFile, NothingIsWrittenWithoutContentOrOutsideTheAllowedFolders) {
    // An empty message and a detached one that carries no content both report 0, but neither
    // writes a file.
    const std::string pkcs7 = base64(fx().cmsSign("rsa", kTextBytes, false));
    // Without a message, and for a detached message that carries none.
    EXPECT_EQ(contentToFile("", documents_ + "/none.txt"), 0);
    EXPECT_EQ(
        contentToFile(base64(fx().cmsSign("rsa", kTextBytes, true)), documents_ + "/detached.txt"),
        0);
    EXPECT_FALSE(certtest::exists(documents_ + "/none.txt"));
    EXPECT_FALSE(certtest::exists(documents_ + "/detached.txt"));

    // Refused with 5906: a folder outside Documents, a relative name and a name starting with a
    // dot. A missing subfolder inside Documents gives 5902 instead.
    EXPECT_EQ(contentToFile(pkcs7, outside_ + "/out.txt"), kPathRefused);
    EXPECT_EQ(contentToFile(pkcs7, "content.txt"), kPathRefused);
    EXPECT_EQ(contentToFile(pkcs7, documents_ + "/.hidden"), kPathRefused);
    EXPECT_EQ(contentToFile(pkcs7, documents_ + "/no such folder/out.txt"), kFileNotCreated);
    EXPECT_TRUE(names(outside_).empty());
    EXPECT_TRUE(names(documents_).empty());

    Arg p(wide(pkcs7)), reserved(u""), none(nullptr);
    std::int32_t result = -1;
    ASSERT_EQ(object_->RQCAPIVerifiedContent2File(p.get(), reserved.get(), 0, none.get(), &result),
              kS_OK);
    // A null path gives 5005.
    EXPECT_EQ(result, kBadArgument);
}

TEST_F(ContentFile, ALinkPlantedAtTheTargetIsNeverWrittenThrough) {
    const std::string pkcs7 = base64(fx().cmsSign("rsa", kTextBytes, false));
    struct Case {
        const char* name;
        std::string pointsTo; // what the planted link names
        bool exists;          // whether that file exists beforehand
    };
    // The link is tried pointing at an existing file outside, a file outside not created yet, and
    // an existing file inside the test folder. All three are refused.
    const Case cases[] = {
        {"outside", outside_ + "/victim", true},
        {"outside, not there yet", outside_ + "/created", false},
        {"inside the allowed folder", documents_ + "/other.txt", true},
    };
    for (const Case& c : cases) {
        if (c.exists)
            certtest::writeText(c.pointsTo, "untouched");
        const std::string link = documents_ + "/link.txt";
        ::unlink(link.c_str());
        // link.txt is removed first, because the previous case left its link there and symlink
        // fails on an existing name.
        ASSERT_EQ(::symlink(c.pointsTo.c_str(), link.c_str()), 0) << c.name;
        EXPECT_EQ(contentToFile(pkcs7, link), kPathRefused) << c.name;
        // Nothing written through the link, and the link itself left alone.
        if (c.exists)
            EXPECT_EQ(certtest::readText(c.pointsTo), "untouched") << c.name;
        else
            EXPECT_FALSE(certtest::exists(c.pointsTo)) << c.name;
        // lstat does not follow the link, so this checks that the link itself is still a symbolic
        // link and was not replaced by a file.
        struct stat st {};
        ASSERT_EQ(::lstat(link.c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name;
    }
}

} // namespace
