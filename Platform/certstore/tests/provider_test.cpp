// Software key containers and PKCS#11 tokens.
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cert_test_support.h"
#include "platform/cert_store.h"
#include "platform/folders.h"
#include "platform/key_provider.h"

using namespace qo::platform;
using certtest::opensslVerifies;
using certtest::readKey;
using certtest::sha256;

namespace {

// Made once and shared by every test: a PKI with a software RSA and a software EC certificate, and
// one SoftHSM token whose containers are named by the token serial and the CKA_ID. Ids 01 and 02
// hold a generated key each with its certificate; id 03 holds a certificate only.
struct Fixtures {
    certtest::Pki pki{certtest::makeTempDir("fixtures")};
    std::unique_ptr<certtest::SoftToken> token;
    Fixtures() {
        using CertRequest = certtest::Pki::CertRequest;
        // .rsa() asks for an RSA key; a request without it gets an EC key, as the "hec" and
        // "wrongec" cases below rely on.
        pki.issue(CertRequest("soft", "/CN=Soft Key/O=Kelvane").rsa());
        pki.issue(CertRequest("softec", "/CN=Soft EC/O=Kelvane"));
        token = std::make_unique<certtest::SoftToken>("card");
        // forKey issues the certificate over the public half of the key just generated on the
        // token, so only the token can sign for it; the serial is fixed.
        pki.issue(CertRequest("tokrsa", "/CN=Token RSA/O=Kelvane")
                      .forKey(token->generateKey("rsa:2048", "01", "rsa key"))
                      .serial("0101"));
        pki.issue(CertRequest("tokec", "/CN=Token EC/O=Kelvane")
                      .forKey(token->generateKey("EC:prime256v1", "02", "ec key"))
                      .serial("0102"));
        // This key never reaches the token, yet its certificate is written under id 03, so the
        // token holds a certificate with no key; listing and the My store must still offer it.
        pki.issue(CertRequest("loose", "/CN=No Key On Token/O=Kelvane"));
        token->writeCertificate(pki.dir() + "/tokrsa.cert.der", "01", "Token RSA");
        token->writeCertificate(pki.dir() + "/tokec.cert.der", "02", "Token EC");
        token->writeCertificate(pki.dir() + "/loose.cert.der", "03", "loose");
        resetTokenModules(); // SoftHSM reads its tokens when it starts
    }
};

// Built by the first test that asks and never destroyed, so the token and temporary folders stay
// for the whole run.
Fixtures& fixtures() {
    static Fixtures* instance = new Fixtures;
    return *instance;
}

// The token container of a key on the fixtures' token, such as "<serial>:01".
std::string tokenContainer(const std::string& id) {
    return fixtures().token->serial() + ":" + id;
}

} // namespace

