// PKCS#12 import, export and inspection of the crypto layers, with files
// made by `openssl pkcs12 -export` and checked by it.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cert_test_support.h"
#include "platform/cert_store.h"
#include "platform/key_provider.h"
#include "platform/registry.h"
#include "qocapi/pkcs12.h"
#include "qocapi/qocapi_state.h"
#include "qocapi/qoxcapi.h"
#include "qocapi_world.h"
#include "status.h"

using namespace qo::platform;
using qotest::Blob;
using qotest::Handle;
using qotest::world;

namespace {

using Bytes = std::vector<std::uint8_t>;

// "p12leaf" issued by "p12mid" issued by the world's CA; the file holds all
// three with the leaf's key.
struct ChainFile {
    // Holds the PKCS#12 file as written by openssl. It contains the leaf, the intermediate and the
    // root, with the leaf's key, all protected by the password "chain-pw".
    Bytes bytes;
    // Each construction builds a new root, intermediate and leaf in a fresh temporary folder. The
    // bytes therefore differ between instances, while the subject names that the tests look up
    // stay the same.
    ChainFile() {
        certtest::Pki& pki = world().pki;
        using CertRequest = certtest::Pki::CertRequest;
        // The static flag keeps the world's PKI from issuing "p12leaf" a second time when later
        // tests build another ChainFile in the same process.
        static bool issued = false;
        if (!issued) {
            issued = true;
            pki.issue(CertRequest("p12leaf", "/O=Kelvane/CN=P12 Leaf").rsa());
        }
        const std::string dir = certtest::makeTempDir("p12chain");
        // A two-level chain made here: the world's CA signs an intermediate
        // that signs the leaf.
        const auto run = [](const std::vector<std::string>& argv) {
            ASSERT_EQ(certtest::run(argv), 0) << argv[1];
        };
        // The root is self-signed with a critical CA:TRUE and keyCertSign so that it can sign the
        // intermediate. -nodes leaves every key unencrypted, so the later steps read the keys
        // without a password.
        run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
             dir + "/root.key", "-out", dir + "/root.pem", "-subj", "/CN=P12 Test Root", "-days",
             "30", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign"});
        run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/mid.key", "-out",
             dir + "/mid.csr", "-subj", "/CN=P12 Test Intermediate"});
        // These extensions go into the intermediate through -extfile and mark it as a CA. The
        // import test expects the intermediate in the "CA" store and not in "My".
        certtest::writeText(dir + "/ca.ext",
                            "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n");
        run({"openssl", "x509", "-req", "-in", dir + "/mid.csr", "-CA", dir + "/root.pem", "-CAkey",
             dir + "/root.key", "-set_serial", "7", "-days", "30", "-extfile", dir + "/ca.ext",
             "-out", dir + "/mid.pem"});
        run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/leaf.key",
             "-out", dir + "/leaf.csr", "-subj", "/CN=P12 Chain Leaf"});
        // The leaf is signed with no extension file, so it carries no CA constraint, unlike the
        // intermediate.
        run({"openssl", "x509", "-req", "-in", dir + "/leaf.csr", "-CA", dir + "/mid.pem", "-CAkey",
             dir + "/mid.key", "-set_serial", "8", "-days", "30", "-out", dir + "/leaf.pem"});
        // Intermediate first, then root. Passing both through -certfile puts three certificates in
        // the file, which the export and count checks expect.
        certtest::writeText(dir + "/chain.pem", certtest::readText(dir + "/mid.pem") +
                                                    certtest::readText(dir + "/root.pem"));
        run({"openssl", "pkcs12", "-export", "-in", dir + "/leaf.pem", "-inkey", dir + "/leaf.key",
             "-certfile", dir + "/chain.pem", "-passout", "pass:chain-pw", "-out",
             dir + "/chain.p12"});
        bytes = certtest::readBytes(dir + "/chain.p12");
    }
};

// Collects the subject common names of every certificate in a current-user store. A certificate
// without a CN adds an empty string, and duplicates collapse, so count() on the result is 0 or 1.
std::set<std::string> commonNamesIn(const char* store) {
    std::unique_ptr<CertStore> opened;
    EXPECT_EQ(openSystemStore(StoreLocation::CurrentUser, store, false, opened), CertStatus::Ok);
    std::vector<Certificate> all;
    EXPECT_EQ(opened->certificates(all), CertStatus::Ok);
    std::set<std::string> names;
    for (const Certificate& cert : all) {
        char cn[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert.x509()), NID_commonName, cn,
                                  sizeof cn);
        names.insert(cn);
    }
    return names;
}

// Counts the regular .p8 files anywhere under the test root. Comparing the count before and after
// an import shows whether a key was added or left behind.
std::size_t keyFiles() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(certtest::testRoot()))
        count += entry.is_regular_file() && entry.path().extension() == ".p8" ? 1 : 0;
    return count;
}

} // namespace

