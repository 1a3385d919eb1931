// Base64, PEM and the object codec.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "qocapi/qocapi_coder.h"
#include "qocapi/qoxcapi.h"
#include "qocapi_world.h"

namespace {

// Copies exactly length bytes, so a blob without a terminating NUL is also read correctly.
std::string text(const QoBlob& blob) {
    return std::string(reinterpret_cast<const char*>(blob.data), blob.length);
}

std::vector<std::uint8_t> bytes(const QoBlob& blob) {
    return std::vector<std::uint8_t>(blob.data, blob.data + blob.length);
}

// Encodes into a blob the coder allocates. The coder also writes a NUL just past the counted
// length, which is checked before the blob is freed.
std::string encode(const std::vector<std::uint8_t>& data) {
    QoBlob out;
    EXPECT_EQ(qobase64_encode(data.data(), data.size(), &out), 0);
    std::string result = text(out);
    EXPECT_EQ(out.data[out.length], '\0');
    qoxCAPIFreeBlob(&out);
    return result;
}

// On failure data is emptied so that table cases can compare it with "".
int decode(const std::string& input, std::vector<std::uint8_t>& data) {
    QoBlob out;
    int status = qobase64_decode(input.data(), input.size(), &out);
    data = status == 0 ? bytes(out) : std::vector<std::uint8_t>{};
    qoxCAPIFreeBlob(&out);
    return status;
}

} // namespace

TEST(Base64, LineLayoutMatchesTheLengthRule) {
    // The sizes sit around the 48-byte boundary, since 48 input bytes fill exactly one
    // 64-character line.
    for (std::size_t n : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 96u, 97u, 300u}) {
        SCOPED_TRACE(n);
        std::vector<std::uint8_t> data(n);
        for (std::size_t i = 0; i < n; ++i)
            data[i] = static_cast<std::uint8_t>(i * 37 + 11);
        const std::string out = encode(data);
        // Example n = 49: chars = 4 * 17 = 68, which needs two lines and two line feeds, 70
        // characters in all. The last line then holds (68 - 1) % 64 + 1 = 4 characters. For n = 0
        // the text is empty and the loop below does not run.
        const std::size_t chars = 4 * ((n + 2) / 3);
        EXPECT_EQ(out.size(), chars + (chars + 63) / 64);
        // Every line but the last holds 64 characters; every text ends in a line feed.
        std::size_t start = 0;
        while (start < out.size()) {
            std::size_t lf = out.find('\n', start);
            ASSERT_NE(lf, std::string::npos);
            // A line holds 64 characters unless its line feed is the last character of the text.
            EXPECT_EQ(lf - start, lf + 1 == out.size() ? (chars - 1) % 64 + 1 : 64u);
            start = lf + 1;
        }
        // The same text as the standard coder, without the line feeds.
        std::string plain(chars + 1, '\0');
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(plain.data()), data.data(),
                        static_cast<int>(n));
        plain.resize(chars);
        std::string joined = out;
        joined.erase(std::remove(joined.begin(), joined.end(), '\n'), joined.end());
        EXPECT_EQ(joined, plain);
        std::vector<std::uint8_t> back;
        // The encoder's own output, line feeds and all, must decode back to the input.
        ASSERT_EQ(decode(out, back), 0);
        EXPECT_EQ(back, data);
    }
}

TEST(Base64, DecoderRules) {
    const struct {
        const char* input;
        int status;
        const char* expected;
    } cases[] = {
        {"+/8=", 0, "\xfb\xff"},
        {" /8=", 0, "\xfb\xff"},  // a space stands for "+"
        {"YW\r\nJj\n", 0, "abc"}, // line breaks are not data
        {"YWI=", 0, "ab"},
        {"YQ==", 0, "a"},
        {"YWI=Zm9v", 0, "ab"}, // the first "=" ends the data
        {"YWJj*A==", kStatusBadBase64, ""},
        {"YWJ", kStatusBadBase64, ""}, // not a multiple of four
        {"YWJjZA", kStatusBadBase64, ""},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::vector<std::uint8_t> data;
        EXPECT_EQ(decode(c.input, data), c.status);
        EXPECT_EQ(std::string(data.begin(), data.end()), c.expected);
    }
}

TEST(Base64, CallerBufferTooSmallGivesTheNeededLength) {
    const unsigned char data[] = "hello";
    unsigned char buffer[4];
    QoBlob out{sizeof buffer, buffer};
    // The four-byte buffer is too short, so the call fails and reports the length it needs in
    // out.length.
    EXPECT_EQ(qobase64_encode(data, 5, &out), kStatusBufferTooSmall);
    EXPECT_EQ(out.length, 10u); // "aGVsbG8=\n" and the NUL
    unsigned char big[16];
    QoBlob fits{sizeof big, big};
    // With room, the NUL is still written after the text, but the reported length, 9, leaves it
    // out.
    ASSERT_EQ(qobase64_encode(data, 5, &fits), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(big)), "aGVsbG8=\n");
    EXPECT_EQ(fits.length, 9u);
}