// An RSA exchange key imported as not exportable; the container name holds a space and a slash,
// which the file name must encode.
TEST(SoftwareContainer, HoldsAPkcs8KeyThatSigns) {
    Fixtures& f = fixtures();
    EVP_PKEY* key = readKey(f.pki.keyPem("soft"));
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(importKey(kEnhancedRsaAesProvider, "user key/1", false, key, kKeySpecExchange, false,
                        nullptr),
              CertStatus::Ok);
    EVP_PKEY_free(key);
    std::vector<std::uint8_t> der = f.pki.certDer("soft");
    ASSERT_EQ(setContainerCertificate(kEnhancedRsaAesProvider, "user key/1", false, der),
              CertStatus::Ok);

    // One PKCS#8 file, private to the user, readable by the openssl tool.
    const std::string file = dataFolder() + "/Keys/RSA/user%20key%2F1.p8";
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(certtest::run({"openssl", "pkey", "-inform", "DER", "-in", file, "-noout"}), 0);

    std::vector<ContainerKey> containers;
    // Listed through another CryptoAPI provider than the one it was imported with.
    ASSERT_EQ(listContainers(kEnhancedProvider, false, containers), CertStatus::Ok);
    ASSERT_EQ(containers.size(), 1u); // the CryptoAPI providers share their containers
    EXPECT_EQ(containers[0].container, "user key/1");
    EXPECT_EQ(containers[0].certificate, der);

    std::shared_ptr<PrivateKey> opened;
    ASSERT_EQ(openPrivateKey({"user key/1", kEnhancedRsaAesProvider, 24, 0, 1}, opened),
              CertStatus::Ok);
    std::vector<std::uint8_t> digest = sha256("abc"), signature;
    ASSERT_EQ(opened->signDigest(DigestKind::Sha256, digest.data(), digest.size(), signature),
              CertStatus::Ok)
        << lastSysError().function << " " << std::hex << lastSysError().code;
    EXPECT_TRUE(opensslVerifies(f.pki.certPem("soft"), digest, signature, true));
    EXPECT_EQ(opened->exportKey(), nullptr); // imported as not exportable

    // The key storage provider keeps its containers in its own folder (Keys/KSP, not Keys/RSA), so
    // this container is not found through it.
    EXPECT_EQ(openPrivateKey({"user key/1", kSoftwareKeyStorageProvider, 0, 0, 0}, opened),
              CertStatus::NotFound);
    EXPECT_EQ(openPrivateKey({"user key/1", "No Such Provider", 1, 0, 1}, opened),
              CertStatus::UnknownProvider);
    ASSERT_EQ(deleteContainer(kEnhancedRsaAesProvider, "user key/1", false), CertStatus::Ok);
    EXPECT_FALSE(certtest::exists(file));
    // Deleting what is already gone answers NotFound, not Ok.
    EXPECT_EQ(deleteContainer(kEnhancedRsaAesProvider, "user key/1", false), CertStatus::NotFound);
}

// Keys are decoded through set-up decoders and their public encodings are
// remembered by their public values: each container, opened again and
// again, must still give its own public key and sign for it.
TEST(SoftwareContainer, EveryKindOfKeyKeepsItsOwnPublicKey) {
    // One key to import: its container name, the original key that its signatures are checked
    // against, and a password, or null for none.
    struct Kind {
        const char* name;
        EVP_PKEY* key;
        const char* password;
    };
    // The expected SPKI below is what i2d_PUBKEY gives for this key, so the container must give
    // the compressed point back, not turn it into the uncompressed form.
    EVP_PKEY* compressed = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    ASSERT_NE(compressed, nullptr);
    ASSERT_EQ(EVP_PKEY_set_utf8_string_param(compressed, "point-format", "compressed"), 1);
    Kind kinds[] = {
        {"rsa 1024", EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)),
         nullptr},
        {"rsa 2048", EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)),
         nullptr},
        {"ec p-256", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), nullptr},
        {"ec p-384 compressed", compressed, nullptr},
        {"ec p-256 protected", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "pass 1"},
        {"rsa protected", EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)),
         "pass 2"},
    };
    // Every key is imported before any is opened, so that opens of the containers follow one
    // another in each round.
    for (const Kind& kind : kinds) {
        ASSERT_NE(kind.key, nullptr) << kind.name;
        ASSERT_EQ(importKey(kSoftwareKeyStorageProvider, kind.name, false, kind.key, 0, false,
                            kind.password),
                  CertStatus::Ok)
            << kind.name;
    }
    const std::vector<std::uint8_t> digest = sha256("kinds");
    // Each round opens every container again in the same order; a key mixed up with another
    // container's shows as a wrong SPKI or a failed verify in any round.
    for (int round = 0; round < 3; ++round) {
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(kind.name) + " round " + std::to_string(round));
            std::shared_ptr<PrivateKey> opened;
            ASSERT_EQ(openPrivateKey({kind.name, kSoftwareKeyStorageProvider, 0, 0, 0}, opened),
                      CertStatus::Ok);
            unsigned char* expected = nullptr;
            const int expectedLength = i2d_PUBKEY(kind.key, &expected);
            ASSERT_GT(expectedLength, 0);
            std::vector<std::uint8_t> spki;
            ASSERT_EQ(opened->publicKeyInfo(spki), CertStatus::Ok);
            EXPECT_EQ(spki, std::vector<std::uint8_t>(expected, expected + expectedLength));
            OPENSSL_free(expected);

            // The public key was read before this; only signing needs the password.
            if (kind.password != nullptr) {
                ASSERT_EQ(opened->setPin(kind.password, std::strlen(kind.password)),
                          CertStatus::Ok);
            }
            std::vector<std::uint8_t> signature;
            ASSERT_EQ(
                opened->signDigest(DigestKind::Sha256, digest.data(), digest.size(), signature),
                CertStatus::Ok);
            // Verified with the original key and SHA-256; for RSA the padding is set to PKCS#1
            // v1.5, so the container must sign with that padding.
            EVP_PKEY_CTX* verify = EVP_PKEY_CTX_new(kind.key, nullptr);
            ASSERT_EQ(EVP_PKEY_verify_init(verify), 1);
            ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(verify, EVP_sha256()), 1);
            if (EVP_PKEY_is_a(kind.key, "RSA")) {
                ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(verify, RSA_PKCS1_PADDING), 1);
            }
            EXPECT_EQ(EVP_PKEY_verify(verify, signature.data(), signature.size(), digest.data(),
                                      digest.size()),
                      1);
            EVP_PKEY_CTX_free(verify);
        }
    }
    // Each container is deleted and each original key freed, the compressed one with them.
    for (const Kind& kind : kinds) {
        EXPECT_EQ(deleteContainer(kSoftwareKeyStorageProvider, kind.name, false), CertStatus::Ok);
        EVP_PKEY_free(kind.key);
    }
}

