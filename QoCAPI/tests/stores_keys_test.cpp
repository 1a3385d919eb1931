// Store sets, the personal-store selection, private keys and providers.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/cert_store.h"
#include "platform/folders.h"
#include "platform/key_provider.h"
#include "qocapi/qocapi_state.h"
#include "qocapi/qoxcapi.h"
#include "qocapi/signing.h"
#include "qocapi_world.h"

using namespace qo::platform;
using qotest::certificate;
using qotest::commonName;
using qotest::world;

namespace {

struct Handle {
    QoHandle* h = nullptr;
    ~Handle() { qoxCAPIReleaseHandle(h); }
};

const QoStoreSet& setOf(const Handle& handle) {
    return *static_cast<const QoStoreSet*>(handle.h->object);
}

void addToStore(StoreLocation location, const char* name, QoCertContext cert,
                std::optional<KeyProvInfo> keyProv = std::nullopt) {
    cert.properties().keyProv = keyProv;
    std::unique_ptr<CertStore> store;
    ASSERT_EQ(openSystemStore(location, name, true, store), CertStatus::Ok);
    ASSERT_EQ(store->add(cert, AddMode::ReplaceExisting), CertStatus::Ok);
}

// The software signer: its key in a container, its certificate in the user's My.
const KeyProvInfo& softSigner() {
    static const KeyProvInfo info = [] {
        KeyProvInfo k{"soft signer", kEnhancedRsaAesProvider, kProvRsaAes, 0, kKeySpecExchange};
        EVP_PKEY* key = certtest::readKey(world().pki.keyPem("softsign"));
        EXPECT_EQ(importKey(k.provider, k.container, false, key, k.keySpec, false, nullptr),
                  CertStatus::Ok);
        EVP_PKEY_free(key);
        addToStore(StoreLocation::CurrentUser, "My", certificate("softsign"), k);
        return k;
    }();
    return info;
}

int signWith(QoHandle* keyHandle, const std::string& text, std::vector<std::uint8_t>& signature,
             const char* pin = nullptr) {
    auto* record = static_cast<QoPrivateKeyRecord*>(keyHandle->object);
    std::vector<std::uint8_t> digest = qotest::sha256(text);
    if (record->cng != nullptr) {
        if (pin != nullptr) {
            int status = record->cng->setSmartCardPin(record, pin, std::strlen(pin));
            if (status != 0)
                return status;
        }
        QoBlob out;
        int status =
            record->cng->signHash(record, DigestKind::Sha256, digest.data(), digest.size(), &out);
        if (status == 0)
            signature.assign(out.data, out.data + out.length);
        qoxCAPIFreeBlob(&out);
        return status;
    }
    return qoxCAPIKeyStatusCode(
        record->key->signDigest(DigestKind::Sha256, digest.data(), digest.size(), signature),
        kStatusSignFailed);
}

} // namespace

TEST(LoadStore, OpensTheFlaggedStoresInTableOrder) {
    Handle set;
    // A zero store mask and a null out-pointer are each rejected with kStatusBadArgument before
    // any store is opened.
    EXPECT_EQ(QoXCAPI_LoadStore(0, &set.h, 0), kStatusBadArgument);
    EXPECT_EQ(QoXCAPI_LoadStore(0x400, nullptr, 0), kStatusBadArgument);

    // 0x100700 sets the bits 0x100, 0x200, 0x400 and 0x100000, and the shortcut flag adds the
    // store whose flag is 0x1. That makes five stores, and the order array expects them in
    // ascending flag value, whatever order the bits appear in the mask.
    ASSERT_EQ(QoXCAPI_LoadStore(0x100700 | QO_STORE_USER_ROOT_SHORTCUT, &set.h, 0), 0);
    const QoStoreSet& s = setOf(set);
    ASSERT_EQ(s.count, 5u);
    const std::uint32_t order[] = {0x1, 0x100, 0x200, 0x400, 0x100000};
    for (std::uint32_t i = 0; i < s.count; ++i)
        EXPECT_EQ(s.stores[i].flag, order[i]);
    // Without QO_STORE_OPEN_WRITABLE only the shortcut store opens writable; the other stores here
    // open read-only.
    EXPECT_FALSE(s.stores[0].store->readOnly()); // shortcuts are always writable
    EXPECT_TRUE(s.stores[1].store->readOnly());
    EXPECT_EQ(s.stores[4].store->name(), "Request");

    Handle writable;
    // Passing QO_STORE_OPEN_WRITABLE lifts the read-only default for the 0x400 store.
    ASSERT_EQ(QoXCAPI_LoadStore(0x400, &writable.h, QO_STORE_OPEN_WRITABLE), 0);
    EXPECT_FALSE(setOf(writable).stores[0].store->readOnly());

    // No file store: the other stores serve.
    Handle withFile;
    // 0x400400 is 0x400 plus 0x400000. No store file has been saved at this point, so only the
    // 0x400 store is opened and the call still succeeds; the file-store test below gets two stores
    // from the same mask once the file exists.
    ASSERT_EQ(QoXCAPI_LoadStore(0x400400, &withFile.h, 0), 0);
    EXPECT_EQ(setOf(withFile).count, 1u);
}

