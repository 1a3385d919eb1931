// Key derivation, HMAC, symmetric keys with their streaming, and the
// password-based scheme of the component's members, checked against the
// openssl command line and published test vectors.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cert_test_support.h"
#include "platform/registry.h"
#include "platform/unique_fd.h"
#include "qocapi/encryption.h"
#include "qocapi/signing.h"
#include "qocapi_world.h"
#include "status.h"

using qo::platform::UniqueFd;

using qotest::Blob;
using qotest::Handle;

using qotest::bytesOf;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes two lowercase digits per byte, high nibble first, so 0xAB becomes "ab" and an empty input
// gives an empty string.
std::string hex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

// Reads hexadecimal digits, skipping the colons and blanks of openssl's
// output.
Bytes unhex(const std::string& text) {
    // The result has one byte per pair of hex digits; an odd digit left over at the end is
    // dropped.
    Bytes out;
    // Holds the first digit of a pair while its second is awaited; -1 means no digit is pending.
    int high = -1;
    for (char c : text) {
        // Upper and lower case both map to 10..15 because OR-ing 0x20 lowers an ASCII letter; any
        // other character maps to -1 and is skipped.
        int v =
            std::isxdigit(static_cast<unsigned char>(c))
                ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10)
                : -1;
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
        } else {
            // Example: "0c:60" gives high 0 and then 0x0c, the colon is skipped, then 0x60, so two
            // bytes result.
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// Draws random bytes from OpenSSL; a zero length skips the call and returns an empty vector, which
// is how RC4 gets its empty IV.
Bytes randomBytes(std::size_t length) {
    Bytes out(length);
    if (length > 0) {
        // A failed draw is reported to the test but still returns a vector, left zero-filled.
        EXPECT_EQ(RAND_bytes(out.data(), static_cast<int>(length)), 1);
    }
    return out;
}

// Builds bytes that are reproducible yet not periodic, so a given length and seed always give the
// same data. Example with seed 7: index 0 gives 119 and index 1 gives 131 + 119 = 250 (0xFA).
Bytes pattern(std::size_t length, unsigned seed = 7) {
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i)
        out[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return out;
}

// Copies `length` bytes from `from`; the caller keeps from + length within the size.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t length) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(from + length));
}

// ---- The openssl command line -------------------------------------------------

struct CipherCase {
    // The cipher code handed to QoXCAPI_CreateKey.
    std::uint32_t code;
    // The mode handed to QoXCAPI_CreateKey. Zero is used for RC4 and for AES-192, and the AES-192
    // row is compared with openssl's CBC output.
    std::uint32_t mode;
    const char* name; // of `openssl enc`
    // Set when openssl must load its legacy provider for the cipher, as with DES and RC4.
    bool legacy;
    // Byte lengths of a block, a key and an IV. The IV length is 0 for RC4, and the block length
    // is 1 for a stream cipher.
    std::size_t block, key, iv;
};

// Each key code with the openssl name its output is compared against. DES and AES-128 are present
// in both CBC and ECB.
const CipherCase kCiphers[] = {
    {QO_SYMMETRIC_DES, QO_KDF_MODE_CBC, "des-cbc", true, 8, 8, 8},
    {QO_SYMMETRIC_DES, QO_KDF_MODE_ECB, "des-ecb", true, 8, 8, 8},
    {QO_SYMMETRIC_3DES, QO_KDF_MODE_CBC, "des-ede3-cbc", false, 8, 24, 8},
    {QO_SYMMETRIC_RC4, 0, "rc4", true, 1, 16, 0},
    {QO_SYMMETRIC_AES128, QO_KDF_MODE_CBC, "aes-128-cbc", false, 16, 16, 16},
    {QO_SYMMETRIC_AES128, QO_KDF_MODE_ECB, "aes-128-ecb", false, 16, 16, 16},
    {QO_SYMMETRIC_AES192, 0, "aes-192-cbc", false, 16, 24, 16},
    {QO_SYMMETRIC_AES256, QO_KDF_MODE_CBC, "aes-256-cbc", false, 16, 32, 16},
};

// Looks a case up by its openssl name. An unknown name throws, which gtest reports as a failure of
// the test that asked.
const CipherCase& cipherCase(const char* name) {
    for (const CipherCase& c : kCiphers)
        if (std::string(c.name) == name)
            return c;
    throw std::invalid_argument(name);
}

// `openssl enc` of `input` with a raw key and IV (PKCS#5 padding, as ours).
Bytes opensslEnc(const std::string& name, bool legacy, const Bytes& key, const Bytes& iv,
                 bool encrypt, const Bytes& input) {
    // Each call gets a fresh directory, so input and output files of different calls never mix.
    const std::string dir = certtest::makeTempDir("enc");
    certtest::writeBytes(dir + "/in", input);
    std::vector<std::string> argv = {"openssl", "enc", "-" + name, "-K", hex(key)};
    // No IV is passed for ECB or for an empty IV (RC4), since openssl takes none for those
    // ciphers.
    if (!iv.empty() && name.find("ecb") == std::string::npos)
        argv.insert(argv.end(), {"-iv", hex(iv)});
    if (!encrypt)
        argv.push_back("-d");
    argv.insert(argv.end(), {"-in", dir + "/in", "-out", dir + "/out"});
    // The default provider is named again after the legacy one, so the other algorithms stay
    // available once providers are given explicitly.
    if (legacy)
        argv.insert(argv.end(), {"-provider", "legacy", "-provider", "default"});
    std::string output;
    // The captured output is printed only when openssl exits nonzero.
    EXPECT_EQ(certtest::run(argv, &output), 0) << output;
    return certtest::readBytes(dir + "/out");
}

Bytes opensslEnc(const CipherCase& c, const Bytes& key, const Bytes& iv, bool encrypt,
                 const Bytes& input) {
    return opensslEnc(c.name, c.legacy, key, iv, encrypt, input);
}

// `openssl kdf` PBKDF2 with HMAC-SHA1 (an empty salt is given as "salt:").
Bytes opensslPbkdf2(const std::string& password, const std::string& salt, int iterations,
                    std::size_t length) {
    // openssl prints the derived bytes as hex with separators, and unhex below skips them.
    std::string output;
    EXPECT_EQ(
        certtest::run({"openssl", "kdf", "-keylen", std::to_string(length), "-kdfopt",
                       "digest:SHA1", "-kdfopt", "pass:" + password, "-kdfopt", "salt:" + salt,
                       "-kdfopt", "iter:" + std::to_string(iterations), "PBKDF2"},
                      &output),
        0)
        << output;
    // The result length is not checked here; callers compare it against what they expect.
    return unhex(output);
}

