// The HTTPS identity judged by two independent verifiers, OpenSSL and GnuTLS:
// the authority a fresh installation makes must vouch for our localhost
// servers and for nothing else, and an authority made without these limits
// must be replaced at the next start.
#include "kelvane_https/https_identity.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "kelvane_test/isolated_environment.h"
#include "platform/openssl_scope.h"

using namespace kelvane;

namespace {

using qo::platform::OsslPtr;
using X509Ptr = OsslPtr<X509>;
using PkeyPtr = OsslPtr<EVP_PKEY>;

using Names = std::vector<std::pair<const char*, const char*>>;
using Extensions = std::vector<std::pair<int, std::string>>;

const Names kServerSubject = {{"O", "MZTKelvane"}, {"CN", "localhost"}};

std::string fileIn(const std::string& folder, const char* name) {
    return folder + "/" + name;
}

// BIO_new_mem_buf reads the caller's `pem` in place, so that string must outlive the returned BIO.
OsslPtr<BIO> fileBio(const std::string& path, std::string& pem) {
    pem = kelvane_test::readFile(path);
    return OsslPtr<BIO>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

X509Ptr readCertificate(const std::string& path) {
    std::string pem;
    const OsslPtr<BIO> bio = fileBio(path, pem);
    // Null when the text holds no PEM certificate; callers assert on that.
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PkeyPtr readKey(const std::string& path) {
    std::string pem;
    const OsslPtr<BIO> bio = fileBio(path, pem);
    return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // The pointer is into the BIO's own buffer, so the text is copied out before the BIO is freed.
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(length));
}

std::string toPem(X509* certificate) {
    const OsslPtr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate);
    return bioText(bio.get());
}

std::string keyToPem(EVP_PKEY* key) {
    const OsslPtr<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(bio.get());
}

// A certificate for `key` with `subject` and `extensions`, signed by the
// issuer (itself when `issuer` is null).
X509Ptr issue(EVP_PKEY* key, const Names& subject, const Extensions& extensions, X509* issuer,
              EVP_PKEY* issuerKey) {
    // Shared by every call in the process, so no two issued certificates share a serial; the first
    // one gets 2.
    static long serial = 1;
    X509Ptr certificate(X509_new());
    X509* c = certificate.get();
    // Version value 2 means X.509 v3, which extensions require.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
    // Valid from an hour before now for three years, so it is already valid when verified right
    // away.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3L * 365 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(c);
    for (const auto& [field, value] : subject)
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
    // Without an issuer the certificate names itself as issuer and, below, is its own signing
    // context: a self-signed certificate.
    X509_set_issuer_name(c, X509_get_subject_name(issuer ? issuer : c));
    X509_set_pubkey(c, key);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context tells extensions such as a "hash" subject key identifier which certificates they
    // refer to.
    X509V3_set_ctx(&context, issuer ? issuer : c, c, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        const OsslPtr<X509_EXTENSION> extension(
            X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
        // A bad extension string fails the test, but the certificate is still issued without it.
        EXPECT_NE(extension, nullptr) << value;
        if (extension)
            X509_add_ext(c, extension.get(), -1);
    }
    // For a self-signed certificate the caller passes the certificate's own key as issuerKey.
    EXPECT_GT(X509_sign(c, issuerKey, EVP_sha256()), 0);
    return certificate;
}

// OpenSSL's verdict on `leaf` with `anchor` as the only trusted certificate.
int opensslVerify(X509* leaf, X509* anchor, int purpose) {
    // The store holds only `anchor` and loads no system certificates, so a chain is accepted only
    // if it ends there.
    const OsslPtr<X509_STORE> store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), anchor);
    const OsslPtr<X509_STORE_CTX> context(X509_STORE_CTX_new());
    X509_STORE_CTX_init(context.get(), store.get(), leaf, nullptr);
    // The purpose makes OpenSSL check the extended key usage of the leaf and of the authority.
    X509_STORE_CTX_set_purpose(context.get(), purpose);
    // X509_V_OK on success, otherwise the error that stopped verification.
    return X509_verify_cert(context.get()) == 1 ? X509_V_OK
                                                : X509_STORE_CTX_get_error(context.get());
}

