// Key pairs with their certificates written onto a PKCS#11 token: what
// pkcs11-tool finds there, and the key used through this system's token view.
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <sstream>
#include <unistd.h>

#include <p11-kit/pkcs11.h>

#include "cert_test_support.h"
#include "platform/key_provider.h"
#include "token_fixture.h"

using namespace qo::platform;
using certtest::KeyOwner;
using certtest::listedObjects;
using certtest::objectListing;
using certtest::ownKey;
using certtest::SoftToken;

namespace {

// The labels of the initialized tokens in the order the module lists its
// slots: the order this system looks at them in.
std::vector<std::string> tokenLabelsInSlotOrder() {
    std::vector<std::string> labels;
    std::istringstream in(certtest::pkcs11Tool({"--list-token-slots"}));
    for (std::string line; std::getline(in, line);) {
        // The prefix, padding included, of pkcs11-tool's token label line; the label is whatever
        // follows it.
        const std::string prefix = "  token label        : ";
        if (line.rfind(prefix, 0) == 0)
            labels.push_back(line.substr(prefix.size()));
    }
    return labels;
}

// The import writes onto the first present token.
class TokenImport : public certtest::OwnTokenFolderTest {};

TEST_F(TokenImport, KeyCertificateAndPublicKeyShareOneIdAndServeOtherSoftwareAndThisSystem) {
    std::unique_ptr<SoftToken> first = newToken("import one");
    std::unique_ptr<SoftToken> second = newToken("import two");
    const std::vector<std::string> order = tokenLabelsInSlotOrder();
    // This test's own token folder holds only the two tokens just made.
    ASSERT_EQ(order.size(), 2u);
    // The token pkcs11-tool lists first is the one the import is expected to write to.
    SoftToken& target = order[0] == first->label() ? *first : *second;
    SoftToken& other = order[0] == first->label() ? *second : *first;

    certtest::Pki pki(certtest::makeTempDir("import-pki"));
    using CertRequest = certtest::Pki::CertRequest;
    // The RSA certificate gets its own key pair; the EC one uses the Pki's shared key.
    pki.issue(CertRequest("rsa", "/CN=Imported RSA/O=Kelvane").rsa());
    pki.issue(CertRequest("ec", "/CN=Imported EC/O=Kelvane"));
    // Read before the write: the kept session must show what came after.
    std::vector<Certificate> view;
    // Neither token holds certificates yet, so the view starts empty.
    ASSERT_EQ(tokenCertificates(view), CertStatus::Ok);
    EXPECT_TRUE(view.empty());

    struct Case {
        const char* name;
        bool rsa;
        std::string label;
    };
    // The RSA label contains escaped non-ASCII bytes, and they have to come back unchanged in the
    // listing and as the friendly name.
    const Case cases[] = {{"rsa", true, "J\xC3\xB6rg M\xC3\xBCller \xE2\x80\x93 signing"},
                          {"ec", false, "EC key"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyOwner key = ownKey(certtest::readKey(pki.keyPem(c.name)));
        ASSERT_TRUE(key);
        const std::vector<std::uint8_t> der = pki.certDer(c.name);
        std::string container;
        // The PIN length 6 is the length of SoftToken::pin(). The duplicate import below goes
        // through kSmartCardProvider, so both provider names are accepted here.
        ASSERT_EQ(importKeyToToken(kSmartCardKeyStorageProvider, key.get(), der, c.label,
                                   SoftToken::pin(), 6, container),
                  CertStatus::Ok)
            << lastSysError().function << " " << std::hex << lastSysError().code;
        const std::string id = certtest::expectedIdHex(key.get());
        // The container is the token serial, a colon and the key id in hex.
        EXPECT_EQ(container, target.serial() + ":" + id);

        // Other PKCS#11 software finds the three objects under one id and
        // label; the private key is sensitive and cannot be extracted
        // (pkcs11-tool's --read-object of a private key proves nothing: it
        // never reads one).
        std::vector<std::string> kinds;
        // Only objects with this key's id are checked; other objects on the token are skipped.
        for (const certtest::ListedObject& object : listedObjects(target.label())) {
            if (object.id != id)
                continue;
            kinds.push_back(object.kind);
            EXPECT_EQ(object.label, c.label) << object.kind;
            if (object.kind == "Private Key") {
                EXPECT_NE(std::find(object.access.begin(), object.access.end(), "sensitive"),
                          object.access.end());
                // "extractable" has to be absent as a whole entry; "never extractable" is a
                // separate entry and does not match.
                EXPECT_EQ(std::find(object.access.begin(), object.access.end(), "extractable"),
                          object.access.end());
            }
        }
        // Sorted so the check does not depend on the order of the listing.
        std::sort(kinds.begin(), kinds.end());
        EXPECT_EQ(kinds, (std::vector<std::string>{"Certificate", "Private Key", "Public Key"}));

        // This system offers the certificate with its key.
        ASSERT_EQ(tokenCertificates(view), CertStatus::Ok);
        auto shown = std::find_if(view.begin(), view.end(), [&](const Certificate& cert) {
            // The certificate is found by the container the import returned.
            return cert.properties().keyProv->container == container;
        });
        ASSERT_NE(shown, view.end());
        EXPECT_EQ(shown->der(), der);
        EXPECT_EQ(shown->properties().friendlyName, c.label);
        std::vector<ContainerKey> containers;
        ASSERT_EQ(listContainers(kSmartCardProvider, false, containers), CertStatus::Ok);
        EXPECT_TRUE(std::any_of(containers.begin(), containers.end(), [&](const ContainerKey& k) {
            return k.container == container && k.certificate == der;
        }));

        // The write's login ended with it: the key asks for the PIN.
        std::shared_ptr<PrivateKey> opened;
        ASSERT_EQ(openPrivateKey({container, kSmartCardProvider, 1, 0, 1}, opened), CertStatus::Ok);
        std::vector<std::uint8_t> digest = certtest::sha256(c.name), signature;
        EXPECT_EQ(opened->signDigest(DigestKind::Sha256, digest.data(), digest.size(), signature),
                  CertStatus::PinRequired);
        ASSERT_EQ(opened->setPin(SoftToken::pin(), 6), CertStatus::Ok);
        ASSERT_EQ(opened->signDigest(DigestKind::Sha256, digest.data(), digest.size(), signature),
                  CertStatus::Ok);
        // openssl verifies the signature with the certificate's public key, so the key on the
        // token matches the certificate.
        EXPECT_TRUE(certtest::opensslVerifies(pki.certPem(c.name), digest, signature, c.rsa));
        // Decryption is tested only for RSA. pkeyutl -encrypt with an RSA certificate uses PKCS#1
        // v1.5 padding by default.
        if (c.rsa) {
            const std::string dir = certtest::makeTempDir("decrypt");
            certtest::writeText(dir + "/plain", "session key bytes");
            ASSERT_EQ(certtest::run({"openssl", "pkeyutl", "-encrypt", "-certin", "-inkey",
                                     pki.certPem(c.name), "-in", dir + "/plain", "-out",
                                     dir + "/cipher"}),
                      0);
            const std::vector<std::uint8_t> cipher = certtest::readBytes(dir + "/cipher");
            std::vector<std::uint8_t> plain;
            ASSERT_EQ(opened->decrypt(cipher.data(), cipher.size(), plain), CertStatus::Ok);
            EXPECT_EQ(std::string(plain.begin(), plain.end()), "session key bytes");
        }
        // The opened key is released before the duplicate import attempt.
        opened.reset();

        // The pair is there already: a second copy would leave other
        // software two keys to choose from.
        const std::string before = objectListing(target.label());
        EXPECT_EQ(importKeyToToken(kSmartCardProvider, key.get(), der, c.label, SoftToken::pin(), 6,
                                   container),
                  CertStatus::Exists);
        // The listing must match byte for byte: the refused copy created no objects.
        EXPECT_EQ(objectListing(target.label()), before);
    }
    // The second token must still have no objects at all.
    EXPECT_TRUE(listedObjects(other.label()).empty()) << "only the first token is written";
}

TEST_F(TokenImport, NothingIsWrittenWithoutTheRightPinKeyOrProvider) {
    certtest::Pki pki(certtest::makeTempDir("pin-pki"));
    using CertRequest = certtest::Pki::CertRequest;
    pki.issue(CertRequest("mine", "/CN=Mine/O=Kelvane").rsa());
    pki.issue(CertRequest("theirs", "/CN=Theirs/O=Kelvane").rsa());
    KeyOwner key = ownKey(certtest::readKey(pki.keyPem("mine")));
    KeyOwner edwards = ownKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    ASSERT_TRUE(key && edwards);
    const std::vector<std::uint8_t> der = pki.certDer("mine");
    std::string container;
    // There is no token yet, so the import fails before any PIN is checked.
    EXPECT_EQ(importKeyToToken(kSmartCardProvider, key.get(), der, "no token", SoftToken::pin(), 6,
                               container),
              CertStatus::TokenRemoved);

    std::unique_ptr<SoftToken> token = newToken("pins");
    // An object that already exists makes the listing comparison below cover real content.
    token->generateKey("EC:prime256v1", "07", "already here");
    const std::string before = objectListing(token->label());
    ASSERT_NE(before.find("already here"), std::string::npos);
    struct Case {
        const char* name;
        const char* provider;
        EVP_PKEY* key;
        std::string certificate;
        const char* pin;
        std::size_t pinLength;
        CertStatus status;
    };
    // Each case changes one input from an import that would otherwise succeed. "PIN cut short"
    // passes 5 of the 6 characters, and "another key's certificate" pairs the key with a
    // certificate for a different key.
    const Case cases[] = {
        {"no PIN", kSmartCardProvider, key.get(), "mine", nullptr, 0, CertStatus::PinRequired},
        {"empty PIN", kSmartCardProvider, key.get(), "mine", "", 0, CertStatus::PinRequired},
        {"wrong PIN", kSmartCardProvider, key.get(), "mine", "000000", 6, CertStatus::PinIncorrect},
        {"PIN cut short", kSmartCardProvider, key.get(), "mine", SoftToken::pin(), 5,
         CertStatus::PinIncorrect},
        {"another key's certificate", kSmartCardProvider, key.get(), "theirs", SoftToken::pin(), 6,
         CertStatus::Failed},
        {"key type no token takes", kSmartCardProvider, edwards.get(), "mine", SoftToken::pin(), 6,
         CertStatus::Unsupported},
        {"software provider", kEnhancedRsaAesProvider, key.get(), "mine", SoftToken::pin(), 6,
         CertStatus::UnknownProvider},
        {"unknown provider", "No Such Provider", key.get(), "mine", SoftToken::pin(), 6,
         CertStatus::UnknownProvider},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // container starts out non-empty, so the check below shows that a refused import clears
        // it.
        container = "stale";
        EXPECT_EQ(importKeyToToken(c.provider, c.key, pki.certDer(c.certificate), "refused", c.pin,
                                   c.pinLength, container),
                  c.status);
        EXPECT_TRUE(container.empty());
        EXPECT_EQ(objectListing(token->label()), before);
    }
    // After all the refusals, the same key still imports, so no refusal left anything behind that
    // blocks it.
    EXPECT_EQ(importKeyToToken(kSmartCardProvider, key.get(), der, "mine", SoftToken::pin(), 6,
                               container),
              CertStatus::Ok);
}

// A card that fills up part-way, refuses to be written or has its PIN
// blocked: every object this call made is gone again, and once the card
// takes objects the same pair goes on as a whole.
TEST_F(TokenImport, AFailedWriteLeavesTheTokenAsItWas) {
    // From here on, the code under test loads the forwarding module, which passes calls through to
    // SoftHSM2.
    useShim();
    std::unique_ptr<SoftToken> token = newToken("faults");
    token->generateKey("EC:prime256v1", "07", "already here");
    certtest::Pki pki(certtest::makeTempDir("fault-pki"));
    pki.issue(certtest::Pki::CertRequest("rsa", "/CN=Fault RSA/O=Kelvane").rsa());
    pki.issue(certtest::Pki::CertRequest("ec", "/CN=Fault EC/O=Kelvane"));
    const std::string before = objectListing(token->label());
    struct Fault {
        const char* name;
        const char* key;
        const char* flag;
        const char* content;
        CertStatus status;
        const char* function;
        CK_RV code;
    };
    // Each case names the flag file it writes and its content, the expected status, and the
    // PKCS#11 function and return code that lastSysError must record.
    const Fault faults[] = {
        {"full at the private key", "rsa", "ROOM", "0", CertStatus::Failed, "C_CreateObject",
         CKR_DEVICE_MEMORY},
        {"full at the public key", "rsa", "ROOM", "1", CertStatus::Failed, "C_CreateObject",
         CKR_DEVICE_MEMORY},
        {"full at the certificate", "rsa", "ROOM", "2", CertStatus::Failed, "C_CreateObject",
         CKR_DEVICE_MEMORY},
        {"EC full at the certificate", "ec", "ROOM", "2", CertStatus::Failed, "C_CreateObject",
         CKR_DEVICE_MEMORY},
        {"write-protected", "rsa", "READONLY", "", CertStatus::AccessDenied, "C_OpenSession",
         CKR_TOKEN_WRITE_PROTECTED},
        {"PIN blocked", "rsa", "LOCKED", "", CertStatus::PinLocked, "C_Login", CKR_PIN_LOCKED},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        KeyOwner key = ownKey(certtest::readKey(pki.keyPem(fault.key)));
        ASSERT_TRUE(key);
        // The flag is switched on just for this case.
        certtest::writeText(flagFile(fault.flag), fault.content);
        std::string container;
        EXPECT_EQ(importKeyToToken(kSmartCardProvider, key.get(), pki.certDer(fault.key), "fault",
                                   SoftToken::pin(), 6, container),
                  fault.status);
        EXPECT_EQ(lastSysError().function, fault.function);
        EXPECT_EQ(lastSysError().code, fault.code);
        // The flag file is removed before the listing check, so the next case starts with no
        // flags. The listing must equal the earlier one, meaning every object made before the
        // failure was removed again.
        unlink(flagFile(fault.flag).c_str());
        EXPECT_EQ(objectListing(token->label()), before);
    }
    // With every flag removed, both pairs have to import as a whole.
    for (const char* name : {"rsa", "ec"}) {
        KeyOwner key = ownKey(certtest::readKey(pki.keyPem(name)));
        std::string container;
        EXPECT_EQ(importKeyToToken(kSmartCardProvider, key.get(), pki.certDer(name), name,
                                   SoftToken::pin(), 6, container),
                  CertStatus::Ok)
            << name;
    }
    // 8 objects: the pair generated at the start (2), plus three objects each for the RSA and the
    // EC import (6).
    EXPECT_EQ(listedObjects(token->label()).size(), 8u);
}

} // namespace
