// Hashing, raw signatures, PKCS#7 composition and the sign operations,
// checked by the openssl and certtool command lines.
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "platform/cert_store.h"
#include "platform/codepage.h"
#include "platform/key_provider.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qocapi_state.h"
#include "qocapi/qoxcapi.h"
#include "qocapi/signing.h"
#include "qocapi_world.h"

using namespace qo::platform;
using qotest::world;

using qotest::bytesOf;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Owns one API handle and releases it with qoxCAPIReleaseHandle at scope end, so an ASSERT that
// leaves a test early still frees it; h stays null if the call that should fill it failed.
struct Handle {
    QoHandle* h = nullptr;
    ~Handle() { qoxCAPIReleaseHandle(h); }
};

// Owns a QoBlob filled by the API and frees it with qoxCAPIFreeBlob on destruction; bytes() and
// text() copy the contents out, so copies outlive the Blob.
struct Blob {
    QoBlob b;
    ~Blob() { qoxCAPIFreeBlob(&b); }
    Bytes bytes() const { return Bytes(b.data, b.data + b.length); }
    std::string text() const {
        return std::string(reinterpret_cast<const char*>(b.data), b.length);
    }
};

// Lowercase hex, high nibble first, two characters per byte: {0xAB, 0x05} gives "ab05" and an
// empty vector gives "".
std::string hex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

// Both command-line verifiers check the chain against this one CA certificate.
std::string caPem() {
    return world().pki.dir() + "/ca.cert.pem";
}

// Software signers of this file: an RSA key in a CryptoAPI-kind container,
// an EC key in the software key storage provider and a password-protected
// RSA key, each with its certificate in the user's My store.
void setUpSigners() {
    // Makes the setup run once per process however many tests construct a Signer.
    static bool done = false;
    if (done)
        return;
    // Set before any work, so a failed ASSERT below is not retried by later calls; an ASSERT here
    // returns only from setUpSigners, not from the calling test.
    done = true;
    certtest::Pki& pki = world().pki;
    const char* signing = "digitalSignature,nonRepudiation";
    using CertRequest = certtest::Pki::CertRequest;
    // The "p7rsa" and "p7locked" requests ask for RSA keys and "p7ec" does not; all three carry
    // the signing key usages, which the key-usage filters of SignEx and PFXSign test against.
    pki.issue(CertRequest("p7rsa", "/O=Kelvane/CN=P7 RSA").rsa().usage(signing));
    pki.issue(CertRequest("p7ec", "/O=Kelvane/CN=P7 EC").usage(signing));
    pki.issue(CertRequest("p7locked", "/O=Kelvane/CN=P7 Locked").rsa().usage(signing));
    // Each entry pairs a certificate name with the provider info for its key and an import
    // password; only "p7locked" has a password, the one PinsOfTokenAndProtectedKeys later
    // supplies.
    const struct {
        const char* name;
        KeyProvInfo info;
        const char* password;
    } signers[] = {
        {"p7rsa", {"p7 rsa", kEnhancedRsaAesProvider, kProvRsaAes, 0, kKeySpecSignature}, nullptr},
        {"p7ec", {"p7 ec", kSoftwareKeyStorageProvider, 0, 0, 0}, nullptr},
        {"p7locked",
         {"p7 locked", kEnhancedRsaAesProvider, kProvRsaAes, 0, kKeySpecSignature},
         "locked pass"},
    };
    for (const auto& s : signers) {
        // The PEM key is imported into the provider and container named by the entry, then freed
        // right after the import returns.
        EVP_PKEY* key = certtest::readKey(pki.keyPem(s.name));
        ASSERT_NE(key, nullptr);
        ASSERT_EQ(importKey(s.info.provider, s.info.container, false, key, s.info.keySpec, false,
                            s.password),
                  CertStatus::Ok);
        EVP_PKEY_free(key);
        // The provider info is set as a property on the certificate before it goes into the store,
        // so a lookup by subject can reach the imported private key.
        QoCertContext cert = qotest::certificate(s.name);
        cert.properties().keyProv = s.info;
        std::unique_ptr<CertStore> store;
        ASSERT_EQ(openSystemStore(StoreLocation::CurrentUser, "My", true, store), CertStatus::Ok);
        // ReplaceExisting lets the same certificate be added again in another run without the add
        // failing.
        ASSERT_EQ(store->add(cert, AddMode::ReplaceExisting), CertStatus::Ok);
    }
}

// The private key of the personal-store certificate with this common name.
struct Signer {
    // Both handles stay null when their lookups fail, so tests ASSERT on key.h before using it.
    Handle cert;
    Handle key;
    // Uses EXPECT so a failed lookup is recorded with the common name and construction still
    // finishes; the private key is requested only when a certificate handle came back.
    explicit Signer(const std::string& cn) {
        setUpSigners();
        const std::string subject = "CN=" + cn;
        EXPECT_EQ(QoXCAPI_GetUserCertificate(subject.c_str(), nullptr, nullptr, 0, 0, &cert.h), 0)
            << cn;
        if (cert.h != nullptr) {
            EXPECT_EQ(QoXCAPI_GetPrivateKey(cert.h, &key.h), 0) << cn;
        }
    }
};

// Wraps QoXCAPI_PureSign with an API-allocated blob; the output is copied into `signature` even
// when the call fails, which is how tests see that a refused call produced no bytes.
int pureSign(const QoHandle* key, const Bytes& input, std::uint32_t flags, Bytes& signature,
             const char* pin = nullptr) {
    Blob out;
    int status = QoXCAPI_PureSign(key, input.data(), input.size(), pin, flags, &out.b);
    // Copy before `out` is destroyed at return, since its destructor frees the buffer.
    signature = out.bytes();
    return status;
}