TEST(Pem, EncodesAndFindsTitles) {
    const unsigned char data[] = {1, 2, 3, 4, 5};
    QoBlob pem;
    // Armours the five bytes between BEGIN and END lines that carry the given title.
    ASSERT_EQ(QoXCAPI_Encode(data, sizeof data, "X509 CERTIFICATE", &pem), 0);
    const std::string armoured = text(pem);
    EXPECT_EQ(armoured,
              "-----BEGIN X509 CERTIFICATE-----\nAQIDBAU=\n-----END X509 CERTIFICATE-----\n");
    qoxCAPIFreeBlob(&pem);

    // The first entry of this title list is 111 characters long. The last case expects the list to
    // be refused as malformed even though its second entry matches.
    const std::string longTitles = std::string(111, 'T') + ";X509 CERTIFICATE";
    const struct {
        std::string input;
        const char* titles;
        int status;
    } cases[] = {
        {"  \n" + armoured, "CERTIFICATE;X509 CERTIFICATE", 0},
        {armoured, "X509 CERTIFICATE", 0},
        {"AQIDBAU=", "CERTIFICATE", 0},            // plain base64 needs no armour
        {armoured, nullptr, kStatusBadBase64},     // no titles: all of it is base64
        {armoured, "PKCS7", kStatusMalformedText}, // no title matches
        {"-----BEGIN PKCS7-----\nAQIDBAU=\n", "PKCS7", kStatusMalformedText}, // no END line
        {armoured, longTitles.c_str(), kStatusMalformedText},
    };
    // Titles are separated by ";". Leading whitespace before the armour is accepted, and with no
    // armour the whole input is read as base64.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input + " / " + (c.titles ? c.titles : "(null)"));
        QoBlob out;
        EXPECT_EQ(QoXCAPI_Decode(c.input.data(), c.input.size(), c.titles, &out), c.status);
        // Only successful decodes are compared, but out is freed on every path.
        if (c.status == 0) {
            EXPECT_EQ(bytes(out), std::vector<std::uint8_t>(data, data + sizeof data));
        }
        qoxCAPIFreeBlob(&out);
    }
}

TEST(ObjectCodec, CertificateTextIsWhatOpensslWrites) {
    qotest::World& w = qotest::world();
    const std::string pem = certtest::readText(w.pki.certPem("alice"));
    QoHandle* cert = nullptr;
    // QO_CODEC_TEXT_IN makes the codec read PEM text rather than DER.
    ASSERT_EQ(QoXCAPI_DecodeObject(QO_HANDLE_CERTIFICATE,
                                   reinterpret_cast<const unsigned char*>(pem.data()), pem.size(),
                                   QO_CODEC_TEXT_IN, &cert),
              0);
    QoBlob out;
    // With QO_CODEC_TEXT_OUT and 1 as the last argument, the output is PEM text that must equal
    // the file byte for byte.
    ASSERT_EQ(QoXCAPI_EncodeObject(cert, QO_HANDLE_CERTIFICATE, &out, QO_CODEC_TEXT_OUT, 1), 0);
    EXPECT_EQ(text(out), pem); // same armour, same 64-character lines
    qoxCAPIFreeBlob(&out);
    // Flags 0 give the DER encoding.
    ASSERT_EQ(QoXCAPI_EncodeObject(cert, QO_HANDLE_CERTIFICATE, &out, 0, 0), 0);
    EXPECT_EQ(bytes(out), w.pki.certDer("alice"));
    qoxCAPIFreeBlob(&out);
    // Asking for a type the handle does not hold fails with kStatusWrongHandleType; a null handle
    // is a bad argument.
    EXPECT_EQ(QoXCAPI_EncodeObject(cert, QO_HANDLE_PUBLIC_KEY, &out, 0, 0), kStatusWrongHandleType);
    EXPECT_EQ(QoXCAPI_EncodeObject(nullptr, QO_HANDLE_CERTIFICATE, &out, 0, 0), kStatusBadArgument);
    qoxCAPIReleaseHandle(cert);

    const char garbage[] = "bm90IGEgY2VydGlmaWNhdGU=";
    // The text passes the base64 step but is not a certificate, so decoding fails and the output
    // handle is left null.
    EXPECT_EQ(QoXCAPI_DecodeObject(QO_HANDLE_CERTIFICATE,
                                   reinterpret_cast<const unsigned char*>(garbage),
                                   sizeof garbage - 1, QO_CODEC_TEXT_IN, &cert),
              kStatusCertificateUndecodable);
    EXPECT_EQ(cert, nullptr);
    qoxCAPIReleaseHandle(nullptr); // a no-op
}