// GnuTLS's verdict: its status flags, 0 when the chain is trusted for `purposeOid`.
unsigned gnutlsVerify(X509* leaf, X509* anchor, const char* purposeOid) {
    const std::string leafPem = toPem(leaf);
    const std::string anchorPem = toPem(anchor);
    // The datums only point into the PEM strings, which outlive every use below.
    gnutls_datum_t leafData{reinterpret_cast<unsigned char*>(const_cast<char*>(leafPem.data())),
                            static_cast<unsigned>(leafPem.size())};
    gnutls_datum_t anchorData{reinterpret_cast<unsigned char*>(const_cast<char*>(anchorPem.data())),
                              static_cast<unsigned>(anchorPem.size())};
    gnutls_x509_trust_list_t list = nullptr;
    gnutls_x509_crt_t trusted = nullptr;
    gnutls_x509_crt_t certificate = nullptr;
    // Starting as invalid means any failed setup step returns a nonzero status.
    unsigned status = GNUTLS_CERT_INVALID;
    if (gnutls_x509_trust_list_init(&list, 0) == 0 && gnutls_x509_crt_init(&trusted) == 0 &&
        gnutls_x509_crt_import(trusted, &anchorData, GNUTLS_X509_FMT_PEM) == 0 &&
        gnutls_x509_trust_list_add_cas(list, &trusted, 1, 0) == 1) {
        trusted = nullptr; // the list owns it now
        // Passing the purpose OID makes GnuTLS check the leaf's extended key usage for it.
        gnutls_typed_vdata_st purpose{
            GNUTLS_DT_KEY_PURPOSE_OID,
            reinterpret_cast<unsigned char*>(const_cast<char*>(purposeOid)), 0};
        // Any failure to load or verify the leaf is reported as invalid rather than as the flags
        // verify left.
        if (gnutls_x509_crt_init(&certificate) != 0 ||
            gnutls_x509_crt_import(certificate, &leafData, GNUTLS_X509_FMT_PEM) != 0 ||
            gnutls_x509_trust_list_verify_crt2(list, &certificate, 1, &purpose, 1, 0, &status,
                                               nullptr) != 0)
            status = GNUTLS_CERT_INVALID;
    }
    if (certificate)
        gnutls_x509_crt_deinit(certificate);
    if (trusted)
        gnutls_x509_crt_deinit(trusted);
    // Deinit with 1 also frees the authorities the list owns, which is why `trusted` was cleared.
    if (list)
        gnutls_x509_trust_list_deinit(list, 1);
    return status;
}

// One identity is made per suite and shared by every test, which only reads it.
class HttpsIdentityTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = identityFolder(kelvane_test::makeTempFolder("data"));
        ASSERT_TRUE(ensureHttpsIdentity(folder_));
        authority_ = readCertificate(fileIn(folder_, kAuthorityCertFile));
        authorityKey_ = readKey(fileIn(folder_, kAuthorityKeyFile));
        ASSERT_NE(authority_, nullptr);
        ASSERT_NE(authorityKey_, nullptr);
    }
    // The shared authority and key are released when the suite ends rather than at static
    // destruction.
    static void TearDownTestSuite() {
        authority_.reset();
        authorityKey_.reset();
    }

    static std::string folder_;
    static X509Ptr authority_;
    static PkeyPtr authorityKey_;
};

std::string HttpsIdentityTest::folder_;
X509Ptr HttpsIdentityTest::authority_;
PkeyPtr HttpsIdentityTest::authorityKey_;

} // namespace

TEST_F(HttpsIdentityTest, BothVerifiersAcceptTheServerCertificatesForTlsServers) {
    // Both server certificates, ECDSA and RSA, must pass both verifiers and match the loopback
    // host name and IPv4 address.
    for (const char* file : {kEcdsaCertFile, kRsaCertFile}) {
        X509Ptr server = readCertificate(fileIn(folder_, file));
        ASSERT_NE(server, nullptr) << file;
        EXPECT_EQ(opensslVerify(server.get(), authority_.get(), X509_PURPOSE_SSL_SERVER), X509_V_OK)
            << file;
        EXPECT_EQ(gnutlsVerify(server.get(), authority_.get(), GNUTLS_KP_TLS_WWW_SERVER), 0u)
            << file;
        EXPECT_EQ(X509_check_host(server.get(), "localhost", 0, 0, nullptr), 1) << file;
        EXPECT_EQ(X509_check_ip_asc(server.get(), "127.0.0.1", 0), 1) << file;
    }
}

