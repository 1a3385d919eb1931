// The OpenSSL layer's object codec, PKCS#12 unpacking, PKCS#7 signing and
// raw signatures. Keys, certificates and files come from the openssl
// command line, which also checks what the layer produces.
#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "cert_test_support.h"
#include "legacy_ciphers.h"
#include "platform/openssl_scope.h"
#include "qocapi/qoxcrypt.h"
#include "qocapi_world.h"
#include "qoxcrypt_internal.h"
#include "status.h"

using qo::platform::OsslPtr;
using qocapi::UniqueXHandle;
using qotest::Blob;

using qotest::bytesOf;
using qotest::runOk;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The DER inside a PEM file, whatever its title.
Bytes pemBody(const std::string& path) {
    OsslPtr<BIO> file(BIO_new_file(path.c_str(), "r"));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    Bytes der;
    if (file && PEM_read_bio(file.get(), &name, &header, &data, &length) == 1)
        der.assign(data, data + length);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return der;
}

UniqueXHandle certHandle(const std::string& pemPath) {
    UniqueXHandle handle(qocapi::newXHandle(QOX_CERTIFICATE));
    OsslPtr<BIO> file(BIO_new_file(pemPath.c_str(), "r"));
    handle.get()->cert.reset(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
    EXPECT_TRUE(handle.get()->cert) << pemPath;
    return handle;
}

UniqueXHandle keyHandle(const std::string& pemPath) {
    UniqueXHandle handle(qocapi::newXHandle(QOX_PRIVATE_KEY));
    handle.get()->key.reset(certtest::readKey(pemPath));
    EXPECT_TRUE(handle.get()->key) << pemPath;
    return handle;
}

UniqueXHandle storeOf(const std::vector<const QoXHandle*>& certs) {
    UniqueXHandle store;
    EXPECT_EQ(QoXCrypt_LoadStore(store.put()), 0);
    for (const QoXHandle* cert : certs)
        EXPECT_EQ(QoXCrypt_StoreAdd(store.get(), cert), 0);
    return store;
}

// An EC root; an RSA signer issued by it and, with the same key, by an EC
// intermediate; a self-signed EC certificate and a second EC key; PKCS#12
// files of the signer. Made once per process: the RSA key is the slow part.
struct Material {
    std::string dir = certtest::makeTempDir("qoxcrypt");
    std::string p12Password = "p12 pass";
    UniqueXHandle root, mid, signer, deep, rsaKey, ecCert, ecKey, otherEcKey;
    Bytes fullP12, legacyP12, noMacP12, noKeysP12;

    std::string path(const std::string& name) const { return dir + "/" + name; }

    Material() {
        const std::string ec = "ec_paramgen_curve:P-256";
        certtest::writeText(path("ca.ext"),
                            "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n");
        std::vector<std::string> rootRequest = {"openssl",  "req", "-x509",  "-newkey", "ec",
                                                "-pkeyopt", ec,    "-nodes", "-days",   "30"};
        rootRequest.insert(rootRequest.end(),
                           {"-keyout", path("root.key"), "-out", path("root.pem"), "-subj",
                            "/CN=QoX Test Root", "-addext", "basicConstraints=critical,CA:TRUE",
                            "-addext", "keyUsage=critical,keyCertSign"});
        runOk(rootRequest);
        runOk({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", path("signer.key"),
               "-out", path("signer.csr"), "-subj", "/CN=QoX Signer"});
        runOk({"openssl", "x509", "-req", "-in", path("signer.csr"), "-CA", path("root.pem"),
               "-CAkey", path("root.key"), "-set_serial", "0x5A17C3", "-days", "30", "-out",
               path("signer.pem")});
        runOk({"openssl", "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
               path("mid.key"), "-out", path("mid.csr"), "-subj", "/CN=QoX Intermediate"});
        runOk({"openssl", "x509", "-req", "-in", path("mid.csr"), "-CA", path("root.pem"), "-CAkey",
               path("root.key"), "-set_serial", "2", "-days", "30", "-extfile", path("ca.ext"),
               "-out", path("mid.pem")});
        runOk({"openssl", "x509", "-req", "-in", path("signer.csr"), "-CA", path("mid.pem"),
               "-CAkey", path("mid.key"), "-set_serial", "3", "-days", "30", "-out",
               path("deep.pem")});
        runOk({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
               path("ec.key"), "-out", path("ec.pem"), "-subj", "/CN=QoX EC", "-days", "30"});
        runOk({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", ec, "-out",
               path("otherec.key")});

        const auto exportAs = [&](const std::string& name, const std::vector<std::string>& extra) {
            std::vector<std::string> args = {"openssl",          "pkcs12", "-export",         "-in",
                                             path("signer.pem"), "-inkey", path("signer.key")};
            args.insert(args.end(), {"-certfile", path("root.pem"), "-passout",
                                     "pass:" + p12Password, "-out", path(name)});
            args.insert(args.end(), extra.begin(), extra.end());
            runOk(args);
            return certtest::readBytes(path(name));
        };
        fullP12 = exportAs("full.p12", {});
        legacyP12 = exportAs("legacy.p12", {"-legacy"});
        noMacP12 = exportAs("nomac.p12", {"-nomac"});
        runOk({"openssl", "pkcs12", "-export", "-nokeys", "-in", path("signer.pem"), "-certfile",
               path("root.pem"), "-passout", "pass:" + p12Password, "-out", path("nokeys.p12")});
        noKeysP12 = certtest::readBytes(path("nokeys.p12"));

        root = certHandle(path("root.pem"));
        mid = certHandle(path("mid.pem"));
        signer = certHandle(path("signer.pem"));
        deep = certHandle(path("deep.pem"));
        ecCert = certHandle(path("ec.pem"));
        rsaKey = keyHandle(path("signer.key"));
        ecKey = keyHandle(path("ec.key"));
        otherEcKey = keyHandle(path("otherec.key"));
    }
};

Material& material() {
    static Material made;
    return made;
}

Bytes encoded(const QoXHandle* handle, std::uint32_t flags = 0, const char* password = nullptr) {
    Blob out;
    EXPECT_EQ(QoXCrypt_EncodeObject(handle, flags, password, &out.b), 0);
    return out.bytes();
}

int decode(std::int32_t type, const Bytes& data, std::uint32_t flags, UniqueXHandle& out) {
    return QoXCrypt_DecodeObject(type, data.data(), data.size(), flags, out.put());
}

// ---- Object codec ---------------------------------------------------------------

TEST(QoXCryptCodec, EveryTitleOfEveryTypeDecodes) {
    Material& m = material();
    // A PEM file per accepted title, and the DER the layer writes back for
    // its object (private keys as PKCS#8, public keys as SubjectPublicKeyInfo).
    const std::string signerPem = certtest::readText(m.path("signer.pem"));
    std::string x509Pem = signerPem;
    for (std::size_t at = x509Pem.find(" CERTIFICATE-----"); at != std::string::npos;
         at = x509Pem.find(" CERTIFICATE-----", at + 6))
        x509Pem.insert(at, " X509");
    certtest::writeText(m.path("x509.pem"), x509Pem);
    runOk({"openssl", "crl2pkcs7", "-nocrl", "-certfile", m.path("signer.pem"), "-out",
           m.path("p7.pem")});
    runOk({"openssl", "rsa", "-in", m.path("signer.key"), "-traditional", "-out",
           m.path("rsa.trad.pem")});
    runOk({"openssl", "ec", "-in", m.path("ec.key"), "-out", m.path("ec.trad.pem")});
    runOk({"openssl", "pkey", "-in", m.path("signer.key"), "-pubout", "-out", m.path("pub.pem")});
    runOk({"openssl", "rsa", "-in", m.path("signer.key"), "-RSAPublicKey_out", "-out",
           m.path("rsapub.pem")});
    runOk({"openssl", "pkey", "-in", m.path("ec.key"), "-pubout", "-out", m.path("ecpub.pem")});
    const auto derOut = [&](std::vector<std::string> argv, const std::string& name) {
        argv.insert(argv.end(), {"-outform", "DER", "-out", m.path(name)});
        runOk(argv);
        return certtest::readBytes(m.path(name));
    };
    const Bytes certDer = pemBody(m.path("signer.pem"));
    const Bytes p7Der = pemBody(m.path("p7.pem"));
    const Bytes rsaPkcs8 =
        derOut({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", m.path("signer.key")}, "rsa.p8");
    const Bytes ecPkcs8 =
        derOut({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", m.path("ec.key")}, "ec.p8");
    const Bytes rsaSpki = pemBody(m.path("pub.pem"));
    const Bytes ecSpki = pemBody(m.path("ecpub.pem"));

    const struct {
        const char* title;
        std::int32_t type;
        std::string file;
        Bytes written;
    } cases[] = {
        {"CERTIFICATE", QOX_CERTIFICATE, "signer.pem", certDer},
        {"X509 CERTIFICATE", QOX_CERTIFICATE, "x509.pem", certDer},
        {"PKCS7", QOX_PKCS7, "p7.pem", p7Der},
        {"RSA PRIVATE KEY", QOX_PRIVATE_KEY, "rsa.trad.pem", rsaPkcs8},
        {"EC PRIVATE KEY", QOX_PRIVATE_KEY, "ec.trad.pem", ecPkcs8},
        {"PRIVATE KEY", QOX_PRIVATE_KEY, "signer.key", rsaPkcs8},
        {"PUBLIC KEY", QOX_PUBLIC_KEY, "pub.pem", rsaSpki},
        {"RSA PUBLIC KEY", QOX_PUBLIC_KEY, "rsapub.pem", rsaSpki},
        {"PUBLIC KEY", QOX_PUBLIC_KEY, "ecpub.pem", ecSpki},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string pem = certtest::readText(m.path(c.file));
        ASSERT_EQ(pem.rfind(std::string("-----BEGIN ") + c.title + "-----", 0), 0u) << pem;
        // The armoured text, its bare base64 and its DER all give the object.
        std::string bare;
        for (std::size_t at = 0; at < pem.size();) {
            std::size_t end = pem.find('\n', at);
            if (end == std::string::npos)
                end = pem.size();
            if (pem.compare(at, 5, "-----") != 0)
                bare += pem.substr(at, end - at + 1);
            at = end + 1;
        }
        const Bytes ownDer = pemBody(m.path(c.file));
        const struct {
            const char* form;
            Bytes input;
            std::uint32_t flags;
        } forms[] = {{"armoured", bytesOf(pem), QOX_CODEC_TEXT_IN},
                     {"base64", bytesOf(bare), QOX_CODEC_TEXT_IN},
                     {"DER", ownDer, 0}};
        for (const auto& f : forms) {
            SCOPED_TRACE(f.form);
            UniqueXHandle handle;
            ASSERT_EQ(decode(c.type, f.input, f.flags, handle), 0);
            EXPECT_EQ(handle.get()->type, c.type);
            EXPECT_EQ(encoded(handle.get()), c.written);
        }
        // What the layer writes as text reads back the same.
        UniqueXHandle handle;
        ASSERT_EQ(decode(c.type, ownDer, 0, handle), 0);
        const Bytes text = encoded(handle.get(), QOX_CODEC_TEXT_OUT);
        UniqueXHandle again;
        ASSERT_EQ(decode(c.type, text, QOX_CODEC_TEXT_IN, again), 0);
        EXPECT_EQ(encoded(again.get()), c.written);
        // One byte after the DER is not part of any object.
        Bytes trailing = ownDer;
        trailing.push_back(0);
        EXPECT_EQ(decode(c.type, trailing, 0, again),
                  c.type == QOX_CERTIFICATE ? kStatusCertificateUndecodable : kStatusMalformedText);
        EXPECT_FALSE(again);
    }
}

TEST(QoXCryptCodec, RefusesWhatIsNotTheObject) {
    Material& m = material();
    const Bytes certPem = bytesOf(certtest::readText(m.path("signer.pem")));
    const Bytes keyPem = bytesOf(certtest::readText(m.path("signer.key")));
    const Bytes garbageDer = {0x30, 0x03, 0x02, 0x01, 0x05};
    const Bytes garbageText = bytesOf("this is no object at all");
    const struct {
        const char* name;
        std::int32_t type;
        Bytes input;
        std::uint32_t flags;
        int status;
    } cases[] = {
        {"DER that is no certificate", QOX_CERTIFICATE, garbageDer, 0,
         kStatusCertificateUndecodable},
        {"text that is no certificate", QOX_CERTIFICATE, garbageText, QOX_CODEC_TEXT_IN,
         kStatusCertificateUndecodable},
        {"a private key's armour as certificate", QOX_CERTIFICATE, keyPem, QOX_CODEC_TEXT_IN,
         kStatusCertificateUndecodable},
        {"DER that is no PKCS#7", QOX_PKCS7, garbageDer, 0, kStatusMalformedText},
        {"a certificate's armour as PKCS#7", QOX_PKCS7, certPem, QOX_CODEC_TEXT_IN,
         kStatusMalformedText},
        {"DER that is no private key", QOX_PRIVATE_KEY, garbageDer, 0, kStatusMalformedText},
        {"a certificate's armour as private key", QOX_PRIVATE_KEY, certPem, QOX_CODEC_TEXT_IN,
         kStatusMalformedText},
        {"text that is no public key", QOX_PUBLIC_KEY, garbageText, QOX_CODEC_TEXT_IN,
         kStatusMalformedText},
        {"a certificate's DER as public key", QOX_PUBLIC_KEY, pemBody(m.path("signer.pem")), 0,
         kStatusMalformedText},
        {"DER that is no PKCS#12", QOX_PKCS12, garbageDer, 0, kStatusPkcs12Malformed},
        {"PKCS#12 as text", QOX_PKCS12, m.fullP12, QOX_CODEC_TEXT_IN, kStatusBadArgument},
        {"a store has no codec", QOX_STORE, garbageDer, 0, kStatusBadArgument},
        {"nothing", QOX_CERTIFICATE, {}, 0, kStatusBadArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueXHandle handle;
        EXPECT_EQ(QoXCrypt_DecodeObject(c.type, c.input.empty() ? nullptr : c.input.data(),
                                        c.input.size(), c.flags, handle.put()),
                  c.status);
        EXPECT_FALSE(handle);
    }
    Blob out;
    const UniqueXHandle store = storeOf({});
    EXPECT_EQ(QoXCrypt_EncodeObject(store.get(), 0, nullptr, &out.b), kStatusWrongHandleType);
    EXPECT_EQ(QoXCrypt_EncodeObject(nullptr, 0, nullptr, &out.b), kStatusBadArgument);
}

// openssl's view of an encrypted PKCS#8 file: the cipher it names, and the
// key's PKCS#8 DER once opened with the password (empty when it does not
// open).
struct OpenedKey {
    std::string structure;
    Bytes pkcs8;
};
OpenedKey openWithOpenssl(const std::string& file, const std::string& password, bool legacy) {
    OpenedKey opened;
    certtest::run({"openssl", "asn1parse", "-in", file}, &opened.structure);
    // PEM out: openssl writes a private key's DER in the key type's own form.
    std::vector<std::string> args = {"openssl",          "pkey", "-in",          file, "-passin",
                                     "pass:" + password, "-out", file + ".plain"};
    if (legacy)
        args.insert(args.end(), {"-provider", "legacy", "-provider", "default"});
    if (certtest::run(args) == 0)
        opened.pkcs8 = pemBody(file + ".plain");
    return opened;
}

TEST(QoXCryptCodec, PrivateKeyWithPasswordIsEncryptedPkcs8) {
    Material& m = material();
    const Bytes plain = encoded(m.rsaKey.get());
    for (const auto& [flags, cipher, legacy] :
         {std::tuple{0u, "des-ede3-cbc", false},
          std::tuple{std::uint32_t{QOX_CODEC_DES}, "des-cbc", true}}) {
        SCOPED_TRACE(cipher);
        if (legacy) {
            const OsslPtr<EVP_CIPHER> des(qocapi::fetchCipher("DES-CBC"));
            if (!des) {
                GTEST_SKIP() << "no legacy provider for DES-CBC";
            }
        }
        const Bytes text = encoded(m.rsaKey.get(), QOX_CODEC_TEXT_OUT | flags, "pa55 word");
        const std::string pem(text.begin(), text.end());
        EXPECT_EQ(pem.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u) << pem;
        EXPECT_EQ(pem.find("pa55"), std::string::npos);
        const std::string file = m.path(std::string("encrypted-") + cipher + ".pem");
        certtest::writeText(file, pem);
        const OpenedKey opened = openWithOpenssl(file, "pa55 word", legacy);
        EXPECT_NE(opened.structure.find(std::string(":") + cipher), std::string::npos)
            << opened.structure;
        EXPECT_EQ(opened.pkcs8, plain);
        EXPECT_TRUE(openWithOpenssl(file, "pa55 wore", legacy).pkcs8.empty());
    }
}

// ---- PKCS#12 --------------------------------------------------------------------

UniqueXHandle p12Handle(const Bytes& file) {
    UniqueXHandle handle;
    EXPECT_EQ(decode(QOX_PKCS12, file, 0, handle), 0);
    return handle;
}

TEST(QoXCryptP12, SortsKeyUserCertificateAndOthers) {
    Material& m = material();
    const struct {
        const char* name;
        const Bytes* file;
    } files[] = {{"current", &m.fullP12}, {"legacy", &m.legacyP12}, {"without MAC", &m.noMacP12}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        UniqueXHandle p12 = p12Handle(*f.file);
        ASSERT_EQ(QoXCrypt_P12Unpack(p12.get(), m.p12Password.c_str()), 0);
        // Unpacking again replaces the lists rather than adding to them.
        ASSERT_EQ(QoXCrypt_P12Unpack(p12.get(), m.p12Password.c_str()), 0);

        UniqueXHandle key, cert, others, none;
        ASSERT_EQ(QoXCrypt_P12GetPrivateKey(p12.get(), 0, key.put()), 0);
        EXPECT_EQ(key.get()->type, QOX_PRIVATE_KEY);
        EXPECT_EQ(EVP_PKEY_eq(key.get()->key.get(), m.rsaKey.get()->key.get()), 1);
        EXPECT_EQ(QoXCrypt_P12GetPrivateKey(p12.get(), 1, none.put()), kStatusIndexBeyondItems);
        ASSERT_EQ(QoXCrypt_P12GetUserCertificate(p12.get(), 0, cert.put()), 0);
        EXPECT_EQ(X509_cmp(cert.get()->cert.get(), m.signer.get()->cert.get()), 0);
        EXPECT_EQ(QoXCrypt_P12GetUserCertificate(p12.get(), 1, none.put()),
                  kStatusIndexBeyondItems);
        ASSERT_EQ(QoXCrypt_P12GetOtherCertificates(p12.get(), others.put()), 0);
        ASSERT_EQ(others.get()->store.size(), 1u);
        EXPECT_EQ(X509_cmp(others.get()->store[0].get(), m.root.get()->cert.get()), 0);
        // The handles outlive the file's handle.
        p12.reset();
        Blob serial;
        ASSERT_EQ(QoXCrypt_CertGetSerialNumber(cert.get(), &serial.b), 0);
        EXPECT_EQ(serial.bytes(), (Bytes{0x5A, 0x17, 0xC3}));
        EXPECT_EQ(qoxCheckKeyPair(key.get(), cert.get()), 0);
    }
}

TEST(QoXCryptP12, PasswordsListsAndIndices) {
    Material& m = material();
    UniqueXHandle p12 = p12Handle(m.fullP12);
    UniqueXHandle out;
    // Nothing is listed before the file is unpacked, nor after a failure.
    EXPECT_EQ(QoXCrypt_P12GetPrivateKey(p12.get(), 0, out.put()), kStatusPkcs12NotUnpacked);
    EXPECT_EQ(QoXCrypt_P12GetUserCertificate(p12.get(), 0, out.put()), kStatusPkcs12NotUnpacked);
    EXPECT_EQ(QoXCrypt_P12GetOtherCertificates(p12.get(), out.put()), kStatusPkcs12NotUnpacked);
    EXPECT_EQ(QoXCrypt_P12Unpack(p12.get(), "p12 Pass"), kStatusWrongPassword);
    EXPECT_EQ(QoXCrypt_P12Unpack(p12.get(), ""), kStatusWrongPassword);
    EXPECT_EQ(QoXCrypt_P12GetPrivateKey(p12.get(), 0, out.put()), kStatusPkcs12NotUnpacked);

    ASSERT_EQ(QoXCrypt_P12Unpack(p12.get(), m.p12Password.c_str()), 0);
    EXPECT_EQ(QoXCrypt_P12GetPrivateKey(p12.get(), -1, out.put()), kStatusNoKeyAtIndex);
    EXPECT_EQ(QoXCrypt_P12GetUserCertificate(p12.get(), -1, out.put()),
              kStatusNoCertificateAtIndex);
    EXPECT_FALSE(out);

    // Without a MAC (openssl then leaves the certificates unencrypted) a
    // wrong password shows when the shrouded key does not decrypt.
    UniqueXHandle noMac = p12Handle(m.noMacP12);
    EXPECT_EQ(QoXCrypt_P12Unpack(noMac.get(), "p12 Pass"), kStatusPkcs12KeyBagUndecryptable);

    // A file of certificates only: no key, so no user certificate.
    UniqueXHandle noKeys = p12Handle(m.noKeysP12);
    ASSERT_EQ(QoXCrypt_P12Unpack(noKeys.get(), m.p12Password.c_str()), 0);
    EXPECT_EQ(QoXCrypt_P12GetPrivateKey(noKeys.get(), 0, out.put()), kStatusIndexBeyondItems);
    EXPECT_EQ(QoXCrypt_P12GetUserCertificate(noKeys.get(), 0, out.put()), kStatusIndexBeyondItems);
    ASSERT_EQ(QoXCrypt_P12GetOtherCertificates(noKeys.get(), out.put()), 0);
    EXPECT_EQ(out.get()->store.size(), 2u);

    // Handles of another type.
    EXPECT_EQ(QoXCrypt_P12Unpack(m.signer.get(), ""), kStatusWrongHandleType);
    EXPECT_EQ(QoXCrypt_P12GetPrivateKey(m.signer.get(), 0, out.put()), kStatusWrongHandleType);
    EXPECT_EQ(QoXCrypt_P12Unpack(nullptr, ""), kStatusBadArgument);
}

// ---- PKCS#7 signatures ------------------------------------------------------------

struct Signed {
    int status = -1;
    Bytes der;
};

Signed sign(const QoXHandle* cert, const QoXHandle* key, const QoXHandle* store, const Bytes& data,
            std::uint32_t flags, std::uint32_t hashCode) {
    Signed result;
    UniqueXHandle p7;
    result.status =
        QoXCrypt_Sign(cert, key, store, data.data(), data.size(), flags, hashCode, p7.put());
    if (result.status == 0) {
        EXPECT_EQ(p7.get()->type, QOX_PKCS7);
        result.der = encoded(p7.get());
    }
    return result;
}

// openssl's view of a DER message. verifies(): cms -verify against
// `caFile` (a detached message gets `data` as its content), and the content
// that comes out must be `data`.
struct Cms {
    std::string dir = certtest::makeTempDir("qoxcms");
    explicit Cms(const Bytes& der) { certtest::writeBytes(dir + "/p7", der); }

    bool verifies(const std::string& caFile, const Bytes& data, bool detached,
                  const std::string& certFile = "") const {
        certtest::writeBytes(dir + "/data", data);
        std::vector<std::string> args = {"openssl", "cms",       "-verify", "-binary",
                                         "-CAfile", caFile,      "-inform", "DER",
                                         "-in",     dir + "/p7", "-out",    dir + "/out"};
        if (detached)
            args.insert(args.end(), {"-content", dir + "/data"});
        if (!certFile.empty())
            args.insert(args.end(), {"-certfile", certFile});
        return certtest::run(args) == 0 && certtest::readBytes(dir + "/out") == data;
    }
    std::string print() const {
        std::string text;
        certtest::run({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", dir + "/p7"},
                      &text);
        return text;
    }
    std::string certificates() const {
        std::string text;
        certtest::run(
            {"openssl", "pkcs7", "-print_certs", "-noout", "-inform", "DER", "-in", dir + "/p7"},
            &text);
        return text;
    }
};

std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
    return count;
}

TEST(QoXCryptSign, OpensslVerifiesEveryForm) {
    Material& m = material();
    const Bytes data = bytesOf("order 7731: buy 200 at 41.5\n\x01\xff");
    const std::string root = m.path("root.pem");
    const struct {
        const char* name;
        std::uint32_t flags;
        std::uint32_t hash;
        const char* digestName;
    } cases[] = {
        {"attached SHA-1", 0, 0, "sha1"},
        {"detached SHA-256", QOX_SIGN_DETACHED, 4, "sha256"},
        {"attributes SHA-224", QOX_SIGN_ATTRIBUTES, 3, "sha224"},
        {"detached attributes SHA-512", QOX_SIGN_DETACHED | QOX_SIGN_ATTRIBUTES, 6, "sha512"},
        {"SHA-384", 0, 5, "sha384"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Signed s = sign(m.signer.get(), m.rsaKey.get(), nullptr, data, c.flags, c.hash);
        ASSERT_EQ(s.status, 0);
        const bool detached = (c.flags & QOX_SIGN_DETACHED) != 0;
        const Cms cms(s.der);
        EXPECT_TRUE(cms.verifies(root, data, detached));
        const std::string printed = cms.print();
        EXPECT_NE(printed.find(std::string("algorithm: ") + c.digestName), std::string::npos)
            << printed;
        const bool attributes = (c.flags & QOX_SIGN_ATTRIBUTES) != 0;
        for (const char* attribute : {"contentType", "signingTime", "messageDigest"})
            EXPECT_EQ(printed.find(std::string("object: ") + attribute) != std::string::npos,
                      attributes)
                << attribute;
        EXPECT_EQ(printed.find("S/MIME Capabilities"), std::string::npos);
        // Only the signer's certificate travels.
        EXPECT_EQ(occurrences(cms.certificates(), "subject="), 1u);
        if (detached) {
            EXPECT_FALSE(cms.verifies(root, bytesOf("order 7731: buy 900"), true));
            EXPECT_EQ(std::search(s.der.begin(), s.der.end(), data.begin(), data.end()),
                      s.der.end());
        }
    }

    // An EC signer, verified against its own certificate.
    const Signed ec = sign(m.ecCert.get(), m.ecKey.get(), nullptr, data, 0, 4);
    ASSERT_EQ(ec.status, 0);
    EXPECT_TRUE(Cms(ec.der).verifies(m.path("ec.pem"), data, false));
    const Signed ecAttributes =
        sign(m.ecCert.get(), m.ecKey.get(), nullptr, data, QOX_SIGN_ATTRIBUTES, 6);
    ASSERT_EQ(ecAttributes.status, 0);
    EXPECT_TRUE(Cms(ecAttributes.der).verifies(m.path("ec.pem"), data, false));
}

TEST(QoXCryptSign, CertificatesLeftOutOrChainFromStore) {
    Material& m = material();
    const Bytes data = bytesOf("chain me");
    const std::string root = m.path("root.pem");

    // Without certificates the verifier has to be given the signer's.
    const Signed bare = sign(m.signer.get(), m.rsaKey.get(), nullptr, data, QOX_SIGN_NO_CERTS, 4);
    ASSERT_EQ(bare.status, 0);
    const Cms bareCms(bare.der);
    EXPECT_EQ(bareCms.certificates().find("subject="), std::string::npos);
    EXPECT_FALSE(bareCms.verifies(root, data, false));
    EXPECT_TRUE(bareCms.verifies(root, data, false, m.path("signer.pem")));

    // "deep" is issued by the intermediate, which the root issued.
    const struct {
        const char* name;
        std::vector<const QoXHandle*> store;
        std::vector<std::string> subjects;
    } cases[] = {
        {"whole chain, in any order",
         {m.root.get(), m.ecCert.get(), m.mid.get()},
         {"QoX Signer", "QoX Intermediate", "QoX Test Root"}},
        {"intermediate missing", {m.root.get(), m.ecCert.get()}, {"QoX Signer"}},
        {"root missing", {m.mid.get()}, {"QoX Signer"}},
        {"empty store", {}, {"QoX Signer"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UniqueXHandle store = storeOf(c.store);
        const Signed s = sign(m.deep.get(), m.rsaKey.get(), store.get(), data, QOX_SIGN_CHAIN, 4);
        ASSERT_EQ(s.status, 0);
        const Cms cms(s.der);
        const std::string printed = cms.certificates();
        EXPECT_EQ(occurrences(printed, "subject="), c.subjects.size()) << printed;
        for (const std::string& subject : c.subjects)
            EXPECT_NE(printed.find("CN = " + subject), std::string::npos) << printed;
        // With the chain inside, the root alone lets openssl verify.
        EXPECT_EQ(cms.verifies(root, data, false), c.subjects.size() == 3);
    }
    // A certificate issued straight by the root: the root completes it.
    const UniqueXHandle rootOnly = storeOf({m.root.get()});
    const Signed direct =
        sign(m.signer.get(), m.rsaKey.get(), rootOnly.get(), data, QOX_SIGN_CHAIN, 4);
    ASSERT_EQ(direct.status, 0);
    EXPECT_EQ(occurrences(Cms(direct.der).certificates(), "subject="), 2u);
}

TEST(QoXCryptSign, RefusesMismatchedKeysAndWrongHandles) {
    Material& m = material();
    const Bytes data = bytesOf("x");
    const UniqueXHandle store = storeOf({m.root.get()});
    const struct {
        const char* name;
        const QoXHandle* cert;
        const QoXHandle* key;
        const QoXHandle* store;
        std::uint32_t flags;
        std::uint32_t hash;
        int status;
    } cases[] = {
        {"another EC key", m.ecCert.get(), m.otherEcKey.get(), nullptr, 0, 4, kStatusKeyMismatch},
        {"an EC key for an RSA certificate", m.signer.get(), m.ecKey.get(), nullptr, 0, 4,
         kStatusKeyMismatch},
        {"key as certificate", m.rsaKey.get(), m.rsaKey.get(), nullptr, 0, 4,
         kStatusWrongHandleType},
        {"certificate as key", m.signer.get(), m.signer.get(), nullptr, 0, 4,
         kStatusWrongHandleType},
        {"certificate as store", m.signer.get(), m.rsaKey.get(), m.root.get(), QOX_SIGN_CHAIN, 4,
         kStatusWrongHandleType},
        {"no certificate", nullptr, m.rsaKey.get(), nullptr, 0, 4, kStatusBadArgument},
        {"no key", m.signer.get(), nullptr, nullptr, 0, 4, kStatusBadArgument},
        {"no store for a chain", m.signer.get(), m.rsaKey.get(), nullptr, QOX_SIGN_CHAIN, 4,
         kStatusBadArgument},
        {"hash code 7", m.signer.get(), m.rsaKey.get(), store.get(), 0, 7, kStatusBadArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueXHandle p7;
        EXPECT_EQ(QoXCrypt_Sign(c.cert, c.key, c.store, data.data(), data.size(), c.flags, c.hash,
                                p7.put()),
                  c.status);
        EXPECT_FALSE(p7);
    }
}

// ---- Raw signatures ---------------------------------------------------------------

Bytes digestOf(const EVP_MD* md, const Bytes& data) {
    Bytes digest(EVP_MD_get_size(md));
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr);
    return digest;
}

int pureSign(const QoXHandle* key, const Bytes& input, std::uint32_t flags, Blob& out) {
    return QoXCrypt_PureSign(key, input.data(), input.size(), flags, &out.b);
}

int pureVerify(const QoXHandle* key, const Bytes& input, const Bytes& signature,
               std::uint32_t flags) {
    return QoXCrypt_PureVerify(key, input.data(), input.size(), signature.data(), signature.size(),
                               flags);
}

// openssl pkeyutl against the certificate: -verify with `digestName` (RSA
// DigestInfo, or EC), or -verifyrecover for a bare RSA block.
bool pkeyutlVerifies(const std::string& certPem, const Bytes& digest, const Bytes& signature,
                     const char* digestName) {
    const std::string dir = certtest::makeTempDir("qoxpkeyutl");
    certtest::writeBytes(dir + "/digest", digest);
    certtest::writeBytes(dir + "/sig", signature);
    std::vector<std::string> args = {"openssl",  "pkeyutl",   "-verify", "-certin",
                                     "-inkey",   certPem,     "-in",     dir + "/digest",
                                     "-sigfile", dir + "/sig"};
    if (digestName != nullptr)
        args.insert(args.end(), {"-pkeyopt", std::string("digest:") + digestName});
    return certtest::run(args) == 0;
}

Bytes recoveredByOpenssl(const std::string& certPem, const Bytes& signature) {
    const std::string dir = certtest::makeTempDir("qoxrecover");
    certtest::writeBytes(dir + "/sig", signature);
    if (certtest::run({"openssl", "pkeyutl", "-verifyrecover", "-certin", "-inkey", certPem, "-in",
                       dir + "/sig", "-pkeyopt", "rsa_padding_mode:pkcs1", "-out", dir + "/out"}) !=
        0)
        return {};
    return certtest::readBytes(dir + "/out");
}

TEST(QoXCryptPureSign, RsaSignsDigestInfoForEveryHash) {
    Material& m = material();
    const Bytes data = bytesOf("raw signature input");
    UniqueXHandle publicKey;
    ASSERT_EQ(QoXCrypt_GetPublicKey(m.signer.get(), publicKey.put()), 0);
    const struct {
        std::uint32_t code;
        const EVP_MD* md;
        const char* name;
    } hashes[] = {{0, EVP_sha1(), "sha1"},     {1, EVP_md5(), "md5"},
                  {2, EVP_sha1(), "sha1"},     {3, EVP_sha224(), "sha224"},
                  {4, EVP_sha256(), "sha256"}, {5, EVP_sha384(), "sha384"},
                  {6, EVP_sha512(), "sha512"}};
    for (const auto& h : hashes) {
        SCOPED_TRACE(h.name);
        const Bytes digest = digestOf(h.md, data);
        Blob fromData, fromDigest;
        ASSERT_EQ(pureSign(m.rsaKey.get(), data, QOX_HASH_DATA | h.code, fromData), 0);
        ASSERT_EQ(pureSign(m.rsaKey.get(), digest, h.code, fromDigest), 0);
        // PKCS#1 v1.5 is deterministic: hashing here or before is the same.
        EXPECT_EQ(fromData.bytes(), fromDigest.bytes());
        EXPECT_EQ(fromData.b.length, 256u);
        EXPECT_TRUE(pkeyutlVerifies(m.path("signer.pem"), digest, fromData.bytes(), h.name));
        for (const QoXHandle* key : {m.signer.get(), publicKey.get()}) {
            EXPECT_EQ(pureVerify(key, data, fromData.bytes(), QOX_HASH_DATA | h.code), 0);
            EXPECT_EQ(pureVerify(key, digest, fromData.bytes(), h.code), 0);
        }
    }
    // Other data, a changed signature, another key: no.
    Blob signature;
    ASSERT_EQ(pureSign(m.rsaKey.get(), data, QOX_HASH_DATA | 4, signature), 0);
    Bytes changed = signature.bytes();
    changed[100] ^= 0x01;
    EXPECT_EQ(pureVerify(m.signer.get(), bytesOf("raw signature inpuT"), signature.bytes(),
                         QOX_HASH_DATA | 4),
              kStatusVerifyFailed);
    EXPECT_EQ(pureVerify(m.signer.get(), data, changed, QOX_HASH_DATA | 4), kStatusVerifyFailed);
    EXPECT_EQ(pureVerify(m.signer.get(), data, signature.bytes(), QOX_HASH_DATA | 6),
              kStatusVerifyFailed);
}

TEST(QoXCryptPureSign, BareRsaAndEc) {
    Material& m = material();
    const Bytes data = bytesOf("bare digest");
    const Bytes digest = digestOf(EVP_sha256(), data);

    Blob bare, alternative, wrapped;
    ASSERT_EQ(pureSign(m.rsaKey.get(), data, QOX_HASH_DATA | QOX_HASH_BARE_RSA | 4, bare), 0);
    ASSERT_EQ(pureSign(m.rsaKey.get(), digest, 0x80 | 4, alternative), 0);
    ASSERT_EQ(pureSign(m.rsaKey.get(), digest, 4, wrapped), 0);
    EXPECT_EQ(bare.bytes(), alternative.bytes());
    EXPECT_NE(bare.bytes(), wrapped.bytes());
    // The block holds the digest alone, no DigestInfo.
    EXPECT_EQ(recoveredByOpenssl(m.path("signer.pem"), bare.bytes()), digest);
    EXPECT_EQ(pureVerify(m.signer.get(), digest, bare.bytes(), QOX_HASH_BARE_RSA | 4), 0);
    EXPECT_EQ(pureVerify(m.signer.get(), digest, bare.bytes(), 4), kStatusVerifyFailed);
    EXPECT_EQ(pureVerify(m.signer.get(), digest, wrapped.bytes(), QOX_HASH_BARE_RSA | 4),
              kStatusVerifyFailed);

    // ECDSA over the digest, DER {r, s}; the bare flag changes nothing.
    UniqueXHandle ecPublic;
    ASSERT_EQ(QoXCrypt_GetPublicKey(m.ecKey.get(), ecPublic.put()), 0);
    for (const std::uint32_t extra : {0u, std::uint32_t{QOX_HASH_BARE_RSA}}) {
        Blob ec;
        ASSERT_EQ(pureSign(m.ecKey.get(), data, QOX_HASH_DATA | extra | 4, ec), 0);
        ASSERT_GT(ec.b.length, 8u);
        EXPECT_EQ(ec.b.data[0], 0x30);
        EXPECT_TRUE(pkeyutlVerifies(m.path("ec.pem"), digest, ec.bytes(), nullptr));
        EXPECT_EQ(pureVerify(ecPublic.get(), digest, ec.bytes(), 4), 0);
        EXPECT_EQ(pureVerify(m.ecCert.get(), data, ec.bytes(), QOX_HASH_DATA | 4), 0);
        EXPECT_EQ(pureVerify(m.ecCert.get(), bytesOf("bare digesT"), ec.bytes(), QOX_HASH_DATA | 4),
                  kStatusVerifyFailed);
    }
}

TEST(QoXCryptPureSign, RefusesBadDigestsCodesAndHandles) {
    Material& m = material();
    const Bytes shortDigest(31, 0x11);
    const Bytes digest(32, 0x11);
    Blob out;
    EXPECT_EQ(pureSign(m.rsaKey.get(), shortDigest, 4, out), kStatusBadArgument);
    EXPECT_EQ(pureSign(m.ecKey.get(), digest, 6, out), kStatusBadArgument);
    EXPECT_EQ(pureSign(m.rsaKey.get(), digest, QOX_HASH_DATA | 7, out), kStatusBadArgument);
    EXPECT_EQ(pureSign(m.signer.get(), digest, 4, out), kStatusWrongHandleType);
    EXPECT_EQ(pureSign(nullptr, digest, 4, out), kStatusBadArgument);
    EXPECT_EQ(out.b.data, nullptr);

    Blob signature;
    ASSERT_EQ(pureSign(m.rsaKey.get(), digest, 4, signature), 0);
    EXPECT_EQ(pureVerify(m.signer.get(), shortDigest, signature.bytes(), 4), kStatusBadArgument);
    EXPECT_EQ(pureVerify(m.signer.get(), digest, signature.bytes(), 7), kStatusBadArgument);
    EXPECT_EQ(pureVerify(m.signer.get(), digest, {}, 4), kStatusBadArgument);
    const UniqueXHandle store = storeOf({});
    EXPECT_EQ(pureVerify(store.get(), digest, signature.bytes(), 4), kStatusWrongHandleType);
    EXPECT_EQ(pureVerify(nullptr, digest, signature.bytes(), 4), kStatusBadArgument);
}

} // namespace
