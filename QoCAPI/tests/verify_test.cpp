// PKCS#7 and raw signature verification, chain and revocation checks and
// PKCS#7 inspection, against a small hierarchy made here with OpenSSL and
// messages signed by the openssl command line.
#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include "cert_test_support.h"
#include "handle_records.h"
#include "platform/cert_store.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qoxcapi.h"
#include "qocapi/signing.h"
#include "qocapi/verification.h"

namespace {

using qo::platform::AddMode;
using qo::platform::CertStatus;
using qo::platform::OsslPtr;

// Seconds in a day, used to shift verification times by whole days. For example, kNow - 3 * kDay
// falls before the RSA leaf's notBefore, which is one day before kNow.
constexpr std::int64_t kDay = 24 * 60 * 60;
// Read once at static initialisation. Every certificate and CRL validity offset, and every
// explicit time passed to the verify calls, is measured from this same instant, so the day
// arithmetic in the cases stays consistent.
const std::int64_t kNow = static_cast<std::int64_t>(std::time(nullptr));

// Pairs a certificate with the private key for its public key. The key is kept so that the
// certificate can sign child certificates, CRLs and messages. context() wraps the certificate for
// the library calls and store adds.
struct Issued {
    OsslPtr<EVP_PKEY> key;
    OsslPtr<X509> cert;
    QoCertContext context() const { return QoCertContext::fromX509(cert.get()); }
};

// RSA keys are 2048 bits and the rest are EC on P-256. The RSA bit count must be passed as a
// size_t, because that is the type the variadic EVP_PKEY_Q_keygen reads for "RSA".
OsslPtr<EVP_PKEY> newKey(bool rsa) {
    return OsslPtr<EVP_PKEY>(rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})
                                 : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// Builds an extension from OpenSSL config text such as "critical,CA:TRUE". If the text does not
// parse, ASSERT_TRUE returns from this helper before X509_add_ext, but the caller still carries on
// and signs a certificate without that extension.
void addExtension(X509* cert, X509V3_CTX& ctx, int nid, const char* value) {
    OsslPtr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    ASSERT_TRUE(ext) << value;
    X509_add_ext(cert, ext.get(), -1);
}

// Aggregate filled positionally by issue() callers, so the field order is part of every brace list
// below. fromDays and toDays become notBefore and notAfter. The defaults, -1 and 365, give
// validity from one day ago to one year ahead.
struct CertPlan {
    std::string commonName;
    bool rsa = false;
    bool ca = false;
    const char* keyUsage = nullptr;
    long serial = 0;
    std::int64_t fromDays = -1; // relative to now
    std::int64_t toDays = 365;
};

// A certificate signed by `issuer` (itself when null), with key identifiers.
Issued issue(const CertPlan& plan, const Issued* issuer, OsslPtr<EVP_PKEY> key = {}) {
    // A caller-supplied key is reused; otherwise a fresh key of the planned type is made.
    Issued out;
    out.key = key ? std::move(key) : newKey(plan.rsa);
    out.cert.reset(X509_new());
    X509* x = out.cert.get();
    // Version 3 is needed for the extensions added below.
    X509_set_version(x, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x), plan.serial);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Verify Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(plan.commonName.c_str()), -1,
                               -1, 0);
    // With no issuer the certificate is self-issued: the issuer name is its own subject, and it
    // signs itself at the X509_sign call.
    X509* issuerCert = issuer != nullptr ? issuer->cert.get() : x;
    X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
    time_t now = static_cast<time_t>(kNow);
    // Offsets are taken in days from kNow. For example, the expired CA's plan of -400 and -30
    // gives a certificate that stopped being valid thirty days ago.
    X509_time_adj_ex(X509_getm_notBefore(x), static_cast<int>(plan.fromDays), 0, &now);
    X509_time_adj_ex(X509_getm_notAfter(x), static_cast<int>(plan.toDays), 0, &now);
    X509_set_pubkey(x, out.key.get());
    X509V3_CTX ctx;
    // The issuer certificate in the context lets "keyid:always" copy the issuer's subject key
    // identifier into the authority key identifier. For a self-issued certificate the issuer is x
    // itself, which works only because the subject key identifier is added first.
    X509V3_set_ctx(&ctx, issuerCert, x, nullptr, nullptr, 0);
    // End entities get an explicit CA:FALSE. The case of a certificate issued under the RSA leaf
    // relies on this to be refused.
    addExtension(x, ctx, NID_basic_constraints, plan.ca ? "critical,CA:TRUE" : "CA:FALSE");
    // A null keyUsage leaves the extension out entirely. That is how the no-usage signer passes
    // any key-usage mask later.
    if (plan.keyUsage != nullptr)
        addExtension(x, ctx, NID_key_usage, plan.keyUsage);
    addExtension(x, ctx, NID_subject_key_identifier, "hash");
    addExtension(x, ctx, NID_authority_key_identifier, "keyid:always");
    EVP_PKEY* signingKey = issuer != nullptr ? issuer->key.get() : out.key.get();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_GT(X509_sign(x, signingKey, EVP_sha256()), 0);
    return out;
}

// One CRL entry: the serial is matched against the certificate's serial number.
struct Revocation {
    long serial;
    int reason; // -1: no reason code extension
};