// openssl pkeyutl -verifyrecover: the bytes inside a PKCS#1 v1.5 block.
Bytes recovered(const std::string& certPem, const Bytes& signature) {
    // Each call writes to a fresh temporary directory, so concurrent or repeated calls do not read
    // each other's files.
    const std::string dir = certtest::makeTempDir("recover");
    certtest::writeBytes(dir + "/sig", signature);
    // With PKCS#1 padding, -verifyrecover strips the block and outputs whatever bytes were signed:
    // a DigestInfo normally, or the bare digest under QO_HASH_NO_OID; a tool failure returns an
    // empty vector so the caller's comparison fails.
    if (certtest::run({"openssl", "pkeyutl", "-verifyrecover", "-certin", "-inkey", certPem, "-in",
                       dir + "/sig", "-pkeyopt", "rsa_padding_mode:pkcs1", "-out", dir + "/out"}) !=
        0)
        return {};
    return certtest::readBytes(dir + "/out");
}

// openssl cms -verify against the test CA. `content` null: attached, and
// the embedded content must come out equal to `data`.
bool cmsVerifies(const Bytes& p7, bool pem, const Bytes& data, bool detached) {
    // The data file is written in both modes but passed to openssl only when detached.
    const std::string dir = certtest::makeTempDir("cms");
    certtest::writeBytes(dir + "/p7", p7);
    certtest::writeBytes(dir + "/data", data);
    // -binary keeps openssl from translating line endings, so the signed bytes and the compared
    // output stay byte for byte the same.
    std::vector<std::string> args = {"openssl", "cms",       "-verify", "-binary",
                                     "-CAfile", caPem(),     "-inform", pem ? "PEM" : "DER",
                                     "-in",     dir + "/p7", "-out",    dir + "/out"};
    // In detached mode the content comes from the data file; -out then holds that content back, so
    // the final comparison holds in both modes.
    if (detached)
        args.insert(args.end(), {"-content", dir + "/data"});
    std::string output;
    // A failing verification records openssl's own output as the test failure and returns false.
    if (certtest::run(args, &output) != 0) {
        ADD_FAILURE() << output;
        return false;
    }
    return certtest::readBytes(dir + "/out") == data;
}

// certtool --p7-verify against the test CA (detached with `data`).
bool certtoolVerifies(const Bytes& p7Der, const Bytes& data, bool detached) {
    // Accepts DER only, so callers holding base64 decode first.
    const std::string dir = certtest::makeTempDir("certtool");
    certtest::writeBytes(dir + "/p7", p7Der);
    certtest::writeBytes(dir + "/data", data);
    std::vector<std::string> args = {"certtool",  "--p7-verify",           "--inder", "--infile",
                                     dir + "/p7", "--load-ca-certificate", caPem()};
    if (detached)
        args.insert(args.end(), {"--load-data", dir + "/data"});
    std::string output;
    int rc = certtest::run(args, &output);
    // Failure is recorded here with certtool's output, and the boolean is returned as well, so a
    // caller's EXPECT_TRUE fails alongside it.
    EXPECT_EQ(rc, 0) << output;
    return rc == 0;
}

// Expects base64 that already ends with a line feed, as SignEx output does, so the END line starts
// on a line of its own.
std::string pemOf(const std::string& base64, const char* title) {
    return std::string("-----BEGIN ") + title + "-----\n" + base64 + "-----END " + title +
           "-----\n";
}

// no_name = 1 gives the dotted numeric form even for known objects, so tests compare identifier
// strings rather than names.
std::string objText(const ASN1_OBJECT* object) {
    char text[128] = {};
    OBJ_obj2txt(text, sizeof text, object, 1);
    return text;
}

// What a PKCS#7 says about itself.
struct Parsed {
    // True only when the DER parsed as SignedData with exactly one signer; the other fields are
    // filled from the first entries even when it ends up false.
    bool ok = false;
    std::string digestAlgorithm;    // of the SignedData
    std::string signerDigest;       // of the signer info
    std::string signatureAlgorithm; // of the signer info
    // True only when a parameter is present and it is an ASN.1 NULL; an absent parameter gives
    // false.
    bool signatureParamsNull = false;
    // -1 in the integer fields marks values that were never read because parsing stopped early.
    int signerVersion = -1;
    int certificates = -1;
    int attributes = -1;
    bool hasContent = false;
};

// Reads only the first digest algorithm of the SignedData and the first signer info.
Parsed parse(const Bytes& der) {
    Parsed p;
    const unsigned char* in = der.data();
    PKCS7* p7 = d2i_PKCS7(nullptr, &in, static_cast<long>(der.size()));
    // Anything other than signed PKCS#7, including bytes that do not decode, returns the defaults
    // with ok false.
    if (p7 == nullptr || !PKCS7_type_is_signed(p7))
        return p;
    PKCS7_SIGNED* sd = p7->d.sign;
    p.digestAlgorithm = objText(sk_X509_ALGOR_value(sd->md_algs, 0)->algorithm);
    // OpenSSL returns -1 for a null stack, so a SignedData with no certificate set reads as -1
    // rather than 0.
    p.certificates = sk_X509_num(sd->cert);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(sd->signer_info, 0);
    p.signerDigest = objText(si->digest_alg->algorithm);
    p.signatureAlgorithm = objText(si->digest_enc_alg->algorithm);
    p.signatureParamsNull = si->digest_enc_alg->parameter != nullptr &&
                            si->digest_enc_alg->parameter->type == V_ASN1_NULL;
    p.signerVersion = static_cast<int>(ASN1_INTEGER_get(si->version));
    // Absent attribute sets count as none.
    p.attributes = std::max(sk_X509_ATTRIBUTE_num(si->auth_attr), 0) +
                   std::max(sk_X509_ATTRIBUTE_num(si->unauth_attr), 0);
    // A detached signature carries no inner data, so this field tells attached from detached
    // output.
    p.hasContent = sd->contents->d.data != nullptr;
    // Freed only on this path; the early return above had nothing to free or a non-signed object.
    p.ok = sk_PKCS7_SIGNER_INFO_num(sd->signer_info) == 1;
    PKCS7_free(p7);
    return p;
}

// A decode failure is recorded by the EXPECT and whatever the blob holds is still returned.
Bytes derOfBase64(const std::string& text) {
    Blob der;
    EXPECT_EQ(qobase64_decode(text.data(), text.size(), &der.b), 0);
    return der.bytes();
}