// The confirmation callback accepts every root. It is reset to nullptr right after the import so
// that later tests do not accept roots silently.
TEST(Pkcs12Import, EachCertificateGoesToTheStoreOfItsClass) {
    ChainFile file;
    // The user agrees to trust the root.
    setRootAddConfirmation([](const Certificate&) { return true; });
    const std::size_t keysBefore = keyFiles();
    ASSERT_EQ(QoXCAPI_ImportPKCS12(0x7, file.bytes.data(), file.bytes.size(), "chain-pw", nullptr,
                                   QO_P12_NO_PROMPT),
              0);
    setRootAddConfirmation(nullptr);
    EXPECT_EQ(commonNamesIn("My").count("P12 Chain Leaf"), 1u);
    EXPECT_EQ(commonNamesIn("CA").count("P12 Test Intermediate"), 1u);
    EXPECT_EQ(commonNamesIn("Root").count("P12 Test Root"), 1u);
    // Exactly one new key file, for the leaf's key. The CA and root certificates bring no key with
    // them.
    EXPECT_EQ(keyFiles(), keysBefore + 1);
    // Again: nothing fails on what is there, and one key stays.
    ASSERT_EQ(QoXCAPI_ImportPKCS12(0x7, file.bytes.data(), file.bytes.size(), "chain-pw", nullptr,
                                   QO_P12_NO_PROMPT),
              0);
    // A second import of the same bytes succeeds and still leaves one key more than before, so
    // keys already present are not stored again.
    EXPECT_EQ(keyFiles(), keysBefore + 1);
    Handle cert;
    // Finding the leaf by subject and then getting its private key shows that the imported
    // certificate is linked to the imported key.
    ASSERT_EQ(QoXCAPI_GetUserCertificate("CN=P12 Chain Leaf", nullptr, nullptr, 0, 0, &cert.h), 0);
    Handle key;
    EXPECT_EQ(QoXCAPI_GetPrivateKey(cert.h, &key.h), 0);
}

TEST(Pkcs12Import, FailuresAddNothing) {
    ChainFile file;
    // Snapshots are taken before the failing imports, so equality afterwards shows that nothing
    // was half-added.
    const std::size_t keysBefore = keyFiles();
    const auto my = commonNamesIn("My");
    const auto ca = commonNamesIn("CA");
    // Keeps the first half of the bytes; for a 4000-byte file that is bytes 0 to 1999. This is
    // enough to fail parsing with kStatusPkcs12Malformed instead of a password error.
    Bytes truncated(file.bytes.begin(), file.bytes.begin() + file.bytes.size() / 2);
    EXPECT_EQ(QoXCAPI_ImportPKCS12(0x7, file.bytes.data(), file.bytes.size(), "wrong", nullptr,
                                   QO_P12_NO_PROMPT),
              kStatusWrongPassword);
    EXPECT_EQ(QoXCAPI_ImportPKCS12(0x7, truncated.data(), truncated.size(), "chain-pw", nullptr,
                                   QO_P12_NO_PROMPT),
              kStatusPkcs12Malformed);
    // A machine key set the test user may not write: the key container made
    // first is taken away again... or, as root, the import works; either
    // way no user store or key is half-made.
    EXPECT_EQ(keyFiles(), keysBefore);
    EXPECT_EQ(commonNamesIn("My"), my);
    EXPECT_EQ(commonNamesIn("CA"), ca);
}