// An exportable EC key kept under a password, in a file the openssl tool must read as encrypted
// PKCS#8.
TEST(SoftwareContainer, ProtectedKeyOpensOnlyWithItsPassword) {
    Fixtures& f = fixtures();
    EVP_PKEY* key = readKey(f.pki.keyPem("softec"));
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(importKey(kSoftwareKeyStorageProvider, "protected", false, key, 0, true, "s3cret!"),
              CertStatus::Ok);
    EVP_PKEY_free(key);
    const std::string file = dataFolder() + "/Keys/KSP/protected.p8";
    // Without -nocrypt failing the file might be plain; with the right password it decodes.
    EXPECT_NE(certtest::run({"openssl", "pkcs8", "-inform", "DER", "-nocrypt", "-in", file}), 0);
    EXPECT_EQ(certtest::run({"openssl", "pkcs8", "-inform", "DER", "-in", file, "-passin",
                             "pass:s3cret!", "-out", "/dev/null"}),
              0);

    std::shared_ptr<PrivateKey> opened;
    ASSERT_EQ(openPrivateKey({"protected", kSoftwareKeyStorageProvider, 0, 0, 0}, opened),
              CertStatus::Ok);
    std::vector<std::uint8_t> spki;
    ASSERT_EQ(opened->publicKeyInfo(spki), CertStatus::Ok); // known before the password
    std::vector<std::uint8_t> der = f.pki.certDer("softec");
    Certificate cert;
    ASSERT_EQ(Certificate::fromDer(der.data(), der.size(), cert), CertStatus::Ok);
    // The key known before the password is the certificate's own public key.
    EXPECT_EQ(spki, cert.publicKeyInfo());

    std::vector<std::uint8_t> digest = sha256("protected"), signature;
    EXPECT_EQ(opened->signDigest(DigestKind::Sha256, digest.data(), digest.size(), signature),
              CertStatus::PinRequired);
    // A wrong password leaves the key usable: the right one still succeeds after it.
    EXPECT_EQ(opened->setPin("wrong", 5), CertStatus::PinIncorrect);
    ASSERT_EQ(opened->setPin("s3cret!", 7), CertStatus::Ok);
    ASSERT_EQ(opened->signDigest(DigestKind::Sha256, digest.data(), digest.size(), signature),
              CertStatus::Ok);
    EXPECT_TRUE(opensslVerifies(f.pki.certPem("softec"), digest, signature, false));
}