TEST(LoadStore, MachineStoresOpenForWritingOnlyForRoot) {
    // Running as root, the test can observe a refused writable open only in an unprivileged child.
    // Otherwise the machine folder is writable and nothing would be denied, so the test skips.
    if (geteuid() != 0)
        GTEST_SKIP() << "the machine folder of the tests is writable by this user";
    Handle set;
    // As root, the same machine stores open writable without error.
    ASSERT_EQ(QoXCAPI_LoadStore(0x70, &set.h, QO_STORE_OPEN_WRITABLE), 0);
    // The test root is opened to 0755 so the child can reach the stores read-only. It is set back
    // to 0700 once the child has been reaped.
    chmod(certtest::testRoot().c_str(), 0755);
    // The privilege drop happens only in the forked child, so the parent keeps root for the rest
    // of the suite. The child leaves through _exit so that gtest teardown and atexit handlers do
    // not run a second time.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group must be changed before the user, since a process that has given up root can no
        // longer call setgid. Exit code 77 tells the parent that the switch itself failed.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(77);
        QoHandle* h = nullptr;
        // The result is a bitmask. Bit 1 means a writable open was not denied or left a handle
        // set, and bit 2 means a read-only open failed. For example, both faults give exit status
        // 3, and 0 means both rules held.
        int failures = 0;
        if (QoXCAPI_LoadStore(0x70, &h, QO_STORE_OPEN_WRITABLE) != kStatusAccessDenied ||
            h != nullptr)
            failures |= 1;
        if (QoXCAPI_LoadStore(0x70, &h, 0) != 0)
            failures |= 2;
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    chmod(certtest::testRoot().c_str(), 0700);
    // WIFEXITED is false if the child was ended by a signal, in which case its exit status cannot
    // be read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot switch to an unprivileged user here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: writable open not denied, 2: read-only open failed";
}

TEST(LoadStore, FileStoreServesTheUsersSelection) {
    Handle set;
    // Before any store file has been saved, loading from it reports kStatusNoCertificate rather
    // than an empty set.
    EXPECT_EQ(QoXCAPI_LoadStoreFromStoreFile(&set.h), kStatusNoCertificate);
    auto memory = createMemoryStore();
    memory->add(certificate("alice"), AddMode::New);
    // Alice is put only into this memory store, which is then saved to fileStorePath(). Any later
    // success in finding Alice must therefore come from the file.
    ASSERT_EQ(saveStoreToFile(*memory, fileStorePath()), CertStatus::Ok);

    ASSERT_EQ(QoXCAPI_LoadStoreFromStoreFile(&set.h), 0);
    EXPECT_EQ(setOf(set).stores[0].flag, QO_STORE_FILE);
    Handle both;
    // With the file present, the 0x400400 mask that gave one store earlier now gives two.
    ASSERT_EQ(QoXCAPI_LoadStore(0x400400, &both.h, 0), 0);
    EXPECT_EQ(setOf(both).count, 2u);
    Handle cert;
    // QO_SELECT_FILE_STORE brings the file store into the search, which is the only place Alice
    // was put.
    EXPECT_EQ(
        QoXCAPI_GetUserCertificate("CN=Alice", nullptr, nullptr, QO_SELECT_FILE_STORE, 0, &cert.h),
        0);
    EXPECT_EQ(commonName(cert.h), "Alice");
    // The store file is removed so other tests see none. An assertion failing above returns before
    // this line, and the file is then left behind.
    unlink(fileStorePath().c_str());
}

