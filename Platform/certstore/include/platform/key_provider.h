// Key providers under the names the crypto component uses, with two kinds of
// backend: software containers (one PKCS#8 file per container, 0600,
// encrypted when the key is user-protected; per-user or machine key set) and
// PKCS#11 tokens found through p11-kit's module list, where a container is a
// private key (by CKA_ID) with its certificate and the PIN goes to C_Login.
//
// Key files: <data folder>/Keys/<class>/<container>.p8 (+ .meta, + .cer for
// the container's certificate) for the user, the same under the machine
// folder for the machine key set. <class> is "RSA" for the CryptoAPI-style
// providers and "KSP" for the software key storage provider.
//
// Token modules: MZTKELVANE_PKCS11_MODULE (one module path, or several
// separated by ':') when set, else every module p11-kit's configuration
// lists, except trust-policy modules.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "platform/certificate.h"
#include "platform/certstore_status.h"

namespace qo::platform {

enum class ProviderKind { Software, Token };

struct ProviderInfo {
    const char* name;
    std::uint32_t type; // CryptoAPI provider type; 0 for key storage providers
    ProviderKind kind;
    bool keyStorage;      // a key storage provider (its keys are used the CNG way)
    const char* keyClass; // software key folder ("RSA", "KSP"); null for tokens
};

inline constexpr const char* kEnhancedRsaAesProvider =
    "Microsoft Enhanced RSA and AES Cryptographic Provider";
inline constexpr const char* kEnhancedRsaAesPrototypeProvider =
    "Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)";
inline constexpr const char* kEnhancedProvider = "Microsoft Enhanced Cryptographic Provider v1.0";
inline constexpr const char* kSoftwareKeyStorageProvider =
    "Microsoft Software Key Storage Provider";
inline constexpr const char* kSmartCardProvider = "Microsoft Base Smart Card Crypto Provider";
inline constexpr const char* kSmartCardKeyStorageProvider =
    "Microsoft Smart Card Key Storage Provider";

inline constexpr std::uint32_t kProvRsaFull = 1;
inline constexpr std::uint32_t kProvRsaAes = 24;

// Every provider, in a fixed order; the name lookup is exact.
const std::vector<ProviderInfo>& providerTable();
const ProviderInfo* findProvider(const std::string& name);

enum class KeyAlgorithm { Rsa, Ec, Other };
enum class DigestKind { None, Md5, Sha1, Sha224, Sha256, Sha384, Sha512 };

// Digest length in bytes; 0 for DigestKind::None.
std::size_t digestLength(DigestKind kind);

// A private key in use. Token keys log in on setPin and keep their session
// (and so the login) until the object is destroyed.
class PrivateKey {
public:
    virtual ~PrivateKey() = default;