// Each certificate in the user's My store must come with a smart-card provider key and be
// read-only; removing one answers AccessDenied.
TEST(Token, CertificatesWithTheirKeyShowReadOnlyInTheUsersMyStore) {
    Fixtures& f = fixtures();
    std::unique_ptr<CertStore> my;
    ASSERT_EQ(openSystemStore(StoreLocation::CurrentUser, "My", true, my), CertStatus::Ok);
    std::vector<Certificate> certs;
    ASSERT_EQ(my->certificates(certs), CertStatus::Ok);
    std::vector<std::string> containers;
    for (const Certificate& cert : certs) {
        ASSERT_TRUE(cert.properties().keyProv.has_value());
        EXPECT_EQ(cert.properties().keyProv->provider, kSmartCardProvider);
        EXPECT_TRUE(cert.readOnlyEntry());
        containers.push_back(cert.properties().keyProv->container);
    }
    // Every certificate is offered, also the one whose key is not on the
    // token: before login nobody can tell, and its use fails later.
    EXPECT_EQ(containers, (std::vector<std::string>{tokenContainer("01"), tokenContainer("02"),
                                                    tokenContainer("03")}));
    // Certificates come in the order of their ids, so the first is the RSA one under 01.
    EXPECT_EQ(certs[0].properties().friendlyName, "Token RSA");
    EXPECT_EQ(my->remove(certs[0]), CertStatus::AccessDenied);

    std::vector<ContainerKey> keys;
    ASSERT_EQ(listContainers(kSmartCardProvider, false, keys), CertStatus::Ok);
    // Three containers, the keyless 03 among them, each carrying its certificate.
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].certificate, f.pki.certDer("tokrsa"));
    EXPECT_EQ(keys[2].certificate, f.pki.certDer("loose"));
}

// For each token key: signing before login answers PinRequired, a wrong PIN PinIncorrect, the
// right PIN logs in, and the signature verifies against the certificate.
TEST(Token, KeysSignThroughTheTokenAfterLogin) {
    Fixtures& f = fixtures();
    for (const char* id : {"01", "02"}) {
        const bool rsa = std::string(id) == "01";
        SCOPED_TRACE(rsa ? "RSA 2048" : "EC P-256");
        std::shared_ptr<PrivateKey> key;
        ASSERT_EQ(openPrivateKey({tokenContainer(id), kSmartCardProvider, 1, 0, 1}, key),
                  CertStatus::Ok);
        EXPECT_TRUE(key->onToken());
        EXPECT_EQ(key->algorithm(), rsa ? KeyAlgorithm::Rsa : KeyAlgorithm::Ec);
        std::vector<std::uint8_t> digest = sha256(id), signature;
        EXPECT_EQ(key->signDigest(DigestKind::Sha256, digest.data(), digest.size(), signature),
                  CertStatus::PinRequired);
        EXPECT_EQ(key->setPin("000000", 6), CertStatus::PinIncorrect);
        ASSERT_EQ(key->setPin(certtest::SoftToken::pin(), 6), CertStatus::Ok);
        ASSERT_EQ(key->signDigest(DigestKind::Sha256, digest.data(), digest.size(), signature),
                  CertStatus::Ok);
        EXPECT_TRUE(
            opensslVerifies(f.pki.certPem(rsa ? "tokrsa" : "tokec"), digest, signature, rsa));
    }
    std::shared_ptr<PrivateKey> key;
    // An id missing on a present token is NotFound, while a serial no present token has answers
    // TokenRemoved.
    EXPECT_EQ(openPrivateKey({tokenContainer("09"), kSmartCardProvider, 1, 0, 1}, key),
              CertStatus::NotFound);
    EXPECT_EQ(openPrivateKey({"0000000000000000:01", kSmartCardProvider, 1, 0, 1}, key),
              CertStatus::TokenRemoved);
}