TEST(UserCertificate, PersonalStoresKeyUsageSwitchAndMessage) {
    // Bob goes into the user's My store and Plain into the machine's My store, so the test can
    // show which personal store each search reaches.
    addToStore(StoreLocation::CurrentUser, "My", certificate("bob"));
    addToStore(StoreLocation::LocalMachine, "My", certificate("plain"));
    Handle cert;
    // The message is set once. The check after the first selection expects it to be cleared by
    // that call even though the call failed.
    qoxCAPISetSelectionMessage("Please select certificate");
    // With the key-usage switch on, the QO_KU_DIGITAL_SIGNATURE filter leaves Bob's certificate
    // out; with the switch off, the same query finds it.
    EXPECT_EQ(
        QoXCAPI_GetUserCertificate("CN=Bob", nullptr, nullptr, 0, QO_KU_DIGITAL_SIGNATURE, &cert.h),
        kStatusNoCertificate);
    EXPECT_EQ(qoxCAPISelectionMessage(), nullptr); // discarded after use
    qoxCAPISetKeyUsageSwitch(false);
    EXPECT_EQ(
        QoXCAPI_GetUserCertificate("CN=Bob", nullptr, nullptr, 0, QO_KU_DIGITAL_SIGNATURE, &cert.h),
        0);
    // The switch is turned back on right away so later tests select with usage checks active.
    qoxCAPISetKeyUsageSwitch(true);
    EXPECT_EQ(commonName(cert.h), "Bob");

    Handle machine;
    // Without QO_SELECT_MACHINE_MY the search does not reach the machine's My store, so Plain is
    // found only once that flag is given.
    EXPECT_EQ(QoXCAPI_GetUserCertificate("CN=Plain", nullptr, nullptr, 0, 0, &machine.h),
              kStatusNoCertificate);
    EXPECT_EQ(QoXCAPI_GetUserCertificate("CN=Plain", nullptr, nullptr, QO_SELECT_MACHINE_MY, 0,
                                         &machine.h),
              0);
}

TEST(PrivateKey, SoftwareContainerKeySignsAndIsCheckedAgainstTheCertificate) {
    // The call imports the key and registers the certificate on first use, so the search below has
    // something to find.
    const KeyProvInfo& info = softSigner();
    Handle cert;
    ASSERT_EQ(QoXCAPI_GetUserCertificate("CN=Soft Signer", nullptr, nullptr, 0,
                                         QO_KU_DIGITAL_SIGNATURE, &cert.h),
              0);
    Handle key;
    // The key is reached through the key-provider property that softSigner stored with the
    // certificate.
    ASSERT_EQ(QoXCAPI_GetPrivateKey(cert.h, &key.h), 0);
    ASSERT_EQ(key.h->type, QO_HANDLE_PRIVATE_KEY);
    const auto* record = static_cast<const QoPrivateKeyRecord*>(key.h->object);
    EXPECT_STREQ(record->containerName, info.container.c_str());
    EXPECT_STREQ(record->providerName, info.provider.c_str());
    EXPECT_EQ(record->keySpec, kKeySpecExchange);
    EXPECT_EQ(record->providerType, kProvRsaAes);
    // A software container key has no cng table, so signWith takes the signDigest path for it.
    EXPECT_EQ(record->cng, nullptr);
    std::vector<std::uint8_t> signature;
    ASSERT_EQ(signWith(key.h, "software", signature), 0);
    // The signature is checked independently with OpenSSL against the certificate's public key;
    // the final true selects RSA verification.
    EXPECT_TRUE(qotest::opensslVerifies(world().pki.certPem("softsign"), qotest::sha256("software"),
                                        signature, true));
    char* provider = nullptr;
    char* container = nullptr;
    // The provider and container strings are allocated by the library and must be freed with
    // qoxCAPIFree.
    ASSERT_EQ(QoXCAPI_CertGetProviderName(cert.h, nullptr, &provider, &container), 0);
    EXPECT_STREQ(provider, info.provider.c_str());
    EXPECT_STREQ(container, info.container.c_str());
    qoxCAPIFree(provider);
    qoxCAPIFree(container);
}

