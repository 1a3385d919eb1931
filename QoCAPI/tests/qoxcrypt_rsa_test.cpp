// RSA ciphers, the key-pair check and the UTF-8 to UTF-16 conversion of the
// OpenSSL layer. Keys come from the openssl command line, which also checks
// what the layer produces.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "cert_test_support.h"
#include "qocapi/qoxcrypt.h"
#include "qocapi_world.h"
#include "qoxcrypt_internal.h"
#include "status.h"

using qocapi::UniqueXHandle;
using qotest::Blob;

using qotest::bytesOf;

namespace {

using Bytes = std::vector<std::uint8_t>;

UniqueXHandle keyHandle(std::int32_t type, EVP_PKEY* key) {
    UniqueXHandle handle(qocapi::newXHandle(type));
    handle.get()->key.reset(key);
    return handle;
}

// An RSA key with its self-signed certificate, a second RSA key and two EC
// keys, made once per process.
struct Keys {
    std::string dir;
    UniqueXHandle rsa;       // type 6
    UniqueXHandle rsaPublic; // type 7, from the certificate
    UniqueXHandle rsaCert;   // type 1
    UniqueXHandle otherRsa;
    UniqueXHandle otherRsaPublic;
    UniqueXHandle ec;
    UniqueXHandle ecPublic;
    UniqueXHandle otherEc;

    Keys() : dir(certtest::makeTempDir("qoxrsa")) {
        const auto run = [](const std::vector<std::string>& argv) {
            EXPECT_EQ(certtest::run(argv), 0) << argv[1];
        };
        run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
             dir + "/rsa.key", "-out", dir + "/rsa.pem", "-subj", "/CN=QoX RSA", "-days", "30"});
        run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
             dir + "/other.key"});
        for (const char* name : {"ec", "otherec"})
            run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-out", dir + "/" + name + ".key"});
        run({"openssl", "pkey", "-in", dir + "/ec.key", "-pubout", "-out", dir + "/ec.pub"});

        rsa = keyHandle(QOX_PRIVATE_KEY, certtest::readKey(dir + "/rsa.key"));
        otherRsa = keyHandle(QOX_PRIVATE_KEY, certtest::readKey(dir + "/other.key"));
        ec = keyHandle(QOX_PRIVATE_KEY, certtest::readKey(dir + "/ec.key"));
        otherEc = keyHandle(QOX_PRIVATE_KEY, certtest::readKey(dir + "/otherec.key"));
        rsaCert.reset(qocapi::newXHandle(QOX_CERTIFICATE));
        qo::platform::OsslPtr<BIO> file(BIO_new_file((dir + "/rsa.pem").c_str(), "r"));
        rsaCert.get()->cert.reset(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
        rsaPublic = keyHandle(QOX_PUBLIC_KEY, X509_get_pubkey(rsaCert.get()->cert.get()));
        EXPECT_EQ(QoXCrypt_GetPublicKey(otherRsa.get(), otherRsaPublic.put()), 0);
        EXPECT_EQ(QoXCrypt_GetPublicKey(ec.get(), ecPublic.put()), 0);
    }
};

Keys& keys() {
    static Keys made;
    return made;
}

int publicEncrypt(const QoXHandle* key, const Bytes& data, std::uint32_t flags, Blob& out) {
    return QoXCrypt_PublicEncrypt(key, data.data(), data.size(), flags, &out.b);
}
int privateDecrypt(const QoXHandle* key, const Bytes& data, std::uint32_t flags, Blob& out) {
    return QoXCrypt_PrivateDecrypt(key, data.data(), data.size(), flags, &out.b);
}
int privateEncrypt(const QoXHandle* key, const Bytes& data, std::uint32_t flags, Blob& out) {
    return QoXCrypt_PrivateEncrypt(key, data.data(), data.size(), flags, &out.b);
}
int publicDecrypt(const QoXHandle* key, const Bytes& data, std::uint32_t flags, Blob& out) {
    return QoXCrypt_PublicDecrypt(key, data.data(), data.size(), flags, &out.b);
}

// A whole block for unpadded RSA: below the modulus thanks to the zero
// first byte.
Bytes fullBlock() {
    Bytes block(256);
    for (std::size_t i = 1; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 7);
    return block;
}

