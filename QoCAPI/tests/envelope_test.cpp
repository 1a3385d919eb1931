// Envelopes and raw RSA of the crypto layers, checked against the openssl
// command line on the other side: what the layers make, openssl opens, and
// what openssl makes, the layers open with a software container's key and
// with a SoftHSM2 token's key.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "cert_test_support.h"
#include "platform/cert_store.h"
#include "qocapi/encryption.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qocapi_state.h"
#include "qocapi/qoxcapi.h"
#include "qocapi/signing.h"
#include "qocapi/verification.h"
#include "qocapi_world.h"
#include "status.h"

using namespace qo::platform;
using qotest::world;

using qotest::Blob;
using qotest::Handle;

using qotest::bytesOf;

namespace {

using Bytes = std::vector<std::uint8_t>;

const KeyProvInfo kRecipientKey{"envelope rsa", kEnhancedRsaAesProvider, kProvRsaAes, 0,
                                kKeySpecExchange};

// "envrsa": an RSA recipient whose key is in a software container and whose
// certificate is in the user's personal store; "envec": an EC certificate;
// "envnokey": an RSA certificate whose key is in no store.
void setUpRecipients() {
    static bool done = false;
    if (done)
        return;
    done = true;
    certtest::Pki& pki = world().pki;
    using CertRequest = certtest::Pki::CertRequest;
    pki.issue(CertRequest("envrsa", "/O=Kelvane/CN=Envelope RSA").rsa().usage("keyEncipherment"));
    pki.issue(CertRequest("envec", "/O=Kelvane/CN=Envelope EC").usage("keyAgreement"));
    pki.issue(CertRequest("envnokey", "/O=Kelvane/CN=Envelope Elsewhere").rsa());
    EVP_PKEY* key = certtest::readKey(pki.keyPem("envrsa"));
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(importKey(kRecipientKey.provider, kRecipientKey.container, false, key,
                        kRecipientKey.keySpec, false, nullptr),
              CertStatus::Ok);
    EVP_PKEY_free(key);
    QoCertContext cert = qotest::certificate("envrsa");
    cert.properties().keyProv = kRecipientKey;
    std::unique_ptr<CertStore> store;
    ASSERT_EQ(openSystemStore(StoreLocation::CurrentUser, "My", true, store), CertStatus::Ok);
    ASSERT_EQ(store->add(cert, AddMode::ReplaceExisting), CertStatus::Ok);
}

std::string certText(const std::string& name) {
    return certtest::readText(world().pki.certPem(name));
}

// `openssl cms -encrypt` of `data` to the certificate, as base64.
std::string opensslEnvelope(const std::string& cipher, const std::string& cert, const Bytes& data) {
    const std::string dir = certtest::makeTempDir("envelope");
    certtest::writeBytes(dir + "/in", data);
    EXPECT_EQ(certtest::run({"openssl", "cms", "-encrypt", "-binary", "-provider", "legacy",
                             "-provider", "default", "-" + cipher, "-in", dir + "/in", "-outform",
                             "DER", "-out", dir + "/out", world().pki.certPem(cert)}),
              0);
    const Bytes der = certtest::readBytes(dir + "/out");
    Blob text;
    EXPECT_EQ(qobase64_encode(der.data(), der.size(), &text.b), 0);
    return text.text();
}

// `openssl cms -decrypt` with the recipient's key file; empty on failure.
Bytes opensslOpen(const Bytes& der, const std::string& name) {
    const std::string dir = certtest::makeTempDir("open");
    certtest::writeBytes(dir + "/in", der);
    if (certtest::run({"openssl", "cms", "-decrypt", "-provider", "legacy", "-provider", "default",
                       "-inform", "DER", "-in", dir + "/in", "-inkey", world().pki.keyPem(name),
                       "-recip", world().pki.certPem(name), "-out", dir + "/out"}) != 0)
        return {};
    return certtest::readBytes(dir + "/out");
}

int decryptEnvelope(const std::string& base64, Bytes& content, std::string* recipientCn = nullptr,
                    std::uint32_t keyUsage = 0) {
    Blob out;
    Handle recipient;
    const int status =
        QoXCAPI_DecryptEnvelope(base64.c_str(), base64.size(), keyUsage, &out.b, &recipient.h);
    content = out.bytes();
    if (recipientCn != nullptr)
        *recipientCn = status == 0 ? qotest::commonName(recipient.h) : "";
    return status;
}

int typedPin(std::uintptr_t, std::uint32_t, char* buffer, std::size_t capacity) {
    std::snprintf(buffer, capacity, "%s", certtest::SoftToken::pin());
    return 0;
}

} // namespace