TEST_F(HttpsIdentityTest, AuthorityVouchesForLocalhostTlsServersOnly) {
    // DoesNotCheck leaves the GnuTLS verdict unasserted for that leaf.
    enum class Gnutls { Accepts, Rejects, DoesNotCheck };
    struct Leaf {
        const char* label;
        Names subject;
        std::string names; // subjectAltName, empty for none
        const char* purpose;
        bool opensslAccepts;
        Gnutls gnutls;
    };
    // This subject does not name localhost; the leaf with it has no subjectAltName, so only its
    // subject names it.
    const Names otherSubject = {{"O", "Other Firm"}, {"CN", "Somebody"}};
    const Names subjectWithMail = {
        {"O", "MZTKelvane"}, {"CN", "localhost"}, {"emailAddress", "someone@example.com"}};
    // GnuTLS does not apply URI or other-name constraints; OpenSSL does.
    const Leaf leaves[] = {
        {"localhost server", kServerSubject, "DNS:localhost,IP:127.0.0.1,IP:::1", "serverAuth",
         true, Gnutls::Accepts},
        {"e-mail name", kServerSubject, "DNS:localhost,email:someone@example.com", "serverAuth",
         false, Gnutls::Rejects},
        {"e-mail in the subject", subjectWithMail, "DNS:localhost", "serverAuth", false,
         Gnutls::Rejects},
        {"URI", kServerSubject, "DNS:localhost,URI:https://example.com/", "serverAuth", false,
         Gnutls::DoesNotCheck},
        {"user principal name", kServerSubject,
         "DNS:localhost,otherName:msUPN;UTF8:admin@example.com", "serverAuth", false,
         Gnutls::DoesNotCheck},
        {"DNS name other than localhost", kServerSubject, "DNS:example.com", "serverAuth", false,
         Gnutls::Rejects},
        {"IPv4 address other than loopback", kServerSubject, "DNS:localhost,IP:10.0.0.1",
         "serverAuth", false, Gnutls::Rejects},
        {"IPv6 address other than loopback", kServerSubject, "DNS:localhost,IP:::2", "serverAuth",
         false, Gnutls::Rejects},
        {"directory name only", otherSubject, "", "serverAuth", false, Gnutls::Rejects},
        {"code signing", kServerSubject, "DNS:localhost", "codeSigning", false, Gnutls::Rejects},
    };
    // One key serves every leaf; what is judged is what the authority signed, not the key.
    PkeyPtr key(EVP_EC_gen("P-256"));
    ASSERT_NE(key, nullptr);
    for (const Leaf& leaf : leaves) {
        // Every leaf is an ordinary end-entity certificate; only subject, names and purpose vary,
        // so a rejection comes from the authority's limits.
        Extensions extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                                 {NID_key_usage, "critical,digitalSignature"},
                                 {NID_ext_key_usage, leaf.purpose}};
        // An empty names string leaves the leaf with no subjectAltName.
        if (!leaf.names.empty())
            extensions.emplace_back(NID_subject_alt_name, leaf.names);
        X509Ptr certificate =
            issue(key.get(), leaf.subject, extensions, authority_.get(), authorityKey_.get());
        // Every leaf is checked as a TLS server, including the codeSigning one, whose wrong
        // purpose must be rejected.
        int openssl = opensslVerify(certificate.get(), authority_.get(), X509_PURPOSE_SSL_SERVER);
        if (leaf.opensslAccepts) {
            EXPECT_EQ(openssl, X509_V_OK)
                << leaf.label << ": " << X509_verify_cert_error_string(openssl);
        } else {
            EXPECT_NE(openssl, X509_V_OK) << leaf.label;
        }
        unsigned gnutls =
            gnutlsVerify(certificate.get(), authority_.get(), GNUTLS_KP_TLS_WWW_SERVER);
        if (leaf.gnutls == Gnutls::Accepts) {
            EXPECT_EQ(gnutls, 0u) << leaf.label;
        } else if (leaf.gnutls == Gnutls::Rejects) {
            EXPECT_NE(gnutls, 0u) << leaf.label;
        }
    }
}

