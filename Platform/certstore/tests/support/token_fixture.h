// What the tests that write onto tokens share: a SoftHSM2 token folder of
// each test's own, the forwarding module with its answers switched by flag
// files, and the view pkcs11-tool gives of a token.
#pragma once

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "cert_test_support.h"

namespace certtest {

using KeyOwner = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
KeyOwner ownKey(EVP_PKEY* key);

// What PKCS#11 tools take as a key's id, in hex: the SHA-1 of the RSA
// modulus or of the uncompressed EC point.
std::string expectedIdHex(EVP_PKEY* key);

// pkcs11-tool on the SoftHSM2 module with these arguments; its output.
std::string pkcs11Tool(std::vector<std::string> args);

// pkcs11-tool --list-objects, logged in: every object the token holds.
std::string objectListing(const std::string& tokenLabel);

struct ListedObject {
    std::string kind; // "Private Key", "Public Key", "Certificate"
    std::string label, id;
    std::vector<std::string> access; // "sensitive", "never extractable", ...
};
std::vector<ListedObject> listedObjects(const std::string& tokenLabel);

// Tests that write onto the first present token keep their tokens in a
// SoftHSM2 folder of their own, away from the other tests'.
class OwnTokenFolderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static void useModule(const char* path);
    // The forwarding module in front of SoftHSM, with its answers switched
    // by files: MZTKELVANE_SHIM_<name> names flagFile(<name>).
    void useShim();
    std::string flagFile(const std::string& name) const { return flags_ + "/" + name; }
    std::unique_ptr<SoftToken> newToken(const std::string& label);

private:
    std::string savedConf_;
    std::string flags_;
};

} // namespace certtest