    virtual KeyAlgorithm algorithm() const = 0;
    virtual int bits() const = 0;
    // DER SubjectPublicKeyInfo of the key's public half.
    [[nodiscard]] virtual CertStatus publicKeyInfo(std::vector<std::uint8_t>& spki) const = 0;
    // Token: C_Login with the PIN. Protected software key: decrypts it with
    // the password. Other keys ignore it. The PIN is not kept.
    [[nodiscard]] virtual CertStatus setPin(const char* pin, std::size_t length) = 0;
    // RSA: PKCS#1 v1.5 over the DigestInfo of `digest` (the bare digest with
    // DigestKind::None). EC: ECDSA, the signature as a DER SEQUENCE {r, s}.
    [[nodiscard]] virtual CertStatus signDigest(DigestKind kind, const std::uint8_t* digest,
                                                std::size_t length,
                                                std::vector<std::uint8_t>& signature) = 0;
    // RSA PKCS#1 v1.5 decryption.
    [[nodiscard]] virtual CertStatus decrypt(const std::uint8_t* data, std::size_t length,
                                             std::vector<std::uint8_t>& plain) = 0;
    virtual bool onToken() const = 0;
    virtual bool exportable() const = 0;
    // A new reference to the key for exportable software keys; null otherwise.
    virtual EVP_PKEY* exportKey() const = 0;
};

// A key held in memory only (decoded objects, PKCS#12 keys). Takes a
// reference of `key`.
std::shared_ptr<PrivateKey> makeMemoryKey(EVP_PKEY* key, bool exportable);

// Opens the key that key-provider information names. NotFound when the
// container or key is absent, UnknownProvider for a name not in the table,
// TokenRemoved when the token holding it is not present. An unencrypted
// software key is decoded once and shared by the keys opened while its
// container's files stay unchanged (up to 5 minutes unused).
[[nodiscard]] CertStatus openPrivateKey(const KeyProvInfo& info, std::shared_ptr<PrivateKey>& out);

// One key of a container, with the certificate stored for it (if any).
struct ContainerKey {
    std::string container;
    std::uint32_t keySpec = kKeySpecExchange;
    std::vector<std::uint8_t> certificate; // DER, empty when none
    std::string label;                     // token object label, empty otherwise
};

// Containers of a provider in a stable order. Token providers list the keys
// of every present token (containers "<token serial>:<CKA_ID in hex>").
[[nodiscard]] CertStatus listContainers(const std::string& provider, bool machine,
                                        std::vector<ContainerKey>& out);

// Software containers.
[[nodiscard]] CertStatus containerExists(const std::string& provider, const std::string& container,
                                         bool machine);
// An empty container (a key set without keys): Exists when present.
[[nodiscard]] CertStatus createContainer(const std::string& provider, const std::string& container,
                                         bool machine);
[[nodiscard]] CertStatus deleteContainer(const std::string& provider, const std::string& container,
                                         bool machine);
// Stores `key` in the container (creating it). With a non-empty
// `protectPassword` the PKCS#8 file is encrypted (PBES2, AES-256) and the
// key opens only after setPin with that password.
[[nodiscard]] CertStatus importKey(const std::string& provider, const std::string& container,
                                   bool machine, EVP_PKEY* key, std::uint32_t keySpec,
                                   bool exportable, const char* protectPassword);
[[nodiscard]] CertStatus setContainerCertificate(const std::string& provider,
                                                 const std::string& container, bool machine,
                                                 const std::vector<std::uint8_t>& der);

// Certificates of present tokens that have their private key (or its public
// half) on the token, with key-provider information naming the smart-card
// provider and the token's container.
[[nodiscard]] CertStatus tokenCertificates(std::vector<Certificate>& out);

// Writes `key` (RSA or EC, with its private half) onto a present token as a
// private key object, its public key object and `certificate` (DER) as an
// X.509 certificate object, all three under one CKA_ID (the SHA-1 of the
// public key's value: RSA modulus / EC point, as many PKCS#11 tools do) and
// one CKA_LABEL (`label`, UTF-8), so that this system and other PKCS#11
// software (pkcs11-tool --list-objects, Firefox) show the certificate with
// its key. The private key is CKA_TOKEN, CKA_PRIVATE, CKA_SENSITIVE, not
// CKA_EXTRACTABLE, and may sign and (RSA) decrypt. `provider` must name a
// token provider (else UnknownProvider); the token is the first present
// token that has a free slot for writing (when several are present, the
// first one in the order listContainers reports them; a write-protected one
// is passed over before any PIN goes to it). With a PIN (may be null/empty)
// the session logs in with it; without one and a token that needs a login:
// PinRequired (nothing written), so the caller can ask the user and call
// again; a token with a PIN pad asks on its pad. Wrong PIN: PinIncorrect;
// blocked: PinLocked; no token: TokenRemoved. A certificate of another key:
// Failed; the key pair already on the token (an object under its CKA_ID):
// Exists; both with nothing written. A write-protected token or a read-only
// session: AccessDenied; a full token (CKR_DEVICE_MEMORY) or another write
// failure: a failure status; in every case each object this call created is
// destroyed again, so the token is left as it was. On success `container`
// receives the container name ("<serial>:<id hex>") that openPrivateKey and
// tokenCertificates use for it. A login made for the write ends with it.
[[nodiscard]] CertStatus importKeyToToken(const std::string& provider, EVP_PKEY* key,
                                          const std::vector<std::uint8_t>& certificate,
                                          const std::string& label, const char* pin,
                                          std::size_t pinLength, std::string& container);

// Generates a key pair on a present token, chosen as importKeyToToken
// chooses it: RSA of `bits` (e.g. 2048) when `ecBits` is 0, else EC on
// P-256, P-384 or P-521 for `ecBits` 256, 384 or 512 (521 is taken for
// P-521 too); other sizes: Unsupported. The private key is CKA_TOKEN,
// CKA_PRIVATE, CKA_SENSITIVE, not CKA_EXTRACTABLE, and may sign and (RSA)
// decrypt; its public key object stays on the token too. Both get the CKA_ID
// importKeyToToken would give the pair (the SHA-1 of the modulus or of the
// uncompressed EC point) and CKA_LABEL `label`. PINs, statuses and clean-up
// as importKeyToToken: nothing stays on the token after a failure. On
// success `container` receives "<serial>:<id hex>" and `publicKeyInfo` the
// DER SubjectPublicKeyInfo of the new key.
[[nodiscard]] CertStatus generateTokenKeyPair(const std::string& provider, int bits, int ecBits,
                                              const std::string& label, const char* pin,
                                              std::size_t pinLength, std::string& container,
                                              std::vector<std::uint8_t>& publicKeyInfo);

// Writes `certificate` (DER) as an X.509 certificate object next to the
// private key of a token container: same CKA_ID, the key's CKA_LABEL. A
// certificate object already under that ID is replaced, and destroyed only
// once the new one is written. Failed when the certificate's public key is
// not the key's; NotFound when the container holds no private key (or its
// name is not a token container's); TokenRemoved when no present token has
// its serial; PINs and statuses as importKeyToToken. On failure the token is
// left as it was.
[[nodiscard]] CertStatus writeTokenCertificate(const std::string& container,
                                               const std::vector<std::uint8_t>& certificate,
                                               const char* pin, std::size_t pinLength);

// Destroys every private key, public key and certificate object under the
// CKA_ID of a token container, the certificates first, so that no
// certificate stays without its key should the token fail part-way.
// NotFound when there is none; PINs and statuses as writeTokenCertificate.
[[nodiscard]] CertStatus deleteTokenObjects(const std::string& container, const char* pin,
                                            std::size_t pinLength);

// True while at least one token is present (blank ones included).
bool tokenPresent();

// Frees the decoded software keys kept between signatures (keys in use stay
// valid until released). Call it when a signer goes away: a component object
// (a page's session) released, the desktop locked.
void forgetCachedKeys();

// Forgets the loaded PKCS#11 modules (finalizing them once no key uses them
// any more); the next use loads them again. Call it before a library that
// links this one is unloaded: the modules are never finalized at exit.
void resetTokenModules();

} // namespace qo::platform
