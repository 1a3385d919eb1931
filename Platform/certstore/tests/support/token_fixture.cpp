/*
 * Shared pieces for tests that write onto tokens. ownKey ties an EVP_PKEY to EVP_PKEY_free.
 * expectedIdHex computes the id that PKCS#11 tools derive for a key. pkcs11Tool, objectListing and
 * listedObjects run pkcs11-tool against SoftHSM2 and parse its object list. OwnTokenFolderTest
 * points SOFTHSM2_CONF at a per-test token folder and switches the module variables. Each switch
 * calls resetTokenModules so the code under test reloads its modules. SetUp saves the previous
 * configuration, and TearDown restores it.
 */
#include "token_fixture.h"

#include <cstdlib>
#include <openssl/core_names.h>
#include <openssl/sha.h>
#include <sstream>
#include <sys/stat.h>

#include "platform/key_provider.h"

namespace certtest {

namespace {

// Each name becomes MZTKELVANE_SHIM_<name>; useShim sets these variables and TearDown clears them.
const char* const kShimFlags[] = {"ROOM", "READONLY", "LOCKED"};

} // namespace

KeyOwner ownKey(EVP_PKEY* key) {
    return KeyOwner(key, EVP_PKEY_free);
}

std::string expectedIdHex(EVP_PKEY* key) {
    std::vector<std::uint8_t> value;
    if (EVP_PKEY_is_a(key, "RSA")) {
        BIGNUM* n = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n), 1);
        // BN_bn2bin writes the modulus big-endian with no leading zero bytes, and those are the
        // bytes hashed.
        value.resize(BN_num_bytes(n));
        BN_bn2bin(n, value.data());
        BN_free(n);
    } else {
        // The test keys come uncompressed from openssl and the token.
        std::size_t length = 0;
        // 256 bytes is room enough; an uncompressed P-256 point is 65 bytes (0x04 plus two 32-byte
        // coordinates), and length shrinks the vector to that size.
        value.resize(256);
        EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, value.data(),
                                                  value.size(), &length),
                  1);
        value.resize(length);
        EXPECT_EQ(value.at(0), 0x04) << "uncompressed point";
    }
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(value.data(), value.size(), digest);
    // Lowercase hex, two digits per byte, so the 20-byte SHA-1 gives 40 characters.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t byte : digest) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

std::string pkcs11Tool(std::vector<std::string> args) {
    // The exit code is ignored; whatever the tool printed is returned.
    args.insert(args.begin(), {"pkcs11-tool", "--module", SoftToken::modulePath()});
    std::string output;
    run(args, &output);
    return output;
}

std::string objectListing(const std::string& tokenLabel) {
    return pkcs11Tool(
        {"--token-label", tokenLabel, "--login", "--pin", SoftToken::pin(), "--list-objects"});
}

std::vector<ListedObject> listedObjects(const std::string& tokenLabel) {
    std::vector<ListedObject> out;
    std::istringstream in(objectListing(tokenLabel));
    std::string line;
    // Matches lines that start with two spaces, the name and a colon, and stores the rest with
    // leading spaces removed; for example, "  ID:     07" gives "07".
    auto field = [&line](const char* name, std::string& value) {
        const std::string prefix = std::string("  ") + name + ":";
        if (line.rfind(prefix, 0) != 0)
            return false;
        value = line.substr(prefix.size());
        value.erase(0, value.find_first_not_of(' '));
        return true;
    };
    while (std::getline(in, line)) {
        const std::size_t object = line.find(" Object;");
        // An unindented header line such as "Private Key Object; RSA" starts a new object whose
        // kind is the text before " Object;", here "Private Key".
        if (object != std::string::npos && line[0] != ' ') {
            out.push_back({line.substr(0, object), "", "", {}});
            continue;
        }
        std::string access;
        // Lines before the first object are ignored, and label and ID lines fill the current
        // object. Only an Access line gets past this check; all other lines are skipped.
        if (out.empty() || field("label", out.back().label) || field("ID", out.back().id) ||
            !field("Access", access))
            continue;
        std::istringstream words(access);
        // The access text is split at commas with leading spaces trimmed: "sensitive, never
        // extractable" gives "sensitive" and "never extractable".
        for (std::string word; std::getline(words, word, ',');)
            out.back().access.push_back(word.substr(word.find_first_not_of(' ')));
    }
    return out;
}

void OwnTokenFolderTest::SetUp() {
    const std::string dir = makeTempDir("own-tokens");
    ASSERT_EQ(mkdir((dir + "/tokens").c_str(), 0700), 0);
    writeText(dir + "/softhsm2.conf", "directories.tokendir = " + dir +
                                          "/tokens\nobjectstore.backend = file\n"
                                          "log.level = ERROR\n"
                                          "slots.removable = false\n");
    const char* conf = std::getenv("SOFTHSM2_CONF");
    // An unset variable is saved as an empty string and later restored as set but empty.
    savedConf_ = conf != nullptr ? conf : "";
    setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
    flags_ = makeTempDir("shim-flags");
    useModule(SoftToken::modulePath());
}

void OwnTokenFolderTest::TearDown() {
    for (const char* name : kShimFlags)
        unsetenv((std::string("MZTKELVANE_SHIM_") + name).c_str());
    // SOFTHSM2_CONF is restored first, so the reset in useModule reloads SoftHSM2 with the shared
    // tree's configuration.
    setenv("SOFTHSM2_CONF", savedConf_.c_str(), 1);
    useModule(SoftToken::modulePath());
}

void OwnTokenFolderTest::useModule(const char* path) {
    setenv("MZTKELVANE_PKCS11_MODULE", path, 1);
    // SoftHSM reads its configuration and tokens when it starts.
    qo::platform::resetTokenModules();
}

void OwnTokenFolderTest::useShim() {
    // The forwarding module passes its calls on to the library named here.
    setenv("MZTKELVANE_SHIM_TARGET", SoftToken::modulePath(), 1);
    for (const char* name : kShimFlags)
        setenv((std::string("MZTKELVANE_SHIM_") + name).c_str(), flagFile(name).c_str(), 1);
    // The CERTSTORE_PKCS11_SHIM macro supplies the forwarding module's path.
    useModule(CERTSTORE_PKCS11_SHIM);
}

std::unique_ptr<SoftToken> OwnTokenFolderTest::newToken(const std::string& label) {
    auto token = std::make_unique<SoftToken>(label);
    // The reset comes after the token is created, so the next module load sees the new token.
    qo::platform::resetTokenModules();
    return token;
}

} // namespace certtest