TEST(QoXCryptRsa, RoundTripsWithEveryPaddingAndKeyForm) {
    Keys& k = keys();
    const Bytes message = bytesOf("transfer 1200 to account 0042");
    struct Case {
        const char* name;
        std::uint32_t flags;
        Bytes data;
    };
    const Case cases[] = {
        {"PKCS#1 v1.5", 0, message},
        {"OAEP SHA-256", QOX_RSA_OAEP | 4, message},
        {"OAEP SHA-1 by default", QOX_RSA_OAEP, message},
        {"no padding", QOX_RSA_NO_PADDING, fullBlock()},
    };
    for (const Case& c : cases) {
        // The public half may come from a public key, a certificate or the
        // private key itself.
        for (const QoXHandle* publicKey : {k.rsaPublic.get(), k.rsaCert.get(), k.rsa.get()}) {
            SCOPED_TRACE(testing::Message() << c.name << " key type " << publicKey->type);
            Blob cipher;
            ASSERT_EQ(publicEncrypt(publicKey, c.data, c.flags, cipher), 0);
            EXPECT_EQ(cipher.b.length, 256u);
            Blob plain;
            ASSERT_EQ(privateDecrypt(k.rsa.get(), cipher.bytes(), c.flags, plain), 0);
            EXPECT_EQ(plain.bytes(), c.data);
        }
    }
    // The signature direction, which recovers the data.
    for (const auto& [flags, data] : {std::pair{0u, message}, {QOX_RSA_NO_PADDING, fullBlock()}}) {
        SCOPED_TRACE(flags);
        Blob signature;
        ASSERT_EQ(privateEncrypt(k.rsa.get(), data, flags, signature), 0);
        for (const QoXHandle* publicKey : {k.rsaPublic.get(), k.rsaCert.get()}) {
            Blob recovered;
            ASSERT_EQ(publicDecrypt(publicKey, signature.bytes(), flags, recovered), 0);
            EXPECT_EQ(recovered.bytes(), data);
        }
    }
}

TEST(QoXCryptRsa, OpensslReadsWhatTheLayerWrites) {
    Keys& k = keys();
    const Bytes message = bytesOf("order 77: buy 300 shares");
    certtest::writeBytes(k.dir + "/message", message);
    const std::string cert = k.dir + "/rsa.pem";

    // Public encryption with OAEP SHA-256, for openssl to decrypt.
    Blob cipher;
    ASSERT_EQ(publicEncrypt(k.rsaCert.get(), message, QOX_RSA_OAEP | 4, cipher), 0);
    certtest::writeBytes(k.dir + "/cipher", cipher.bytes());
    ASSERT_EQ(
        certtest::run({"openssl", "pkeyutl", "-decrypt", "-inkey", k.dir + "/rsa.key", "-pkeyopt",
                       "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt",
                       "rsa_mgf1_md:sha256", "-in", k.dir + "/cipher", "-out", k.dir + "/plain"}),
        0);
    EXPECT_EQ(certtest::readBytes(k.dir + "/plain"), message);

    // Private encryption with PKCS#1 v1.5, recovered by openssl.
    Blob signature;
    ASSERT_EQ(privateEncrypt(k.rsa.get(), message, 0, signature), 0);
    certtest::writeBytes(k.dir + "/raw.sig", signature.bytes());
    ASSERT_EQ(certtest::run({"openssl", "pkeyutl", "-verifyrecover", "-certin", "-inkey", cert,
                             "-in", k.dir + "/raw.sig", "-out", k.dir + "/recovered"}),
              0);
    EXPECT_EQ(certtest::readBytes(k.dir + "/recovered"), message);

    // PSS over the SHA-384 digest of the data (salt as long as the digest).
    Blob pss;
    ASSERT_EQ(privateEncrypt(k.rsa.get(), message, QOX_RSA_PSS | 5, pss), 0);
    certtest::writeBytes(k.dir + "/pss.sig", pss.bytes());
    EXPECT_EQ(certtest::run({"openssl", "dgst", "-sha384", "-prverify", k.dir + "/rsa.key",
                             "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:48",
                             "-signature", k.dir + "/pss.sig", k.dir + "/message"}),
              0);

    // EC keys sign with ECDSA, over SHA-256 unless the flags name a digest.
    for (const auto& [flags, digest] : {std::pair{0u, "-sha256"}, {6u, "-sha512"}}) {
        Blob ecdsa;
        ASSERT_EQ(privateEncrypt(k.ec.get(), message, flags, ecdsa), 0);
        certtest::writeBytes(k.dir + "/ec.sig", ecdsa.bytes());
        EXPECT_EQ(certtest::run({"openssl", "dgst", digest, "-verify", k.dir + "/ec.pub",
                                 "-signature", k.dir + "/ec.sig", k.dir + "/message"}),
                  0)
            << digest;
    }
}