// A CRL naming `issuer`, signed with `signingKey` (the issuer's when null).
qo::platform::Crl makeCrl(const Issued& issuer, const std::vector<Revocation>& revoked,
                          std::int64_t fromDays = -1, std::int64_t toDays = 30,
                          EVP_PKEY* signingKey = nullptr) {
    // The CRL carries only the issuer's name. Whether it is accepted then depends on the signature
    // matching the issuer's key and on the update window.
    OsslPtr<X509_CRL> crl(X509_CRL_new());
    // The value 1 is zero-based and means a v2 CRL, which is needed for per-entry extensions such
    // as the reason code.
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.cert.get()));
    time_t now = static_cast<time_t>(kNow);
    // Passing null makes X509_time_adj_ex allocate a new time value. The OsslPtr frees it after
    // the set1 calls, which keep their own copies.
    OsslPtr<ASN1_STRING> last(X509_time_adj_ex(nullptr, static_cast<int>(fromDays), 0, &now));
    OsslPtr<ASN1_STRING> next(X509_time_adj_ex(nullptr, static_cast<int>(toDays), 0, &now));
    X509_CRL_set1_lastUpdate(crl.get(), last.get());
    X509_CRL_set1_nextUpdate(crl.get(), next.get());
    for (const Revocation& r : revoked) {
        X509_REVOKED* entry = X509_REVOKED_new();
        OsslPtr<ASN1_STRING> serial(ASN1_INTEGER_new());
        ASN1_INTEGER_set(serial.get(), r.serial);
        X509_REVOKED_set_serialNumber(entry, serial.get());
        // Each entry's revocation date is the lastUpdate time, which is inside the window the
        // verifier checks.
        X509_REVOKED_set_revocationDate(entry, last.get());
        if (r.reason >= 0) {
            OsslPtr<ASN1_STRING> reason(ASN1_ENUMERATED_new());
            ASN1_ENUMERATED_set(reason.get(), r.reason);
            // Adds the CRL reason extension, for example reason 3 for the loop in the chain test.
            // Entries with -1 get no extension and must still read as revoked.
            X509_REVOKED_add1_ext_i2d(entry, NID_crl_reason, reason.get(), 0, 0);
        }
        // add0 hands the entry to the CRL, which frees it, so the entry is not wrapped in an
        // OsslPtr.
        X509_CRL_add0_revoked(crl.get(), entry);
    }
    // Sorting changes the encoded entry list, so it must come before signing; otherwise the
    // signature would cover a different order.
    X509_CRL_sort(crl.get());
    // A key other than the issuer's yields a CRL whose signature fails against the intermediate's
    // public key. This drives the kStatusCrlSignatureInvalid case.
    X509_CRL_sign(crl.get(), signingKey != nullptr ? signingKey : issuer.key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    // With der starting as null, i2d allocates the buffer, and OPENSSL_free releases it after the
    // library has parsed a copy.
    int length = i2d_X509_CRL(crl.get(), &der);
    qo::platform::Crl out;
    EXPECT_EQ(qo::platform::Crl::fromDer(der, static_cast<std::size_t>(length), out),
              CertStatus::Ok);
    OPENSSL_free(der);
    return out;
}

// Certificates and keys go to PEM files because the openssl and certtool command lines read them
// from disk.
void writePem(const std::string& path, X509* cert) {
    OsslPtr<BIO> bio(BIO_new_file(path.c_str(), "w"));
    PEM_write_bio_X509(bio.get(), cert);
}
// No cipher is given, so the key is written unencrypted and the signing commands need no
// passphrase.
void writeKey(const std::string& path, EVP_PKEY* key) {
    OsslPtr<BIO> bio(BIO_new_file(path.c_str(), "w"));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
}

// Shared by the RSA leaf and its twin, so that both have the same issuer and serial.
constexpr long kLeafRsaSerial = 0x1001;

// Root (in a Root store) > intermediate (in a CA store) > leaves, plus the
// certificates the failure cases need.
struct Hierarchy {
    std::string dir = certtest::makeTempDir("verify");
    const char* caUsage = "critical,keyCertSign,cRLSign";
    // The root is valid from ten days ago to ten years ahead. It is the only certificate that
    // storeSet() puts in a Root store.
    Issued root = issue({"VT Root", true, true, caUsage, 1, -10, 3650}, nullptr);
    // The intermediate is valid from five days ago for 1800 days. It reaches a verifier only
    // through the CA store, or through -certfile in one message.
    Issued inter = issue({"VT Intermediate", false, true, caUsage, 2, -5, 1800}, &root);
    Issued leafRsa = issue(
        {"VT Leaf RSA", true, false, "digitalSignature,nonRepudiation", kLeafRsaSerial, -1, 365},
        &inter);
    // The EC leaf uses the default validity window.
    Issued leafEc = issue({"VT Leaf EC", false, false, "digitalSignature", 0x1002}, &inter);
    // Expired CA with a valid leaf below it.
    Issued oldInter = issue({"VT Old CA", false, true, caUsage, 3, -400, -30}, &root);
    Issued underOld = issue({"VT Under Old", false, false, nullptr, 0x1003, -1, 365}, &oldInter);
    // A self-made certificate copying the root's name.
    Issued fakeRoot = issue({"VT Root", false, true, caUsage, 1}, nullptr);
    // Issued by an end-entity key.
    Issued underLeaf = issue({"VT Under Leaf", false, false, nullptr, 0x1004}, &leafRsa);
    // Same issuer and serial as the RSA leaf, another key.
    Issued twin = issue({"VT Leaf RSA", true, false, nullptr, kLeafRsaSerial}, &inter);

    // Writes every file that sign(), signWithCerttool() and -certfile read. content.txt must
    // match, byte for byte and with its CRLF, the content strings the tests compare and search
    // for.
    Hierarchy() {
        writePem(dir + "/inter.pem", inter.cert.get());
        writePem(dir + "/rsa.pem", leafRsa.cert.get());
        writeKey(dir + "/rsa.key", leafRsa.key.get());
        writePem(dir + "/ec.pem", leafEc.cert.get());
        writeKey(dir + "/ec.key", leafEc.key.get());
        writePem(dir + "/nousage.pem", underLeaf.cert.get());
        writeKey(dir + "/nousage.key", underLeaf.key.get());
        certtest::writeText(dir + "/content.txt", "Pay 100 to Alice\r\n");
    }
};

// Built on first use and never deleted. The temporary files and the keys therefore stay valid for
// every test, and all store contents match the certificates inside the signed messages.
Hierarchy& pki() {
    static Hierarchy* instance = new Hierarchy;
    return *instance;
}