// State of the scripted confirmation dialog: calls made, the flags of the latest call, and the
// status every call returns; tests reset these before each scenario.
int dialogCalls = 0;
std::uint32_t dialogFlags = 0;
int dialogAnswer = 0;

// Stands in for the confirmation dialog: counts the call, keeps its flags and returns
// dialogAnswer; the first argument is ignored.
int scriptedConfirm(std::uintptr_t, std::uint32_t flags) {
    ++dialogCalls;
    dialogFlags = flags;
    return dialogAnswer;
}

} // namespace

// Digest lengths follow from the hex: 40 characters is 20 bytes for codes 0 and 2, 32 is 16 for
// code 1, 64, 96 and 128 are 32, 48 and 64 bytes for codes 4, 5 and 6.
TEST(Hashing, EveryCodeAgainstKnownDigests) {
    const struct {
        std::uint32_t code;
        const char* abc;
    } cases[] = {
        {0, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {1, "900150983cd24fb0d6963f7d28e17f72"},
        {2, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {4, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {5, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded163"
            "1a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {6, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Codes 0 and 2 expect the same digest, so both must select the same algorithm.
        const std::uint32_t flags = c.code | QO_HASH_DATA; // the other bits do not matter
        Blob whole;
        ASSERT_EQ(
            QoXCAPI_HashData(flags, reinterpret_cast<const unsigned char*>("abc"), 3, &whole.b), 0);
        EXPECT_EQ(hex(whole.bytes()), c.abc);
        // The reported length is in bytes, half the hex length: 64 hex characters for code 4 means
        // 32.
        EXPECT_EQ(qoxCAPIHashLength(c.code) * 2, std::strlen(c.abc));

        // In pieces; a caller's buffer that is too small keeps the hash.
        Handle hash;
        ASSERT_EQ(QoXCAPI_HashInit(flags, &hash.h), 0);
        EXPECT_EQ(hash.h->type, QO_HANDLE_HASH);
        ASSERT_EQ(QoXCAPI_HashUpdate(hash.h, reinterpret_cast<const unsigned char*>("a"), 1), 0);
        ASSERT_EQ(QoXCAPI_HashUpdate(hash.h, reinterpret_cast<const unsigned char*>("bc"), 2), 0);
        // Eight bytes is below every digest tested, the shortest being 16, so every code takes the
        // too-small path.
        unsigned char small[8];
        QoBlob tooSmall{sizeof small, small};
        EXPECT_EQ(QoXCAPI_HashFinal(hash.h, &tooSmall), kStatusBufferTooSmall);
        // The required length comes back in the caller's blob, and the hash stays open, since the
        // next final succeeds with the same digest.
        EXPECT_EQ(tooSmall.length, qoxCAPIHashLength(c.code));
        unsigned char big[128];
        QoBlob room{sizeof big, big};
        ASSERT_EQ(QoXCAPI_HashFinal(hash.h, &room), 0);
        EXPECT_EQ(hex(Bytes(big, big + room.length)), c.abc);
        // A finished hash takes no more data.
        EXPECT_EQ(QoXCAPI_HashUpdate(hash.h, big, 1), kStatusBadArgument);
    }
}

// Codes 3 and 7 to 15 are refused by all four entry points that take a hash code.
TEST(Hashing, RefusedCodes) {
    Signer rsa("P7 RSA");
    const std::string pem = certtest::readText(world().pki.certPem("p7rsa"));
    // The same code with QO_HASH_DATA set is still refused, so the data bit does not rescue an
    // unknown code.
    for (std::uint32_t code : {3u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u}) {
        SCOPED_TRACE(code);
        Handle hash;
        EXPECT_EQ(QoXCAPI_HashInit(code, &hash.h), kStatusBadArgument);
        // A refused init leaves no handle behind for the caller to release.
        EXPECT_EQ(hash.h, nullptr);
        EXPECT_EQ(qoxCAPIHashLength(code), 0u);
        Bytes signature;
        EXPECT_EQ(pureSign(rsa.key.h, bytesOf("abc"), code | QO_HASH_DATA, signature),
                  kStatusBadArgument);
        Blob digest;
        EXPECT_EQ(QoCAPI_CertGetDigest(pem.c_str(), code, &digest.b), kStatusBadArgument);
    }
    EXPECT_EQ(QoXCAPI_HashUpdate(nullptr, nullptr, 0), kStatusBadArgument);
    // A certificate handle fails the type check, which is a different status from a null handle.
    EXPECT_EQ(QoXCAPI_HashUpdate(rsa.cert.h, nullptr, 0), kStatusWrongHandleType);
}

// The digest comes back as uppercase hex with no separators, matching openssl's fingerprint with
// the colons taken out.
TEST(Hashing, CertificateDigestIsUpperHexOfTheDer) {
    const std::string pemFile = world().pki.certPem("alice");
    const std::string pem = certtest::readText(pemFile);
    Blob base64;
    const Bytes der = world().pki.certDer("alice");
    ASSERT_EQ(qobase64_encode(der.data(), der.size(), &base64.b), 0);
    // Flags 0 select the same digest as the -sha1 fingerprint, and the QO_HASH_DATA bit makes no
    // difference to a certificate digest.
    for (const auto& [flags, tool] :
         std::map<std::uint32_t, std::string>{{0, "-sha1"},
                                              {QO_HASH_SHA256 | QO_HASH_DATA, "-sha256"},
                                              {QO_HASH_SHA512, "-sha512"}}) {
        SCOPED_TRACE(tool);
        std::string fingerprint;
        ASSERT_EQ(certtest::run({"openssl", "x509", "-noout", "-fingerprint", tool, "-in", pemFile},
                                &fingerprint),
                  0);
        // If the output had no '=', npos + 1 wraps to 0 and the whole text is kept.
        fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
        std::string expected;
        for (char ch : fingerprint)
            if (std::isxdigit(static_cast<unsigned char>(ch)))
                expected += ch;
        // Both a PEM text and bare base64 of the DER must give the same digest.
        for (const std::string& text : {pem, base64.text()}) {
            Blob digest;
            ASSERT_EQ(QoCAPI_CertGetDigest(text.c_str(), flags, &digest.b), 0);
            EXPECT_EQ(digest.text(), expected);
        }
    }
    Blob digest;
    // Valid base64 that does not decode as a certificate reports a different status from text that
    // is not base64 at all.
    EXPECT_EQ(QoCAPI_CertGetDigest("QUJD", 0, &digest.b), kStatusCertificateUndecodable);
    EXPECT_EQ(QoCAPI_CertGetDigest("not base64!", 0, &digest.b), kStatusBadBase64);
    EXPECT_EQ(QoCAPI_CertGetDigest(nullptr, 0, &digest.b), kStatusBadArgument);
}

// The signature length, 256 bytes, equals what QoXCAPI_KeySize reports for this key.
TEST(PureSign, RsaWithAndWithoutDigestInfo) {
    Signer rsa("P7 RSA");
    ASSERT_NE(rsa.key.h, nullptr);
    EXPECT_EQ(QoXCAPI_KeySize(rsa.key.h), 256);
    EXPECT_EQ(QoXCAPI_KeyType(rsa.key.h), 1024);
    const std::string certPem = world().pki.certPem("p7rsa");
    const Bytes abc = bytesOf("abc");
    const Bytes digest = qotest::sha256("abc");

    // `fromDigest` gets the same hash code without QO_HASH_DATA, so its input is taken as a
    // finished 32-byte digest.
    Bytes hashedInside, fromDigest, bare;
    ASSERT_EQ(pureSign(rsa.key.h, abc, QO_HASH_SHA256 | QO_HASH_DATA, hashedInside), 0);
    EXPECT_EQ(hashedInside.size(), 256u);
    EXPECT_TRUE(qotest::opensslVerifies(certPem, digest, hashedInside, true));
    // PKCS#1 v1.5 is deterministic: a finished digest gives the same bytes.
    ASSERT_EQ(pureSign(rsa.key.h, digest, QO_HASH_SHA256, fromDigest), 0);
    // The byte-for-byte comparison works only because the RSA padding used has no random part.
    EXPECT_EQ(fromDigest, hashedInside);

    // Without the identifier the block holds the bare digest.
    ASSERT_EQ(pureSign(rsa.key.h, abc, QO_HASH_SHA256 | QO_HASH_DATA | QO_HASH_NO_OID, bare), 0);
    // QO_HASH_NO_OID changes the padded block, so the signature differs, and the recovered block
    // is exactly the 32-byte digest.
    EXPECT_NE(bare, hashedInside);
    EXPECT_EQ(recovered(certPem, bare), digest);
    Bytes md5Bare;
    ASSERT_EQ(pureSign(rsa.key.h, abc, QO_HASH_MD5 | QO_HASH_DATA | QO_HASH_NO_OID, md5Bare), 0);
    EXPECT_EQ(hex(recovered(certPem, md5Bare)), "900150983cd24fb0d6963f7d28e17f72");

    // A digest of the wrong length, and a caller's buffer that is too small.
    Bytes refused;
    // The digest length is checked against the code: 20 bytes is refused for code SHA256, which
    // needs 32, and accepted for SHA1.
    EXPECT_EQ(pureSign(rsa.key.h, Bytes(20, 0x11), QO_HASH_SHA256, refused), kStatusBadArgument);
    EXPECT_TRUE(refused.empty());
    EXPECT_EQ(pureSign(rsa.key.h, Bytes(20, 0x11), QO_HASH_SHA1, refused), 0);
    // The buffer is left untouched, small[0] still 0, and its length field is set to the 256 bytes
    // needed.
    unsigned char small[16] = {};
    QoBlob tooSmall{sizeof small, small};
    EXPECT_EQ(QoXCAPI_PureSign(rsa.key.h, abc.data(), abc.size(), nullptr,
                               QO_HASH_SHA256 | QO_HASH_DATA, &tooSmall),
              kStatusBufferTooSmall);
    EXPECT_EQ(tooSmall.length, 256u);
    EXPECT_EQ(small[0], 0);

    // A null output blob, a certificate handle and a null key are each refused before any signing.
    EXPECT_EQ(QoXCAPI_PureSign(rsa.key.h, abc.data(), abc.size(), nullptr, QO_HASH_DATA, nullptr),
              kStatusBadArgument);
    Blob out;
    EXPECT_EQ(QoXCAPI_PureSign(rsa.cert.h, abc.data(), abc.size(), nullptr, QO_HASH_DATA, &out.b),
              kStatusWrongHandleType);
    EXPECT_EQ(QoXCAPI_PureSign(nullptr, abc.data(), abc.size(), nullptr, QO_HASH_DATA, &out.b),
              kStatusBadArgument);
}

// For EC keys QoXCAPI_KeySize reports 32 and the signature is a DER ECDSA-Sig-Value.
TEST(PureSign, EcdsaIsTheDerSignatureValue) {
    Signer ec("P7 EC");
    ASSERT_NE(ec.key.h, nullptr);
    EXPECT_EQ(QoXCAPI_KeyType(ec.key.h), 512);
    EXPECT_EQ(QoXCAPI_KeySize(ec.key.h), 32);
    // QO_HASH_NO_OID has no effect on EC signatures; both runs must verify.
    for (std::uint32_t extra : {0u, std::uint32_t(QO_HASH_NO_OID)}) {
        Bytes signature;
        ASSERT_EQ(
            pureSign(ec.key.h, bytesOf("abc"), QO_HASH_SHA256 | QO_HASH_DATA | extra, signature),
            0);
        const unsigned char* p = signature.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
        EXPECT_NE(sig, nullptr);
        // The parser must consume every byte, so the signature has no trailing data after the
        // SEQUENCE.
        EXPECT_EQ(p, signature.data() + signature.size());
        ECDSA_SIG_free(sig);
        EXPECT_TRUE(qotest::opensslVerifies(world().pki.certPem("p7ec"), qotest::sha256("abc"),
                                            signature, false));
    }
    Bytes refused;
    // The digest length check applies to EC keys as well.
    EXPECT_EQ(pureSign(ec.key.h, Bytes(20, 1), QO_HASH_SHA256, refused), kStatusBadArgument);
}

// A token key is asked for its PIN first from the pin argument, then from the password dialog; a
// wrong pin is refused outright, while a missing pin with no dialog or a dialog that cancels
// yields kStatusCancelled.
TEST(PureSign, PinsOfTokenAndProtectedKeys) {
    qotest::World& w = world();
    // Captureless lambdas convert to the plain function pointers qoxCAPISetPasswordDialog takes;
    // this one writes the soft token's PIN, NUL-terminated and cut to capacity by snprintf.
    auto typedPin = [](std::uintptr_t, std::uint32_t, char* buffer, std::size_t capacity) {
        std::snprintf(buffer, capacity, "%s", certtest::SoftToken::pin());
        return 0;
    };
    auto cancelled = [](std::uintptr_t, std::uint32_t, char*, std::size_t) {
        return int(kStatusCancelled);
    };
    for (const char* name : {"Token RSA", "Token EC"}) {
        SCOPED_TRACE(name);
        // Chooses both the certificate to verify against and the final argument of
        // opensslVerifies, true for RSA as in the RSA PureSign test.
        const bool rsa = std::strcmp(name, "Token RSA") == 0;
        Signer token(name);
        ASSERT_NE(token.key.h, nullptr);
        EXPECT_EQ(QoXCAPI_KeyType(token.key.h), rsa ? 1024 : 512);
        const Bytes data = bytesOf(name);
        Bytes signature;
        EXPECT_EQ(pureSign(token.key.h, data, QO_HASH_SHA256 | QO_HASH_DATA, signature, "000000"),
                  kStatusWrongPassword);
        // The password dialog is process-wide, so it is cleared before and after each use to keep
        // other tests from inheriting it.
        qoxCAPISetPasswordDialog(nullptr);
        EXPECT_EQ(pureSign(token.key.h, data, QO_HASH_SHA256 | QO_HASH_DATA, signature),
                  kStatusCancelled);
        qoxCAPISetPasswordDialog(cancelled);
        EXPECT_EQ(pureSign(token.key.h, data, QO_HASH_SHA256 | QO_HASH_DATA, signature),
                  kStatusCancelled);
        EXPECT_TRUE(signature.empty());
        // The token's PIN prompt: the password dialog supplies the PIN.
        qoxCAPISetPasswordDialog(typedPin);
        ASSERT_EQ(pureSign(token.key.h, data, QO_HASH_SHA256 | QO_HASH_DATA, signature), 0);
        // Cleared again right after the successful signature, before any later ASSERT can end the
        // test.
        qoxCAPISetPasswordDialog(nullptr);
        EXPECT_TRUE(qotest::opensslVerifies(w.pki.certPem(rsa ? "tokrsa" : "tokec"),
                                            qotest::sha256(name), signature, rsa));
    }
    // The key imported with a password: a wrong pin is refused on signing and by
    // QoXCAPI_SetPrivateKeyPin with flags 0.
    Signer locked("P7 Locked");
    ASSERT_NE(locked.key.h, nullptr);
    Bytes signature;
    EXPECT_EQ(pureSign(locked.key.h, bytesOf("x"), QO_HASH_DATA, signature, "wrong pass"),
              kStatusWrongPassword);
    // With flags 0x1000 the same wrong text is accepted; with flags 0 an empty text is accepted;
    // neither unlocks the key, since signing still succeeds only with the right password.
    EXPECT_EQ(QoXCAPI_SetPrivateKeyPin(locked.key.h, "wrong pass", 0), kStatusWrongPassword);
    EXPECT_EQ(QoXCAPI_SetPrivateKeyPin(locked.key.h, "wrong pass", 0x1000), 0); // text not used
    EXPECT_EQ(QoXCAPI_SetPrivateKeyPin(locked.key.h, "", 0), 0);
    ASSERT_EQ(pureSign(locked.key.h, bytesOf("x"), QO_HASH_DATA, signature, "locked pass"), 0);
}

// Each of four signers signs "abc" attached and detached with SHA-256, and the result is checked
// by its own fields, by openssl and by certtool.
TEST(Pkcs7, SoftwareAndTokenSignersVerifyAttachedAndDetached) {
    const struct {
        const char* cn;
        const char* certName;
        const char* pin;
        const char* signatureOid;
        bool paramsNull;
    } signers[] = {
        {"P7 RSA", "p7rsa", nullptr, "1.2.840.113549.1.1.1", true},
        {"P7 EC", "p7ec", nullptr, "1.2.840.10045.4.3.2", false},
        {"Token RSA", "tokrsa", certtest::SoftToken::pin(), "1.2.840.113549.1.1.1", true},
        {"Token EC", "tokec", certtest::SoftToken::pin(), "1.2.840.10045.4.3.2", false},
    };
    const Bytes data = bytesOf("abc");
    for (const auto& s : signers) {
        for (bool detached : {false, true}) {
            SCOPED_TRACE(std::string(s.cn) + (detached ? " detached" : " attached"));
            // A fresh Signer per case, so every case looks up its certificate and key anew.
            Signer signer(s.cn);
            Handle p7;
            ASSERT_EQ(QoXCAPI_Sign(signer.cert.h, data.data(), data.size(), s.pin,
                                   detached ? std::uint32_t(QO_SIGN_DETACHED) : 0u, QO_HASH_SHA256,
                                   &p7.h),
                      0);
            ASSERT_EQ(p7.h->type, QO_HANDLE_PKCS7);
            // The composed DER is read straight from the PKCS#7 record behind the handle.
            const Bytes der = static_cast<QoPkcs7Record*>(p7.h->object)->der;
            const Parsed parsed = parse(der);
            ASSERT_TRUE(parsed.ok);
            EXPECT_EQ(parsed.digestAlgorithm, "2.16.840.1.101.3.4.2.1");
            EXPECT_EQ(parsed.signerDigest, "2.16.840.1.101.3.4.2.1");
            // RSA signers carry one identifier with NULL parameters, EC signers one without
            // parameters, as `paramsNull` expects.
            EXPECT_EQ(parsed.signatureAlgorithm, s.signatureOid);
            EXPECT_EQ(parsed.signatureParamsNull, s.paramsNull);
            // Signer version 1 with no attributes: the signature covers the content digest
            // directly.
            EXPECT_EQ(parsed.signerVersion, 1);
            EXPECT_EQ(parsed.certificates, 1); // the signer's alone, no chain
            EXPECT_EQ(parsed.attributes, 0);
            EXPECT_EQ(parsed.hasContent, !detached);
            EXPECT_TRUE(cmsVerifies(der, false, data, detached));
            EXPECT_TRUE(certtoolVerifies(der, data, detached));
            // Other data does not verify against a detached signature.
            if (detached) {
                // "abd" differs from the signed "abc" in its last byte, enough to fail
                // verification.
                const std::string dir = certtest::makeTempDir("tamper");
                certtest::writeBytes(dir + "/p7", der);
                certtest::writeText(dir + "/data", "abd");
                EXPECT_NE(certtest::run({"openssl", "cms", "-verify", "-binary", "-CAfile", caPem(),
                                         "-inform", "DER", "-in", dir + "/p7", "-content",
                                         dir + "/data"}),
                          0);
            }
        }
    }
}

// Each hash code is tried with both software keys; the RSA signature identifier stays the same for
// every code while the EC one follows the code.
TEST(Pkcs7, IdentifiersForEveryHashCode) {
    const struct {
        std::uint32_t code;
        const char* digest;
        const char* ecdsa;
    } codes[] = {
        {0, "1.3.14.3.2.26", "1.2.840.10045.4.1"},
        {1, "1.2.840.113549.2.5", "1.2.840.10045.2.1"},
        {2, "1.3.14.3.2.26", "1.2.840.10045.4.1"},
        {4, "2.16.840.1.101.3.4.2.1", "1.2.840.10045.4.3.2"},
        {5, "2.16.840.1.101.3.4.2.2", "1.2.840.10045.4.3.3"},
        {6, "2.16.840.1.101.3.4.2.3", "1.2.840.10045.4.3.4"},
    };
    Signer rsa("P7 RSA");
    Signer ec("P7 EC");
    const Bytes data = bytesOf("identifiers");
    for (const auto& c : codes) {
        // `isRsa` is decided by address, since the loop runs over pointers to the two signers.
        for (const Signer* signer : {&rsa, &ec}) {
            const bool isRsa = signer == &rsa;
            SCOPED_TRACE(std::to_string(c.code) + (isRsa ? " RSA" : " EC"));
            Handle p7;
            ASSERT_EQ(QoXCAPI_Sign(signer->cert.h, data.data(), data.size(), nullptr,
                                   QO_SIGN_DETACHED, c.code, &p7.h),
                      0);
            const Bytes der = static_cast<QoPkcs7Record*>(p7.h->object)->der;
            const Parsed parsed = parse(der);
            EXPECT_EQ(parsed.digestAlgorithm, c.digest);
            EXPECT_EQ(parsed.signerDigest, c.digest);
            // Codes 0 and 2 yield the same identifiers, as they do the same digest in the hashing
            // test.
            EXPECT_EQ(parsed.signatureAlgorithm, isRsa ? "1.2.840.113549.1.1.1" : c.ecdsa);
            EXPECT_TRUE(cmsVerifies(der, false, data, true));
        }
    }
}

// The same text encoded as Big5 and as UTF-8 gives different bytes; SignEx must sign exactly the
// bytes given, with no conversion of its own.
TEST(Pkcs7, SignsTheExactBytesOfTheCodePage) {
    Signer rsa("P7 RSA");
    const std::u16string text = u"簽章測試：王小明 買進 100 股";
    std::string big5, utf8;
    ASSERT_TRUE(wideToCodePage(kCodePageBig5, text, big5));
    ASSERT_TRUE(wideToCodePage(kCodePageUtf8, text, utf8));
    ASSERT_NE(big5, utf8);
    // Each encoding's signature verifies over its own bytes and fails over the other's.
    for (const std::string* bytes : {&big5, &utf8}) {
        SCOPED_TRACE(bytes == &big5 ? "950" : "65001");
        const std::string& other = bytes == &big5 ? utf8 : big5;
        Blob out;
        // The certificate is selected by subject, with only the digital-signature usage allowed;
        // the result is base64 text.
        ASSERT_EQ(QoCAPI_SignEx(reinterpret_cast<const unsigned char*>(bytes->data()),
                                bytes->size(), "CN=P7 RSA", nullptr, nullptr, nullptr,
                                QO_SIGN_DETACHED, 0, QO_KU_DIGITAL_SIGNATURE, &out.b),
                  0);
        // SignEx hands back base64 text, decoded here to DER for the verifier.
        const Bytes der = derOfBase64(out.text());
        EXPECT_TRUE(cmsVerifies(der, false, bytesOf(*bytes), true));
        const std::string dir = certtest::makeTempDir("codepage");
        certtest::writeBytes(dir + "/p7", der);
        certtest::writeText(dir + "/other", other);
        // The other encoding differs in bytes, so this run must fail.
        EXPECT_NE(certtest::run({"openssl", "cms", "-verify", "-binary", "-CAfile", caPem(),
                                 "-inform", "DER", "-in", dir + "/p7", "-content", dir + "/other"}),
                  0);
    }
}

// A raw ECDSA signature over the data, made by PureSign with SHA-384, is wrapped into PKCS#7
// together with the certificate and the data.
TEST(Pkcs7, ComposedAroundASignatureMadeElsewhere) {
    Signer ec("P7 EC");
    const Bytes data = bytesOf("made elsewhere");
    Bytes raw;
    ASSERT_EQ(pureSign(ec.key.h, data, QO_HASH_SHA384 | QO_HASH_DATA, raw), 0);
    Blob signature;
    // ComposePKCS7 takes the signature as base64 text, hence the encoding step.
    ASSERT_EQ(qobase64_encode(raw.data(), raw.size(), &signature.b), 0);
    const std::string certPem = certtest::readText(world().pki.certPem("p7ec"));
    for (bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "detached" : "attached");
        Blob out;
        ASSERT_EQ(QoXCAPI_ComposePKCS7(certPem.c_str(), signature.text().c_str(), data.data(),
                                       data.size(), detached ? std::uint32_t(QO_SIGN_DETACHED) : 0u,
                                       QO_HASH_SHA384, &out.b),
                  0);
        const Bytes der = derOfBase64(out.text());
        // The EC signature identifier follows the hash code given to ComposePKCS7, here SHA-384.
        EXPECT_EQ(parse(der).signatureAlgorithm, "1.2.840.10045.4.3.3");
        // The base64 output is wrapped in PEM to test openssl's PEM input path.
        EXPECT_TRUE(cmsVerifies(bytesOf(pemOf(out.text(), "PKCS7")), true, data, detached));
    }
    Blob out;
    // A null certificate or a null signature is an argument error; a signature that is not base64
    // and a certificate that does not decode each have their own status.
    EXPECT_EQ(QoXCAPI_ComposePKCS7(nullptr, "AAAA", data.data(), data.size(), 0, 0, &out.b),
              kStatusBadArgument);
    EXPECT_EQ(
        QoXCAPI_ComposePKCS7(certPem.c_str(), nullptr, data.data(), data.size(), 0, 0, &out.b),
        kStatusBadArgument);
    EXPECT_EQ(QoXCAPI_ComposePKCS7(certPem.c_str(), "A*AA", data.data(), data.size(), 0, 0, &out.b),
              kStatusBadBase64);
    EXPECT_EQ(QoXCAPI_ComposePKCS7("QUJD", signature.text().c_str(), data.data(), data.size(), 0, 0,
                                   &out.b),
              kStatusCertificateUndecodable);
    // After all four failures the blob holds no data.
    EXPECT_EQ(out.b.data, nullptr);
    // An empty data leaves the content out even without 0x4000.
    ASSERT_EQ(
        QoXCAPI_ComposePKCS7(certPem.c_str(), signature.text().c_str(), nullptr, 0, 0, 0, &out.b),
        0);
    // With a null pointer and zero length the result has no inner content, the same as a detached
    // signature.
    EXPECT_FALSE(parse(derOfBase64(out.text())).hasContent);
}

// The token key is reached through the smart-card provider with its PIN passed in, not through a
// dialog.
TEST(SignEx, TextLayoutProviderStoreAndSelectionFailures) {
    setUpSigners();
    const Bytes data = bytesOf("end to end");
    Blob out;
    ASSERT_EQ(QoCAPI_SignEx(data.data(), data.size(), "CN=Token EC", nullptr, kSmartCardProvider,
                            certtest::SoftToken::pin(), QO_CSP_NO_SIGNATURE_KEYS, QO_HASH_SHA256,
                            QO_KU_DIGITAL_SIGNATURE, &out.b),
              0);
    // Base64 with a line feed after every 64 characters and at the end.
    const std::string text = out.text();
    // Since the text ends in a line feed, every find below succeeds and `end` is never npos.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // Every line is at most 64 characters and all but the last are exactly 64: 100 characters of
    // base64 come out as 64 and then 36, each ending in a line feed.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        EXPECT_LE(end - start, 64u);
        if (end + 1 < text.size()) {
            EXPECT_EQ(end - start, 64u);
        }
        start = end + 1;
    }
    EXPECT_TRUE(cmsVerifies(bytesOf(pemOf(text, "PKCS7")), true, data, false));

    // Failures come from the selection, the key usage, the missing PIN and a refused hash code,
    // and none of them leaves data in the blob.
    Blob none;
    EXPECT_EQ(QoCAPI_SignEx(data.data(), data.size(), "CN=Nobody", nullptr, nullptr, nullptr, 0, 0,
                            0, &none.b),
              kStatusNoCertificate);
    // The only certificate matching the subject lacks key encipherment, so the usage filter leaves
    // nothing.
    EXPECT_EQ(QoCAPI_SignEx(data.data(), data.size(), "CN=P7 RSA", nullptr, nullptr, nullptr, 0, 0,
                            QO_KU_KEY_ENCIPHERMENT, &none.b),
              kStatusNoCertificate);
    EXPECT_EQ(QoCAPI_SignEx(data.data(), data.size(), "CN=Token RSA", nullptr, kSmartCardProvider,
                            nullptr, 0, 0, 0, &none.b),
              kStatusCancelled); // no PIN and no one to ask
    // Hash code 3 is one of the refused codes, so it is refused here too.
    EXPECT_EQ(QoCAPI_SignEx(data.data(), data.size(), "CN=P7 RSA", nullptr, nullptr, nullptr, 0, 3,
                            0, &none.b),
              kStatusBadArgument);
    EXPECT_EQ(none.b.data, nullptr);
}

// The PKCS#7 text is written straight from the composed DER: every length
// form of the content and of the structures around it must come out right.
TEST(SignEx, EveryLengthFormOfTheContent) {
    // Lengths sit on the DER length-form limits: 127 and 128 cross from the short form to the long
    // form, 255 and 256 from one length byte to two, 65535 and 65536 from two to three, and 1 <<
    // 24 needs four.
    setUpSigners();
    for (std::size_t length :
         {std::size_t(1), std::size_t(127), std::size_t(128), std::size_t(255), std::size_t(256),
          std::size_t(65535), std::size_t(65536), std::size_t(1) << 24}) {
        for (bool detached : {false, true}) {
            SCOPED_TRACE(std::to_string(length) + (detached ? " detached" : " attached"));
            Bytes data(length);
            // The byte pattern shifts with the length, so each case signs different content; for
            // length 128, data[1] is 135.
            for (std::size_t i = 0; i < length; ++i)
                data[i] = static_cast<std::uint8_t>(i * 7 + length);
            Blob out;
            ASSERT_EQ(QoCAPI_SignEx(data.data(), data.size(), "CN=P7 EC", nullptr, nullptr, nullptr,
                                    detached ? std::uint32_t(QO_SIGN_DETACHED) : 0u, QO_HASH_SHA256,
                                    0, &out.b),
                      0);
            EXPECT_TRUE(cmsVerifies(bytesOf(pemOf(out.text(), "PKCS7")), true, data, detached));
        }
    }
}

// With QO_SIGN_CONFIRM the confirmation dialog is asked before anything else, and any non-zero
// answer is returned as the status of SignEx.
TEST(SignEx, ConfirmationDialogComesFirstAndCanStopTheSignature) {
    setUpSigners();
    const Bytes data = bytesOf("confirm me");
    const std::uint32_t flags = QO_SIGN_CONFIRM | QO_SIGN_CONFIRM_SHUFFLE | QO_SIGN_DETACHED;
    Blob out;
    // With no confirmation dialog set, a signature that asks for confirmation fails instead of
    // going on unconfirmed.
    qoxCAPISetConfirmDialog(nullptr);
    EXPECT_EQ(QoCAPI_SignEx(data.data(), data.size(), "CN=P7 RSA", nullptr, nullptr, nullptr, flags,
                            0, 0, &out.b),
              kStatusSystemFailure); // no dialog: never a silent signature
    EXPECT_EQ(out.b.data, nullptr);

    qoxCAPISetConfirmDialog(scriptedConfirm);
    // Each non-zero answer comes back unchanged, even for a subject with no certificate, so the
    // dialog runs before certificate selection.
    for (int answer :
         {int(kStatusCancelled), int(kStatusPictureCodeMismatch), int(kStatusDialogTimeout)}) {
        SCOPED_TRACE(answer);
        dialogCalls = 0;
        dialogAnswer = answer;
        // Before anything else: the dialog's answer, not the selection's.
        EXPECT_EQ(QoCAPI_SignEx(data.data(), data.size(), "CN=Nobody", nullptr, nullptr, nullptr,
                                flags, 0, 0, &out.b),
                  answer);
        EXPECT_EQ(QoCAPI_SignEx(data.data(), data.size(), "CN=P7 RSA", nullptr, nullptr, nullptr,
                                flags, 0, 0, &out.b),
                  answer);
        // One call for each of the two SignEx calls above, with the caller's flags passed through
        // unchanged.
        EXPECT_EQ(dialogCalls, 2);
        EXPECT_EQ(dialogFlags, flags);
        EXPECT_EQ(out.b.data, nullptr);
    }
    dialogCalls = 0;
    dialogAnswer = 0;
    // An answer of 0 lets the signature go ahead after exactly one dialog call.
    ASSERT_EQ(QoCAPI_SignEx(data.data(), data.size(), "CN=P7 RSA", nullptr, nullptr, nullptr, flags,
                            0, 0, &out.b),
              0);
    EXPECT_EQ(dialogCalls, 1);
    EXPECT_TRUE(cmsVerifies(derOfBase64(out.text()), false, data, true));
    // Without 0x8000 no dialog.
    Blob plain;
    // Without the confirmation flags the counter stays at 1.
    ASSERT_EQ(QoCAPI_SignEx(data.data(), data.size(), "CN=P7 RSA", nullptr, nullptr, nullptr, 0, 0,
                            0, &plain.b),
              0);
    EXPECT_EQ(dialogCalls, 1);
    // Cleared so later tests do not run against the scripted dialog.
    qoxCAPISetConfirmDialog(nullptr);
}

// PFXSign takes the key and certificate from a PKCS#12 blob; with QO_SIGN_PFX_BASE64 the data is
// decoded from base64 before signing, so the embedded content equals the raw bytes.
TEST(PfxSign, SignsWithTheFilesKeyAndDecodesBase64Data) {
    const Bytes p12 = world().pki.pkcs12("signer", "p12 pass", false);
    const Bytes data = bytesOf("pfx data");
    Blob base64Data;
    ASSERT_EQ(qobase64_encode(data.data(), data.size(), &base64Data.b), 0);

    Blob out;
    // The data passed is the base64 text, yet verification below compares against the decoded
    // bytes.
    ASSERT_EQ(QoXCAPI_PFXSign(p12.data(), p12.size(), "p12 pass", base64Data.b.data,
                              base64Data.b.length, QO_SIGN_PFX_BASE64, QO_HASH_SHA256,
                              QO_KU_DIGITAL_SIGNATURE, &out.b),
              0);
    EXPECT_TRUE(cmsVerifies(derOfBase64(out.text()), false, data, false));
    Blob plain;
    ASSERT_EQ(QoXCAPI_PFXSign(p12.data(), p12.size(), "p12 pass", data.data(), data.size(),
                              QO_SIGN_DETACHED, 0, 0, &plain.b),
              0);
    EXPECT_TRUE(cmsVerifies(derOfBase64(plain.text()), false, data, true));

    Blob refused;
    // A wrong password is refused outright.
    EXPECT_EQ(QoXCAPI_PFXSign(p12.data(), p12.size(), "wrong", data.data(), data.size(), 0, 0, 0,
                              &refused.b),
              kStatusWrongPassword);
    // An empty password with no password dialog ends in kStatusCancelled.
    qoxCAPISetPasswordDialog(nullptr);
    EXPECT_EQ(
        QoXCAPI_PFXSign(p12.data(), p12.size(), "", data.data(), data.size(), 0, 0, 0, &refused.b),
        kStatusCancelled);
    // The key-usage filter also applies to the PKCS#12 certificate, whose usages do not include
    // key encipherment.
    EXPECT_EQ(QoXCAPI_PFXSign(p12.data(), p12.size(), "p12 pass", data.data(), data.size(), 0, 0,
                              QO_KU_KEY_ENCIPHERMENT, &refused.b),
              kStatusNoCertificate);
    // No failed call leaves data in the blob.
    EXPECT_EQ(refused.b.data, nullptr);
}
