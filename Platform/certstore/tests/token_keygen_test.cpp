// Key pairs generated on a PKCS#11 token, certificates written next to them
// and containers deleted again: what pkcs11-tool finds on the token, what
// openssl verifies, and what this system's token view shows.
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/x509.h>
#include <unistd.h>

#include <p11-kit/pkcs11.h>

#include "cert_test_support.h"
#include "platform/key_provider.h"
#include "token_fixture.h"

using namespace qo::platform;
using certtest::KeyOwner;
using certtest::ListedObject;
using certtest::listedObjects;
using certtest::objectListing;
using certtest::ownKey;
using certtest::SoftToken;

namespace {

// Parses the DER SubjectPublicKeyInfo with d2i_PUBKEY and hands the result to ownKey; bytes that
// do not parse give a null key, which callers catch with ASSERT_TRUE on the owner.
KeyOwner publicKeyOf(const std::vector<std::uint8_t>& spki) {
    // d2i_PUBKEY moves the pointer it is given past the bytes it reads, so it gets a copy of
    // data() rather than anything the vector owns.
    const unsigned char* p = spki.data();
    return ownKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
}

// The SubjectPublicKeyInfo as files the openssl tool reads: <stem>.der and
// <stem>.pem.
std::string writePublicKey(const std::vector<std::uint8_t>& spki, const std::string& stem) {
    // The DER file is written first because openssl pkey only converts from a file. A failed
    // conversion is only an EXPECT, so the PEM path is still returned and the later openssl steps
    // then fail on it.
    certtest::writeBytes(stem + ".der", spki);
    EXPECT_EQ(certtest::run({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", stem + ".der",
                             "-out", stem + ".pem"}),
              0);
    return stem + ".pem";
}

// openssl pkeyutl -verify against the public key alone (RSA: PKCS#1 v1.5
// over the SHA-256 DigestInfo).
bool opensslVerifiesWithKey(const std::string& publicPem, const std::vector<std::uint8_t>& digest,
                            const std::vector<std::uint8_t>& signature, bool rsa) {
    // Each verification gets a new temporary folder, so files from one case never stand in for
    // another's.
    const std::string dir = certtest::makeTempDir("verify-key");
    certtest::writeBytes(dir + "/digest", digest);
    certtest::writeBytes(dir + "/sig", signature);
    std::vector<std::string> args = {"openssl",  "pkeyutl",   "-verify", "-pubin",
                                     "-inkey",   publicPem,   "-in",     dir + "/digest",
                                     "-sigfile", dir + "/sig"};
    // Only RSA gets the digest option, so pkeyutl checks the signature over the SHA-256
    // DigestInfo. EC keys are verified against the digest bytes as written.
    if (rsa)
        args.insert(args.end(), {"-pkeyopt", "digest:sha256"});
    return certtest::run(args) == 0;
}

// The objects pkcs11-tool lists under a container's id.
std::vector<ListedObject> objectsOf(const SoftToken& token, const std::string& container) {
    // Container names are "<serial>:<id hex>" (see the check on the container name in the first
    // test), so the id is the text after the last colon. For "S1:0a1b" that is "0a1b"; a name with
    // no colon gives npos + 1 == 0, which keeps the whole string.
    const std::string id = container.substr(container.rfind(':') + 1);
    std::vector<ListedObject> out;
    for (ListedObject& object : listedObjects(token.label()))
        if (object.id == id)
            out.push_back(std::move(object));
    // Sorting by kind fixes the order as "Certificate", "Private Key", "Public Key", which the
    // index checks in the tests rely on.
    std::sort(out.begin(), out.end(),
              [](const ListedObject& a, const ListedObject& b) { return a.kind < b.kind; });
    return out;
}

// Matches whole entries only, so "never extractable" does not count as "extractable".
bool has(const std::vector<std::string>& words, const std::string& word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Returns the first certificate whose key provider info names `container`, or null when none does
// or it has no such info. The pointer points into `view` and is only valid while `view` is left
// unchanged.
const Certificate* shownFor(const std::vector<Certificate>& view, const std::string& container) {
    for (const Certificate& cert : view)
        if (cert.properties().keyProv && cert.properties().keyProv->container == container)
            return &cert;
    return nullptr;
}

// Lists through kSmartCardProvider each time it is called. A failed listing is reported by the
// EXPECT and leaves the list empty, so the result is then false.
bool listed(const std::string& container) {
    std::vector<ContainerKey> containers;
    EXPECT_EQ(listContainers(kSmartCardProvider, false, containers), CertStatus::Ok);
    return std::any_of(containers.begin(), containers.end(),
                       [&](const ContainerKey& key) { return key.container == container; });
}

struct Generated {
    std::string container;
    std::vector<std::uint8_t> spki;
};

// `bits` is the RSA size and `ecBits` the curve size; the other one is 0. On failure the error is
// reported with lastSysError, and the returned container stays empty, which callers check before
// going on.
Generated generate(int bits, int ecBits, const std::string& label) {
    Generated out;
    EXPECT_EQ(generateTokenKeyPair(kSmartCardProvider, bits, ecBits, label, SoftToken::pin(), 6,
                                   out.container, out.spki),
              CertStatus::Ok)
        << lastSysError().function << " " << std::hex << lastSysError().code;
    return out;
}

// Generation writes onto the first present token.
class TokenKeygen : public certtest::OwnTokenFolderTest {};

TEST_F(TokenKeygen, GeneratedPairsShareOneIdAndLabelSignForTheirPublicKeyAndStayOnTheToken) {
    std::unique_ptr<SoftToken> token = newToken("keygen");
    // Read before generating: the kept session must show what came after.
    EXPECT_FALSE(listed(token->serial() + ":00"));

    // `publicBits` differs from `ecBits` only for the P-521 case, where 512 is asked for and the
    // key shows 521 bits.
    struct Case {
        const char* name;
        int bits, ecBits;
        int publicBits; // the key size the public key shows
        std::string label;
    };
    // The RSA label holds non-ASCII bytes, so the label comparisons below also show that such
    // bytes survive unchanged on the token.
    const Case cases[] = {
        {"RSA 2048", 2048, 0, 2048, "J\xC3\xB6rg \xE2\x80\x93 generated RSA"},
        {"P-256", 0, 256, 256, "generated P-256"},
        {"P-384", 0, 384, 384, "generated P-384"},
        {"P-521 asked for as 512", 0, 512, 521, "generated P-521"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ecBits == 0 marks the RSA case throughout: key type, verify options and the decryption
        // check.
        const bool rsa = c.ecBits == 0;
        std::string container;
        std::vector<std::uint8_t> spki;
        ASSERT_EQ(generateTokenKeyPair(kSmartCardKeyStorageProvider, c.bits, c.ecBits, c.label,
                                       SoftToken::pin(), 6, container, spki),
                  CertStatus::Ok)
            << lastSysError().function << " " << std::hex << lastSysError().code;
        KeyOwner publicKey = publicKeyOf(spki);
        ASSERT_TRUE(publicKey);
        EXPECT_TRUE(EVP_PKEY_is_a(publicKey.get(), rsa ? "RSA" : "EC"));
        // Example: the case that asks for 512 curve bits expects EVP_PKEY_get_bits to report 521.
        EXPECT_EQ(EVP_PKEY_get_bits(publicKey.get()), c.publicBits);
        // The id part of the container must equal the id expectedIdHex derives from the generated
        // public key, on the serial of this token.
        EXPECT_EQ(container, token->serial() + ":" + certtest::expectedIdHex(publicKey.get()));

        // Other PKCS#11 software finds the pair under one id and label; the
        // private key was made on the token and can never leave it.
        const std::vector<ListedObject> objects = objectsOf(*token, container);
        // Exactly the two keys, with no certificate; after sorting, the private key comes first.
        ASSERT_EQ(objects.size(), 2u);
        EXPECT_EQ(objects[0].kind, "Private Key");
        EXPECT_EQ(objects[1].kind, "Public Key");
        for (const ListedObject& object : objects)
            EXPECT_EQ(object.label, c.label) << object.kind;
        const std::vector<std::string>& access = objects[0].access;
        EXPECT_TRUE(has(access, "sensitive") && has(access, "always sensitive"));
        // has() compares whole entries, so "never extractable" being present does not hide a plain
        // "extractable".
        EXPECT_TRUE(has(access, "never extractable") && !has(access, "extractable"));
        EXPECT_TRUE(has(access, "local"));

        // This system finds and uses the key; the generation's login ended.
        EXPECT_TRUE(listed(container));
        std::shared_ptr<PrivateKey> key;
        // The key is opened through kSmartCardProvider even though this test generated it through
        // kSmartCardKeyStorageProvider.
        ASSERT_EQ(openPrivateKey({container, kSmartCardProvider, 1, 0, 1}, key), CertStatus::Ok);
        EXPECT_FALSE(key->exportable());
        std::vector<std::uint8_t> shown;
        ASSERT_EQ(key->publicKeyInfo(shown), CertStatus::Ok);
        EXPECT_EQ(shown, spki);
        std::vector<std::uint8_t> digest = certtest::sha256(c.name), signature;
        // The first signature must ask for a PIN; only after setPin does signing on the token
        // succeed.
        EXPECT_EQ(key->signDigest(DigestKind::Sha256, digest.data(), digest.size(), signature),
                  CertStatus::PinRequired);
        ASSERT_EQ(key->setPin(SoftToken::pin(), 6), CertStatus::Ok);
        ASSERT_EQ(key->signDigest(DigestKind::Sha256, digest.data(), digest.size(), signature),
                  CertStatus::Ok);
        // A new folder per case keeps one case's PEM and cipher files apart from the next.
        const std::string dir = certtest::makeTempDir("keygen");
        const std::string publicPem = writePublicKey(spki, dir + "/public");
        EXPECT_TRUE(opensslVerifiesWithKey(publicPem, digest, signature, rsa));
        // Only RSA keys decrypt. openssl encrypts with the public key alone, and the token's
        // private key must give back the same bytes.
        if (rsa) {
            certtest::writeText(dir + "/plain", "session key bytes");
            ASSERT_EQ(certtest::run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey",
                                     publicPem, "-in", dir + "/plain", "-out", dir + "/cipher"}),
                      0);
            const std::vector<std::uint8_t> cipher = certtest::readBytes(dir + "/cipher");
            std::vector<std::uint8_t> plain;
            ASSERT_EQ(key->decrypt(cipher.data(), cipher.size(), plain), CertStatus::Ok);
            EXPECT_EQ(std::string(plain.begin(), plain.end()), "session key bytes");
        }
    }
    // Four cases with two objects each give 8, so neither generation left anything else on the
    // token.
    EXPECT_EQ(listedObjects(token->label()).size(), 8u);
}

// Written, replaced, refused: the token view and pkcs11-tool show one
// certificate under the key's id, the latest one written for that key.
TEST_F(TokenKeygen, CertificateGoesNextToItsKeyAndReplacesTheOneBefore) {
    // The shim is switched on before the token is made; the "token full" refusal below writes its
    // ROOM flag file.
    useShim();
    std::unique_ptr<SoftToken> token = newToken("certs");
    certtest::Pki pki(certtest::makeTempDir("keygen-pki"));
    using CertRequest = certtest::Pki::CertRequest;
    // Issued for a key that is not on the token; it is used below as a certificate that must be
    // refused for this container.
    pki.issue(CertRequest("another key", "/CN=Another Key/O=Kelvane"));
    const std::vector<std::uint8_t> anotherKeys = pki.certDer("another key");

    struct Case {
        const char* name;
        int bits, ecBits;
    };
    // RSA keys show their modulus; EC private keys show no point and are
    // matched by a test signature.
    for (const Case& c : {Case{"rsa", 2048, 0}, Case{"ec", 0, 256}}) {
        SCOPED_TRACE(c.name);
        const std::string label = std::string("with certificate ") + c.name;
        const Generated pair = generate(c.bits, c.ecBits, label);
        ASSERT_FALSE(pair.container.empty());
        // The token key's public half, as PEM, is what the two certificates below are issued for.
        const std::string publicPem =
            writePublicKey(pair.spki, pki.dir() + "/" + c.name + "-token-key");
        const std::string first = std::string(c.name) + "-first";
        const std::string second = std::string(c.name) + "-second";
        // Two certificates for the same token key, serials 51 and 52, so the second write can be
        // seen to replace the first.
        pki.issue(CertRequest(first, "/CN=First/O=Kelvane").forKey(publicPem).serial("51"));
        pki.issue(CertRequest(second, "/CN=Second/O=Kelvane").forKey(publicPem).serial("52"));

        // After each write there must be three objects under the id. A second certificate added
        // next to the first would make it four.
        for (const std::string& name : {first, second}) {
            SCOPED_TRACE(name);
            const std::vector<std::uint8_t> der = pki.certDer(name);
            ASSERT_EQ(writeTokenCertificate(pair.container, der, SoftToken::pin(), 6),
                      CertStatus::Ok)
                << lastSysError().function << " " << std::hex << lastSysError().code;
            const std::vector<ListedObject> objects = objectsOf(*token, pair.container);
            ASSERT_EQ(objects.size(), 3u) << "one certificate, replaced";
            EXPECT_EQ(objects[0].kind, "Certificate");
            EXPECT_EQ(objects[0].label, label);
            // The token view must show the written DER, with the key's label as friendly name and
            // kSmartCardProvider as the provider.
            std::vector<Certificate> view;
            ASSERT_EQ(tokenCertificates(view), CertStatus::Ok);
            const Certificate* shown = shownFor(view, pair.container);
            ASSERT_NE(shown, nullptr);
            EXPECT_EQ(shown->der(), der);
            EXPECT_EQ(shown->properties().friendlyName, label);
            EXPECT_EQ(shown->properties().keyProv->provider, kSmartCardProvider);
        }

        // Refused writes leave the certificate written last where it is.
        const std::string before = objectListing(token->label());
        const std::vector<std::uint8_t> der = pki.certDer(first);
        // The token's own serial with an id under which no key was generated.
        const std::string noKey = token->serial() + ":0102";
        struct Refusal {
            const char* name;
            std::string container;
            std::vector<std::uint8_t> certificate;
            const char* pin;
            std::size_t pinLength;
            const char* fullFlag; // the room the shim leaves, or null
            CertStatus status;
        };
        // Each entry changes one thing from a good write (certificate, PIN, room, container name
        // or token) and names the status expected for it.
        const Refusal refusals[] = {
            {"another key's certificate", pair.container, anotherKeys, SoftToken::pin(), 6, nullptr,
             CertStatus::Failed},
            {"no PIN", pair.container, der, nullptr, 0, nullptr, CertStatus::PinRequired},
            {"wrong PIN", pair.container, der, "000000", 6, nullptr, CertStatus::PinIncorrect},
            {"token full", pair.container, der, SoftToken::pin(), 6, "0", CertStatus::Failed},
            {"no key under the id", noKey, der, SoftToken::pin(), 6, nullptr, CertStatus::NotFound},
            {"not a container name", "no-colon", der, SoftToken::pin(), 6, nullptr,
             CertStatus::NotFound},
            {"token not present", "NOSUCHSERIAL:0102", der, SoftToken::pin(), 6, nullptr,
             CertStatus::TokenRemoved},
            {"not a certificate",
             pair.container,
             {0x30, 0x03, 0x02, 0x01, 0x01},
             SoftToken::pin(),
             6,
             nullptr,
             CertStatus::BadEncoding},
        };
        for (const Refusal& r : refusals) {
            SCOPED_TRACE(r.name);
            if (r.fullFlag != nullptr)
                certtest::writeText(flagFile("ROOM"), r.fullFlag);
            EXPECT_EQ(writeTokenCertificate(r.container, r.certificate, r.pin, r.pinLength),
                      r.status);
            // Runs after every refusal so that no ROOM flag is left for the next one; when no flag
            // was written, its result is ignored.
            unlink(flagFile("ROOM").c_str());
            EXPECT_EQ(objectListing(token->label()), before);
        }
        // After all refusals, the view still shows the second certificate, the one written last.
        std::vector<Certificate> view;
        ASSERT_EQ(tokenCertificates(view), CertStatus::Ok);
        ASSERT_NE(shownFor(view, pair.container), nullptr);
        EXPECT_EQ(shownFor(view, pair.container)->der(), pki.certDer(second));
    }
}

TEST_F(TokenKeygen, DeletingAContainerTakesItsKeysAndCertificateAndNothingElse) {
    std::unique_ptr<SoftToken> token = newToken("delete");
    // A key with id 07 that is there before the test; deleting the generated container must leave
    // it alone.
    token->generateKey("EC:prime256v1", "07", "already here");
    const std::string before = objectListing(token->label());

    const Generated pair = generate(0, 256, "to be deleted");
    ASSERT_FALSE(pair.container.empty());
    certtest::Pki pki(certtest::makeTempDir("delete-pki"));
    const std::string publicPem = writePublicKey(pair.spki, pki.dir() + "/token-key");
    pki.issue(certtest::Pki::CertRequest("cert", "/CN=Deleted/O=Kelvane").forKey(publicPem));
    ASSERT_EQ(writeTokenCertificate(pair.container, pki.certDer("cert"), SoftToken::pin(), 6),
              CertStatus::Ok);
    std::vector<Certificate> view;
    ASSERT_EQ(tokenCertificates(view), CertStatus::Ok);
    ASSERT_NE(shownFor(view, pair.container), nullptr);
    // The listing with the pair and its certificate, used to show that refused deletes change
    // nothing.
    const std::string written = objectListing(token->label());

    EXPECT_EQ(deleteTokenObjects(pair.container, nullptr, 0), CertStatus::PinRequired);
    EXPECT_EQ(deleteTokenObjects(pair.container, "000000", 6), CertStatus::PinIncorrect);
    EXPECT_EQ(objectListing(token->label()), written);

    // After the delete, the listing matches the one taken before generation: the two keys and the
    // certificate are gone and id 07 remains.
    ASSERT_EQ(deleteTokenObjects(pair.container, SoftToken::pin(), 6), CertStatus::Ok);
    EXPECT_EQ(objectListing(token->label()), before);
    ASSERT_EQ(tokenCertificates(view), CertStatus::Ok);
    EXPECT_EQ(shownFor(view, pair.container), nullptr);
    EXPECT_FALSE(listed(pair.container));
    std::shared_ptr<PrivateKey> key;
    EXPECT_EQ(openPrivateKey({pair.container, kSmartCardProvider, 1, 0, 1}, key),
              CertStatus::NotFound);

    // A second delete of the same container, and an id that is not hex, both give NotFound and
    // change nothing.
    EXPECT_EQ(deleteTokenObjects(pair.container, SoftToken::pin(), 6), CertStatus::NotFound);
    EXPECT_EQ(deleteTokenObjects(token->serial() + ":zz", SoftToken::pin(), 6),
              CertStatus::NotFound);
    EXPECT_EQ(objectListing(token->label()), before);
}

// Refused, or failing at any step of the token's work: nothing this call
// made stays on the token, and once the token takes objects the same call
// succeeds.
TEST_F(TokenKeygen, AFailedGenerationLeavesTheTokenAsItWas) {
    // No token exists yet. The outputs are filled with stale values first to show that a failure
    // clears them.
    std::string container = "stale";
    std::vector<std::uint8_t> spki{1};
    EXPECT_EQ(generateTokenKeyPair(kSmartCardProvider, 0, 256, "no token", SoftToken::pin(), 6,
                                   container, spki),
              CertStatus::TokenRemoved);
    EXPECT_TRUE(container.empty() && spki.empty());

    useShim();
    std::unique_ptr<SoftToken> token = newToken("generation faults");
    token->generateKey("EC:prime256v1", "07", "already here");
    const std::string before = objectListing(token->label());
    // `function` and `code` are what lastSysError must report; a code of 0 is not checked.
    struct Fault {
        const char* name;
        const char* provider;
        int bits, ecBits;
        const char* pin;
        std::size_t pinLength;
        const char* flag; // shim flag file to write, or null
        const char* content;
        CertStatus status;
        const char* function;
        CK_RV code;
    };
    const char* pin = SoftToken::pin();
    // The ROOM values order how far the work gets: 1 stops at generation, 2 at setting the public
    // key's id, 3 at setting the private key's id. An empty PIN with length 0 counts as no PIN.
    const Fault faults[] = {
        {"no PIN", kSmartCardProvider, 2048, 0, nullptr, 0, nullptr, "", CertStatus::PinRequired,
         "C_Login", CKR_USER_NOT_LOGGED_IN},
        {"empty PIN", kSmartCardProvider, 0, 256, "", 0, nullptr, "", CertStatus::PinRequired,
         "C_Login", CKR_USER_NOT_LOGGED_IN},
        {"wrong PIN", kSmartCardProvider, 2048, 0, "000000", 6, nullptr, "",
         CertStatus::PinIncorrect, "C_Login", CKR_PIN_INCORRECT},
        {"PIN blocked", kSmartCardProvider, 2048, 0, pin, 6, "LOCKED", "", CertStatus::PinLocked,
         "C_Login", CKR_PIN_LOCKED},
        {"write-protected", kSmartCardProvider, 2048, 0, pin, 6, "READONLY", "",
         CertStatus::AccessDenied, "C_OpenSession", CKR_TOKEN_WRITE_PROTECTED},
        {"no room for the pair", kSmartCardProvider, 0, 256, pin, 6, "ROOM", "1",
         CertStatus::Failed, "C_GenerateKeyPair", CKR_DEVICE_MEMORY},
        {"RSA full at the public key's id", kSmartCardProvider, 2048, 0, pin, 6, "ROOM", "2",
         CertStatus::Failed, "C_SetAttributeValue", CKR_DEVICE_MEMORY},
        {"RSA full at the private key's id", kSmartCardProvider, 2048, 0, pin, 6, "ROOM", "3",
         CertStatus::Failed, "C_SetAttributeValue", CKR_DEVICE_MEMORY},
        {"EC full at the private key's id", kSmartCardProvider, 0, 384, pin, 6, "ROOM", "3",
         CertStatus::Failed, "C_SetAttributeValue", CKR_DEVICE_MEMORY},
        {"curve no token offers", kSmartCardProvider, 0, 255, pin, 6, nullptr, "",
         CertStatus::Unsupported, "C_GenerateKeyPair", CKR_CURVE_NOT_SUPPORTED},
        {"RSA without a size", kSmartCardProvider, 0, 0, pin, 6, nullptr, "",
         CertStatus::Unsupported, "C_GenerateKeyPair", CKR_KEY_SIZE_RANGE},
        {"software provider", kEnhancedRsaAesProvider, 2048, 0, pin, 6, nullptr, "",
         CertStatus::UnknownProvider, "CryptAcquireContext", 0},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // Each fault writes its flag just before the call and removes it after, so faults never
        // carry over to one another.
        if (fault.flag != nullptr)
            certtest::writeText(flagFile(fault.flag), fault.content);
        // The outputs are seeded again each round, because the previous call cleared them.
        container = "stale";
        spki = {1};
        EXPECT_EQ(generateTokenKeyPair(fault.provider, fault.bits, fault.ecBits, "fault", fault.pin,
                                       fault.pinLength, container, spki),
                  fault.status);
        EXPECT_EQ(lastSysError().function, fault.function);
        if (fault.code != 0) {
            EXPECT_EQ(lastSysError().code, fault.code);
        }
        EXPECT_TRUE(container.empty() && spki.empty());
        if (fault.flag != nullptr)
            unlink(flagFile(fault.flag).c_str());
        // Even faults after the pair was generated, at C_SetAttributeValue, must leave no object
        // behind.
        EXPECT_EQ(objectListing(token->label()), before);
    }
    // Exactly the room a pair takes: generation and both ids.
    certtest::writeText(flagFile("ROOM"), "4");
    const Generated pair = generate(0, 256, "fits");
    EXPECT_FALSE(pair.container.empty());
    EXPECT_EQ(certtest::readText(flagFile("ROOM")).substr(0, 1), "0");
    // The new pair's two objects plus the ones made by generateKey above.
    EXPECT_EQ(listedObjects(token->label()).size(), 4u);
}

} // namespace
