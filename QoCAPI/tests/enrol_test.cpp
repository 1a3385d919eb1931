// Enrolment in the crypto layers: the DN and subjectAltName texts, request
// contents by key type and hash name (read back by `openssl req -text`),
// installation refusals and the provider list.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "cert_test_support.h"
#include "platform/key_provider.h"
#include "qocapi/enrolment.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi_world.h"
#include "status.h"

using namespace qo::platform;
using qotest::Blob;

namespace {

// Parses the DN text into DER and then back into an X509_NAME so that the test can inspect
// entries; any parse failure gives null. d2i_X509_NAME advances the pointer it is given, so a copy
// of the data pointer is passed.
OsslPtr<X509_NAME> parsed(const char* dn) {
    Blob der;
    if (qoxCAPIParseDN(dn, &der.b) != 0)
        return nullptr;
    const unsigned char* cursor = der.b.data;
    return OsslPtr<X509_NAME>(d2i_X509_NAME(nullptr, &cursor, static_cast<long>(der.b.length)));
}

// `openssl req -text` of a base64 request.
std::string requestText(const Blob& base64) {
    // Decodes the base64 request to DER, writes it to a temporary file and returns openssl's text
    // dump. -verify also checks the request's self-signature, and openssl's output is printed if
    // the run fails.
    const std::string dir = certtest::makeTempDir("enrolreq");
    Blob der;
    EXPECT_EQ(
        qobase64_decode(reinterpret_cast<const char*>(base64.b.data), base64.b.length, &der.b), 0);
    certtest::writeBytes(dir + "/req.der", der.bytes());
    std::string text;
    EXPECT_EQ(certtest::run({"openssl", "req", "-inform", "DER", "-in", dir + "/req.der", "-verify",
                             "-text", "-noout"},
                            &text),
              0)
        << text;
    return text;
}

} // namespace

TEST(EnrolDn, EscapedCommasOwnRdnsAndStringTypes) {
    // Spaces around keys and values are trimmed and "\," keeps a comma in the value. The lowercase
    // key c is accepted and the unknown key X is dropped, leaving three entries.
    OsslPtr<X509_NAME> name = parsed(" CN = Chen\\, Ltd. ,OU=Desk 3, c=TW, X=ignored");
    ASSERT_TRUE(name);
    ASSERT_EQ(X509_NAME_entry_count(name.get()), 3);
    const auto entry = [&](int i) { return X509_NAME_get_entry(name.get(), i); };
    const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(entry(0));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                          ASN1_STRING_length(cn)),
              "Chen, Ltd.");
    // An ASCII value becomes a PrintableString.
    EXPECT_EQ(ASN1_STRING_type(cn), V_ASN1_PRINTABLESTRING);
    // Entry 1's set index is 1, so CN and OU sit in separate RDNs.
    EXPECT_EQ(X509_NAME_ENTRY_set(entry(1)), 1); // each attribute its own RDN
    EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(entry(2))), V_ASN1_PRINTABLESTRING);

    OsslPtr<X509_NAME> chinese = parsed("CN=王小明, C=TW, E=a@b.example");
    ASSERT_TRUE(chinese);
    // A non-ASCII CN is stored as a BMPString, and the E attribute below as an IA5String.
    EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(chinese.get(), 0))),
              V_ASN1_BMPSTRING);
    EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(chinese.get(), 2))),
              V_ASN1_IA5STRING);

    // Empty text, text holding only an unknown key and text without "=" are all refused.
    for (const char* bad : {"", "X=1", "no equals sign"})
        EXPECT_FALSE(parsed(bad)) << bad;
}