TEST(PrivateKey, LookupFailures) {
    const KeyProvInfo& info = softSigner();
    // handleFor builds a certificate handle directly, with no store involved, so each case
    // controls the key-provider property exactly.
    auto handleFor = [](const char* name, std::optional<KeyProvInfo> keyProv) {
        auto* cert = new QoCertContext(certificate(name));
        cert->properties().keyProv = keyProv;
        QoHandle* h = nullptr;
        EXPECT_EQ(qoxCAPICreateHandle(QO_HANDLE_CERTIFICATE, cert, nullptr, nullptr, &h), 0);
        return h;
    };
    // An existing container with no key in it, used by the third case.
    ASSERT_EQ(createContainer(kEnhancedProvider, "empty container", false), CertStatus::Ok);
    // status is what QoXCAPI_GetPrivateKey returns and lightStatus is what qoxCAPIGetPrivateKey
    // returns on the bare context. They differ in two cases. An empty container gives
    // ProviderUnavailable against NoPrivateKey, and a key from another certificate gives
    // KeyMismatch against 0, so only the full call compares the key with the certificate.
    const struct {
        const char* label;
        const char* cert;
        std::optional<KeyProvInfo> keyProv;
        int status;
        int lightStatus;
    } cases[] = {
        {"no key-provider property", "plain", std::nullopt, kStatusNoPrivateKey,
         kStatusNoPrivateKey},
        {"container missing", "plain", KeyProvInfo{"missing", kEnhancedProvider, 1, 0, 1},
         kStatusProviderUnavailable, kStatusProviderUnavailable},
        {"container without key", "plain",
         KeyProvInfo{"empty container", kEnhancedProvider, 1, 0, 1}, kStatusProviderUnavailable,
         kStatusNoPrivateKey},
        {"unknown provider", "plain", KeyProvInfo{"x", "Nobody's Provider", 1, 0, 1},
         kStatusProviderUnavailable, kStatusProviderUnavailable},
        {"key of another certificate", "mismatch", info, kStatusKeyMismatch, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The raw handle is wrapped so that each case's certificate handle is released at the end
        // of its iteration.
        Handle cert{handleFor(c.cert, c.keyProv)};
        Handle key;
        EXPECT_EQ(QoXCAPI_GetPrivateKey(cert.h, &key.h), c.status);
        // On every failure the output handle is left null.
        EXPECT_EQ(key.h, nullptr);
        EXPECT_EQ(qoxCAPIGetPrivateKey(static_cast<QoCertContext*>(cert.h->object), nullptr),
                  c.lightStatus);
    }
    Handle set;
    ASSERT_EQ(QoXCAPI_LoadStore(0x400, &set.h, 0), 0);
    Handle key;
    // A store-set handle is refused by its type, while a null handle counts as a bad argument.
    EXPECT_EQ(QoXCAPI_GetPrivateKey(set.h, &key.h), kStatusWrongHandleType);
    EXPECT_EQ(QoXCAPI_GetPrivateKey(nullptr, &key.h), kStatusBadArgument);
}

TEST(PrivateKey, TokenKeyFoundThroughTheUsersStoreAndUsedOnTheToken) {
    qotest::World& w = world();
    // The same certificate registered in the user's My store and shown from
    // the token: one certificate, its key on the token.
    addToStore(StoreLocation::CurrentUser, "My", certificate("tokrsa"),
               KeyProvInfo{w.tokenContainer("01"), kSmartCardProvider, kProvRsaFull, 0, 1});
    QoHandle** certs = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(QoXCAPI_GetUserCertificates("CN=Token RSA", 0, 0, &certs, &count), 0);
    EXPECT_EQ(count, 1u);
    qoxCAPIReleaseHandles(certs, count);

    for (const char* name : {"Token RSA", "Token EC"}) {
        SCOPED_TRACE(name);
        const bool rsa = std::strcmp(name, "Token RSA") == 0;
        Handle cert;
        const std::string subject = std::string("CN=") + name;
        ASSERT_EQ(QoXCAPI_GetUserCertificate(subject.c_str(), nullptr, nullptr, QO_SELECT_VALID_NOW,
                                             QO_KU_DIGITAL_SIGNATURE, &cert.h),
                  0);
        Handle key;
        ASSERT_EQ(QoXCAPI_GetPrivateKey(cert.h, &key.h), 0);
        auto* record = static_cast<QoPrivateKeyRecord*>(key.h->object);
        // Token keys report QO_KEYSPEC_CNG and carry a cng table, so signWith goes through
        // signHash with a PIN.
        EXPECT_EQ(record->keySpec, QO_KEYSPEC_CNG);
        ASSERT_NE(record->cng, nullptr);
        char algorithm[32];
        // The buffer is 32 bytes, which is enough for both expected names, "RSA" and "ECDSA_P256".
        ASSERT_EQ(record->cng->getAlgorithmName(record, algorithm, sizeof algorithm), 0);
        EXPECT_STREQ(algorithm, rsa ? "RSA" : "ECDSA_P256");

        std::vector<std::uint8_t> signature;
        // The three attempts run in a fixed order. With no PIN and no dialog the result is
        // Cancelled, a wrong PIN gives WrongPassword, and only the soft token's PIN gives a
        // signature.
        EXPECT_EQ(signWith(key.h, name, signature), kStatusCancelled); // no PIN, no dialog
        EXPECT_EQ(signWith(key.h, name, signature, "000000"), kStatusWrongPassword);
        ASSERT_EQ(signWith(key.h, name, signature, certtest::SoftToken::pin()), 0);
        EXPECT_TRUE(qotest::opensslVerifies(w.pki.certPem(rsa ? "tokrsa" : "tokec"),
                                            qotest::sha256(name), signature, rsa));
    }
}

TEST(PrivateKey, TokenPinLockedCancelledAndRemoved) {
    qotest::World& w = world();
    // The environment variables route the token module through a shim that wraps the soft token.
    // Whether the locked and cancel files exist decides what the shim reports. resetTokenModules
    // makes the new module setting take effect.
    const std::string dir = certtest::makeTempDir("shim");
    setenv("MZTKELVANE_SHIM_TARGET", certtest::SoftToken::modulePath(), 1);
    setenv("MZTKELVANE_PKCS11_MODULE", CERTSTORE_PKCS11_SHIM, 1);
    setenv("MZTKELVANE_SHIM_LOCKED", (dir + "/locked").c_str(), 1);
    setenv("MZTKELVANE_SHIM_CANCEL", (dir + "/cancel").c_str(), 1);
    resetTokenModules();
    {
        Handle cert;
        ASSERT_EQ(QoXCAPI_GetUserCertificate("CN=Token EC", nullptr, nullptr, 0, 0, &cert.h), 0);
        Handle key;
        ASSERT_EQ(QoXCAPI_GetPrivateKey(cert.h, &key.h), 0);
        std::vector<std::uint8_t> signature;
        // While the locked file exists, signing with the right PIN reports kStatusPinBlocked.
        // Removing the file restores normal behaviour before the cancel check.
        certtest::writeText(dir + "/locked", "");
        EXPECT_EQ(signWith(key.h, "x", signature, certtest::SoftToken::pin()), kStatusPinBlocked);
        unlink((dir + "/locked").c_str());
        certtest::writeText(dir + "/cancel", "");
        EXPECT_EQ(signWith(key.h, "x", signature, certtest::SoftToken::pin()), kStatusCancelled);
        unlink((dir + "/cancel").c_str());
    }
    // From here the module points straight at the soft token again, without the shim.
    setenv("MZTKELVANE_PKCS11_MODULE", certtest::SoftToken::modulePath(), 1);

    // A token taken away while its key is in use.
    certtest::SoftToken spare("qospare");
    certtest::Pki pki(certtest::makeTempDir("spare"));
    pki.issue(certtest::Pki::CertRequest("spare", "/O=Kelvane/CN=Spare Card")
                  .forKey(spare.generateKey("rsa:2048", "0b", "spare")));
    spare.writeCertificate(pki.dir() + "/spare.cert.der", "0b", "spare");
    // The reset lets the newly written card's certificate be found.
    resetTokenModules();
    Handle cert;
    ASSERT_EQ(QoXCAPI_GetUserCertificate("CN=Spare Card", nullptr, nullptr, 0, 0, &cert.h), 0);
    Handle key;
    ASSERT_EQ(QoXCAPI_GetPrivateKey(cert.h, &key.h), 0);
    std::vector<std::uint8_t> signature;
    ASSERT_EQ(signWith(key.h, "y", signature, certtest::SoftToken::pin()), 0);
    spare.remove();
    // Once the token has been removed, signing with the key handle obtained earlier gives
    // kStatusSystemFailure.
    EXPECT_EQ(signWith(key.h, "y", signature), kStatusSystemFailure);
    // A copy of the context with its attached key cleared forces GetPrivateKey to look the
    // provider up again. With the card gone that lookup reports ProviderUnavailable, and the
    // certificate can no longer be found by search.
    auto* copy = new QoCertContext(*static_cast<QoCertContext*>(cert.h->object));
    copy->attachKey(nullptr);
    Handle fresh;
    ASSERT_EQ(qoxCAPICreateHandle(QO_HANDLE_CERTIFICATE, copy, nullptr, nullptr, &fresh.h), 0);
    Handle again;
    EXPECT_EQ(QoXCAPI_GetPrivateKey(fresh.h, &again.h), kStatusProviderUnavailable);
    EXPECT_EQ(QoXCAPI_GetUserCertificate("CN=Spare Card", nullptr, nullptr, 0, 0, &again.h),
              kStatusNoCertificate);
    resetTokenModules();
    (void)w;
}

// A card whose private keys show only after login and that holds no public
// key objects: every certificate is offered, and after the PIN only the key
// of the certificate's own pair signs; otherwise the key is not there (5204),
// whichever way the signature is asked for.
TEST(PrivateKey, TokenCertificateWhoseKeyShowsOnlyAfterLogin) {
    qotest::World& w = world();
    certtest::SoftToken card("qohidden");
    certtest::Pki pki(certtest::makeTempDir("qohidden"));
    using CertRequest = certtest::Pki::CertRequest;
    pki.issue(CertRequest("own", "/O=Kelvane/CN=Hidden Own Key").rsa());
    pki.issue(CertRequest("none", "/O=Kelvane/CN=Hidden No Key"));
    pki.issue(CertRequest("other", "/O=Kelvane/CN=Hidden Other Key"));
    // The fixtures' EC certificates share one key pair: the stray key is
    // made apart.
    ASSERT_EQ(certtest::run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                             "ec_paramgen_curve:P-256", "-out", pki.keyPem("stray")}),
              0);
    // Own's key and certificate are written with the same "31" argument. None's certificate has no
    // key beside it. Other's certificate shares "33" with the stray key, which belongs to a
    // different key pair.
    card.importPrivateKey(pki.keyPem("own"), "31", "own");
    card.writeCertificate(pki.dir() + "/own.cert.der", "31", "own");
    card.writeCertificate(pki.dir() + "/none.cert.der", "32", "none");
    card.importPrivateKey(pki.keyPem("stray"), "33", "stray");
    card.writeCertificate(pki.dir() + "/other.cert.der", "33", "other");
    resetTokenModules();

    const struct {
        const char* subject;
        const char* cert;
        bool rsa;
        int status;
    } cases[] = {
        {"CN=Hidden Own Key", "own", true, 0},
        {"CN=Hidden No Key", "none", false, kStatusNoPrivateKey},
        {"CN=Hidden Other Key", "other", false, kStatusNoPrivateKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        Handle cert;
        ASSERT_EQ(QoXCAPI_GetUserCertificate(c.subject, nullptr, nullptr, 0, 0, &cert.h), 0);
        Handle key;
        // A key handle is returned for all three certificates; the missing key only shows at
        // signing time, once the PIN has logged in.
        ASSERT_EQ(QoXCAPI_GetPrivateKey(cert.h, &key.h), 0);
        std::vector<std::uint8_t> signature;
        EXPECT_EQ(signWith(key.h, c.subject, signature, certtest::SoftToken::pin()), c.status);
        if (c.status == 0) {
            // Only a successful case has a signature to verify against its certificate.
            EXPECT_TRUE(qotest::opensslVerifies(pki.certPem(c.cert), qotest::sha256(c.subject),
                                                signature, c.rsa));
        }
        QoBlob pure;
        const std::string data = c.subject;
        // With QO_HASH_SHA256 | QO_HASH_DATA, PureSign is given the raw data rather than a digest,
        // and it must end with the same status as signWith.
        EXPECT_EQ(QoXCAPI_PureSign(key.h, reinterpret_cast<const unsigned char*>(data.data()),
                                   data.size(), certtest::SoftToken::pin(),
                                   QO_HASH_SHA256 | QO_HASH_DATA, &pure),
                  c.status);
        qoxCAPIFreeBlob(&pure);
    }
    card.remove();
    resetTokenModules();
    (void)w;
}