// Releases the handle it holds when it goes out of scope. Tests pass &h.h to calls that fill it
// in.
struct Handle {
    QoHandle* h = nullptr;
    ~Handle() { qoxCAPIReleaseHandle(h); }
};

// Root store, then CA store (with extra certificates and CRLs).
Handle storeSet(const std::vector<const Issued*>& extra = {},
                const std::vector<qo::platform::Crl>& crls = {}) {
    // Index 0 is the Root store, the only trust anchor. Index 1 is the CA store, holding the
    // intermediate, any extra certificates and any CRLs.
    auto set = std::make_unique<QoStoreSet>();
    set->stores[0].store = qo::platform::createMemoryStore("Root");
    set->stores[0].flag = QO_STORE_USER_ROOT_SHORTCUT;
    set->stores[1].store = qo::platform::createMemoryStore("CA");
    set->stores[1].flag = QO_STORE_USER_CA_SHORTCUT;
    set->count = 2;
    // New stores start empty, so AddMode::New is expected to succeed for every add.
    EXPECT_EQ(set->stores[0].store->add(pki().root.context(), AddMode::New), CertStatus::Ok);
    EXPECT_EQ(set->stores[1].store->add(pki().inter.context(), AddMode::New), CertStatus::Ok);
    // Extras go to the CA store, which makes them available as issuers without making them
    // trusted.
    for (const Issued* cert : extra)
        EXPECT_EQ(set->stores[1].store->add(cert->context(), AddMode::New), CertStatus::Ok);
    for (const auto& crl : crls)
        EXPECT_EQ(set->stores[1].store->addCrl(crl, AddMode::New), CertStatus::Ok);
    Handle handle;
    // The store set is moved into the handle, and its lifetime follows the returned Handle.
    EXPECT_EQ(qoxCAPIStoreSetHandle(std::move(set), &handle.h), 0);
    return handle;
}

// Reads the CN of the certificate behind a certificate handle. The zeroed buffer makes a name
// without a CN read as an empty string.
std::string commonName(const QoHandle* cert) {
    X509_NAME* name = X509_get_subject_name(qoxCAPIHandleCertificate(cert)->x509());
    char text[256] = {};
    X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text);
    return text;
}

// ---- Chain and revocation --------------------------------------------------

TEST(VerifyCertChain, WalksToATrustedRootAtTheGivenTime) {
    Hierarchy& p = pki();
    const long serial = kLeafRsaSerial;
    // Revokes only serial 0x7777, so it is a well-formed CRL that does not list the RSA leaf. It
    // is shared by two cases.
    const qo::platform::Crl valid = makeCrl(p.inter, {{0x7777, 1}});
    struct Case {
        const char* what;
        const Issued* cert;
        std::uint32_t flags;
        std::int64_t time;
        std::vector<qo::platform::Crl> crls;
        int expected;
    } cases[] = {
        {"three levels, intermediate only in the CA store", &p.leafRsa, QO_VERIFY_CHAIN, 0, {}, 0},
        {"EC leaf", &p.leafEc, QO_VERIFY_CHAIN, 0, {}, 0},
        {"the trusted root itself", &p.root, QO_VERIFY_CHAIN, 0, {}, 0},
        {"before the leaf's notBefore",
         &p.leafRsa,
         QO_VERIFY_CHAIN,
         kNow - 3 * kDay,
         {},
         kStatusCertNotYetValid},
        {"after the leaf's notAfter",
         &p.leafRsa,
         QO_VERIFY_CHAIN,
         kNow + 400 * kDay,
         {},
         kStatusCertExpired},
        {"expired intermediate", &p.underOld, QO_VERIFY_CHAIN, 0, {}, kStatusCertExpired},
        {"self-signed, not in a Root store",
         &p.fakeRoot,
         QO_VERIFY_CHAIN,
         0,
         {},
         kStatusIssuerMismatch},
        {"issued by an end-entity certificate",
         &p.underLeaf,
         QO_VERIFY_CHAIN,
         0,
         {},
         kStatusIssuerMismatch},
        {"CRL asked for, none held", &p.leafRsa, QO_VERIFY_CHAIN_CRL, 0, {}, kStatusCrlNotFound},
        {"CRL not listing the leaf", &p.leafRsa, QO_VERIFY_CHAIN_CRL, 0, {valid}, 0},
        {"CRL without reason code",
         &p.leafRsa,
         QO_VERIFY_CHAIN_CRL,
         0,
         {makeCrl(p.inter, {{serial, -1}})},
         kStatusRevoked},
        {"CRL signed by another key",
         &p.leafRsa,
         QO_VERIFY_CHAIN_CRL,
         0,
         {makeCrl(p.inter, {}, -1, 30, p.root.key.get())},
         kStatusCrlSignatureInvalid},
        {"CRL past its nextUpdate",
         &p.leafRsa,
         QO_VERIFY_CHAIN_CRL,
         0,
         {makeCrl(p.inter, {}, -60, -30)},
         kStatusCrlExpired},
        {"CRL not yet issued",
         &p.leafRsa,
         QO_VERIFY_CHAIN_CRL,
         0,
         {makeCrl(p.inter, {}, 2, 30)},
         kStatusCrlNotYetValid},
        {"a bad CRL, then a good one",
         &p.leafRsa,
         QO_VERIFY_CHAIN_CRL,
         0,
         {makeCrl(p.inter, {}, -1, 30, p.root.key.get()), valid},
         0},
        {"CRL is not looked at with 0x1",
         &p.leafRsa,
         QO_VERIFY_CHAIN,
         0,
         {makeCrl(p.inter, {{serial, 1}})},
         0},
    };
    // An expected value of 0 means success. A time of 0 is used by every case that does not test a
    // specific instant.
    for (const Case& c : cases) {
        // Each case gets a fresh store set, so CRLs do not leak between cases. The expired CA is
        // always in the CA store, so the under-old chain can be built and its failure comes from
        // expiry.
        Handle set = storeSet({&p.oldInter}, c.crls);
        QoCertContext cert = c.cert->context();
        EXPECT_EQ(qoxCAPIVerifyCertChain(set.h, &cert, c.flags, c.time), c.expected) << c.what;
    }
    // Reason codes 1 to 6 name the reason; others read as plainly revoked.
    for (int reason : {1, 2, 3, 4, 5, 6, 9}) {
        // Serial 0x55 is also listed, so the leaf must be matched by serial among several entries.
        // For example, reason 3 expects kStatusRevoked + 3, while reason 9 expects kStatusRevoked
        // itself.
        Handle set = storeSet({}, {makeCrl(p.inter, {{0x55, 1}, {serial, reason}})});
        QoCertContext cert = p.leafRsa.context();
        EXPECT_EQ(qoxCAPIVerifyCertChain(set.h, &cert, QO_VERIFY_CHAIN_CRL, 0),
                  reason <= 6 ? kStatusRevoked + reason : kStatusRevoked)
            << "reason " << reason;
    }
}

