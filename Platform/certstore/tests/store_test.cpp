// System, memory, file and PKCS#12 stores.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cert_test_support.h"
#include "platform/cert_store.h"
#include "platform/folders.h"
#include "platform/key_provider.h"

using namespace qo::platform;

namespace {

// Builds the test PKI on the first call and keeps it for the whole run. The pointer is never
// freed, so it outlives every test. It issues certificates named a, b and c, plus an RSA signer
// limited to digitalSignature usage; the tests look them up by these names.
certtest::Pki& pki() {
    static certtest::Pki* instance = [] {
        auto* p = new certtest::Pki(certtest::makeTempDir("fixtures"));
        p->issue(certtest::Pki::CertRequest("a", "/CN=Store A/O=Kelvane"));
        p->issue(certtest::Pki::CertRequest("b", "/CN=Store B/O=Kelvane"));
        p->issue(certtest::Pki::CertRequest("c", "/CN=Store C/O=Kelvane"));
        p->issue(certtest::Pki::CertRequest("signer", "/CN=Signer/O=Kelvane")
                     .rsa()
                     .usage("digitalSignature"));
        return p;
    }();
    return *instance;
}

// Parses the named fixture certificate into a new Certificate on each call, so every test gets its
// own object whose properties it can change. A parse failure is reported with the name, but the
// certificate is still returned as fromDer left it.
Certificate load(const std::string& name) {
    std::vector<std::uint8_t> der = pki().certDer(name);
    Certificate cert;
    EXPECT_EQ(Certificate::fromDer(der.data(), der.size(), cert), CertStatus::Ok) << name;
    return cert;
}

// Lists subject common names in the order certificates() returns them, so comparing these vectors
// checks both membership and order. The zeroed 128-byte buffer caps how much of each name is
// copied.
std::vector<std::string> commonNames(const CertStore& store) {
    std::vector<Certificate> certs;
    EXPECT_EQ(store.certificates(certs), CertStatus::Ok);
    std::vector<std::string> names;
    for (const Certificate& cert : certs) {
        char cn[128] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert.x509()), NID_commonName, cn,
                                  sizeof cn);
        names.emplace_back(cn);
    }
    return names;
}

// Opens a system store and reports a failure with the store name. The returned pointer may then be
// null, and callers that carry on dereference it.
std::unique_ptr<CertStore> open(StoreLocation location, const char* name, bool writable) {
    std::unique_ptr<CertStore> store;
    EXPECT_EQ(openSystemStore(location, name, writable, store), CertStatus::Ok) << name;
    return store;
}

} // namespace