TEST(ProviderStore, TokenAndSoftwareContainersAsStores) {
    qotest::World& w = world();
    Handle set;
    // With a null container and QO_CSP_VERIFY_CONTEXT, every container of the smart-card provider
    // is gathered into one store. That store holds two certificates, the first of them from
    // container "01".
    ASSERT_EQ(QoXCAPI_LoadStoreFromCSP(kSmartCardProvider, nullptr, QO_CSP_VERIFY_CONTEXT, &set.h),
              0);
    std::vector<QoCertContext> certs;
    setOf(set).stores[0].store->certificates(certs);
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(certs[0].properties().keyProv->container, w.tokenContainer("01"));
    EXPECT_EQ(certs[0].properties().keyProv->provider, kSmartCardProvider);

    Handle one;
    const std::string container = w.tokenContainer("02");
    // Naming a single container narrows the store to that container's one certificate.
    ASSERT_EQ(QoXCAPI_LoadStoreFromCSP(kSmartCardProvider, container.c_str(), 0, &one.h), 0);
    setOf(one).stores[0].store->certificates(certs);
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_TRUE(certs[0].sameAs(certificate("tokec")));

    Handle none;
    EXPECT_EQ(QoXCAPI_LoadStoreFromCSP("Nobody's Provider", nullptr, 0, &none.h),
              kStatusProviderUnavailable);

    QoHandle** found = nullptr;
    std::uint32_t count = 0;
    // The subject filter together with QO_CSP_NO_SIGNATURE_KEYS still returns both token
    // certificates.
    ASSERT_EQ(QoXCAPI_GetCSPCertificates(kSmartCardProvider, "O=Kelvane", 0, 0,
                                         QO_CSP_NO_SIGNATURE_KEYS, &found, &count),
              0);
    EXPECT_EQ(count, 2u);
    qoxCAPIReleaseHandles(found, count);

    // A software container with a certificate is one entry of its provider.
    const KeyProvInfo& soft = softSigner();
    // Once a certificate is attached to the software container, that container becomes one entry
    // in its provider's listing.
    ASSERT_EQ(
        setContainerCertificate(soft.provider, soft.container, false, w.pki.certDer("softsign")),
        CertStatus::Ok);
    ASSERT_EQ(
        QoXCAPI_GetCSPCertificates(kEnhancedProvider, "CN=Soft Signer", 0, 0, 0, &found, &count),
        0);
    ASSERT_EQ(count, 1u);
    Handle key;
    QoHandle* cert = found[0];
    // The certificate handle here belongs to the found array. It is freed by qoxCAPIReleaseHandles
    // and not wrapped in a Handle, which would release it a second time.
    EXPECT_EQ(QoXCAPI_GetPrivateKey(cert, &key.h), 0);
    qoxCAPIReleaseHandles(found, count);
}