// Cards written with softhsm2-util --import --no-public-key or pkcs11-tool
// --write-object (and many issued cards) show their private keys only after
// login and hold no public-key object. Their certificates are offered all
// the same; after login only the key of the certificate's own pair signs.
TEST(Token, CertificatesWhoseKeyShowsOnlyAfterLoginAreOfferedAndTheKeyChecked) {
    // The shared fixtures are made before this second card is added.
    fixtures();
    certtest::SoftToken card("hidden");
    certtest::Pki pki(certtest::makeTempDir("hidden"));
    using CertRequest = certtest::Pki::CertRequest;
    pki.issue(CertRequest("hrsa", "/CN=Hidden RSA/O=Kelvane").rsa());
    pki.issue(CertRequest("hec", "/CN=Hidden EC/O=Kelvane"));
    pki.issue(CertRequest("nokey", "/CN=Hidden Without Key/O=Kelvane"));
    pki.issue(CertRequest("wrongrsa", "/CN=Hidden Wrong RSA/O=Kelvane").rsa());
    pki.issue(CertRequest("strayrsa", "/CN=Stray RSA/O=Kelvane").rsa());
    pki.issue(CertRequest("wrongec", "/CN=Hidden Wrong EC/O=Kelvane"));
    // The fixtures' EC certificates share one key pair: the stray EC key is
    // made apart.
    ASSERT_EQ(certtest::run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                             "ec_paramgen_curve:P-256", "-out", pki.keyPem("strayec")}),
              0);
    // One certificate on the card: its id, the certificate's name, the key put under the same id,
    // and what signing must answer after login.
    struct Case {
        const char* id;
        const char* cert;
        const char* key; // imported under the certificate's id; null: none
        bool rsa;
        CertStatus signs;
    };
    // 21 and 22 hold their own keys; 23 holds no key; 24 and 25 hold another pair's key under the
    // certificate's id, which must not sign.
    const Case cases[] = {
        {"21", "hrsa", "hrsa", true, CertStatus::Ok},
        {"22", "hec", "hec", false, CertStatus::Ok},
        {"23", "nokey", nullptr, false, CertStatus::NotFound},
        {"24", "wrongrsa", "strayrsa", true, CertStatus::NotFound},
        {"25", "wrongec", "strayec", false, CertStatus::NotFound},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        if (c.key != nullptr)
            card.importPrivateKey(pki.keyPem(c.key), c.id, c.key);
        card.writeCertificate(pki.dir() + "/" + c.cert + ".cert.der", c.id, c.cert);
        expected.push_back(card.serial() + ":" + c.id);
    }
    // Modules are read again so that the new card and its objects are seen.
    resetTokenModules();

    std::vector<Certificate> view;
    ASSERT_EQ(tokenCertificates(view), CertStatus::Ok);
    std::vector<std::string> offered;
    // rfind at position 0 is a prefix test: only containers of this card count, in the order they
    // were written.
    for (const Certificate& cert : view)
        if (cert.properties().keyProv->container.rfind(card.serial() + ":", 0) == 0)
            offered.push_back(cert.properties().keyProv->container);
    EXPECT_EQ(offered, expected);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        std::shared_ptr<PrivateKey> key;
        // Opening succeeds even for 23, 24 and 25: before login their keys cannot be seen.
        ASSERT_EQ(openPrivateKey({card.serial() + ":" + c.id, kSmartCardProvider, 1, 0, 1}, key),
                  CertStatus::Ok);
        EXPECT_EQ(key->algorithm(), c.rsa ? KeyAlgorithm::Rsa : KeyAlgorithm::Ec);
        std::vector<std::uint8_t> digest = sha256(c.cert), signature;
        EXPECT_EQ(key->signDigest(DigestKind::Sha256, digest.data(), digest.size(), signature),
                  CertStatus::PinRequired);
        ASSERT_EQ(key->setPin(certtest::SoftToken::pin(), 6), CertStatus::Ok);
        // Cleared so that an empty signature after a refusal shows the call wrote nothing.
        signature.clear();
        EXPECT_EQ(key->signDigest(DigestKind::Sha256, digest.data(), digest.size(), signature),
                  c.signs);
        if (c.signs == CertStatus::Ok)
            EXPECT_TRUE(opensslVerifies(pki.certPem(c.cert), digest, signature, c.rsa));
        else
            EXPECT_TRUE(signature.empty()) << "no signature of another key";
        // The ciphertext is 256 bytes, the first 1 and the rest zero; only for a key that is not
        // the certificate's must decryption answer NotFound, and for the right key the result is
        // not checked.
        if (c.rsa) {
            std::vector<std::uint8_t> plain;
            const std::uint8_t cipher[256] = {1};
            const CertStatus decrypted = key->decrypt(cipher, sizeof cipher, plain);
            if (c.signs == CertStatus::NotFound) {
                EXPECT_EQ(decrypted, CertStatus::NotFound);
            }
        }
    }
    // The card is removed and modules read again, so later tests see only the fixtures' token.
    card.remove();
    resetTokenModules();
}