TEST_F(HttpsIdentityTest, AuthorityLendsNoOtherKeyPurposeToItsCertificates) {
    // The flags must equal the TLS server bit alone: any other key purpose on the authority would
    // fail this.
    EXPECT_EQ(X509_get_extended_key_usage(authority_.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
    // A signing certificate whose names lie inside the limits: only the
    // authority's key purpose stands between it and an e-mail signature.
    PkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr signer = issue(key.get(), kServerSubject,
                           {{NID_basic_constraints, "critical,CA:FALSE"},
                            {NID_key_usage, "critical,digitalSignature"},
                            {NID_ext_key_usage, "emailProtection"}},
                           authority_.get(), authorityKey_.get());
    // The S/MIME chain fails on purpose alone, because the authority's key usage lacks e-mail
    // protection.
    EXPECT_EQ(opensslVerify(signer.get(), authority_.get(), X509_PURPOSE_SMIME_SIGN),
              X509_V_ERR_INVALID_PURPOSE);
}

TEST_F(HttpsIdentityTest, AuthorityWithoutTheCurrentLimitsIsReplacedWithItsServers) {
    // An installation made before the limits existed: the authority knew only
    // the loopback DNS and IP names, and both servers are its own.
    const std::string folder = identityFolder(kelvane_test::makeTempFolder("earlier"));
    // The folder is made by hand with owner-only access, because the old files are written into it
    // before any ensureHttpsIdentity call.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    PkeyPtr oldKey(EVP_EC_gen("P-384"));
    // Self-signed old authority with name constraints for localhost and the loopback addresses but
    // no extended key usage, unlike the authority checked above.
    X509Ptr oldAuthority =
        issue(oldKey.get(), {{"O", "MZTKelvane"}, {"CN", "MZTKelvane Local Authority"}},
              {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
               {NID_key_usage, "critical,keyCertSign,cRLSign"},
               {NID_subject_key_identifier, "hash"},
               {NID_name_constraints,
                "critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255,"
                "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}},
              nullptr, oldKey.get());
    kelvane_test::writeFile(fileIn(folder, kAuthorityKeyFile), keyToPem(oldKey.get()));
    kelvane_test::writeFile(fileIn(folder, kAuthorityCertFile), toPem(oldAuthority.get()));
    // Both server pairs are signed by the old authority, so they must be issued again along with
    // it.
    for (auto [certFile, keyFile] :
         {std::pair{kEcdsaCertFile, kEcdsaKeyFile}, std::pair{kRsaCertFile, kRsaKeyFile}}) {
        // Any key does: what counts is who signed the certificate.
        PkeyPtr serverKey(EVP_EC_gen("P-256"));
        kelvane_test::writeFile(fileIn(folder, keyFile), keyToPem(serverKey.get()));
        X509Ptr server = issue(serverKey.get(), kServerSubject,
                               {{NID_basic_constraints, "critical,CA:FALSE"},
                                {NID_ext_key_usage, "serverAuth"},
                                {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}},
                               oldAuthority.get(), oldKey.get());
        kelvane_test::writeFile(fileIn(folder, certFile), toPem(server.get()));
    }

    // This start must find the old authority, make a new one and issue both server certificates
    // again.
    ASSERT_TRUE(ensureHttpsIdentity(folder));

    X509Ptr authority = readCertificate(fileIn(folder, kAuthorityCertFile));
    ASSERT_NE(authority, nullptr);
    // X509_cmp is nonzero when the certificate on disk differs from the old authority.
    EXPECT_NE(X509_cmp(authority.get(), oldAuthority.get()), 0) << "the old authority stayed";
    EXPECT_EQ(X509_get_extended_key_usage(authority.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
    for (const char* file : {kEcdsaCertFile, kRsaCertFile}) {
        X509Ptr server = readCertificate(fileIn(folder, file));
        ASSERT_NE(server, nullptr) << file;
        // Old server certificates would not chain to the new authority, so passing shows they were
        // issued again.
        EXPECT_EQ(opensslVerify(server.get(), authority.get(), X509_PURPOSE_SSL_SERVER), X509_V_OK)
            << file << " was not issued again";
    }

    // A current authority stays: browsers that trust it keep trusting it.
    const std::string authorityPem = kelvane_test::readFile(fileIn(folder, kAuthorityCertFile));
    const std::string serverPem = kelvane_test::readFile(fileIn(folder, kEcdsaCertFile));
    // A second start over a current identity must leave both files byte for byte as they were.
    ASSERT_TRUE(ensureHttpsIdentity(folder));
    EXPECT_EQ(kelvane_test::readFile(fileIn(folder, kAuthorityCertFile)), authorityPem);
    EXPECT_EQ(kelvane_test::readFile(fileIn(folder, kEcdsaCertFile)), serverPem);
}