TEST(CertificateChain, BuildsEveryLevelAndStopsAtAMissingIssuer) {
    Hierarchy& p = pki();
    // Not critical here, unlike the hierarchy's CA usage; the deeper CAs still chain.
    const char* caUsage = "keyCertSign";
    // Gives a five-certificate path: root, intermediate, level 2, level 3 and leaf. Only the last
    // three are made here.
    Issued level2 = issue({"VT Level 2", false, true, caUsage, 20}, &p.inter);
    Issued level3 = issue({"VT Level 3", false, true, caUsage, 21}, &level2);
    Issued leaf = issue({"VT Deep Leaf", false, false, nullptr, 22}, &level3);
    // Level 2 and level 3 go in the CA store. The intermediate and the root come from storeSet()
    // itself.
    Handle set = storeSet({&level2, &level3});
    QoCertContext cert = leaf.context();
    QoHandle** chain = nullptr;
    std::uint32_t count = 0;
    // The chain is returned leaf first, one handle per level, up to and including the trusted
    // root.
    ASSERT_EQ(qoxCAPIGetCertificateChain(set.h, &cert, &chain, &count), 0);
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < count; ++i)
        names.push_back(commonName(chain[i]));
    // Releases every handle in the array together with the array itself.
    qoxCAPIReleaseHandles(chain, count);
    EXPECT_EQ(names, (std::vector<std::string>{"VT Deep Leaf", "VT Level 3", "VT Level 2",
                                               "VT Intermediate", "VT Root"}));
    EXPECT_EQ(qoxCAPIVerifyCertChain(set.h, &cert, QO_VERIFY_CHAIN, 0), 0);

    // Without level 2 in the stores the chain ends at level 3, without error.
    Handle partial = storeSet({&level3});
    // Level 3's issuer cannot be found, so building stops after two entries (the leaf and level 3)
    // and still returns 0. Verifying the same partial chain does fail, with kStatusIssuerMismatch.
    ASSERT_EQ(qoxCAPIGetCertificateChain(partial.h, &cert, &chain, &count), 0);
    qoxCAPIReleaseHandles(chain, count);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(qoxCAPIVerifyCertChain(partial.h, &cert, QO_VERIFY_CHAIN, 0), kStatusIssuerMismatch);

    QoHandle* issuer = nullptr;
    // Finds only the direct issuer of the leaf.
    ASSERT_EQ(qoxCAPIFindCertificateIssuer(set.h, &cert, 0, &issuer), 0);
    EXPECT_EQ(commonName(issuer), "VT Level 3");
    qoxCAPIReleaseHandle(issuer);
}

TEST(CompareSKIDAndAKID, ComparesTheKeyIdentifiers) {
    Hierarchy& p = pki();
    // Returns the raw encoded extension value: the SKID's octet string, or the whole AKID
    // structure, not just the bare key identifier bytes.
    auto value = [](X509* cert, int nid) {
        const ASN1_OCTET_STRING* data =
            X509_EXTENSION_get_data(X509_get_ext(cert, X509_get_ext_by_NID(cert, nid, -1)));
        return std::vector<unsigned char>(ASN1_STRING_get0_data(data),
                                          ASN1_STRING_get0_data(data) + ASN1_STRING_length(data));
    };
    auto interSkid = value(p.inter.cert.get(), NID_subject_key_identifier);
    auto rootSkid = value(p.root.cert.get(), NID_subject_key_identifier);
    auto leafAkid = value(p.leafRsa.cert.get(), NID_authority_key_identifier);
    // The leaf's AKID was copied from the intermediate's SKID by "keyid:always", so the two match.
    // The root's SKID does not match.
    EXPECT_EQ(qoxCAPICompareSKIDAndAKID(interSkid.data(), interSkid.size(), leafAkid.data(),
                                        leafAkid.size(), false),
              0);
    EXPECT_EQ(qoxCAPICompareSKIDAndAKID(rootSkid.data(), rootSkid.size(), leafAkid.data(),
                                        leafAkid.size(), false),
              kStatusIssuerMismatch);
    // A two-byte value that cannot be read as an AKID. It must be reported as malformed rather
    // than as a mismatch.
    const unsigned char junk[] = {0x30, 0x05};
    EXPECT_EQ(
        qoxCAPICompareSKIDAndAKID(interSkid.data(), interSkid.size(), junk, sizeof junk, false),
        kStatusMalformedText);
}

// ---- PKCS#7 verification ---------------------------------------------------

struct Message {
    // File stem of the .p7 written in the hierarchy's directory.
    std::string name;
    std::vector<std::uint8_t> der;
    bool detached;
    // Expected CN of the certificate returned as the signer.
    std::string signer; // common name
};