// Calls now go through the forwarding module to SoftHSM; the lock and cancel files named here do
// not exist yet, so logins pass through until a file is made.
TEST(Token, BlockedPinAndCancelledEntryAreReported) {
    fixtures();
    const std::string dir = certtest::makeTempDir("shim");
    setenv("MZTKELVANE_SHIM_TARGET", certtest::SoftToken::modulePath(), 1);
    setenv("MZTKELVANE_PKCS11_MODULE", CERTSTORE_PKCS11_SHIM, 1);
    setenv("MZTKELVANE_SHIM_LOCKED", (dir + "/locked").c_str(), 1);
    setenv("MZTKELVANE_SHIM_CANCEL", (dir + "/cancel").c_str(), 1);
    resetTokenModules();
    std::shared_ptr<PrivateKey> key;
    ASSERT_EQ(openPrivateKey({tokenContainer("01"), kSmartCardProvider, 1, 0, 1}, key),
              CertStatus::Ok);
    // While this file exists the forwarding module's C_Login answers CKR_PIN_LOCKED, which must
    // come back as PinLocked.
    certtest::writeText(dir + "/locked", "");
    EXPECT_EQ(key->setPin(certtest::SoftToken::pin(), 6), CertStatus::PinLocked);
    unlink((dir + "/locked").c_str());
    // Likewise CKR_FUNCTION_CANCELED must come back as Cancelled.
    certtest::writeText(dir + "/cancel", "");
    EXPECT_EQ(key->setPin(certtest::SoftToken::pin(), 6), CertStatus::Cancelled);
    unlink((dir + "/cancel").c_str());
    // With both files gone the login reaches SoftHSM and succeeds.
    EXPECT_EQ(key->setPin(certtest::SoftToken::pin(), 6), CertStatus::Ok);
    // The key is released before the module is put back and modules are read again.
    key.reset();
    setenv("MZTKELVANE_PKCS11_MODULE", certtest::SoftToken::modulePath(), 1);
    resetTokenModules();
}

// Sessions the forwarding module has seen opened so far.
unsigned long sessionsOpened() {
    // RTLD_NOLOAD gives a handle only when the forwarding module is already loaded, else 0 is
    // returned; dlclose drops the reference this call took.
    void* shim = dlopen(CERTSTORE_PKCS11_SHIM, RTLD_NOW | RTLD_NOLOAD);
    auto count = shim != nullptr
                     ? reinterpret_cast<unsigned long (*)()>(dlsym(shim, "kelvane_shim_open_calls"))
                     : nullptr;
    const unsigned long opened = count != nullptr ? count() : 0;
    if (shim != nullptr)
        dlclose(shim);
    return opened;
}