TEST(Pkcs12, StoresFromPkcs12BytesAndPasswordPrompt) {
    qotest::World& w = world();
    // Each round uses a PKCS#12 file built with either the legacy or the AES-256 encryption, and
    // each must accept the right password and refuse a wrong one.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "AES-256");
        std::vector<std::uint8_t> p12 = w.pki.pkcs12("signer", "p12 pass", legacy);
        Handle set, refused;
        ASSERT_EQ(QoXCAPI_LoadStoreFromPKCS12(p12.data(), p12.size(), "p12 pass", 0, &set.h), 0);
        EXPECT_EQ(setOf(set).count, 1u);
        EXPECT_EQ(QoXCAPI_LoadStoreFromPKCS12(p12.data(), p12.size(), "wrong", 0, &refused.h),
                  kStatusWrongPassword);
        // A refused password leaves no handle behind.
        EXPECT_EQ(refused.h, nullptr);
    }
    std::vector<std::uint8_t> p12 = w.pki.pkcs12("signer", "p12 pass", false);
    Handle set;
    const unsigned char garbage[] = {0x30, 0x82, 0x01};
    // Three bytes that do not form a PKCS#12 file are reported as malformed, before any password
    // is tried.
    EXPECT_EQ(QoXCAPI_LoadStoreFromPKCS12(garbage, sizeof garbage, "x", 0, &set.h),
              kStatusPkcs12Malformed);
    // An empty password is asked for; without a dialog nothing can be typed.
    EXPECT_EQ(QoXCAPI_LoadStoreFromPKCS12(p12.data(), p12.size(), "", 0, &set.h), kStatusCancelled);
    // With QO_PKCS12_NO_PROMPT the empty password is tried as given and rejected, so the result is
    // WrongPassword rather than Cancelled.
    EXPECT_EQ(QoXCAPI_LoadStoreFromPKCS12(p12.data(), p12.size(), "", QO_PKCS12_NO_PROMPT, &set.h),
              kStatusWrongPassword);
    // The dialog callback writes the password into the buffer, bounded by capacity, and returns 0
    // for success. A null password below is then filled from it.
    qoxCAPISetPasswordDialog([](std::uintptr_t, std::uint32_t, char* buffer, std::size_t capacity) {
        std::snprintf(buffer, capacity, "%s", "p12 pass");
        return 0;
    });
    EXPECT_EQ(QoXCAPI_LoadStoreFromPKCS12(p12.data(), p12.size(), nullptr, 0, &set.h), 0);
    // A callback returning kStatusCancelled has that status passed back from the load.
    qoxCAPISetPasswordDialog(
        [](std::uintptr_t, std::uint32_t, char*, std::size_t) { return int(kStatusCancelled); });
    Handle cancelled;
    EXPECT_EQ(QoXCAPI_LoadStoreFromPKCS12(p12.data(), p12.size(), "", 0, &cancelled.h),
              kStatusCancelled);
    // The dialog is cleared so later tests run with none.
    qoxCAPISetPasswordDialog(nullptr);
}