// The key is imported as exportable under the friendly name "Chain key". The export with
// QO_EXPORT_CHAIN is then parsed by openssl, which must find all three certificates, the key and
// the name.
TEST(Pkcs12Export, ExportedFileOpensWithOpensslAndKeepsEverything) {
    certtest::Pki& pki = world().pki;
    ChainFile file;
    setRootAddConfirmation([](const Certificate&) { return true; });
    ASSERT_EQ(QoXCAPI_ImportPKCS12(0x7, file.bytes.data(), file.bytes.size(), "chain-pw",
                                   "Chain key", QO_P12_NO_PROMPT | QO_P12_EXPORTABLE),
              0);
    setRootAddConfirmation(nullptr);
    Blob out;
    ASSERT_EQ(QoXCAPI_ExportPKCS12("CN=P12 Chain Leaf",
                                   static_cast<std::uint32_t>(QO_EXPORT_CHAIN) | QO_P12_NO_PROMPT,
                                   0, "export-pw", &out.b),
              0);
    const std::string dir = certtest::makeTempDir("p12export");
    certtest::writeBytes(dir + "/out.p12", out.bytes());
    std::string info;
    ASSERT_EQ(certtest::run({"openssl", "pkcs12", "-in", dir + "/out.p12", "-passin",
                             "pass:export-pw", "-nodes", "-info"},
                            &info),
              0)
        << info;
    std::size_t certs = 0;
    // After each match, at moves one past the match start. Each "BEGIN CERTIFICATE" is then
    // counted once, and the loop ends at npos.
    for (std::size_t at = 0; (at = info.find("BEGIN CERTIFICATE", at)) != std::string::npos; ++at)
        ++certs;
    EXPECT_EQ(certs, 3u) << info;
    EXPECT_NE(info.find("BEGIN PRIVATE KEY"), std::string::npos);
    EXPECT_NE(info.find("friendlyName: Chain key"), std::string::npos) << info;

    // Re-protected: the same certificates and key under the new password.
    Blob renewed;
    // The re-protected file is checked below with the new password only. The old password must now
    // give kStatusWrongPassword.
    ASSERT_EQ(
        QoXCAPI_ChangeP12Password(out.b.data, out.b.length, "export-pw", "renewed-pw", &renewed.b),
        0);
    std::uint32_t count = 0;
    EXPECT_EQ(QoXCAPI_PFXCertCount(renewed.b.data, renewed.b.length, "renewed-pw", &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(QoXCAPI_PFXCertCount(renewed.b.data, renewed.b.length, "export-pw", &count),
              kStatusWrongPassword);
    EXPECT_EQ(
        QoXCAPI_CheckPFX(renewed.b.data, renewed.b.length, "renewed-pw", "CN=P12 Chain Leaf", 0, 0),
        0);
    // A subject that is not in the file makes CheckPFX return a nonzero status.
    EXPECT_NE(QoXCAPI_CheckPFX(renewed.b.data, renewed.b.length, "renewed-pw", "CN=Nobody", 0, 0),
              0);
    Handle cert;
    Handle key;
    // Decoding yields handles to the leaf certificate, confirmed by its CN, and to its key.
    EXPECT_EQ(QoXCAPI_DecodeP12(renewed.b.data, renewed.b.length, "renewed-pw", QO_P12_NO_PROMPT,
                                &cert.h, &key.h),
              0);
    EXPECT_EQ(qotest::commonName(cert.h), "P12 Chain Leaf");
    (void)pki;
}

TEST(Pkcs12Export, LegacyProtectionOnlyWhenTheSettingAsksForIt) {
    ChainFile file;
    ASSERT_EQ(QoXCAPI_ImportPKCS12(0x7, file.bytes.data(), file.bytes.size(), "chain-pw", nullptr,
                                   QO_P12_NO_PROMPT | QO_P12_EXPORTABLE),
              0);
    const std::string dir = certtest::makeTempDir("p12legacy");
    // Exports without the chain flag and runs openssl with the legacy provider loaded as well as
    // the default one, so that files under older ciphers still parse. Returns the -info text for
    // the cipher checks.
    const auto exportedInfo = [&](const char* name) {
        Blob out;
        EXPECT_EQ(
            QoXCAPI_ExportPKCS12("CN=P12 Chain Leaf", QO_P12_NO_PROMPT, 0, "legacy-pw", &out.b), 0);
        certtest::writeBytes(dir + "/" + name, out.bytes());
        std::string info;
        EXPECT_EQ(certtest::run({"openssl", "pkcs12", "-in", dir + "/" + name, "-passin",
                                 "pass:legacy-pw", "-nodes", "-info", "-provider", "legacy",
                                 "-provider", "default"},
                                &info),
                  0)
            << info;
        return info;
    };
    const std::string current = exportedInfo("current.p12");
    // With no setting, the export protects the file with PBES2, PBKDF2 and AES-256-CBC.
    EXPECT_NE(current.find("PBES2, PBKDF2, AES-256-CBC"), std::string::npos) << current;
    // The DWORD 1 turns on legacy protection. It is deleted right after the second export, and
    // that deletion is asserted, so later tests see the default again.
    ASSERT_EQ(regSetValue(Hive::CurrentUser, "Software\\MZTKelvane\\Component",
                          "Pkcs12LegacyExport", RegValue::dword(1)),
              RegStatus::Ok);
    const std::string legacy = exportedInfo("legacy.p12");
    ASSERT_EQ(
        regDeleteValue(Hive::CurrentUser, "Software\\MZTKelvane\\Component", "Pkcs12LegacyExport"),
        RegStatus::Ok);
    // Under the setting the file uses SHA1-based RC2-40 and triple-DES schemes. The test requires
    // both names in the openssl output.
    EXPECT_NE(legacy.find("pbeWithSHA1And40BitRC2-CBC"), std::string::npos) << legacy;
    EXPECT_NE(legacy.find("pbeWithSHA1And3-KeyTripleDES-CBC"), std::string::npos) << legacy;
}
