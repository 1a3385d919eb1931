// A certificate as the stores hand it out: the DER, the parsed form, and the
// properties a store keeps beside it (friendly name, where its key lives).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "platform/certstore_status.h"

namespace qo::platform {

class PrivateKey;

// Key-provider information of a certificate. Texts are UTF-8.
struct KeyProvInfo {
    std::string container;
    std::string provider;
    std::uint32_t providerType = 0;
    std::uint32_t flags = 0; // kMachineKeySet when the key is in the machine's key set
    std::uint32_t keySpec = 0;

    bool operator==(const KeyProvInfo&) const = default;
};

inline constexpr std::uint32_t kKeySpecExchange = 1;  // AT_KEYEXCHANGE
inline constexpr std::uint32_t kKeySpecSignature = 2; // AT_SIGNATURE
inline constexpr std::uint32_t kMachineKeySet = 0x20; // CRYPT_MACHINE_KEYSET

struct CertProperties {
    std::string friendlyName; // UTF-8, empty when none
    std::optional<KeyProvInfo> keyProv;

    bool operator==(const CertProperties&) const = default;
};

class Certificate {
public:
    // Parses DER; BadEncoding (with lastSysError) when it is not a certificate.
    [[nodiscard]] static CertStatus fromDer(const std::uint8_t* der, std::size_t length,
                                            Certificate& out);
    // Takes a reference of `cert`.
    static Certificate fromX509(X509* cert);

    Certificate() = default;

    bool valid() const { return cert_ != nullptr; }
    X509* x509() const { return cert_.get(); }
    const std::vector<std::uint8_t>& der() const { return der_; }
    bool sameAs(const Certificate& other) const { return der_ == other.der_; }

    const CertProperties& properties() const { return props_; }
    CertProperties& properties() { return props_; }

    // A key that belongs to this very object: the key of a PKCS#12 store
    // (held in memory only), or a key opened earlier and kept with the
    // certificate as the system keeps an acquired key with its context.
    const std::shared_ptr<PrivateKey>& attachedKey() const { return key_; }
    void attachKey(std::shared_ptr<PrivateKey> key) { key_ = std::move(key); }

    // Entries the platform shows but does not own (trust anchors, token
    // certificates) cannot be changed or removed through the store.
    bool readOnlyEntry() const { return readOnlyEntry_; }
    void setReadOnlyEntry(bool value) { readOnlyEntry_ = value; }

    // DER of the SubjectPublicKeyInfo.
    std::vector<std::uint8_t> publicKeyInfo() const;

private:
    std::shared_ptr<X509> cert_;
    std::vector<std::uint8_t> der_;
    CertProperties props_;
    std::shared_ptr<PrivateKey> key_;
    bool readOnlyEntry_ = false;
};

class Crl {
public:
    [[nodiscard]] static CertStatus fromDer(const std::uint8_t* der, std::size_t length, Crl& out);
    bool valid() const { return crl_ != nullptr; }
    X509_CRL* x509Crl() const { return crl_.get(); }
    const std::vector<std::uint8_t>& der() const { return der_; }

private:
    std::shared_ptr<X509_CRL> crl_;
    std::vector<std::uint8_t> der_;
};

} // namespace qo::platform