TEST(Pkcs12, KeyUsedForOneSelectionNeverReachesTheDisk) {
    qotest::World& w = world();
    std::vector<std::uint8_t> p12 = w.pki.pkcs12("signer", "p12 pass", false);
    {
        Handle set;
        ASSERT_EQ(QoXCAPI_LoadStoreFromPKCS12(p12.data(), p12.size(), "p12 pass", 0, &set.h), 0);
        Handle cert;
        // qoxCAPIGetCertificate searches only the PKCS#12 store set, not the system stores.
        ASSERT_EQ(qoxCAPIGetCertificate(set.h, "CN=Signer", nullptr, nullptr, QO_SELECT_VALID_NOW,
                                        QO_KU_DIGITAL_SIGNATURE, &cert.h),
                  0);
        Handle key;
        ASSERT_EQ(QoXCAPI_GetPrivateKey(cert.h, &key.h), 0);
        std::vector<std::uint8_t> signature;
        ASSERT_EQ(signWith(key.h, "pkcs12", signature), 0);
        EXPECT_TRUE(qotest::opensslVerifies(w.pki.certPem("signer"), qotest::sha256("pkcs12"),
                                            signature, true));
    }
    // Look for the key's secret numbers anywhere in the test's tree except
    // the fixtures the test made itself.
    EVP_PKEY* key = certtest::readKey(w.pki.keyPem("signer"));
    ASSERT_NE(key, nullptr);
    BIGNUM* prime = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1, &prime), 1);
    std::vector<std::uint8_t> primeBytes(static_cast<std::size_t>(BN_num_bytes(prime)));
    BN_bn2bin(prime, primeBytes.data());
    BN_free(prime);
    EVP_PKEY_free(key);
    EXPECT_EQ(certtest::filesContaining(certtest::testRoot(), primeBytes, w.pki.dir()),
              std::vector<std::string>{});
    EXPECT_EQ(certtest::filesContaining(certtest::testRoot(), w.pki.keyDer("signer"), w.pki.dir()),
              std::vector<std::string>{});
}