// `openssl dgst -binary` of a file, written next to it.
Bytes opensslDigest(const std::string& digest, const Bytes& input) {
    // Writes the input to a file and has openssl hash it into a raw binary file, which is read
    // back.
    const std::string dir = certtest::makeTempDir("dgst");
    certtest::writeBytes(dir + "/in", input);
    EXPECT_EQ(certtest::run(
                  {"openssl", "dgst", "-" + digest, "-binary", "-out", dir + "/out", dir + "/in"}),
              0);
    return certtest::readBytes(dir + "/out");
}

// ---- Our side -------------------------------------------------------------------

struct Outcome {
    // The status of the first failing update, or else of the final call; the bytes are all that
    // was written up to that point.
    int status = 0;
    Bytes bytes;
};

// Update with the input cut into `pieces` (repeated as needed), each with
// the room the contract asks (input plus one block), then final.
Outcome streamThrough(QoHandle* key, bool encrypt, const Bytes& input,
                      const std::vector<std::size_t>& pieces) {
    // The per-call room is sized from the key's block length, for example 16 for AES and 1 for
    // RC4.
    const std::size_t block = QoXCAPI_SymmetricBlockLength(key);
    Outcome result;
    std::size_t at = 0;
    // The `i == 0` term forces one update even for empty input, so the empty message also passes
    // through update before final.
    for (std::size_t i = 0; at < input.size() || i == 0; ++i) {
        // Piece sizes cycle through `pieces`, and each is clamped to what remains. A zero piece
        // passes an empty update, and at does not advance.
        const std::size_t piece = std::min(pieces[i % pieces.size()], input.size() - at);
        // One block more than the input, which is the room the contract asks for since held-back
        // bytes may be flushed with the new ones.
        Bytes out(piece + block);
        std::size_t written = 0;
        result.status = encrypt ? QoXCAPI_EncryptUpdate(key, input.data() + at, piece, out.data(),
                                                        out.size(), &written)
                                : QoXCAPI_DecryptUpdate(key, input.data() + at, piece, out.data(),
                                                        out.size(), &written);
        // The loop stops at the first failing update, leaving the message under way for the key's
        // next call.
        if (result.status != 0)
            return result;
        result.bytes.insert(result.bytes.end(), out.begin(),
                            out.begin() + static_cast<std::ptrdiff_t>(written));
        at += piece;
    }
    // Encrypt final can emit a held-back whole block plus a full block of padding, which is 32
    // bytes for AES. Decrypt final emits at most the last block's plain bytes.
    Bytes out(encrypt ? 2 * block : block);
    std::size_t written = 0;
    result.status = encrypt ? QoXCAPI_EncryptFinal(key, out.data(), out.size(), &written)
                            : QoXCAPI_DecryptFinal(key, out.data(), out.size(), &written);
    result.bytes.insert(result.bytes.end(), out.begin(),
                        out.begin() + static_cast<std::ptrdiff_t>(written));
    return result;
}

Bytes encryptWith(QoHandle* key, const Bytes& input) {
    // A single piece larger than the input passes everything in one update.
    Outcome o = streamThrough(key, true, input, {input.size() + 1});
    EXPECT_EQ(o.status, 0);
    return o.bytes;
}

// Uses ASSERT inside a void helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop on
// failure.
void createKey(const CipherCase& c, const Bytes& key, const Bytes& iv, Handle& out) {
    ASSERT_EQ(
        QoXCAPI_CreateKey(c.code, key.data(), key.size(), iv.data(), iv.size(), c.mode, &out.h), 0);
    // SetIV(null) applies the IV given at creation. Without it the key encrypts with a zero IV, as
    // the IvKeptUntilSetIv test shows.
    ASSERT_EQ(QoXCAPI_SetIV(out.h, nullptr), 0);
}

// Sets the fixed IV setting for the scope; null removes it.
struct IvSetting {
    // The value is written under the current user for the scope's length. A null value means the
    // test runs with the setting absent.
    explicit IvSetting(const qo::platform::RegValue* value) {
        using namespace qo::platform;
        // The status is ignored because the value may not exist yet.
        if (value == nullptr)
            (void)regDeleteValue(Hive::CurrentUser, kQoPasswordCipherIVKey,
                                 kQoPasswordCipherIVValue);
        else
            EXPECT_EQ(regSetValue(Hive::CurrentUser, kQoPasswordCipherIVKey,
                                  kQoPasswordCipherIVValue, *value),
                      RegStatus::Ok);
    }
    // Removes the value on every exit path, so a failing test leaves no custom IV behind for later
    // tests.
    ~IvSetting() {
        (void)qo::platform::regDeleteValue(qo::platform::Hive::CurrentUser, kQoPasswordCipherIVKey,
                                           kQoPasswordCipherIVValue);
    }
};

// Reads the fixed password IV through the library; it fills 16 bytes.
Bytes passwordIv() {
    Bytes iv(16);
    qoxCAPIPasswordCipherIV(iv.data());
    return iv;
}

// The 16 ASCII bytes expected as the password IV when the setting is absent or malformed.
const Bytes kDefaultIv = bytesOf("KELVANE1PWDCIPHR");

// A KDF selector combined with a hash code in one flags word, as QoXCAPI_GenerateKey takes it.
constexpr std::uint32_t kPbkdf1Sha1 = std::uint32_t{QO_KDF_PBKDF1} | QO_HASH_SHA1;
constexpr std::uint32_t kPbkdf1Sha256 = std::uint32_t{QO_KDF_PBKDF1} | QO_HASH_SHA256;

} // namespace

// ---- Key derivation and HMAC ------------------------------------------------------