// Signs content.txt with `openssl cms`; `options` such as "-noattr".
Message sign(const std::string& name, const std::string& key, const std::string& md, bool detached,
             std::vector<std::string> options = {}) {
    Hierarchy& p = pki();
    // -binary keeps the CRLF line ending unchanged, so the signed bytes equal the content string
    // the tests pass in.
    std::vector<std::string> argv = {"openssl",  "cms",
                                     "-sign",    "-binary",
                                     "-in",      p.dir + "/content.txt",
                                     "-signer",  p.dir + "/" + key + ".pem",
                                     "-inkey",   p.dir + "/" + key + ".key",
                                     "-md",      md,
                                     "-outform", "DER",
                                     "-out",     p.dir + "/" + name + ".p7"};
    // Without -nodetach the content is left out of the message, giving a detached signature.
    if (!detached)
        argv.push_back("-nodetach");
    argv.insert(argv.end(), options.begin(), options.end());
    EXPECT_EQ(certtest::run(argv), 0) << name;
    // Any key other than "rsa" maps to the EC leaf's name.
    return {name, certtest::readBytes(p.dir + "/" + name + ".p7"), detached,
            key == "rsa" ? "VT Leaf RSA" : "VT Leaf EC"};
}

// The same content signed by GnuTLS, attached, with a signing-time attribute.
Message signWithCerttool(const std::string& name, const std::string& key) {
    Hierarchy& p = pki();
    const std::string out = p.dir + "/" + name + ".p7";
    // Here the flags ask certtool to include the signer certificate and a signing time.
    EXPECT_EQ(certtest::run({"certtool", "--p7-sign", "--p7-include-cert", "--p7-time", "--outder",
                             "--load-privkey", p.dir + "/" + key + ".key", "--load-certificate",
                             p.dir + "/" + key + ".pem", "--infile", p.dir + "/content.txt",
                             "--outfile", out}),
              0)
        << name;
    return {name, certtest::readBytes(out), false, key == "rsa" ? "VT Leaf RSA" : "VT Leaf EC"};
}

Handle decode(const std::vector<std::uint8_t>& der) {
    Handle h;
    // Parses DER into a PKCS#7 handle with flags 0. The handle is released when the returned
    // Handle goes.
    EXPECT_EQ(QoXCAPI_DecodeObject(QO_HANDLE_PKCS7, der.data(), der.size(), 0, &h.h), 0);
    return h;
}

// Signed once, on first use. The order is relied on: index 0 is the attached RSA SHA-256 message
// with attributes, and index 4 is the detached EC SHA-512 one. The set mixes keys, hashes,
// attached and detached forms, signed attributes and an extra chain certificate.
const std::vector<Message>& messages() {
    static const std::vector<Message> all = {
        sign("rsa-sha256-attached", "rsa", "sha256", false),
        sign("rsa-sha1-detached-noattr", "rsa", "sha1", true, {"-noattr"}),
        sign("rsa-sha512-attached-noattr", "rsa", "sha512", false, {"-noattr"}),
        sign("ec-sha384-attached-noattr", "ec", "sha384", false, {"-noattr"}),
        sign("ec-sha512-detached", "ec", "sha512", true),
        sign("ec-sha256-with-chain", "ec", "sha256", true, {"-certfile", pki().dir + "/inter.pem"}),
        signWithCerttool("gnutls-rsa-attached", "rsa"),
    };
    return all;
}

TEST(VerifyPkcs7, AcceptsGoodMessagesAndRefusesTamperedOnes) {
    const std::string content = "Pay 100 to Alice\r\n";
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
    // Changes index 4, the first digit of the amount, and keeps the same length.
    std::string altered = content;
    altered[4] = '9';
    const auto* alteredBytes = reinterpret_cast<const unsigned char*>(altered.data());
    // The root and intermediate are enough here because every message carries its signer
    // certificate.
    Handle set = storeSet();

    for (const Message& m : messages()) {
        SCOPED_TRACE(m.name);
        const std::uint32_t mode = m.detached ? std::uint32_t{QO_VERIFY_DETACHED} : 0u;
        Handle p7 = decode(m.der);
        QoHandle* info = nullptr;
        QoHandle* cert = nullptr;
        // Detached messages need the caller's bytes. Attached ones read the content from the
        // message itself.
        ASSERT_EQ(QoXCAPI_Verify(set.h, p7.h, m.detached ? bytes : nullptr, content.size(), "",
                                 mode | QO_VERIFY_CHAIN, 0, &info, &cert),
                  0);
        EXPECT_EQ(commonName(cert), m.signer);
        // The info handle must be a signer-info handle; both handles are then released here.
        EXPECT_EQ(qoxCAPICheckHandle(info, QO_HANDLE_SIGNER_INFO), 0);
        qoxCAPIReleaseHandle(info);
        qoxCAPIReleaseHandle(cert);

        // Other content: a detached signature no longer fits; an attached
        // message is sound but is not about the caller's data.
        EXPECT_EQ(QoXCAPI_Verify(set.h, p7.h, alteredBytes, altered.size(), "", mode, 0, nullptr,
                                 nullptr),
                  m.detached ? kStatusSignatureInvalid : kStatusContentMismatch);
        // A detached message with no data cannot be checked and is refused as a bad argument.
        if (m.detached) {
            EXPECT_EQ(QoXCAPI_Verify(set.h, p7.h, nullptr, 0, "", mode, 0, nullptr, nullptr),
                      kStatusBadArgument);
        } else {
            // The content changed inside the message.
            std::vector<std::uint8_t> der = m.der;
            // Attached content is stored as-is inside the DER, so it can be located and edited in
            // place. Because the length does not change, the message still decodes and only the
            // digest check fails.
            auto at = std::search(der.begin(), der.end(), content.begin(), content.end());
            ASSERT_NE(at, der.end());
            at[4] = '9';
            Handle tampered = decode(der);
            EXPECT_EQ(QoXCAPI_Verify(set.h, tampered.h, nullptr, 0, "", 0, 0, nullptr, nullptr),
                      kStatusSignatureInvalid);
        }

        // A changed signature value.
        Handle forged = decode(m.der);
        // Reaches into the decoded record and flips one bit three bytes from the end of the first
        // signer's signature value. The size and structure stay the same, so the result must come
        // from the signature check.
        PKCS7* message = static_cast<QoPkcs7Record*>(forged.h->object)->message.get();
        ASN1_OCTET_STRING* signature =
            sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(message), 0)->enc_digest;
        const_cast<unsigned char*>(
            ASN1_STRING_get0_data(signature))[ASN1_STRING_length(signature) - 3] ^= 0x01;
        EXPECT_EQ(
            QoXCAPI_Verify(set.h, forged.h, bytes, content.size(), "", mode, 0, nullptr, nullptr),
            kStatusSignatureInvalid);

        // Subject filter: the signer's name passes, another fails.
        EXPECT_EQ(QoXCAPI_Verify(set.h, p7.h, bytes, content.size(), "CN=Somebody Else", mode, 0,
                                 nullptr, nullptr),
                  kStatusFilterMismatch);
    }
}