TEST(DefaultProvider, SharedVerificationContextAndNamedContainers) {
    QoProvider* first = nullptr;
    char name[128] = {};
    // With no container and no provider, the default provider kEnhancedRsaAesProvider is returned
    // as a shared context.
    ASSERT_EQ(qoxCAPIAcquireDefaultProvider(nullptr, nullptr, &first, name, sizeof name), 0);
    EXPECT_STREQ(name, kEnhancedRsaAesProvider);
    EXPECT_TRUE(first->shared);
    // Releasing the shared context does not end it: the next acquire returns the same pointer.
    qoxCAPIReleaseProvider(first); // never released
    QoProvider* second = nullptr;
    ASSERT_EQ(qoxCAPIAcquireDefaultProvider(nullptr, nullptr, &second, nullptr, 0), 0);
    EXPECT_EQ(second, first);

    QoProvider* restricted = nullptr;
    // Naming a provider restricts the choice to it, and an unknown name gives
    // kStatusProviderUnavailable.
    ASSERT_EQ(
        qoxCAPIAcquireDefaultProvider(nullptr, kEnhancedProvider, &restricted, name, sizeof name),
        0);
    EXPECT_STREQ(name, kEnhancedProvider);
    qoxCAPIReleaseProvider(restricted);
    EXPECT_EQ(qoxCAPIAcquireDefaultProvider(nullptr, "Nobody's Provider", &restricted, nullptr, 0),
              kStatusProviderUnavailable);

    QoProvider* named = nullptr;
    // A named container gets its own context, neither shared nor machine-wide. The container is
    // created in the default provider, and acquiring the same name again succeeds once it exists.
    ASSERT_EQ(qoxCAPIAcquireDefaultProvider("{1A2B-container}", nullptr, &named, nullptr, 0), 0);
    EXPECT_FALSE(named->shared);
    EXPECT_FALSE(named->machine);
    EXPECT_EQ(containerExists(kEnhancedRsaAesProvider, "{1A2B-container}", false), CertStatus::Ok);
    qoxCAPIReleaseProvider(named);
    ASSERT_EQ(qoxCAPIAcquireDefaultProvider("{1A2B-container}", nullptr, &named, nullptr, 0), 0);
    qoxCAPIReleaseProvider(named);
}

TEST(KeyStorageTable, LoadsOnlyThePlatformsKeyStorage) {
    QoCNGTable table;
    // Loading a library other than the platform's key storage is refused, and the table stays
    // unloaded. Init fills in the entry points, signHash among them, and Free marks the table
    // unloaded again.
    EXPECT_EQ(QoCNG_LoadLibraryProcess("bcrypt.dll", &table), kStatusNotAvailable);
    EXPECT_FALSE(table.loaded);
    EXPECT_EQ(QoCNG_Init(nullptr), kStatusBadArgument);
    ASSERT_EQ(QoCNG_Init(&table), 0);
    EXPECT_TRUE(table.loaded);
    EXPECT_NE(table.signHash, nullptr);
    QoCNG_Free(&table);
    EXPECT_FALSE(table.loaded);
}