TEST(QoXCryptRsa, RefusesBadKeysPaddingsAndBuffers) {
    Keys& k = keys();
    const Bytes message = bytesOf("short message");
    Blob out;

    // Keys that are not RSA, handles of the wrong kind, no handle.
    EXPECT_EQ(publicEncrypt(k.ecPublic.get(), message, 0, out), kStatusNotRsaKey);
    EXPECT_EQ(publicDecrypt(k.ecPublic.get(), message, 0, out), kStatusNotRsaKey);
    EXPECT_EQ(privateDecrypt(k.ec.get(), message, 0, out), kStatusNotRsaKey);
    EXPECT_EQ(privateDecrypt(k.rsaPublic.get(), message, 0, out), kStatusWrongHandleType);
    EXPECT_EQ(privateEncrypt(k.rsaCert.get(), message, 0, out), kStatusWrongHandleType);
    EXPECT_EQ(publicEncrypt(nullptr, message, 0, out), kStatusBadArgument);
    EXPECT_EQ(QoXCrypt_PublicEncrypt(k.rsaPublic.get(), nullptr, 4, 0, &out.b), kStatusBadArgument);
    EXPECT_EQ(out.b.data, nullptr);

    // Nothing can be recovered from a PSS signature.
    Blob pss;
    ASSERT_EQ(privateEncrypt(k.rsa.get(), message, QOX_RSA_PSS | 4, pss), 0);
    EXPECT_EQ(publicDecrypt(k.rsaPublic.get(), pss.bytes(), QOX_RSA_PSS | 4, out),
              kStatusBadArgument);

    // More than the key takes; unpadded data of the wrong size.
    EXPECT_EQ(publicEncrypt(k.rsaPublic.get(), Bytes(300, 1), 0, out), kStatusEncryptFailed);
    EXPECT_EQ(publicEncrypt(k.rsaPublic.get(), message, QOX_RSA_NO_PADDING, out),
              kStatusEncryptFailed);
    EXPECT_EQ(privateEncrypt(k.rsa.get(), Bytes(250, 1), 0, out), kStatusEncryptFailed);

    // A changed ciphertext, or one for another key, does not decrypt.
    Blob cipher;
    ASSERT_EQ(publicEncrypt(k.rsaPublic.get(), message, QOX_RSA_OAEP | 4, cipher), 0);
    Bytes tampered = cipher.bytes();
    tampered[100] ^= 0x01;
    EXPECT_EQ(privateDecrypt(k.rsa.get(), tampered, QOX_RSA_OAEP | 4, out), kStatusDecryptFailed);
    EXPECT_EQ(privateDecrypt(k.otherRsa.get(), cipher.bytes(), QOX_RSA_OAEP | 4, out),
              kStatusDecryptFailed);
    EXPECT_EQ(privateDecrypt(k.rsa.get(), cipher.bytes(), QOX_RSA_OAEP | 6, out),
              kStatusDecryptFailed);
    Blob signature;
    ASSERT_EQ(privateEncrypt(k.otherRsa.get(), message, 0, signature), 0);
    EXPECT_EQ(publicDecrypt(k.rsaPublic.get(), signature.bytes(), 0, out), kStatusDecryptFailed);
    EXPECT_EQ(out.b.data, nullptr);

    // A caller's buffer: too small gets the size needed and stays
    // untouched; large enough gets the result.
    unsigned char small[64] = {};
    QoBlob given{sizeof small, small};
    EXPECT_EQ(QoXCrypt_PublicEncrypt(k.rsaPublic.get(), message.data(), message.size(), 0, &given),
              kStatusBufferTooSmall);
    EXPECT_EQ(given.length, 256u);
    EXPECT_EQ(Bytes(small, small + sizeof small), Bytes(sizeof small, 0));
    Blob plainCipher;
    ASSERT_EQ(publicEncrypt(k.rsaPublic.get(), message, 0, plainCipher), 0);
    given = {4, small};
    EXPECT_EQ(
        QoXCrypt_PrivateDecrypt(k.rsa.get(), plainCipher.b.data, plainCipher.b.length, 0, &given),
        kStatusBufferTooSmall);
    EXPECT_EQ(given.length, message.size());
    given = {sizeof small, small};
    ASSERT_EQ(
        QoXCrypt_PrivateDecrypt(k.rsa.get(), plainCipher.b.data, plainCipher.b.length, 0, &given),
        0);
    EXPECT_EQ(Bytes(small, small + given.length), message);
}