TEST(SymmetricPbkdf2, Rfc6070VectorsSplitIntoKeyAndIv) {
    // Each row holds the password, salt, iteration count and expected PBKDF2 output in hex.
    const struct {
        std::string password, salt;
        std::uint32_t iterations;
        const char* derived;
    } vectors[] = {
        {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
         "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const auto& v : vectors) {
        // Labels failures with the row's expected output.
        SCOPED_TRACE(v.derived);
        const Bytes expected = unhex(v.derived);
        const Bytes salt = bytesOf(v.salt);
        // The key is the first part of the derived string, the IV the rest.
        const std::size_t keyLength = expected.size() / 2 + 1;
        Bytes key(keyLength), iv(expected.size() - keyLength);
        // Flags 0 selects PBKDF2 with HMAC-SHA1, which these vectors are for.
        ASSERT_EQ(PKCS5_PBKDF2_gen_keyiv(v.password.data(), v.password.size(), salt.data(),
                                         salt.size(), v.iterations, 0, key.data(), key.size(),
                                         iv.data(), iv.size()),
                  0);
        // Key and IV joined again must equal the one derived string.
        key.insert(key.end(), iv.begin(), iv.end());
        EXPECT_EQ(hex(key), v.derived);
    }
}

// Checks PBKDF2 with no salt against openssl, how the flags and iteration count are read, and
// which inputs are refused.
TEST(SymmetricPbkdf2, EmptySaltNullPasswordAndFlags) {
    const std::size_t length = 40; // 3DES key and IV, and then some: two PRF blocks
    // Outputs are 32 key bytes and 8 IV bytes, which the helper joins back for comparison.
    Bytes key(32), iv(8);
    const auto derive = [&](const char* password, std::size_t passwordLength,
                            std::uint32_t iterations, std::uint32_t flags) {
        // Salt is always null with length 0 in this test.
        return PKCS5_PBKDF2_gen_keyiv(password, passwordLength, nullptr, 0, iterations, flags,
                                      key.data(), key.size(), iv.data(), iv.size());
    };
    const auto joined = [&] {
        Bytes all = key;
        all.insert(all.end(), iv.begin(), iv.end());
        return all;
    };
    ASSERT_EQ(derive("password", 8, 1, 0), 0);
    const Bytes expected = opensslPbkdf2("password", "", 1, length);
    ASSERT_EQ(expected.size(), length);
    EXPECT_EQ(joined(), expected);
    // An iteration count of 0 counts as 1; 0x200 is PBKDF2 as well, and the
    // mode and hash bits do not change it.
    for (std::uint32_t flags : {0x200u, 0x20u, 0x10u, 0x4u}) {
        ASSERT_EQ(derive("password", 8, 0, flags), 0) << flags;
        EXPECT_EQ(joined(), expected) << flags;
    }
    // A null password with a nonzero length is taken as empty, matching openssl with "pass:" left
    // blank.
    ASSERT_EQ(derive(nullptr, 5, 2, 0), 0);
    EXPECT_EQ(joined(), opensslPbkdf2("", "", 2, length));

    // These flag values are refused outright rather than ignored.
    for (std::uint32_t flags : {0x30u, 0x300u, 0x400u, 0x3u, 0x7u, 0xFu})
        EXPECT_EQ(derive("password", 8, 1, flags), kStatusBadArgument) << flags;
    // A null key output with a nonzero length is refused.
    EXPECT_EQ(PKCS5_PBKDF2_gen_keyiv("p", 1, nullptr, 0, 1, 0, nullptr, 8, iv.data(), 8),
              kStatusBadArgument);
}

// Checks PBKDF1 (a repeated digest of password followed by salt) against digests computed by
// openssl, and a generated key built on it.
TEST(SymmetricPbkdf1, MatchesTheDigestChainOfOpenssl) {
    const Bytes password = bytesOf("password");
    const Bytes salt = bytesOf("saltsalt");
    Bytes joined = password;
    joined.insert(joined.end(), salt.begin(), salt.end());
    // t1 is the first digest of password||salt; t3 digests it twice more, giving three iterations.
    const Bytes t1 = opensslDigest("sha1", joined);
    const Bytes t3 = opensslDigest("sha1", opensslDigest("sha1", t1));
    Bytes key(8), iv(8);
    // Writes 8 key bytes and then ivLength IV bytes, all taken from the final digest in order.
    const auto derive = [&](std::uint32_t hash, const Bytes* withSalt, std::uint32_t iterations,
                            std::size_t ivLength) {
        return PKCS5_PBKDF1_gen_keyiv(hash, reinterpret_cast<const char*>(password.data()),
                                      password.size(),
                                      withSalt != nullptr ? withSalt->data() : nullptr,
                                      withSalt != nullptr ? withSalt->size() : 0, iterations,
                                      key.data(), key.size(), iv.data(), ivLength);
    };
    // Both SHA-1 codes must give the same chain.
    for (std::uint32_t hash : {QO_HASH_SHA1, QO_HASH_SHA1_ALT}) {
        ASSERT_EQ(derive(hash, &salt, 3, 8), 0);
        EXPECT_EQ(key, slice(t3, 0, 8));
        EXPECT_EQ(iv, slice(t3, 8, 8));
    }
    // Zero iterations count as one, so both give t1.
    for (std::uint32_t iterations : {0u, 1u}) {
        ASSERT_EQ(derive(QO_HASH_SHA1, &salt, iterations, 8), 0);
        EXPECT_EQ(key, slice(t1, 0, 8));
    }
    // Without a salt only the password is digested.
    ASSERT_EQ(derive(QO_HASH_SHA1, nullptr, 1, 8), 0);
    EXPECT_EQ(key, slice(opensslDigest("sha1", password), 0, 8));
    ASSERT_EQ(derive(QO_HASH_MD5, &salt, 2, 8), 0);
    // Two MD5 iterations fill the 8-byte key and the 8-byte IV from the 16-byte digest.
    const Bytes md5 = opensslDigest("md5", opensslDigest("md5", joined));
    EXPECT_EQ(key, slice(md5, 0, 8));
    EXPECT_EQ(iv, slice(md5, 8, 8));

    // 16 bytes of MD5 cannot hold 8 + 9; 3 is no hash code.
    Bytes longIv(9);
    EXPECT_EQ(
        PKCS5_PBKDF1_gen_keyiv(QO_HASH_MD5, "p", 1, nullptr, 0, 1, key.data(), 8, longIv.data(), 9),
        kStatusBadArgument);
    // 3 is not accepted as a hash code.
    EXPECT_EQ(derive(3, &salt, 1, 8), kStatusBadArgument);

    // A key of the generator: AES-128 needs 32 bytes, more than SHA-1 has;
    // SHA-256 gives them, the key first.
    Handle tooShort;
    // AES-128 needs a 16-byte key plus a 16-byte IV, which is 32 bytes against SHA-1's 20. The
    // call fails and leaves the handle null.
    EXPECT_EQ(QoXCAPI_GenerateKey(QO_SYMMETRIC_AES128, "password", 8, salt.data(), salt.size(), 3,
                                  kPbkdf1Sha1, &tooShort.h),
              kStatusBadArgument);
    EXPECT_EQ(tooShort.h, nullptr);
    Handle generated;
    ASSERT_EQ(QoXCAPI_GenerateKey(QO_SYMMETRIC_AES128, "password", 8, salt.data(), salt.size(), 2,
                                  kPbkdf1Sha256, &generated.h),
              0);
    // Applies the derived IV, which is bytes 16 to 31 of the SHA-256 chain.
    ASSERT_EQ(QoXCAPI_SetIV(generated.h, nullptr), 0);
    const Bytes sha256 = opensslDigest("sha256", opensslDigest("sha256", joined));
    const Bytes data = pattern(37);
    EXPECT_EQ(encryptWith(generated.h, data),
              opensslEnc(cipherCase("aes-128-cbc"), slice(sha256, 0, 16), slice(sha256, 16, 16),
                         true, data));
}

// Checks HMAC-SHA1 against vectors, reuse of one handle, and refused arguments.
TEST(SymmetricHmac, Rfc2202VectorsAndReuse) {
    // Each row holds the key, message and expected 20-byte MAC in hex.
    const struct {
        Bytes key;
        std::string message;
        const char* mac;
    } vectors[] = {
        {Bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {bytesOf("Jefe"), "what do ya want for nothing?",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        // A key longer than the block is hashed first.
        {Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.mac);
        Handle hmac;
        // One handle per vector, keyed once.
        ASSERT_EQ(QoXCAPI_HMACInit(v.key.data(), v.key.size(), &hmac.h), 0);
        Bytes mac(20);
        const auto* message = reinterpret_cast<const unsigned char*>(v.message.data());
        // The handle stays keyed: a second message, then the first again.
        ASSERT_EQ(QoXCAPI_HMACFinal(hmac.h, message, 3, mac.data()), 0);
        ASSERT_EQ(QoXCAPI_HMACFinal(hmac.h, message, v.message.size(), mac.data()), 0);
        EXPECT_EQ(hex(mac), v.mac);
    }
    Handle hmac;
    unsigned char mac[20];
    // A null handle is refused.
    EXPECT_EQ(QoXCAPI_HMACFinal(nullptr, nullptr, 0, mac), kStatusBadArgument);
    // A null key of length 0 is accepted as an empty key.
    ASSERT_EQ(QoXCAPI_HMACInit(nullptr, 0, &hmac.h), 0);
    // Null data with a nonzero length is refused.
    EXPECT_EQ(QoXCAPI_HMACFinal(hmac.h, nullptr, 1, mac), kStatusBadArgument);
    Handle key;
    ASSERT_EQ(QoXCAPI_GenerateKey(QO_SYMMETRIC_AES128, "p", 1, nullptr, 0, 1, 0, &key.h), 0);
    // A symmetric key handle is rejected by type, not by its arguments.
    EXPECT_EQ(QoXCAPI_HMACFinal(key.h, nullptr, 0, mac), kStatusWrongHandleType);
}

// ---- Symmetric keys ---------------------------------------------------------------

TEST(Symmetric, EveryCodeMatchesOpensslBothWays) {
    for (const CipherCase& c : kCiphers) {
        SCOPED_TRACE(c.name);
        // Fresh random key and IV for each cipher, so the comparison does not depend on fixed
        // values.
        const Bytes key = randomBytes(c.key);
        const Bytes iv = randomBytes(c.iv);
        Handle k;
        ASSERT_NO_FATAL_FAILURE(createKey(c, key, iv, k));
        EXPECT_EQ(QoXCAPI_SymmetricBlockLength(k.h), c.block);
        const std::size_t b = c.block;
        // The set removes repeated lengths. For RC4 with block 1 the list {0, 1, 0, 1, 2, 8}
        // becomes {0, 1, 2, 8}.
        for (std::size_t length : std::set<std::size_t>{0, 1, b - 1, b, b + 1, 3 * b + 5}) {
            SCOPED_TRACE(length);
            const Bytes plain = pattern(length, static_cast<unsigned>(length));
            const Bytes cipher = opensslEnc(c, key, iv, true, plain);
            // The same handle encrypts and then decrypts, which relies on final ending each
            // message so the next starts afresh.
            const Outcome encrypted = streamThrough(k.h, true, plain, {length + 1});
            EXPECT_EQ(encrypted.status, 0);
            EXPECT_EQ(hex(encrypted.bytes), hex(cipher));
            // Decrypting openssl's ciphertext must give back the plain text.
            const Outcome decrypted = streamThrough(k.h, false, cipher, {cipher.size() + 1});
            EXPECT_EQ(decrypted.status, 0);
            EXPECT_EQ(decrypted.bytes, plain);
        }
        // Pieces of every size, empty ones included, give the bytes of one
        // update, either way.
        const Bytes plain = pattern(100);
        const Bytes cipher = opensslEnc(c, key, iv, true, plain);
        // Includes empty pieces, b-1 (0 for RC4), and sizes both below and above a block, so
        // updates cross block edges in many ways.
        const std::vector<std::size_t> pieces = {1, 0, 2, b, 7, b - 1, 13, 2 * b + 1};
        const Outcome encrypted = streamThrough(k.h, true, plain, pieces);
        EXPECT_EQ(encrypted.status, 0);
        EXPECT_EQ(hex(encrypted.bytes), hex(cipher));
        const Outcome decrypted = streamThrough(k.h, false, cipher, pieces);
        EXPECT_EQ(decrypted.status, 0);
        EXPECT_EQ(decrypted.bytes, plain);
    }
}

// Traces how much each AES update emits, and that final flushes a held-back block plus padding.
TEST(Symmetric, UpdatesHoldBackTheTailAndFinalPads) {
    const CipherCase& aes = cipherCase("aes-128-cbc");
    const Bytes key = randomBytes(16);
    const Bytes iv = randomBytes(16);
    Handle k;
    ASSERT_NO_FATAL_FAILURE(createKey(aes, key, iv, k));
    const Bytes data = pattern(48);
    // Input so far, and what the update gives: all but the remainder, or
    // all but a whole block.
    const struct { std::size_t length, written; } steps[] = {{16, 0}, {1, 16}, {15, 0}, {16, 16}};
    Bytes cipher;
    std::size_t at = 0;
    for (const auto& step : steps) {
        Bytes out(step.length + 16);
        // 99 is a sentinel, showing that the call sets written even when it writes nothing.
        std::size_t written = 99;
        ASSERT_EQ(QoXCAPI_EncryptUpdate(k.h, data.data() + at, step.length, out.data(), out.size(),
                                        &written),
                  0);
        EXPECT_EQ(written, step.written) << at;
        cipher.insert(cipher.end(), out.begin(),
                      out.begin() + static_cast<std::ptrdiff_t>(written));
        at += step.length;
    }
    // A held-back whole block and a block of padding.
    Bytes out(32);
    std::size_t written = 0;
    ASSERT_EQ(QoXCAPI_EncryptFinal(k.h, out.data(), out.size(), &written), 0);
    // The held-back block plus one full padding block of 16.
    EXPECT_EQ(written, 32u);
    cipher.insert(cipher.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written));
    EXPECT_EQ(hex(cipher), hex(opensslEnc(aes, key, iv, true, data)));

    // 16 bytes through update and final: 32.
    EXPECT_EQ(encryptWith(k.h, pattern(16)).size(), 32u);

    // RC4 holds nothing back.
    const CipherCase& rc4 = cipherCase("rc4");
    Handle stream;
    ASSERT_NO_FATAL_FAILURE(createKey(rc4, randomBytes(16), {}, stream));
    EXPECT_EQ(QoXCAPI_SymmetricBlockLength(stream.h), 1u);
    // Five bytes in give five out at once.
    ASSERT_EQ(QoXCAPI_EncryptUpdate(stream.h, data.data(), 5, out.data(), out.size(), &written), 0);
    EXPECT_EQ(written, 5u);
    // With nothing held back, final needs no room and writes nothing.
    ASSERT_EQ(QoXCAPI_EncryptFinal(stream.h, out.data(), 0, &written), 0);
    EXPECT_EQ(written, 0u);
}

// Checks where a generated key's IV comes from, that it persists across messages, and how SetIV
// resets a message under way.
TEST(Symmetric, IvKeptUntilSetIvAndEachMessageStartsAgain) {
    const CipherCase& aes = cipherCase("aes-256-cbc");
    const Bytes data = pattern(50);
    Handle k;
    // GenerateKey with flags 0 uses PBKDF2, so the helper below reproduces its key and IV.
    ASSERT_EQ(QoXCAPI_GenerateKey(QO_SYMMETRIC_AES256, "secret", 6, nullptr, 0, 1, 0, &k.h), 0);
    Bytes key(32), derivedIv(16);
    ASSERT_EQ(PKCS5_PBKDF2_gen_keyiv("secret", 6, nullptr, 0, 1, 0, key.data(), key.size(),
                                     derivedIv.data(), derivedIv.size()),
              0);
    // Before SetIV the IV is zero bytes; SetIV(null) applies the derived one.
    EXPECT_EQ(encryptWith(k.h, data), opensslEnc(aes, key, Bytes(16, 0), true, data));
    ASSERT_EQ(QoXCAPI_SetIV(k.h, nullptr), 0);
    const Bytes withDerived = opensslEnc(aes, key, derivedIv, true, data);
    EXPECT_EQ(encryptWith(k.h, data), withDerived);
    // After final the next message starts again from the same IV.
    EXPECT_EQ(encryptWith(k.h, data), withDerived);

    // SetIV drops held-back input of the message under way.
    const Bytes other = randomBytes(16);
    Bytes out(64);
    std::size_t written = 0;
    ASSERT_EQ(QoXCAPI_EncryptUpdate(k.h, data.data(), 7, out.data(), out.size(), &written), 0);
    ASSERT_EQ(QoXCAPI_SetIV(k.h, other.data()), 0);
    EXPECT_EQ(encryptWith(k.h, data), opensslEnc(aes, key, other, true, data));

    // A message goes one way.
    ASSERT_EQ(QoXCAPI_EncryptUpdate(k.h, data.data(), 7, out.data(), out.size(), &written), 0);
    // Once an encryption is under way, decrypt calls are refused.
    EXPECT_EQ(QoXCAPI_DecryptUpdate(k.h, data.data(), 16, out.data(), out.size(), &written),
              kStatusBadArgument);
    EXPECT_EQ(QoXCAPI_DecryptFinal(k.h, out.data(), out.size(), &written), kStatusBadArgument);
    // SetIV clears that one-way state, and the key encrypts normally again.
    ASSERT_EQ(QoXCAPI_SetIV(k.h, nullptr), 0);
    EXPECT_EQ(encryptWith(k.h, data), withDerived);
}

// Checks the refused codes, key and IV lengths, flags and null arguments.
TEST(Symmetric, CodesLengthsAndFlagsRefused) {
    Handle k;
    const Bytes key = randomBytes(32);
    const Bytes iv = randomBytes(16);
    // Code 3 is reported as not available, while 8 and 0 are bad arguments.
    const std::pair<std::uint32_t, int> codes[] = {
        {3, kStatusNotAvailable}, {8, kStatusBadArgument}, {0, kStatusBadArgument}};
    for (const auto& [code, status] : codes) {
        EXPECT_EQ(QoXCAPI_GenerateKey(code, "p", 1, nullptr, 0, 1, 0, &k.h), status) << code;
        EXPECT_EQ(qoxCAPIPasswordKey(code, "p", 1, &k.h), status) << code;
        // The handle stays null on every refusal.
        EXPECT_EQ(k.h, nullptr);
    }
    // These flag values are refused by GenerateKey.
    for (std::uint32_t flags : {0x30u, 0x300u, 0x3u, 0xEu}) {
        EXPECT_EQ(QoXCAPI_GenerateKey(QO_SYMMETRIC_DES, "p", 1, nullptr, 0, 1, flags, &k.h),
                  kStatusBadArgument)
            << flags;
        EXPECT_EQ(k.h, nullptr);
    }
    // Lengths must fit the code. 3DES takes 16 or 24 key bytes, RC4 takes 16 key bytes and no IV,
    // and mode 0x10 is accepted where 0x30 is not.
    const struct {
        std::uint32_t code;
        std::size_t keyLength, ivLength;
        std::uint32_t mode;
        int status;
    } create[] = {
        {3, 8, 8, 0, kStatusNotAvailable},
        {8, 16, 16, 0, kStatusBadArgument},
        {QO_SYMMETRIC_DES, 16, 8, 0, kStatusBadArgument},
        {QO_SYMMETRIC_3DES, 8, 8, 0, kStatusBadArgument},
        {QO_SYMMETRIC_3DES, 24, 16, 0, kStatusBadArgument},
        {QO_SYMMETRIC_RC4, 16, 8, 0, kStatusBadArgument},
        {QO_SYMMETRIC_RC4, 8, 0, 0, kStatusBadArgument},
        {QO_SYMMETRIC_AES128, 15, 16, 0, kStatusBadArgument},
        {QO_SYMMETRIC_AES128, 16, 8, 0, kStatusBadArgument},
        {QO_SYMMETRIC_AES192, 32, 16, 0, kStatusBadArgument},
        {QO_SYMMETRIC_AES256, 24, 16, 0, kStatusBadArgument},
        {QO_SYMMETRIC_AES256, 32, 16, 0x30, kStatusBadArgument},
        {QO_SYMMETRIC_AES256, 32, 16, 0x10, 0},
        {QO_SYMMETRIC_RC4, 16, 0, 0, 0},
        {QO_SYMMETRIC_3DES, 16, 8, 0, 0},
    };
    for (const auto& c : create) {
        EXPECT_EQ(
            QoXCAPI_CreateKey(c.code, key.data(), c.keyLength, iv.data(), c.ivLength, c.mode, &k.h),
            c.status)
            << c.code << " " << c.keyLength << " " << c.ivLength;
        EXPECT_EQ(k.h != nullptr, c.status == 0);
        // The handle is released and cleared each round, so a later row never sees a handle from
        // an earlier one.
        qoxCAPIReleaseHandle(k.h);
        k.h = nullptr;
    }
    // A null key or IV with a nonzero length is refused.
    EXPECT_EQ(QoXCAPI_CreateKey(QO_SYMMETRIC_AES128, nullptr, 16, iv.data(), 16, 0, &k.h),
              kStatusBadArgument);
    EXPECT_EQ(QoXCAPI_CreateKey(QO_SYMMETRIC_AES128, key.data(), 16, nullptr, 16, 0, &k.h),
              kStatusBadArgument);
    EXPECT_EQ(QoXCAPI_SymmetricBlockLength(nullptr), 0u);
    EXPECT_EQ(QoXCAPI_SetIV(nullptr, iv.data()), kStatusBadArgument);
}

// A 16-byte 3DES key must act as K1, K2, K1, the same as openssl's two-key cipher and its
// three-key cipher with K3 = K1.
TEST(Symmetric, TwoKeyTripleDesIsK1K2K1) {
    const Bytes key = randomBytes(16);
    const Bytes iv = randomBytes(8);
    Handle k;
    ASSERT_NO_FATAL_FAILURE(createKey(cipherCase("des-ede3-cbc"), key, iv, k));
    const Bytes data = pattern(29);
    // openssl's own two-key cipher, and the three-key one with K3 = K1.
    const Bytes twoKey = opensslEnc("des-ede-cbc", false, key, iv, true, data);
    Bytes k1k2k1 = key;
    // Appends the first 8 bytes (K1) as the third key.
    k1k2k1.insert(k1k2k1.end(), key.begin(), key.begin() + 8);
    EXPECT_EQ(encryptWith(k.h, data), twoKey);
    EXPECT_EQ(twoKey, opensslEnc(cipherCase("des-ede3-cbc"), k1k2k1, iv, true, data));
}

// A call given too little room reports the size it needs and consumes nothing, so the same call
// can be repeated.
TEST(Symmetric, ShortCapacityConsumesNothing) {
    const CipherCase& aes = cipherCase("aes-128-cbc");
    const Bytes key = randomBytes(16);
    const Bytes iv = randomBytes(16);
    Handle k;
    ASSERT_NO_FATAL_FAILURE(createKey(aes, key, iv, k));
    const Bytes data = pattern(40); // 32 through the update, 8 held back
    const Bytes expected = opensslEnc(aes, key, iv, true, data);
    Bytes out(64);
    std::size_t written = 0;
    // 40 bytes emit 32 and keep 8. With room 31, the call reports the 32 it needs.
    EXPECT_EQ(QoXCAPI_EncryptUpdate(k.h, data.data(), data.size(), out.data(), 31, &written),
              kStatusBufferTooSmall);
    EXPECT_EQ(written, 32u);
    // No buffer at all gives the same answer.
    EXPECT_EQ(QoXCAPI_EncryptUpdate(k.h, data.data(), data.size(), nullptr, 0, &written),
              kStatusBufferTooSmall);
    // Succeeds with the same input, showing the earlier attempts left no state behind.
    ASSERT_EQ(QoXCAPI_EncryptUpdate(k.h, data.data(), data.size(), out.data(), 32, &written), 0);
    EXPECT_EQ(written, 32u);
    std::size_t last = 0;
    // Final needs a whole block (8 kept bytes plus 8 padding), so 15 bytes of room is too little
    // and 16 is reported.
    EXPECT_EQ(QoXCAPI_EncryptFinal(k.h, out.data() + 32, 15, &last), kStatusBufferTooSmall);
    EXPECT_EQ(last, 16u);
    ASSERT_EQ(QoXCAPI_EncryptFinal(k.h, out.data() + 32, 16, &last), 0);
    out.resize(written + last);
    EXPECT_EQ(out, expected);

    // Decrypting, the last block holds 8 bytes: final asks for exactly
    // those, and a second try gets them.
    Bytes plain(64);
    // The 48-byte ciphertext emits 32 and keeps the last block, since its padding can only be
    // stripped at final.
    ASSERT_EQ(
        QoXCAPI_DecryptUpdate(k.h, expected.data(), expected.size(), plain.data(), 64, &written),
        0);
    EXPECT_EQ(written, 32u);
    // Final's need is the plain length of the last block, 8 here, not a whole block.
    EXPECT_EQ(QoXCAPI_DecryptFinal(k.h, plain.data() + 32, 7, &last), kStatusBufferTooSmall);
    EXPECT_EQ(last, 8u);
    ASSERT_EQ(QoXCAPI_DecryptFinal(k.h, plain.data() + 32, 8, &last), 0);
    plain.resize(written + last);
    EXPECT_EQ(plain, data);
}

// Checks that decryption is refused for ciphertext that does not fill whole blocks and for padding
// that is wrong, and that failed decryptions leave output untouched.
TEST(Symmetric, DecryptFinalRefusesPartialBlocksAndBadPadding) {
    const CipherCase& aes = cipherCase("aes-192-cbc");
    const Bytes key = randomBytes(24);
    const Bytes iv = randomBytes(16);
    Handle k;
    ASSERT_NO_FATAL_FAILURE(createKey(aes, key, iv, k));
    // 20 bytes pad to 32; the last block holds 4 data bytes and 12 padding bytes.
    const Bytes data = pattern(20); // 12 bytes of padding, each 0x0C
    const Bytes cipher = opensslEnc(aes, key, iv, true, data);
    ASSERT_EQ(cipher.size(), 32u);

    // A tail shorter than a block, or nothing at all.
    EXPECT_EQ(streamThrough(k.h, false, slice(cipher, 0, 20), {20}).status, kStatusSystemFailure);
    EXPECT_EQ(streamThrough(k.h, false, {}, {1}).status, kStatusSystemFailure);
    // After those failures the key decrypts correct input, so a failure ends the message.
    EXPECT_EQ(streamThrough(k.h, false, cipher, {32}).bytes, data); // the key goes on

    // Each plain byte of the last block is XORed with the byte at its place
    // in the block before: padding counts of 0 and 17, and a padding byte
    // that differs from the count.
    const struct {
        std::size_t at;
        std::uint8_t flip;
    } tamperings[] = {{15, 0x0C}, {15, 0x0C ^ 0x11}, {10, 0x01}};
    for (const auto& t : tamperings) {
        Bytes changed = cipher;
        changed[t.at] ^= t.flip;
        EXPECT_EQ(streamThrough(k.h, false, changed, {32}).status, kStatusDecryptFailed) << t.at;
    }
    Bytes tampered = cipher;
    tampered[15] ^= 0x0C;
    Blob plain;
    // An allocated output is left null with length 0 on failure.
    EXPECT_EQ(qoxCAPICipherBuffer(k.h, false, tampered.data(), tampered.size(), &plain.b),
              kStatusDecryptFailed);
    EXPECT_EQ(plain.b.data, nullptr);
    EXPECT_EQ(plain.b.length, 0u);
    // A caller's buffer is not written either.
    Bytes mine(64, 0xAA);
    QoBlob given{mine.size(), mine.data()};
    // A caller's buffer keeps its bytes when padding fails, so the plain text must be checked
    // before anything is copied.
    EXPECT_EQ(qoxCAPICipherBuffer(k.h, false, tampered.data(), tampered.size(), &given),
              kStatusDecryptFailed);
    EXPECT_EQ(mine, Bytes(64, 0xAA));
    // 31 bytes are not whole blocks, so decryption fails with a system failure status.
    EXPECT_EQ(qoxCAPICipherBuffer(k.h, false, cipher.data(), 31, &plain.b), kStatusSystemFailure);
    EXPECT_EQ(plain.b.data, nullptr);
    ASSERT_EQ(qoxCAPICipherBuffer(k.h, false, cipher.data(), cipher.size(), &plain.b), 0);
    EXPECT_EQ(plain.bytes(), data);
    // An allocated decryption is followed by a NUL byte that is not counted in its length.
    EXPECT_EQ(plain.b.data[plain.b.length], 0);
}

// ---- The password-based scheme -------------------------------------------------------

TEST(Password, SchemeMatchesOpensslWithTheFixedIv) {
    IvSetting none(nullptr);
    EXPECT_EQ(passwordIv(), kDefaultIv);
    const std::string password = "pass phrase 17chr";
    for (const char* name : {"des-ede3-cbc", "aes-128-cbc"}) {
        SCOPED_TRACE(name);
        const CipherCase& c = cipherCase(name);
        Handle k;
        ASSERT_EQ(qoxCAPIPasswordKey(c.code, password.data(), password.size(), &k.h), 0);
        // The key is PBKDF2-SHA1 of the password with an empty salt and one iteration, truncated
        // to the cipher's key length.
        const Bytes key = opensslPbkdf2(password, "", 1, c.key);
        // 3DES takes the first 8 bytes of the 16-byte IV, and AES all 16.
        const Bytes iv = slice(kDefaultIv, 0, c.iv);
        for (std::size_t length : {0u, 5u, 16u, 33u}) {
            const Bytes data = pattern(length);
            Blob cipher, plain;
            ASSERT_EQ(qoxCAPICipherBuffer(k.h, true, data.data(), data.size(), &cipher.b), 0);
            EXPECT_EQ(hex(cipher.bytes()), hex(opensslEnc(c, key, iv, true, data))) << length;
            ASSERT_EQ(qoxCAPICipherBuffer(k.h, false, cipher.b.data, cipher.b.length, &plain.b), 0);
            EXPECT_EQ(plain.bytes(), data);
            EXPECT_EQ(plain.b.data[plain.b.length], 0);
        }
        // A caller's buffer: the QoBlob convention, with room for the NUL
        // after a decryption.
        const Bytes data = pattern(21);
        Blob cipher;
        ASSERT_EQ(qoxCAPICipherBuffer(k.h, true, data.data(), data.size(), &cipher.b), 0);
        Bytes mine(21);
        QoBlob given{mine.size(), mine.data()};
        // 21 plain bytes need 22 bytes of room for the NUL. A short buffer gets the status and the
        // size needed.
        EXPECT_EQ(qoxCAPICipherBuffer(k.h, false, cipher.b.data, cipher.b.length, &given),
                  kStatusBufferTooSmall);
        EXPECT_EQ(given.length, 22u);
        mine.resize(22);
        given = {mine.size(), mine.data()};
        ASSERT_EQ(qoxCAPICipherBuffer(k.h, false, cipher.b.data, cipher.b.length, &given), 0);
        // On success the length is set to the plain length without the NUL.
        EXPECT_EQ(given.length, 21u);
        EXPECT_EQ(slice(mine, 0, 21), data);
    }
}

// Checks that a 32-digit hex string in either case becomes the IV and reaches keys, and that any
// other value is ignored.
TEST(Password, FixedIvSettingReadAndMalformedValuesIgnored) {
    using qo::platform::RegValue;
    const Bytes custom = unhex("00112233445566778899aabbccddeeff");
    // Upper and lower case hex give the same bytes.
    for (const std::string& text : {std::string("00112233445566778899AABBCCDDEEFF"),
                                    std::string("00112233445566778899aabbccddeeff")}) {
        const RegValue value = RegValue::string(text);
        IvSetting set(&value);
        EXPECT_EQ(passwordIv(), custom);
    }
    {
        // The setting reaches the keys: AES takes all 16 bytes, DES 8.
        const RegValue value = RegValue::string("00112233445566778899AABBCCDDEEFF");
        IvSetting set(&value);
        const Bytes data = pattern(30);
        for (const char* name : {"aes-128-cbc", "des-cbc"}) {
            const CipherCase& c = cipherCase(name);
            Handle k;
            ASSERT_EQ(qoxCAPIPasswordKey(c.code, "pw", 2, &k.h), 0);
            Blob cipher;
            ASSERT_EQ(qoxCAPICipherBuffer(k.h, true, data.data(), data.size(), &cipher.b), 0);
            // Each cipher takes as many leading bytes of the custom IV as its IV length.
            EXPECT_EQ(cipher.bytes(), opensslEnc(c, opensslPbkdf2("pw", "", 1, c.key),
                                                 slice(custom, 0, c.iv), true, data))
                << name;
        }
    }
    // Each of these falls back to the default IV: empty, 31 or 33 digits, a non-hex digit, a
    // leading blank, a 0x prefix, and values that are not strings.
    const RegValue malformed[] = {
        RegValue::string(""),
        RegValue::string("00112233445566778899AABBCCDDEEF"),
        RegValue::string("00112233445566778899AABBCCDDEEFF0"),
        RegValue::string("00112233445566778899AABBCCDDEEFG"),
        RegValue::string(" 0112233445566778899AABBCCDDEEFF"),
        RegValue::string("0x112233445566778899AABBCCDDEEFF"),
        RegValue::dword(0x11223344),
        RegValue::binary(custom),
    };
    for (const RegValue& value : malformed) {
        IvSetting set(&value);
        // The value's text labels the failing entry.
        EXPECT_EQ(passwordIv(), kDefaultIv) << value.text;
    }
}

namespace {

// Everything from the descriptor until its end, read on a thread of its own.
struct Drain {
    // Filled only by the thread; it is read after join.
    Bytes got;
    std::thread thread;
    explicit Drain(int fd)
        : thread([this, fd] {
              // The odd buffer size makes reads land off block boundaries.
              unsigned char buffer[3001];
              for (;;) {
                  // A read of 0 (end of file) or an error ends the loop. End of file comes once
                  // every write end is closed.
                  const ssize_t n = ::read(fd, buffer, sizeof buffer);
                  if (n <= 0)
                      break;
                  got.insert(got.end(), buffer, buffer + n);
              }
          }) {}
    // Must be called before destruction, since the std::thread is still joinable until then.
    Bytes join() {
        thread.join();
        return got;
    }
};

// Writes `data` into the descriptor in odd pieces on a thread, then closes it.
struct Feed {
    std::thread thread;
    // The descriptor moves into the thread, and `data` is held by reference, so the data must
    // outlive the Feed.
    Feed(UniqueFd fd, const Bytes& data)
        : thread([fd = std::move(fd), &data]() mutable {
              for (std::size_t at = 0; at < data.size();) {
                  // 4099-byte pieces do not fall on block edges.
                  const std::size_t piece = std::min<std::size_t>(4099, data.size() - at);
                  const ssize_t n = ::write(fd.get(), data.data() + at, piece);
                  if (n <= 0)
                      break;
                  at += static_cast<std::size_t>(n);
              }
              // Closing the write end gives the reader end of file, which lets the cipher stream
              // finish.
              fd.reset();
          }) {}
    // Joining at scope end makes the file complete before it is read back.
    ~Feed() { thread.join(); }
};

UniqueFd openFile(const std::string& path, int flags) {
    // Descriptors are closed across exec. Mode 0600 matters only when O_CREAT creates the file.
    return UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
}

} // namespace

// Checks that streaming through pipes and files gives the same bytes as the buffer call, in both
// directions.
TEST(PasswordStream, RoundTripThroughPipesAndFiles) {
    Handle k;
    ASSERT_EQ(qoxCAPIPasswordKey(QO_SYMMETRIC_AES256, "stream", 6, &k.h), 0);
    const std::string dir = certtest::makeTempDir("stream");
    // Sizes include empty, one byte, values at and just past multiples of 10240, and a large odd
    // size.
    for (std::size_t size : {0u, 1u, 10240u, 10241u, 20480u, 300007u}) {
        SCOPED_TRACE(size);
        const Bytes data = pattern(size, static_cast<unsigned>(size));
        Blob expected;
        // The buffer call's output is the reference that the stream must reproduce.
        ASSERT_EQ(qoxCAPICipherBuffer(k.h, true, data.data(), data.size(), &expected.b), 0);

        // Encrypt from a pipe into a file.
        UniqueFd readEnd, writeEnd;
        ASSERT_TRUE(qo::platform::makePipe(readEnd, writeEnd));
        const std::string encrypted = dir + "/encrypted";
        {
            UniqueFd out = openFile(encrypted, O_WRONLY | O_CREAT | O_TRUNC);
            ASSERT_TRUE(out.valid());
            Feed feed(std::move(writeEnd), data);
            // Reads the pipe while Feed writes it on its own thread, so a full pipe cannot block
            // the writer forever.
            EXPECT_EQ(qoxCAPICipherStream(k.h, true, readEnd.get(), out.get()), 0);
        }
        EXPECT_EQ(certtest::readBytes(encrypted), expected.bytes());

        // Decrypt from the file into a pipe.
        ASSERT_TRUE(qo::platform::makePipe(readEnd, writeEnd));
        // Drains the pipe concurrently for the same reason as Feed above.
        Drain drain(readEnd.get());
        UniqueFd in = openFile(encrypted, O_RDONLY);
        EXPECT_EQ(qoxCAPICipherStream(k.h, false, in.get(), writeEnd.get()), 0);
        // Closes the write end so the drain sees end of file and join returns.
        writeEnd.reset();
        EXPECT_EQ(drain.join(), data);
    }
}

// Checks that unusable descriptors, a null key, and tampered or truncated ciphertext make the
// stream call fail, and that the key still works afterwards.
TEST(PasswordStream, ReadWriteAndCipherFailures) {
    Handle k;
    ASSERT_EQ(qoxCAPIPasswordKey(QO_SYMMETRIC_3DES, "stream", 6, &k.h), 0);
    const std::string dir = certtest::makeTempDir("stream");
    const Bytes data = pattern(50000);
    certtest::writeBytes(dir + "/plain", data);
    Blob expected;
    ASSERT_EQ(qoxCAPICipherBuffer(k.h, true, data.data(), data.size(), &expected.b), 0);

    // Output that cannot be written, input that cannot be read.
    UniqueFd in = openFile(dir + "/plain", O_RDONLY);
    UniqueFd readOnly = openFile(dir + "/plain", O_RDONLY);
    // Writing to a read-only descriptor fails with the not-found status.
    EXPECT_EQ(qoxCAPICipherStream(k.h, true, in.get(), readOnly.get()), kStatusFileNotFound);
    UniqueFd writeOnly = openFile(dir + "/out", O_WRONLY | O_CREAT | O_TRUNC);
    // Reading from a write-only descriptor gives the same status.
    EXPECT_EQ(qoxCAPICipherStream(k.h, true, writeOnly.get(), writeOnly.get()),
              kStatusFileNotFound);
    EXPECT_EQ(qoxCAPICipherStream(k.h, true, -1, writeOnly.get()), kStatusBadArgument);
    EXPECT_EQ(qoxCAPICipherStream(nullptr, true, in.get(), writeOnly.get()), kStatusBadArgument);

    // The key is left with no half message.
    Blob again;
    // Must equal the earlier buffer output, so the failed streams left no message under way on the
    // key.
    ASSERT_EQ(qoxCAPICipherBuffer(k.h, true, data.data(), data.size(), &again.b), 0);
    EXPECT_EQ(again.bytes(), expected.bytes());

    // Tampered and truncated cipher text.
    Bytes tampered = expected.bytes();
    // A whole block of padding, 0x08 each; the last becomes 0x09, more than a
    // block.
    tampered[tampered.size() - 9] ^= 0x01;
    certtest::writeBytes(dir + "/tampered", tampered);
    // Dropping 3 bytes leaves the length off a block edge, which is a system failure rather than a
    // decrypt failure.
    certtest::writeBytes(dir + "/truncated", slice(expected.bytes(), 0, expected.b.length - 3));
    const std::pair<const char*, int> broken[] = {{"tampered", kStatusDecryptFailed},
                                                  {"truncated", kStatusSystemFailure}};
    for (const auto& [name, status] : broken) {
        UniqueFd source = openFile(dir + "/" + name, O_RDONLY);
        // Each case truncates the output file again before writing.
        UniqueFd sink = openFile(dir + "/out", O_WRONLY | O_TRUNC);
        EXPECT_EQ(qoxCAPICipherStream(k.h, false, source.get(), sink.get()), status) << name;
    }
}