TEST(Envelope, OpensslAndTheLayersOpenEachOthersEnvelopes) {
    setUpRecipients();
    // Past the first 10240-byte try, with every byte value.
    Bytes large(20000);
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<std::uint8_t>(i * 7);
    const struct {
        std::uint32_t code;
        const char* cipher;
    } cases[] = {{QO_ENVELOPE_DES, "des-cbc"},
                 {QO_ENVELOPE_RC4_ALT, "rc4"},
                 {QO_ENVELOPE_AES256, "aes-256-cbc"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cipher);
        for (const Bytes& data : {bytesOf("short text"), large}) {
            Blob made;
            ASSERT_EQ(QoXCAPI_EncryptToCertificate(certText("envrsa").c_str(), data.data(),
                                                   data.size(), c.code, &made.b),
                      0);
            Blob der;
            ASSERT_EQ(
                qobase64_decode(reinterpret_cast<const char*>(made.b.data), made.b.length, &der.b),
                0);
            EXPECT_EQ(opensslOpen(der.bytes(), "envrsa"), data);

            Bytes content;
            std::string recipient;
            ASSERT_EQ(
                decryptEnvelope(opensslEnvelope(c.cipher, "envrsa", data), content, &recipient), 0);
            EXPECT_EQ(content, data);
            EXPECT_EQ(recipient, "Envelope RSA");
        }
    }
}

TEST(Envelope, TokenKeyOpensAfterThePinDialog) {
    setUpRecipients();
    const Bytes data = bytesOf("for the card holder");
    const std::string envelope = opensslEnvelope("aes-128-cbc", "tokrsa", data);
    Bytes content;
    qoxCAPISetPasswordDialog(nullptr);
    EXPECT_EQ(decryptEnvelope(envelope, content), kStatusCancelled);
    EXPECT_TRUE(content.empty());
    qoxCAPISetPasswordDialog(typedPin);
    std::string recipient;
    EXPECT_EQ(decryptEnvelope(envelope, content, &recipient), 0);
    qoxCAPISetPasswordDialog(nullptr);
    EXPECT_EQ(content, data);
    EXPECT_EQ(recipient, "Token RSA");
}

TEST(Envelope, RefusesWhatItCannotMakeOrOpen) {
    setUpRecipients();
    const Bytes data = bytesOf("data");
    Blob out;
    for (std::uint32_t code : {3u, 8u, 0xFFFFFFFFu})
        EXPECT_EQ(QoXCAPI_EncryptToCertificate(certText("envrsa").c_str(), data.data(), data.size(),
                                               code, &out.b),
                  kStatusBadArgument)
            << code;
    // Key transport needs an RSA key.
    EXPECT_EQ(QoXCAPI_EncryptToCertificate(certText("envec").c_str(), data.data(), data.size(),
                                           QO_ENVELOPE_AES128, &out.b),
              kStatusEncryptFailed);
    EXPECT_EQ(QoXCAPI_EncryptToCertificate("AAAAAAAA", data.data(), data.size(), QO_ENVELOPE_AES128,
                                           &out.b),
              kStatusCertificateUndecodable);

    Bytes content;
    // To a certificate whose key is nowhere in the stores.
    EXPECT_EQ(decryptEnvelope(opensslEnvelope("aes-128-cbc", "envnokey", data), content),
              kStatusNoPrivateKey);
    // Not an envelope, bad base64, a truncated and a tampered one.
    EXPECT_EQ(decryptEnvelope("AAAAAAAA", content), kStatusDecryptFailed);
    EXPECT_EQ(decryptEnvelope("@@@", content), kStatusBadBase64);
    // 40 bytes: three AES blocks, the last ending in eight padding bytes.
    const std::string envelope =
        opensslEnvelope("aes-128-cbc", "envrsa", bytesOf(std::string(40, 'x')));
    Blob der;
    ASSERT_EQ(qobase64_decode(envelope.c_str(), envelope.size(), &der.b), 0);
    Bytes bytes = der.bytes();
    Bytes truncated(bytes.begin(), bytes.end() - 20);
    Bytes tampered = bytes;
    // The next-to-last block's last byte flips the padding length byte
    // (garbling the last block itself would pass its padding check one
    // time in 256).
    tampered[tampered.size() - 17] ^= 0x55;
    for (const Bytes* bad : {&truncated, &tampered}) {
        Blob text;
        ASSERT_EQ(qobase64_encode(bad->data(), bad->size(), &text.b), 0);
        EXPECT_EQ(decryptEnvelope(text.text(), content), kStatusDecryptFailed);
        EXPECT_TRUE(content.empty());
    }
    // The recipient's certificate allows key encipherment only.
    EXPECT_EQ(decryptEnvelope(envelope, content, nullptr, QO_KU_KEY_ENCIPHERMENT), 0);
    EXPECT_EQ(decryptEnvelope(envelope, content, nullptr, QO_KU_DIGITAL_SIGNATURE),
              kStatusKeyUsageMissing);
    EXPECT_TRUE(content.empty());
}