// One signature after another opens no new session, yet each key still asks
// for the PIN: the login ends with the last key that used it.
TEST(Token, SignaturesInARowReuseTheSessionAndAskThePinEachTime) {
    // Three rounds, each opening the key afresh, logging in, signing and reading the token view,
    // through the forwarding module so its session count can be read.
    Fixtures& f = fixtures();
    setenv("MZTKELVANE_SHIM_TARGET", certtest::SoftToken::modulePath(), 1);
    setenv("MZTKELVANE_PKCS11_MODULE", CERTSTORE_PKCS11_SHIM, 1);
    resetTokenModules();
    std::vector<unsigned long> opened;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("signature " + std::to_string(round + 1));
        std::shared_ptr<PrivateKey> key;
        ASSERT_EQ(openPrivateKey({tokenContainer("02"), kSmartCardProvider, 1, 0, 1}, key),
                  CertStatus::Ok);
        std::vector<std::uint8_t> digest = sha256("row " + std::to_string(round)), signature;
        EXPECT_EQ(key->signDigest(DigestKind::Sha256, digest.data(), digest.size(), signature),
                  CertStatus::PinRequired);
        ASSERT_EQ(key->setPin(certtest::SoftToken::pin(), 6), CertStatus::Ok);
        ASSERT_EQ(key->signDigest(DigestKind::Sha256, digest.data(), digest.size(), signature),
                  CertStatus::Ok);
        EXPECT_TRUE(opensslVerifies(f.pki.certPem("tokec"), digest, signature, false));
        std::vector<Certificate> view;
        ASSERT_EQ(tokenCertificates(view), CertStatus::Ok);
        EXPECT_EQ(view.size(), 3u);
        // The count is cumulative, taken at the end of each round.
        opened.push_back(sessionsOpened());
    }
    // The first round must have opened sessions; equal counts after rounds two and three mean
    // those rounds opened none.
    EXPECT_GT(opened[0], 0u) << "the token should have been used through the shim";
    EXPECT_EQ(opened[1], opened[0]);
    EXPECT_EQ(opened[2], opened[0]);
    setenv("MZTKELVANE_PKCS11_MODULE", certtest::SoftToken::modulePath(), 1);
    resetTokenModules();
}

// Another program deletes the key object while a signature's key is open and
// the token logged in, then puts another pair's key, then the right key,
// under the same id. The object found before is never signed with again.
TEST(Token, AKeyObjectReplacedBetweenSignaturesIsLookedUpAfresh) {
    // A card of its own with one RSA key and its certificate under id 41.
    fixtures();
    certtest::SoftToken card("swap");
    certtest::Pki pki(certtest::makeTempDir("swap"));
    using CertRequest = certtest::Pki::CertRequest;
    pki.issue(CertRequest("own", "/CN=Swapped Key/O=Kelvane").rsa());
    pki.issue(CertRequest("stray", "/CN=Stray Key/O=Kelvane").rsa());
    card.importPrivateKey(pki.keyPem("own"), "41", "own");
    card.writeCertificate(pki.dir() + "/own.cert.der", "41", "own");
    resetTokenModules();
    // Deletes the private key under id 41 by running pkcs11-tool against SoftHSM directly, as
    // another program would.
    auto deleteKey = [&card] {
        ASSERT_EQ(certtest::run({"pkcs11-tool", "--module", certtest::SoftToken::modulePath(),
                                 "--token-label", card.label(), "--login", "--pin",
                                 certtest::SoftToken::pin(), "--delete-object", "--type", "privkey",
                                 "--id", "41"}),
                  0);
    };
    // Signs a fixed digest; if the key asks for the PIN again, it is given and signing is tried
    // once more, so the status is that of the signature itself.
    auto signAfresh = [](PrivateKey& key, std::vector<std::uint8_t>& signature) {
        const std::vector<std::uint8_t> digest = sha256("swap");
        signature.clear();
        CertStatus status =
            key.signDigest(DigestKind::Sha256, digest.data(), digest.size(), signature);
        if (status == CertStatus::PinRequired) {
            // The session was dropped with its login: the PIN is asked again.
            EXPECT_EQ(key.setPin(certtest::SoftToken::pin(), 6), CertStatus::Ok);
            status = key.signDigest(DigestKind::Sha256, digest.data(), digest.size(), signature);
        }
        return status;
    };
    const std::string container = card.serial() + ":41";
    std::shared_ptr<PrivateKey> key;
    // Opened and logged in before any change, so a handle found here is what must not be reused.
    ASSERT_EQ(openPrivateKey({container, kSmartCardProvider, 1, 0, 1}, key), CertStatus::Ok);
    ASSERT_EQ(key->setPin(certtest::SoftToken::pin(), 6), CertStatus::Ok);
    std::vector<std::uint8_t> signature;
    ASSERT_EQ(signAfresh(*key, signature), CertStatus::Ok);

    deleteKey();
    // With the key object gone the signature answers NotFound and nothing is written.
    EXPECT_EQ(signAfresh(*key, signature), CertStatus::NotFound);
    EXPECT_TRUE(signature.empty());

    // Another pair's key now sits under id 41; it must be refused, not used.
    card.importPrivateKey(pki.keyPem("stray"), "41", "stray");
    EXPECT_EQ(signAfresh(*key, signature), CertStatus::NotFound);
    EXPECT_TRUE(signature.empty()) << "no signature of another pair's key";

    deleteKey();
    // The right key is back under another label; both the key opened before the changes and one
    // opened after must sign with it.
    card.importPrivateKey(pki.keyPem("own"), "41", "own again");
    std::shared_ptr<PrivateKey> second; // a key opened after the change
    ASSERT_EQ(openPrivateKey({container, kSmartCardProvider, 1, 0, 1}, second), CertStatus::Ok);
    for (PrivateKey* user : {key.get(), second.get()}) {
        ASSERT_EQ(signAfresh(*user, signature), CertStatus::Ok);
        EXPECT_TRUE(opensslVerifies(pki.certPem("own"), sha256("swap"), signature, true));
    }
    // Keys are released before the card is removed and modules read again.
    key.reset();
    second.reset();
    card.remove();
    resetTokenModules();
}