TEST(SystemStore, KeepsOrderPropertiesAndOneCopyOfEachCertificate) {
    auto store = open(StoreLocation::CurrentUser, "AddressBook", true);
    Certificate a = load("a"), b = load("b"), c = load("c");
    // A non-ASCII friendly name and a key provider are set on A so that the read-back below checks
    // these properties survive being stored.
    a.properties().friendlyName = "Første A";
    a.properties().keyProv = KeyProvInfo{"container a", kEnhancedRsaAesProvider, 24, 0, 1};
    ASSERT_EQ(store->add(a, AddMode::New), CertStatus::Ok);
    ASSERT_EQ(store->add(b, AddMode::New), CertStatus::Ok);
    ASSERT_EQ(store->add(c, AddMode::New), CertStatus::Ok);
    // A second New add of an equal certificate gives Exists, while UseExisting accepts it as Ok;
    // the listing below still shows a single Store A.
    EXPECT_EQ(store->add(load("a"), AddMode::New), CertStatus::Exists);
    EXPECT_EQ(store->add(load("a"), AddMode::UseExisting), CertStatus::Ok);

    // Another open (another process would see the same) reads it back.
    auto again = open(StoreLocation::CurrentUser, "addressbook", false);
    // The store is opened here as "addressbook" and still shows the certificates added through
    // "AddressBook".
    EXPECT_EQ(commonNames(*again), (std::vector<std::string>{"Store A", "Store B", "Store C"}));
    std::vector<Certificate> certs;
    ASSERT_EQ(again->certificates(certs), CertStatus::Ok);
    // certs[0] is A and must carry the friendly name and key provider set before the add, while B
    // was added with no key provider.
    EXPECT_EQ(certs[0].properties(), a.properties());
    EXPECT_FALSE(certs[1].properties().keyProv.has_value());

    // Removing and adding again puts the certificate at the end.
    ASSERT_EQ(store->remove(b), CertStatus::Ok);
    // The second remove of the same certificate finds nothing and gives NotFound.
    EXPECT_EQ(store->remove(b), CertStatus::NotFound);
    ASSERT_EQ(store->add(b, AddMode::New), CertStatus::Ok);
    // `again` was opened before the remove and re-add, yet its listing shows the new order, so
    // certificates() returns the store's current contents rather than a snapshot taken at open.
    EXPECT_EQ(commonNames(*again), (std::vector<std::string>{"Store A", "Store C", "Store B"}));

    // Replacing keeps the place and takes the new properties.
    Certificate renamed = load("c");
    renamed.properties().friendlyName = "renamed";
    ASSERT_EQ(store->add(renamed, AddMode::ReplaceExisting), CertStatus::Ok);
    ASSERT_EQ(again->certificates(certs), CertStatus::Ok);
    // After the remove and re-add the order is A, C, B, so index 1 is C; this checks that the
    // replaced entry kept its place and took the new name.
    EXPECT_EQ(certs[1].properties().friendlyName, "renamed");

    const std::string folder = dataFolder() + "/CertStores/AddressBook";
    // The first certificate added is kept as 0000000001.cer in the store's folder under the data
    // folder, holding exactly its DER bytes.
    EXPECT_EQ(certtest::readBytes(folder + "/0000000001.cer"), a.der());
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // The store folder must be owner-only, with no group or other bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SystemStore, ReadOnlyOpenRefusesChanges) {
    auto store = open(StoreLocation::CurrentUser, "CA", false);
    EXPECT_TRUE(store->readOnly());
    EXPECT_EQ(store->add(load("a"), AddMode::New), CertStatus::AccessDenied);
    EXPECT_EQ(store->setProperties(load("a"), {}), CertStatus::AccessDenied);
    std::unique_ptr<CertStore> unknown;
    // Opening the machine "Request" store read-only gives NotFound rather than an empty store.
    EXPECT_EQ(openSystemStore(StoreLocation::LocalMachine, "Request", false, unknown),
              CertStatus::NotFound);
}

TEST(SystemStore, RootAddsNeedTheUsersConfirmation) {
    auto root = open(StoreLocation::CurrentUser, "Root", true);
    Certificate ca;
    std::vector<std::uint8_t> der = certtest::readBytes(pki().dir() + "/ca.cert.der");
    ASSERT_EQ(Certificate::fromDer(der.data(), der.size(), ca), CertStatus::Ok);

    // With no confirmation callback set, a Root add is Cancelled.
    setRootAddConfirmation(nullptr);
    EXPECT_EQ(root->add(ca, AddMode::New), CertStatus::Cancelled);
    int asked = 0;
    // The callback refuses its first question and accepts later ones: the first call makes asked
    // 1, and 1 > 1 is false; the second makes it 2, and 2 > 1 is true.
    setRootAddConfirmation([&](const Certificate&) { return ++asked > 1; });
    EXPECT_EQ(root->add(ca, AddMode::New), CertStatus::Cancelled);
    EXPECT_EQ(root->add(ca, AddMode::New), CertStatus::Ok);
    EXPECT_EQ(root->add(ca, AddMode::UseExisting), CertStatus::Ok);
    EXPECT_EQ(asked, 2); // a certificate already there is not asked about again
    // Cleared so the callback, which captures the local `asked`, is not left set after this test.
    setRootAddConfirmation(nullptr);
}