TEST(ObjectCodec, KeysRoundTripInTheirPemForms) {
    qotest::World& w = qotest::world();
    const std::string dir = certtest::makeTempDir("keys");
    // The traditional RSA form and the PKCS#8 form both decode.
    ASSERT_EQ(certtest::run({"openssl", "rsa", "-traditional", "-in", w.pki.keyPem("signer"),
                             "-out", dir + "/rsa.pem"}),
              0);
    // The run above writes the traditional RSA form, used below both as input and as the expected
    // text output. This run writes the DER SubjectPublicKeyInfo for the public key round trip.
    ASSERT_EQ(certtest::run({"openssl", "pkey", "-in", w.pki.keyPem("signer"), "-pubout",
                             "-outform", "DER", "-out", dir + "/pub.der"}),
              0);
    // Each input is decoded once: the traditional file and the signer's original PEM file.
    for (const std::string& file : {dir + "/rsa.pem", w.pki.keyPem("signer")}) {
        SCOPED_TRACE(file);
        const std::string pem = certtest::readText(file);
        QoHandle* key = nullptr;
        ASSERT_EQ(QoXCAPI_DecodeObject(QO_HANDLE_PRIVATE_KEY,
                                       reinterpret_cast<const unsigned char*>(pem.data()),
                                       pem.size(), QO_CODEC_TEXT_IN, &key),
                  0);
        // Each decoded private key gets the same container and provider names, whichever PEM form
        // it came from.
        const auto* record = static_cast<const QoPrivateKeyRecord*>(key->object);
        EXPECT_STREQ(record->containerName, "privatekey.rsa.qocapi.tundrel.brellix");
        EXPECT_STREQ(record->providerName, qo::platform::kEnhancedRsaAesProvider);
        QoBlob out;
        ASSERT_EQ(QoXCAPI_EncodeObject(key, QO_HANDLE_PRIVATE_KEY, &out, QO_CODEC_TEXT_OUT, 1), 0);
        // Both input forms encode back to the traditional form.
        EXPECT_EQ(text(out), certtest::readText(dir + "/rsa.pem"));
        qoxCAPIFreeBlob(&out);
        qoxCAPIReleaseHandle(key);
    }
    const std::vector<std::uint8_t> spki = certtest::readBytes(dir + "/pub.der");
    QoHandle* pub = nullptr;
    // Flags 0 mean DER in, and the DER written out below must match it byte for byte.
    ASSERT_EQ(QoXCAPI_DecodeObject(QO_HANDLE_PUBLIC_KEY, spki.data(), spki.size(), 0, &pub), 0);
    QoBlob out;
    ASSERT_EQ(QoXCAPI_EncodeObject(pub, QO_HANDLE_PUBLIC_KEY, &out, 0, 0), 0);
    EXPECT_EQ(bytes(out), spki);
    qoxCAPIFreeBlob(&out);
    qoxCAPIReleaseHandle(pub);
    // Nothing of a decoded key is kept on disk.
    EXPECT_FALSE(certtest::exists(certtest::testRoot() +
                                  "/data/MZTKelvane/Keys/RSA/"
                                  "privatekey.rsa.qocapi.tundrel.brellix.p8"));
}

// An owner handed to a second operation gives up its first result: the
// operation allocates anew instead of seeing a caller's buffer that is too
// small.
TEST(ResultOwners, AReusedOwnerTakesTheNextResult) {
    // put() hands the operation a fresh blob. When the owner already holds a result, that result
    // is given up first, so the second, longer encoding is allocated anew.
    qocapi::UniqueBlob blob;
    ASSERT_EQ(qobase64_encode(reinterpret_cast<const unsigned char*>("a"), 1, blob.put()), 0);
    EXPECT_EQ(blob.view(), "YQ==\n");
    ASSERT_EQ(qobase64_encode(reinterpret_cast<const unsigned char*>("abcdefghi"), 9, blob.put()),
              0);
    EXPECT_EQ(blob.view(), "YWJjZGVmZ2hp\n");

    qotest::World& w = qotest::world();
    qocapi::UniqueHandle cert;
    // The same handle owner takes alice's and then bob's certificate, and each time the handle
    // reports the DER just decoded.
    for (const char* name : {"alice", "bob"}) {
        const std::vector<std::uint8_t> der = w.pki.certDer(name);
        ASSERT_EQ(
            QoXCAPI_DecodeObject(QO_HANDLE_CERTIFICATE, der.data(), der.size(), 0, cert.put()), 0);
        ASSERT_NE(qoxCAPIHandleCertificate(cert.get()), nullptr);
        EXPECT_EQ(qoxCAPIHandleCertificate(cert.get())->der(), der);
    }
    // A null handle yields a null certificate.
    EXPECT_EQ(qoxCAPIHandleCertificate(nullptr), nullptr);
}