TEST(VerifyPkcs7, FindsASignerCertificateMissingFromTheMessageInTheStores) {
    Hierarchy& p = pki();
    // With -nocerts the message holds no certificates. The signer can only be found through the
    // stores, by issuer and serial.
    const Message m = sign("rsa-nocerts", "rsa", "sha256", false, {"-nocerts"});
    Handle p7 = decode(m.der);
    Handle without = storeSet();
    EXPECT_EQ(QoXCAPI_Verify(without.h, p7.h, nullptr, 0, "", 0, 0, nullptr, nullptr),
              kStatusPkcs7NoSignerCertificate);
    Handle with = storeSet({&p.leafRsa});
    EXPECT_EQ(QoXCAPI_Verify(with.h, p7.h, nullptr, 0, "", QO_VERIFY_CHAIN, 0, nullptr, nullptr),
              0);
    // A certificate with the signer's issuer and serial but another key.
    Handle swapped = storeSet({&p.twin});
    // The twin is found by issuer and serial, but its key does not verify the signature. A lookup
    // match alone is not accepted.
    EXPECT_EQ(QoXCAPI_Verify(swapped.h, p7.h, nullptr, 0, "", 0, 0, nullptr, nullptr),
              kStatusSignatureInvalid);
}

TEST(VerifySignature, UsesTheTrustedStoresAndChecksKeyUsage) {
    Hierarchy& p = pki();
    // Answers yes to the confirmation asked for when adding to the user Root store, so the add
    // below can proceed without a prompt.
    qo::platform::setRootAddConfirmation([](const QoCertContext&) { return true; });
    std::unique_ptr<qo::platform::CertStore> rootStore;
    std::unique_ptr<qo::platform::CertStore> caStore;
    // Unlike the other tests this one uses the user's stores, because the verify call takes no
    // store set.
    ASSERT_EQ(qo::platform::openSystemStore(qo::platform::StoreLocation::CurrentUser, "Root", true,
                                            rootStore),
              CertStatus::Ok);
    ASSERT_EQ(qo::platform::openSystemStore(qo::platform::StoreLocation::CurrentUser, "CA", true,
                                            caStore),
              CertStatus::Ok);
    // UseExisting tolerates the certificates already being present.
    ASSERT_EQ(rootStore->add(p.root.context(), AddMode::UseExisting), CertStatus::Ok);
    ASSERT_EQ(caStore->add(p.inter.context(), AddMode::UseExisting), CertStatus::Ok);

    // The verify call takes base64 text, so DER messages are encoded first.
    auto text = [](const std::vector<std::uint8_t>& der) {
        qocapi::UniqueBlob b64;
        EXPECT_EQ(qobase64_encode(der.data(), der.size(), b64.put()), 0);
        return std::string(b64.view());
    };
    const std::string rsa = text(messages()[0].der); // attached, RSA with nonRepudiation
    const std::string ec = text(messages()[4].der);  // detached, EC without it
    // Passed as text and decoded by the library because of QO_VERIFY_DATA_BASE64 in the flags
    // below.
    const std::string contentB64 = "UGF5IDEwMCB0byBBbGljZQ0K";
    const auto* data = reinterpret_cast<const unsigned char*>(contentB64.data());

    QoBlob info{};
    QoBlob cert{};
    // The subject filter and the nonRepudiation mask both match the RSA leaf. The info and
    // certificate blobs are filled in and must be freed with qoxCAPIFreeBlob.
    EXPECT_EQ(QoXCAPI_VerifySignature(rsa.c_str(), nullptr, 0, "CN=VT Leaf RSA", QO_VERIFY_CHAIN,
                                      QO_KU_NON_REPUDIATION, 0, &info, &cert),
              0);
    qocapi::UniqueBlob certDer;
    // The certificate blob is base64 text of the signer's DER, checked here against the RSA leaf.
    ASSERT_EQ(qobase64_decode(reinterpret_cast<const char*>(cert.data), cert.length, certDer.put()),
              0);
    EXPECT_EQ(std::vector<std::uint8_t>(certDer.data(), certDer.data() + certDer.size()),
              p.leafRsa.context().der());
    EXPECT_GT(info.length, 0u);
    qoxCAPIFreeBlob(&info);
    qoxCAPIFreeBlob(&cert);

    const std::uint32_t detachedB64 = QO_VERIFY_DETACHED | QO_VERIFY_DATA_BASE64 | QO_VERIFY_CHAIN;
    EXPECT_EQ(QoXCAPI_VerifySignature(ec.c_str(), data, contentB64.size(), "", detachedB64,
                                      QO_KU_DIGITAL_SIGNATURE, 0, nullptr, nullptr),
              0);
    // The EC leaf only has digitalSignature, so asking for nonRepudiation fails.
    EXPECT_EQ(QoXCAPI_VerifySignature(ec.c_str(), data, contentB64.size(), "", detachedB64,
                                      QO_KU_NON_REPUDIATION, 0, nullptr, nullptr),
              kStatusKeyUsageMissing);
    // 4000 days ahead is past the EC leaf's 365 days and the root's 3650 days.
    EXPECT_EQ(QoXCAPI_VerifySignature(ec.c_str(), data, contentB64.size(), "", detachedB64,
                                      QO_KU_DIGITAL_SIGNATURE, kNow + 4000 * kDay, nullptr,
                                      nullptr),
              kStatusCertExpired);
    // Text that fails base64 decoding is reported as kStatusBadBase64.
    EXPECT_EQ(QoXCAPI_VerifySignature("-----BEGIN PKCS7-----\n!!\n-----END PKCS7-----\n", nullptr,
                                      0, "", 0, 0, 0, nullptr, nullptr),
              kStatusBadBase64);
    // The user's stores hold no CRL.
    EXPECT_EQ(QoXCAPI_VerifySignature(rsa.c_str(), nullptr, 0, "", QO_VERIFY_CHAIN_CRL, 0, 0,
                                      nullptr, nullptr),
              kStatusCrlNotFound);
    // A signer without a key-usage extension passes any mask.
    const std::string noUsage = text(sign("no-usage", "nousage", "sha256", false).der);
    EXPECT_EQ(
        QoXCAPI_VerifySignature(noUsage.c_str(), nullptr, 0, "", 0, 0xFF, 0, nullptr, nullptr), 0);

    // Removes the test certificates and the confirmation hook, leaving the user stores as they
    // were.
    EXPECT_EQ(rootStore->remove(p.root.context()), CertStatus::Ok);
    EXPECT_EQ(caStore->remove(p.inter.context()), CertStatus::Ok);
    qo::platform::setRootAddConfirmation(nullptr);
    // Without the trusted root in the stores the chain no longer holds.
    EXPECT_EQ(QoXCAPI_VerifySignature(rsa.c_str(), nullptr, 0, "", QO_VERIFY_CHAIN, 0, 0, nullptr,
                                      nullptr),
              kStatusIssuerMismatch);
}