TEST(SystemStore, MachineStoresAreReadOnlyForOtherUsersAndShowTheTrustAnchors) {
    if (geteuid() != 0) {
        // The test's machine folder is this user's: take the write right away
        // the way a root-owned machine folder withholds it.
        const std::string machine = machineFolder();
        // Mode 0555 removes write permission for everyone, including the owner.
        ASSERT_EQ(chmod(machine.c_str(), 0555), 0);
        std::unique_ptr<CertStore> store;
        EXPECT_EQ(openSystemStore(StoreLocation::LocalMachine, "CA", true, store),
                  CertStatus::AccessDenied);
        ASSERT_EQ(openSystemStore(StoreLocation::LocalMachine, "CA", false, store), CertStatus::Ok);
        EXPECT_EQ(store->add(load("b"), AddMode::New), CertStatus::AccessDenied);
        chmod(machine.c_str(), 0755);
        return;
    }
    // Root adds A to the machine My store, so the unprivileged child below expects exactly one
    // certificate there.
    auto my = open(StoreLocation::LocalMachine, "My", true);
    ASSERT_EQ(my->add(load("a"), AddMode::New), CertStatus::Ok);

    auto root = open(StoreLocation::LocalMachine, "Root", true);
    std::vector<Certificate> anchors;
    ASSERT_EQ(root->certificates(anchors), CertStatus::Ok);
    // The anchor checks run only where the system anchors file exists.
    if (certtest::exists(systemAnchorsPath())) {
        ASSERT_FALSE(anchors.empty());
        EXPECT_TRUE(anchors.front().readOnlyEntry());
        // Even root cannot remove the system's anchors through the store.
        EXPECT_EQ(root->remove(anchors.front()), CertStatus::AccessDenied);
    }

    // A normal user reads the machine's stores and may not change them.
    const Certificate b = load("b");
    // Opened to 0755 so the unprivileged child can reach the machine folders; it is set back to
    // 0700 once the child has ended.
    chmod(certtest::testRoot().c_str(), 0755);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is dropped before the user, because after setuid the process can no longer
        // change its group. Exit code 77 tells the parent the switch failed, so it skips.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(77);
        // Each failed check sets its own bit (1, 2, 4), so the exit status shows which checks
        // failed.
        int failures = 0;
        std::unique_ptr<CertStore> store;
        if (openSystemStore(StoreLocation::LocalMachine, "My", true, store) !=
            CertStatus::AccessDenied)
            failures |= 1;
        std::vector<Certificate> certs;
        if (openSystemStore(StoreLocation::LocalMachine, "My", false, store) != CertStatus::Ok ||
            store->certificates(certs) != CertStatus::Ok || certs.size() != 1)
            failures |= 2;
        if (store && store->add(b, AddMode::New) != CertStatus::AccessDenied)
            failures |= 4;
        // _exit skips atexit handlers and static destructors, so the child does not run the
        // parent's teardown.
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    chmod(certtest::testRoot().c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot switch to an unprivileged user here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: writable open allowed, 2: read failed, 3: add allowed";
}

TEST(SystemStore, KeepsCrls) {
    auto store = open(StoreLocation::CurrentUser, "CA", true);
    std::vector<std::uint8_t> der = pki().crlDer();
    Crl crl;
    ASSERT_EQ(Crl::fromDer(der.data(), der.size(), crl), CertStatus::Ok);
    // UseExisting gives Ok whether or not the CRL is already there; the New add that follows must
    // then find it and return Exists.
    ASSERT_EQ(store->addCrl(crl, AddMode::UseExisting), CertStatus::Ok);
    EXPECT_EQ(store->addCrl(crl, AddMode::New), CertStatus::Exists);
    std::vector<Crl> crls;
    ASSERT_EQ(open(StoreLocation::CurrentUser, "CA", false)->crls(crls), CertStatus::Ok);
    // A fresh read-only open lists exactly one CRL with the original bytes, so the repeated add
    // did not store a second copy.
    ASSERT_EQ(crls.size(), 1u);
    EXPECT_EQ(crls[0].der(), der);
}

TEST(FileStore, RoundTripsCertificatesPropertiesAndCrls) {
    const std::string path = fileStorePath();
    ASSERT_FALSE(path.empty());
    std::unique_ptr<CertStore> missing;
    // The file does not exist yet, so opening it gives NotFound.
    EXPECT_EQ(openFileStore(path, missing), CertStatus::NotFound);

    auto memory = createMemoryStore();
    Certificate b = load("b");
    b.properties().keyProv = KeyProvInfo{"p12 container", kSoftwareKeyStorageProvider, 0, 0x20, 0};
    ASSERT_EQ(memory->add(b, AddMode::New), CertStatus::Ok);
    ASSERT_EQ(memory->add(load("a"), AddMode::New), CertStatus::Ok);
    std::vector<std::uint8_t> crlDer = pki().crlDer();
    Crl crl;
    ASSERT_EQ(Crl::fromDer(crlDer.data(), crlDer.size(), crl), CertStatus::Ok);
    ASSERT_EQ(memory->addCrl(crl, AddMode::New), CertStatus::Ok);
    ASSERT_EQ(saveStoreToFile(*memory, path), CertStatus::Ok);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The saved file must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::unique_ptr<CertStore> loaded;
    ASSERT_EQ(openFileStore(path, loaded), CertStatus::Ok);
    // The file keeps insertion order, B before A.
    EXPECT_EQ(commonNames(*loaded), (std::vector<std::string>{"Store B", "Store A"}));
    std::vector<Certificate> certs;
    loaded->certificates(certs);
    // B's key provider, with its flags value, must come back unchanged from the file.
    EXPECT_EQ(certs[0].properties(), b.properties());
    std::vector<Crl> crls;
    loaded->crls(crls);
    ASSERT_EQ(crls.size(), 1u);

    certtest::writeText(path, "not a store\n");
    // Text that is not a store encoding is rejected with BadEncoding. The file is then deleted so
    // no test store is left behind.
    EXPECT_EQ(openFileStore(path, loaded), CertStatus::BadEncoding);
    unlink(path.c_str());
}

TEST(Pkcs12Store, ReadsModernAndLegacyFilesAndKeepsTheKeyWithItsCertificate) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "3DES / RC2-40" : "AES-256");
        // Both the modern and the legacy bundle are built from the same signer and a password that
        // contains a space.
        std::vector<std::uint8_t> p12 = pki().pkcs12("signer", "pass word", legacy);
        std::unique_ptr<CertStore> store;
        ASSERT_EQ(openPkcs12Store(p12.data(), p12.size(), "pass word", store), CertStatus::Ok);
        std::vector<Certificate> certs;
        ASSERT_EQ(store->certificates(certs), CertStatus::Ok);
        ASSERT_EQ(certs.size(), 2u); // the signer and its CA
        const Certificate* signer = nullptr;
        // The certificate that carries an attached key is taken as the signer; the loop expects
        // only one such certificate.
        for (const Certificate& cert : certs)
            if (cert.attachedKey())
                signer = &cert;
        ASSERT_NE(signer, nullptr);
        EXPECT_TRUE(signer->sameAs(load("signer")));
        EXPECT_EQ(signer->properties().friendlyName, "signer");
        ASSERT_TRUE(signer->properties().keyProv.has_value());
        EXPECT_EQ(signer->properties().keyProv->provider, kEnhancedRsaAesProvider);
        std::vector<std::uint8_t> spki;
        ASSERT_EQ(signer->attachedKey()->publicKeyInfo(spki), CertStatus::Ok);
        // The attached key's public key info must equal the certificate's, which shows the key was
        // paired with its own certificate.
        EXPECT_EQ(spki, signer->publicKeyInfo());

        EXPECT_EQ(openPkcs12Store(p12.data(), p12.size(), "wrong", store),
                  CertStatus::WrongPassword);
        // A null password is treated like a wrong one, not as a missing argument.
        EXPECT_EQ(openPkcs12Store(p12.data(), p12.size(), nullptr, store),
                  CertStatus::WrongPassword);
    }
    std::vector<std::uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x00};
    std::unique_ptr<CertStore> store;
    // Bytes that do not decode as PKCS#12 give BadEncoding rather than WrongPassword.
    EXPECT_EQ(openPkcs12Store(garbage.data(), garbage.size(), "x", store), CertStatus::BadEncoding);
}