TEST(RawRsa, AgreesWithOpensslPkeyutl) {
    setUpRecipients();
    const Bytes data = bytesOf("raw secret 32 bytes long.......!");
    const std::string dir = certtest::makeTempDir("rawrsa");

    // The layers encrypt, openssl decrypts with the key file.
    Handle cert;
    Handle publicKey;
    ASSERT_EQ(QoXCAPI_GetUserCertificate("CN=Envelope RSA", nullptr, nullptr, 0, 0, &cert.h), 0);
    ASSERT_EQ(QoXCAPI_CertGetPublicKey(cert.h, &publicKey.h), 0);
    Blob cipher;
    ASSERT_EQ(QoXCAPI_PublicEncrypt(publicKey.h, data.data(), data.size(), &cipher.b), 0);
    EXPECT_EQ(cipher.b.length, 256u);
    certtest::writeBytes(dir + "/cipher", cipher.bytes());
    ASSERT_EQ(
        certtest::run({"openssl", "pkeyutl", "-decrypt", "-inkey", world().pki.keyPem("envrsa"),
                       "-in", dir + "/cipher", "-out", dir + "/plain"}),
        0);
    EXPECT_EQ(certtest::readBytes(dir + "/plain"), data);

    // openssl encrypts to the token's certificate, the token decrypts.
    certtest::writeBytes(dir + "/data", data);
    ASSERT_EQ(certtest::run({"openssl", "pkeyutl", "-encrypt", "-certin", "-inkey",
                             world().pki.certPem("tokrsa"), "-in", dir + "/data", "-out",
                             dir + "/tokcipher"}),
              0);
    const Bytes tokenCipher = certtest::readBytes(dir + "/tokcipher");
    Handle tokenCert;
    Handle tokenKey;
    ASSERT_EQ(QoXCAPI_GetUserCertificate("CN=Token RSA", nullptr, nullptr, 0, 0, &tokenCert.h), 0);
    ASSERT_EQ(QoXCAPI_GetPrivateKey(tokenCert.h, &tokenKey.h), 0);
    ASSERT_EQ(QoXCAPI_SetPrivateKeyPin(tokenKey.h, certtest::SoftToken::pin(), 0), 0);
    Blob plain;
    ASSERT_EQ(QoXCAPI_PrivateDecrypt(tokenKey.h, tokenCipher.data(), tokenCipher.size(), &plain.b),
              0);
    EXPECT_EQ(plain.bytes(), data);
    Bytes wrong = tokenCipher;
    wrong[10] ^= 1;
    Blob none;
    EXPECT_EQ(QoXCAPI_PrivateDecrypt(tokenKey.h, wrong.data(), wrong.size(), &none.b),
              kStatusDecryptFailed);

    // A caller's buffer shorter than the key, and keys that are not RSA.
    unsigned char small[16];
    QoBlob given{sizeof small, small};
    EXPECT_EQ(QoXCAPI_PublicEncrypt(publicKey.h, data.data(), data.size(), &given),
              kStatusBufferTooSmall);
    Handle ecKey;
    Handle ecCert;
    ASSERT_EQ(
        QoXCAPI_DecodeObject(QO_HANDLE_CERTIFICATE,
                             reinterpret_cast<const unsigned char*>(certText("envec").c_str()),
                             certText("envec").size(), QO_CODEC_TEXT_IN, &ecCert.h),
        0);
    ASSERT_EQ(QoXCAPI_CertGetPublicKey(ecCert.h, &ecKey.h), 0);
    EXPECT_EQ(QoXCAPI_PublicEncrypt(ecKey.h, data.data(), data.size(), &cipher.b),
              kStatusNotRsaKey);
}
