// Shared by the member tests: the component registered and created by class
// identifier for each test, in-strings for its members, and software
// certificates put into the isolated user's personal store.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cert_test_support.h"
#include "mztqocapi/imztqocapinqd.h"
#include "platform/cert_store.h"
#include "platform/certificate.h"
#include "platform/key_provider.h"

namespace member_test {

// An in-string for a member: owns its COM string.
class Arg {
public:
    explicit Arg(const std::u16string& text)
        : s_(qo::platform::bstrAlloc(text.data(), static_cast<std::uint32_t>(text.size()))) {}
    explicit Arg(std::nullptr_t) {}
    ~Arg() { qo::platform::bstrFree(s_); }
    Arg(const Arg&) = delete;
    Arg& operator=(const Arg&) = delete;
    qo::platform::Bstr get() const { return s_; }

private:
    qo::platform::Bstr s_ = nullptr;
};

inline std::u16string wide(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// The key of `pki`'s certificate `name` into a software container named by
// `info`, and the certificate with that key-provider information into the
// user's personal store, as an import would leave them.
inline void importSoftware(const certtest::Pki& pki, const std::string& name,
                           const qo::platform::KeyProvInfo& info) {
    using namespace qo::platform;
    FILE* file = std::fopen(pki.keyPem(name).c_str(), "r");
    ASSERT_NE(file, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(importKey(info.provider, info.container, false, key, info.keySpec, false, nullptr),
              CertStatus::Ok);
    EVP_PKEY_free(key);
    const std::vector<std::uint8_t> der = pki.certDer(name);
    Certificate cert;
    ASSERT_EQ(Certificate::fromDer(der.data(), der.size(), cert), CertStatus::Ok);
    cert.properties().keyProv = info;
    std::unique_ptr<CertStore> store;
    ASSERT_EQ(openSystemStore(StoreLocation::CurrentUser, "My", true, store), CertStatus::Ok);
    ASSERT_EQ(store->add(cert, AddMode::ReplaceExisting), CertStatus::Ok);
}

// A fresh component object for every test, made the way the adapter makes
// it: registered, then created by class identifier.
class ComponentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(HasFatalFailure());
        qo::platform::comInitialize();
        ASSERT_EQ(qo::platform::comRegisterServer(MZTQOCAPI_LIBRARY), qo::platform::kS_OK);
        ASSERT_EQ(qo::platform::comCreateInstance(kCLSID_MZTQoCAPINQD, nullptr, kIID_IMZTQoCAPINQD,
                                                  object_.put()),
                  qo::platform::kS_OK);
    }
    void TearDown() override {
        object_.reset();
        qo::platform::comUninitialize();
    }

    std::int32_t lastError() {
        std::int32_t code = -1;
        EXPECT_EQ(object_->GetErrorCode(&code), qo::platform::kS_OK);
        return code;
    }

    qo::platform::ComPtr<IMZTQoCAPINQD> object_;
};

} // namespace member_test