TEST(EnrolRequest, KeyUsageAndSignatureFollowKeySpecAndHash) {
    const struct {
        const char* provider;
        std::int32_t type;
        std::uint32_t keySpec;
        std::uint32_t flags;
        const char* hash;
        const char* usage;
        const char* algorithm;
    } cases[] = {
        {kEnhancedRsaAesProvider, 24, 1, 0, "SHA256", "Key Encipherment, Data Encipherment",
         "sha256WithRSAEncryption"},
        {kEnhancedRsaAesProvider, 24, 2, 0, "", "Digital Signature", "sha1WithRSAEncryption"},
        {kSoftwareKeyStorageProvider, 0, 2, 384u << 16, "SHA384", "Digital Signature",
         "ecdsa-with-SHA384"},
    };
    // keySpec 1 gives key and data encipherment and keySpec 2 gives digital signature. An empty
    // hash name falls back to SHA-1. For the key storage provider the upper 16 bits of flags carry
    // the key size, here 384.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm);
        Blob request;
        // The alternative names text lists prefix:value pairs, and the msUPN entry shows up as an
        // otherName UPN.
        ASSERT_EQ(QoXCAPI_CreatePKCS10("CN=Request Test, O=Kelvane", c.type, c.provider, c.keySpec,
                                       c.flags, "DNS:req.example, msUPN:user@corp.example", c.hash,
                                       nullptr, nullptr, &request.b),
                  0);
        const std::string text = requestText(request);
        EXPECT_NE(text.find("X509v3 Key Usage: critical"), std::string::npos) << text;
        EXPECT_NE(text.find(c.usage), std::string::npos) << text;
        EXPECT_NE(text.find(c.algorithm), std::string::npos) << text;
        EXPECT_NE(text.find("DNS:req.example"), std::string::npos) << text;
        EXPECT_NE(text.find("othername: UPN:"), std::string::npos) << text;
        // Only the EC case sets a size in flags, so only that case is checked for its bit length.
        if (c.flags != 0) {
            EXPECT_NE(text.find("384 bit"), std::string::npos) << text;
        }
    }
}

TEST(EnrolInstall, RefusalsAndTheProviderList) {
    // A certificate whose key is nowhere.
    const std::string cert = certtest::readText(qotest::world().pki.certPem("plain"));
    std::uint32_t systemError = 0;
    // The plain certificate's key is in no store, so installing it is refused and a system error
    // code is written to systemError.
    EXPECT_EQ(QoXCAPI_AcceptPKCS7(cert.c_str(), 0, nullptr, nullptr, &systemError),
              kStatusKeyMismatch);
    EXPECT_EQ(systemError, 0x80092009u);
    EXPECT_EQ(QoXCAPI_AcceptPKCS7("not a certificate", 0, nullptr, nullptr, nullptr),
              kStatusCertificateUndecodable);
    // A subject or names the request cannot carry make no key.
    Blob request;
    // An empty subject and an alternative name with an unknown prefix both fail before any request
    // comes out.
    EXPECT_EQ(QoXCAPI_CreatePKCS10("", 24, kEnhancedRsaAesProvider, 1, 0, nullptr, nullptr, nullptr,
                                   nullptr, &request.b),
              kStatusSystemFailure);
    EXPECT_EQ(QoXCAPI_CreatePKCS10("CN=x", 24, kEnhancedRsaAesProvider, 1, 0, "FAX:123", nullptr,
                                   nullptr, nullptr, &request.b),
              kStatusSystemFailure);
    // A null provider name is refused as a bad argument, and so is the 16384 key size in the next
    // call.
    EXPECT_EQ(QoXCAPI_CreatePKCS10("CN=x", 24, nullptr, 1, 0, nullptr, nullptr, nullptr, nullptr,
                                   &request.b),
              kStatusBadArgument);
    // A giant key would hold the gateway for minutes.
    EXPECT_EQ(QoXCAPI_CreatePKCS10("CN=x", 24, kEnhancedRsaAesProvider, 1, 16384u << 16, nullptr,
                                   nullptr, nullptr, nullptr, &request.b),
              kStatusBadArgument);

    char* name = nullptr;
    // First argument 1 lists providers such as the RSA full type one found here, and 0 lists key
    // storage providers; the second argument is the index.
    ASSERT_EQ(QoXCAPI_EnumProviders(1, 0, &name), 0);
    std::string first = name;
    qoxCAPIFree(name);
    const ProviderInfo* info = findProvider(first);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->type, kProvRsaFull);
    ASSERT_EQ(QoXCAPI_EnumProviders(0, 0, &name), 0);
    EXPECT_TRUE(findProvider(name) != nullptr && findProvider(name)->keyStorage) << name;
    qoxCAPIFree(name);
    // An index past the list fails and leaves the name null.
    EXPECT_EQ(QoXCAPI_EnumProviders(1, 99, &name), kStatusSystemFailure);
    EXPECT_EQ(name, nullptr);
}