// ---- PKCS#7 inspection -----------------------------------------------------

TEST(Pkcs7Inspection, SplitsCertificatesIntoRolesWhateverTheirOrder) {
    Hierarchy& p = pki();
    // Three certificates give 3! = 6 orders. Sorting the pointers first makes
    // std::next_permutation start from the lowest order, so every order is visited.
    std::vector<X509*> certs = {p.inter.cert.get(), p.leafEc.cert.get(), p.root.cert.get()};
    std::sort(certs.begin(), certs.end());
    do {
        OsslPtr<PKCS7> message(PKCS7_new());
        // A signed-data message with no signers. Roles can only come from the certificates
        // themselves.
        PKCS7_set_type(message.get(), NID_pkcs7_signed);
        PKCS7_content_new(message.get(), NID_pkcs7_data);
        for (X509* cert : certs)
            PKCS7_add_certificate(message.get(), cert);
        unsigned char* der = nullptr;
        int length = i2d_PKCS7(message.get(), &der);
        std::vector<std::uint8_t> bytes(der, der + length);
        OPENSSL_free(der);
        Handle p7 = decode(bytes);

        QoHandle* leaf = nullptr;
        QoHandle* root = nullptr;
        QoHandle** others = nullptr;
        std::uint32_t count = 0;
        // The EC leaf comes back as the leaf, the self-signed root as the root, and the
        // intermediate as the only other certificate.
        ASSERT_EQ(QoXCAPI_PKCS7GetCertificates(p7.h, &leaf, &root, &others, &count), 0);
        EXPECT_EQ(commonName(leaf), "VT Leaf EC");
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(commonName(root), "VT Root");
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(commonName(others[0]), "VT Intermediate");
        qoxCAPIReleaseHandle(leaf);
        qoxCAPIReleaseHandle(root);
        qoxCAPIReleaseHandles(others, count);

        QoHandle* user = nullptr;
        // The user certificate is the end-entity certificate whatever its position.
        ASSERT_EQ(QoXCAPI_PKCS7GetUserCertificate(p7.h, &user), 0);
        EXPECT_EQ(commonName(user), "VT Leaf EC");
        qoxCAPIReleaseHandle(user);
    } while (std::next_permutation(certs.begin(), certs.end()));
}

TEST(Pkcs7Inspection, ReadsSignerContentAndSignature) {
    // Attached RSA SHA-256 message with signed attributes.
    const Message& attached = messages()[0];
    Handle p7 = decode(attached.der);
    qocapi::UniqueBlob content;
    ASSERT_EQ(QoXCAPI_PKCS7GetContent(p7.h, content.put()), 0);
    EXPECT_EQ(content.view(), "Pay 100 to Alice\r\n");
    qocapi::UniqueBlob signature;
    ASSERT_EQ(QoXCAPI_PKCS7GetEncryptedDigest(p7.h, signature.put()), 0);
    // An RSA-2048 signature is as long as the modulus: 2048 / 8 = 256 bytes.
    EXPECT_EQ(signature.size(), 256u); // RSA-2048
    Handle cert;
    ASSERT_EQ(QoXCAPI_PKCS7GetSignerCertificate(p7.h, 0, &cert.h), 0);
    EXPECT_EQ(commonName(cert.h), "VT Leaf RSA");
    Handle info;
    // There is one signer, at index 0, so index 1 is out of range.
    EXPECT_EQ(QoXCAPI_PKCS7GetSignerInfo(p7.h, 1, &info.h), kStatusPkcs7NoSignerInfo);
    Handle none;
    // A detached EC message without certificates.
    Handle noCerts = decode(sign("ec-nocerts", "ec", "sha256", true, {"-nocerts"}).der);
    EXPECT_EQ(QoXCAPI_PKCS7GetSignerCertificate(noCerts.h, 0, &none.h),
              kStatusPkcs7NoSignerCertificate);
    // With no certificates at all, the user certificate call reports unreadable certificates
    // rather than a missing signer.
    EXPECT_EQ(QoXCAPI_PKCS7GetUserCertificate(noCerts.h, &none.h),
              kStatusPkcs7CertificatesUnreadable);
}