// A spare token with one EC key under id 0a, used and then removed while logged in.
TEST(Token, ARemovedTokenIsReportedAndLeavesTheView) {
    fixtures();
    certtest::SoftToken spare("spare");
    certtest::Pki pki(certtest::makeTempDir("spare"));
    pki.issue(certtest::Pki::CertRequest("spare", "/CN=Spare/O=Kelvane")
                  .forKey(spare.generateKey("EC:prime256v1", "0a", "spare")));
    spare.writeCertificate(pki.dir() + "/spare.cert.der", "0a", "spare");
    resetTokenModules();

    const std::string container = spare.serial() + ":0a";
    std::shared_ptr<PrivateKey> key;
    ASSERT_EQ(openPrivateKey({container, kSmartCardProvider, 1, 0, 1}, key), CertStatus::Ok);
    ASSERT_EQ(key->setPin(certtest::SoftToken::pin(), 6), CertStatus::Ok);
    std::vector<std::uint8_t> digest = sha256("before"), signature;
    ASSERT_EQ(key->signDigest(DigestKind::Sha256, digest.data(), digest.size(), signature),
              CertStatus::Ok);

    // After removal, signing, logging in and opening all answer TokenRemoved, and the token view
    // no longer lists the container.
    spare.remove(); // while this process holds a session on it
    EXPECT_EQ(key->signDigest(DigestKind::Sha256, digest.data(), digest.size(), signature),
              CertStatus::TokenRemoved);
    EXPECT_EQ(key->setPin(certtest::SoftToken::pin(), 6), CertStatus::TokenRemoved);
    std::shared_ptr<PrivateKey> again;
    EXPECT_EQ(openPrivateKey({container, kSmartCardProvider, 1, 0, 1}, again),
              CertStatus::TokenRemoved);
    std::vector<Certificate> view;
    ASSERT_EQ(tokenCertificates(view), CertStatus::Ok);
    for (const Certificate& cert : view)
        EXPECT_NE(cert.properties().keyProv->container, container);
    key.reset();
    resetTokenModules();
}

// With the module variable unset, the modules come from the p11-kit module list, which must
// include the SoftHSM module holding the fixtures' token.
TEST(Token, P11KitModuleListFindsTheToken) {
    fixtures();
    unsetenv("MZTKELVANE_PKCS11_MODULE");
    resetTokenModules();
    std::vector<ContainerKey> keys;
    EXPECT_EQ(listContainers(kSmartCardKeyStorageProvider, false, keys), CertStatus::Ok);
    bool found = false;
    for (const ContainerKey& key : keys)
        found = found || key.container == tokenContainer("01");
    EXPECT_TRUE(found) << "the configured SoftHSM2 module should list the test token";
    // The variable is put back so later tests use SoftHSM directly.
    setenv("MZTKELVANE_PKCS11_MODULE", certtest::SoftToken::modulePath(), 1);
    resetTokenModules();
}