TEST(QoXCryptKeyPair, MatchesOnlyTheKeysOwnPublicHalf) {
    Keys& k = keys();
    struct Case {
        const char* name;
        const QoXHandle* privateKey;
        const QoXHandle* publicKey;
        int status;
    };
    const Case cases[] = {
        {"RSA key and its public key", k.rsa.get(), k.rsaPublic.get(), 0},
        {"RSA key and its certificate", k.rsa.get(), k.rsaCert.get(), 0},
        {"RSA key and another RSA key", k.rsa.get(), k.otherRsaPublic.get(), kStatusKeyMismatch},
        {"other RSA key and the certificate", k.otherRsa.get(), k.rsaCert.get(),
         kStatusKeyMismatch},
        {"RSA key and an EC key", k.rsa.get(), k.ecPublic.get(), kStatusKeyMismatch},
        {"EC key and an RSA certificate", k.ec.get(), k.rsaCert.get(), kStatusKeyMismatch},
        {"EC key and its public key", k.ec.get(), k.ecPublic.get(), 0},
        {"other EC key", k.otherEc.get(), k.ecPublic.get(), kStatusKeyMismatch},
        {"public key as the private one", k.rsaPublic.get(), k.rsaPublic.get(),
         kStatusWrongHandleType},
        {"private key as the public one", k.rsa.get(), k.rsa.get(), kStatusWrongHandleType},
        {"no public key", k.rsa.get(), nullptr, kStatusBadArgument},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qoxCheckKeyPair(c.privateKey, c.publicKey), c.status) << c.name;
}

TEST(Utf8ToUtf16, DecodesAndReplacesBadSequences) {
    struct Case {
        const char* name;
        Bytes input;
        std::uint32_t flags;
        Bytes expected; // without the zero byte
    };
    const Case cases[] = {
        {"letter, little-endian", {0x41}, 0, {0x41, 0x00}},
        {"letter, big-endian", {0x41}, QOX_UTF16_BIG_ENDIAN, {0x00, 0x41}},
        {"two-byte form", {0xC3, 0xA9}, 0, {0xE9, 0x00}},
        {"three-byte form", {0xE2, 0x82, 0xAC}, 0, {0xAC, 0x20}},
        {"broken pair, the breaking byte read again", {0xC3, 0x28}, 0, {0xFD, 0xFF, 0x28, 0x00}},
        {"input ending inside a sequence", {0xE2, 0x82}, 0, {0xFD, 0xFF}},
        {"decoding stops at a cut sequence", {0x41, 0xF0, 0x9F}, 0, {0x41, 0x00, 0xFD, 0xFF}},
        {"overlong", {0xC0, 0xAF}, 0, {0xFD, 0xFF}},
        {"overlong three-byte", {0xE0, 0x80, 0xAF}, 0, {0xFD, 0xFF}},
        {"surrogate", {0xED, 0xA0, 0x80}, 0, {0xFD, 0xFF}},
        {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, 0, {0xFD, 0xFF}},
        {"stray continuation and F8 each one U+FFFD",
         {0x80, 0xF8, 0x41},
         0,
         {0xFD, 0xFF, 0xFD, 0xFF, 0x41, 0x00}},
        {"surrogate pair", {0xF0, 0x9F, 0x98, 0x80}, 0, {0x3D, 0xD8, 0x00, 0xDE}},
        {"surrogate pair, big-endian",
         {0xF0, 0x9F, 0x98, 0x80},
         QOX_UTF16_BIG_ENDIAN,
         {0xD8, 0x3D, 0xDE, 0x00}},
        {"highest code point", {0xF4, 0x8F, 0xBF, 0xBF}, 0, {0xFF, 0xDB, 0xFF, 0xDF}},
        {"empty", {}, 0, {}},
    };
    for (const Case& c : cases) {
        Blob out;
        ASSERT_EQ(Utf8ToUtf16(c.input.data(), c.input.size(), c.flags, &out.b), 0) << c.name;
        EXPECT_EQ(out.bytes(), c.expected) << c.name;
        ASSERT_NE(out.b.data, nullptr) << c.name;
        EXPECT_EQ(out.b.data[out.b.length], 0) << c.name << ": the zero byte";
    }
}

TEST(Utf8ToUtf16, ArgumentsAndCallersBuffer) {
    const Bytes input = {0x41, 0x42};
    Blob out;
    EXPECT_EQ(Utf8ToUtf16(nullptr, 2, 0, &out.b), kStatusBadArgument);
    EXPECT_EQ(Utf8ToUtf16(input.data(), input.size(), 0, nullptr), kStatusBadArgument);
    EXPECT_EQ(Utf8ToUtf16(nullptr, 0, 0, &out.b), 0);
    EXPECT_EQ(out.b.length, 0u);

    // Four bytes of units and the zero byte: four is one short.
    unsigned char buffer[5];
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    QoBlob given{4, buffer};
    EXPECT_EQ(Utf8ToUtf16(input.data(), input.size(), 0, &given), kStatusBufferTooSmall);
    EXPECT_EQ(given.length, 5u);
    EXPECT_EQ(buffer[0], 0xEE);
    ASSERT_EQ(Utf8ToUtf16(input.data(), input.size(), 0, &given), 0);
    EXPECT_EQ(given.length, 4u);
    EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{0x41, 0x00, 0x42, 0x00, 0x00}));
}

} // namespace