// ---- Raw signatures ---------------------------------------------------------

TEST(PureVerify, ChecksRawRsaAndEcdsaSignatures) {
    Hierarchy& p = pki();
    const std::string data = "raw data to sign";
    // Two keys times three hashes gives six combinations, each checked independently.
    for (const Issued* signer : {&p.leafRsa, &p.leafEc}) {
        for (std::uint32_t code : {QO_HASH_SHA1, QO_HASH_SHA256, QO_HASH_SHA512}) {
            SCOPED_TRACE(testing::Message()
                         << X509_get_signature_nid(signer->cert.get()) << " " << code);
            qocapi::UniqueBlob digest;
            // The library computes the digest, which is then used to check the prehashed path
            // against OpenSSL's signature.
            ASSERT_EQ(QoXCAPI_HashData(code, reinterpret_cast<const unsigned char*>(data.data()),
                                       data.size(), digest.put()),
                      0);
            // Maps the library's hash code to the same OpenSSL digest, so both sides hash alike.
            const EVP_MD* md = code == QO_HASH_SHA1     ? EVP_sha1()
                               : code == QO_HASH_SHA256 ? EVP_sha256()
                                                        : EVP_sha512();
            OsslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
            ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, signer->key.get()), 1);
            std::size_t length = 0;
            // The first call, with a null buffer, reports the largest possible signature size. The
            // second call writes the signature and sets the actual length.
            ASSERT_EQ(EVP_DigestSign(ctx.get(), nullptr, &length,
                                     reinterpret_cast<const unsigned char*>(data.data()),
                                     data.size()),
                      1);
            std::vector<unsigned char> signature(length);
            ASSERT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &length,
                                     reinterpret_cast<const unsigned char*>(data.data()),
                                     data.size()),
                      1);
            // ECDSA signatures can be shorter than the reported maximum, so the vector is trimmed
            // to the written length.
            signature.resize(length);

            Handle cert;
            QoCertContext context = signer->context();
            ASSERT_EQ(QoXCAPI_DecodeObject(QO_HANDLE_CERTIFICATE, context.der().data(),
                                           context.der().size(), 0, &cert.h),
                      0);
            Handle key;
            // PureVerify takes a public-key handle taken from a certificate handle.
            ASSERT_EQ(QoXCAPI_CertGetPublicKey(cert.h, &key.h), 0);
            // With QO_HASH_DATA the library hashes the raw data itself. Without it, the input must
            // already be the digest.
            EXPECT_EQ(QoXCAPI_PureVerify(key.h, signature.data(), signature.size(),
                                         reinterpret_cast<const unsigned char*>(data.data()),
                                         data.size(), code | QO_HASH_DATA),
                      0);
            EXPECT_EQ(QoXCAPI_PureVerify(key.h, signature.data(), signature.size(), digest.data(),
                                         digest.size(), code),
                      0);
            // A digest one byte short of the hash size is refused before any signature check.
            EXPECT_EQ(QoXCAPI_PureVerify(key.h, signature.data(), signature.size(), digest.data(),
                                         digest.size() - 1, code),
                      kStatusBadArgument);
            // A bit flipped in the middle of the signature must fail verification.
            signature[signature.size() / 2] ^= 0x10;
            EXPECT_EQ(QoXCAPI_PureVerify(key.h, signature.data(), signature.size(), digest.data(),
                                         digest.size(), code),
                      kStatusSignatureInvalid);
            // A certificate handle where a key handle is expected is refused by handle type.
            EXPECT_EQ(QoXCAPI_PureVerify(cert.h, signature.data(), signature.size(), digest.data(),
                                         digest.size(), code),
                      kStatusWrongHandleType);
        }
    }
}

TEST(PureVerify, VerifiesWithTheUsersCertificate) {
    Hierarchy& p = pki();
    std::unique_ptr<qo::platform::CertStore> my;
    ASSERT_EQ(
        qo::platform::openSystemStore(qo::platform::StoreLocation::CurrentUser, "My", true, my),
        CertStatus::Ok);
    // The signer is found through the user's My store by subject name, so the EC leaf is added
    // first and removed at the end.
    ASSERT_EQ(my->add(p.leafEc.context(), AddMode::UseExisting), CertStatus::Ok);
    const std::string data = "raw data to sign";
    const std::string dataB64 = "cmF3IGRhdGEgdG8gc2lnbg==";
    OsslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, p.leafEc.key.get()), 1);
    // 256 bytes is more than a P-256 ECDSA signature needs, so one call is enough and length is
    // set to the size written.
    std::vector<unsigned char> signature(256);
    std::size_t length = signature.size();
    ASSERT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &length,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()),
              1);
    const auto* text = reinterpret_cast<const unsigned char*>(dataB64.data());
    // QO_VERIFY_DATA_BASE64 makes the library decode the text before hashing it with SHA-256.
    EXPECT_EQ(QoXCAPI_PureVerifyWithCertificate(signature.data(), length, text, dataB64.size(),
                                                "CN=VT Leaf EC", QO_VERIFY_DATA_BASE64,
                                                QO_HASH_SHA256 | QO_HASH_DATA, 0),
              0);
    EXPECT_EQ(QoXCAPI_PureVerifyWithCertificate(signature.data(), length, text, dataB64.size(),
                                                "CN=VT Leaf EC", 0, QO_HASH_SHA256 | QO_HASH_DATA,
                                                0),
              kStatusSignatureInvalid); // the base64 text itself was not signed
    EXPECT_EQ(my->remove(p.leafEc.context()), CertStatus::Ok);
}

} // namespace
