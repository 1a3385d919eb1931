// The provider table, the in-memory key and the software key containers.
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/buffer.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "key_cache.h"
#include "keys_internal.h"
#include "platform/no_destructor.h"
#include "platform/openssl_scope.h"
#include "platform/secure_wipe.h"
#include "store_io.h"

namespace qo::platform {

namespace {

using certio::setOpenSslError;

// DER SubjectPublicKeyInfo of key, or an empty vector if encoding fails; OpensslMemory frees the
// buffer OpenSSL allocated.
std::vector<std::uint8_t> encodeSpki(EVP_PKEY* key) {
    std::vector<std::uint8_t> out;
    unsigned char* der = nullptr;
    int length = i2d_PUBKEY(key, &der);
    OpensslMemory<unsigned char> owned(der);
    if (length > 0)
        out.assign(der, der + length);
    return out;
}

// What decides the SubjectPublicKeyInfo of an RSA key or of an EC key on a
// named curve, read from the key's public parameters (cheap, unlike the
// encoder). Empty for other keys.
std::string publicIdentity(EVP_PKEY* key) {
    std::string out;
    // Each value goes in as its byte length, a colon and the bytes, so neighbouring values cannot
    // run together: for example e = 65537 adds "3:" followed by three bytes.
    auto add = [&out](const unsigned char* bytes, std::size_t length) {
        out += std::to_string(length);
        out += ':';
        out.append(reinterpret_cast<const char*>(bytes), length);
    };
    auto addNumber = [&](const char* name) {
        BIGNUM* value = nullptr;
        if (EVP_PKEY_get_bn_param(key, name, &value) != 1)
            return false;
        OsslPtr<BIGNUM> owned(value);
        // BN_num_bytes gives the minimal big-endian length, so equal numbers always give equal
        // bytes.
        std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(value)));
        BN_bn2bin(value, bytes.data());
        add(bytes.data(), bytes.size());
        return true;
    };
    if (EVP_PKEY_is_a(key, "RSA")) {
        out = "RSA;";
        if (addNumber(OSSL_PKEY_PARAM_RSA_N) && addNumber(OSSL_PKEY_PARAM_RSA_E))
            return out;
    } else if (EVP_PKEY_is_a(key, "EC")) {
        // The buffers are fixed in size; a group name, encoding or point that does not fit makes
        // its query fail, and the key falls back to the empty identity. Only keys whose encoding
        // is the named group qualify.
        char group[80] = {};
        char encoding[32] = {};
        unsigned char point[256];
        std::size_t pointLength = 0;
        if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                           nullptr) == 1 &&
            EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, encoding,
                                           sizeof encoding, nullptr) == 1 &&
            std::strcmp(encoding, OSSL_PKEY_EC_ENCODING_GROUP) == 0 &&
            EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                            sizeof point, &pointLength) == 1) {
            out = "EC;";
            add(reinterpret_cast<const unsigned char*>(group), std::strlen(group));
            add(point, pointLength);
            return out;
        }
    }
    // Failed parameter queries leave errors on the queue; they are cleared since an empty identity
    // is not an error.
    ERR_clear_error();
    return std::string();
}

// Encoding a public key goes through OpenSSL's encoder lookup, which costs
// more than the signature on an EC key; every signature with a container's
// key asks for it again. So the encodings are remembered by what decides
// them (public values only), which stays right whatever the files do.
std::vector<std::uint8_t> spkiOf(EVP_PKEY* key) {
    struct Memo {
        std::mutex lock;
        std::map<std::string, std::vector<std::uint8_t>> spki;
    };
    // Never destroyed: this library may outlive OpenSSL's clean-up at exit.
    static qo::platform::NoDestructor<Memo> memoStorage;
    static Memo& memo = *memoStorage;
    // Keys without an identity are encoded on every call and never remembered.
    const std::string identity = publicIdentity(key);
    if (identity.empty())
        return encodeSpki(key);
    {
        std::lock_guard<std::mutex> guard(memo.lock);
        auto found = memo.spki.find(identity);
        if (found != memo.spki.end())
            return found->second;
    }
    std::vector<std::uint8_t> spki = encodeSpki(key);
    if (!spki.empty()) {
        std::lock_guard<std::mutex> guard(memo.lock);
        // At 64 entries the whole memo is dropped instead of evicting one entry, which keeps the
        // map small without tracking use.
        if (memo.spki.size() >= 64)
            memo.spki.clear();
        // If another thread stored the same identity meanwhile, emplace keeps that entry; both
        // hold the same encoding.
        memo.spki.emplace(identity, spki);
    }
    return spki;
}

// A decoder of DER PrivateKeyInfo for one key type, set up once: OpenSSL's
// general decoding searches every provider's decoders on each call, which
// costs several times what the signature does. The context holds no key
// between calls. Never destroyed: the library may outlive OpenSSL's own
// clean-up at process exit.
class KeyDecoder {
public:
    // keyType_ is kept as a pointer, so it must outlive the decoder; the callers pass string
    // literals.
    explicit KeyDecoder(const char* keyType) : keyType_(keyType) {}

    // Decodes one DER PrivateKeyInfo under the lock, building the decoder context on first use.
    // The caller owns the key returned; on failure any key the decoder made is freed here.
    EVP_PKEY* decode(const std::uint8_t* der, std::size_t length) {
        std::lock_guard<std::mutex> guard(lock_);
        // The context writes each key it makes into decoded_, whose address stays fixed for the
        // life of the object.
        if (!context_)
            context_.reset(OSSL_DECODER_CTX_new_for_pkey(
                &decoded_, "DER", "PrivateKeyInfo", keyType_, EVP_PKEY_KEYPAIR, nullptr, nullptr));
        if (!context_)
            return nullptr;
        // Cleared before and after each run, so the member never holds a key between calls.
        decoded_ = nullptr;
        const unsigned char* p = der;
        std::size_t left = length;
        // left == 0 rejects input with bytes after the key.
        const bool ok = OSSL_DECODER_from_data(context_.get(), &p, &left) == 1 && left == 0;
        OsslPtr<EVP_PKEY> key(decoded_);
        decoded_ = nullptr;
        return ok ? key.release() : nullptr;
    }

private:
    std::mutex lock_;
    const char* keyType_;
    OsslPtr<OSSL_DECODER_CTX> context_;
    EVP_PKEY* decoded_ = nullptr; // where the context puts the key it made
};

// The key type of an unencrypted PKCS#8 PrivateKeyInfo by its algorithm
// identifier, read from the DER without decoding the key: "RSA", "EC", or
// null for anything else (another algorithm, an encrypted container, not
// PKCS#8 at all).
const char* plainKeyType(const std::uint8_t* der, std::size_t length) {
    static const unsigned char kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                   0x0D, 0x01, 0x01, 0x01};
    static const unsigned char kEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
    const unsigned char* p = der;
    const unsigned char* end = der + length;
    long size = 0;
    int tag = 0;
    int cls = 0;
    // The element at p must be a `wantTag` of the universal class.
    auto enter = [&](int wantTag, bool constructed) {
        if (p >= end)
            return false;
        // ASN1_get_object sets bit 0x80 on a bad header or one that claims more bytes than remain;
        // otherwise p points at the contents and size holds their length.
        const int info = ASN1_get_object(&p, &size, &tag, &cls, end - p);
        return (info & 0x80) == 0 && tag == wantTag && cls == V_ASN1_UNIVERSAL &&
               ((info & V_ASN1_CONSTRUCTED) != 0) == constructed;
    };
    if (!enter(V_ASN1_SEQUENCE, true))
        return nullptr;
    // From here on every read stays inside the outer SEQUENCE.
    end = p + size;
    if (!enter(V_ASN1_INTEGER, false)) // EncryptedPrivateKeyInfo starts with a SEQUENCE
        return nullptr;
    // Skips the version number's contents to reach the algorithm identifier.
    p += size;
    // The algorithm identifier is itself a SEQUENCE whose first element is the OBJECT IDENTIFIER;
    // after this, p points at its content bytes and size is their length.
    if (!enter(V_ASN1_SEQUENCE, true) || !enter(V_ASN1_OBJECT, false))
        return nullptr;
    const auto is = [&](const unsigned char* oid, std::size_t oidLength) {
        // Lengths are compared first, so a longer identifier sharing a prefix never matches and
        // memcmp never reads past the element.
        return static_cast<std::size_t>(size) == oidLength && std::memcmp(p, oid, oidLength) == 0;
    };
    if (is(kRsaEncryption, sizeof kRsaEncryption))
        return "RSA";
    if (is(kEcPublicKey, sizeof kEcPublicKey))
        return "EC";
    return nullptr;
}

// An unencrypted DER PrivateKeyInfo of an RSA or EC key through the
// decoder set up for its type; null for other input.
EVP_PKEY* decodeKnownPkcs8(const std::uint8_t* der, std::size_t length) {
    // One decoder per supported type, each built on its first use and kept for the life of the
    // process.
    static qo::platform::NoDestructor<KeyDecoder> rsa("RSA");
    static qo::platform::NoDestructor<KeyDecoder> ec("EC");
    const char* type = plainKeyType(der, length);
    EVP_PKEY* key = nullptr;
    if (type != nullptr)
        key = (std::strcmp(type, "RSA") == 0 ? *rsa : *ec).decode(der, length);
    // Errors from detection and from a failed decode are cleared, since callers fall back to other
    // routes.
    ERR_clear_error();
    return key;
}

// Any unencrypted DER PrivateKeyInfo: the general route for the keys the
// set-up decoders do not take.
EVP_PKEY* decodePlainPkcs8(const std::uint8_t* der, std::size_t length) {
    // Anything the set-up decoders reject is parsed as a PKCS#8 structure and converted by
    // EVP_PKCS82PKEY, which covers other key types; input that is not PKCS#8 gives null.
    if (EVP_PKEY* key = decodeKnownPkcs8(der, length))
        return key;
    const unsigned char* p = der;
    OsslPtr<PKCS8_PRIV_KEY_INFO> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(length)));
    if (!info)
        return nullptr;
    return EVP_PKCS82PKEY(info.get());
}

// None maps to null, which digestLength turns into 0.
const EVP_MD* mdFor(DigestKind kind) {
    switch (kind) {
    case DigestKind::Md5:
        return EVP_md5();
    case DigestKind::Sha1:
        return EVP_sha1();
    case DigestKind::Sha224:
        return EVP_sha224();
    case DigestKind::Sha256:
        return EVP_sha256();
    case DigestKind::Sha384:
        return EVP_sha384();
    case DigestKind::Sha512:
        return EVP_sha512();
    case DigestKind::None:
        break;
    }
    return nullptr;
}

// Any type besides RSA and EC is reported as Other, which decrypt refuses.
KeyAlgorithm algorithmOf(EVP_PKEY* key) {
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        return KeyAlgorithm::Rsa;
    case EVP_PKEY_EC:
        return KeyAlgorithm::Ec;
    default:
        return KeyAlgorithm::Other;
    }
}

// A software key: in memory only, or loaded from a container file. A
// user-protected key is held encrypted until setPin opens it. Takes over the
// reference of the key it is given.
class SoftwareKey : public PrivateKey {
public:
    // Passes an empty SPKI, which the main constructor then fills through spkiOf.
    SoftwareKey(EVP_PKEY* key, bool exportable) : SoftwareKey(key, exportable, {}) {}
    // A key whose public key info is known already (kept with a decoded key).
    SoftwareKey(EVP_PKEY* key, bool exportable, std::vector<std::uint8_t> spki)
        : key_(key), spki_(std::move(spki)), exportable_(exportable) {
        // A null key leaves the algorithm Other and bits 0, and with no SPKI given, publicKeyInfo
        // then fails.
        if (key_) {
            if (spki_.empty())
                spki_ = spkiOf(key_.get());
            algorithm_ = algorithmOf(key_.get());
            bits_ = EVP_PKEY_get_bits(key_.get());
        }
    }
    // A protected key: the encrypted PKCS#8 and the public half.
    SoftwareKey(std::vector<std::uint8_t> encrypted, std::vector<std::uint8_t> spki,
                bool exportable)
        : encrypted_(std::move(encrypted)), spki_(std::move(spki)), exportable_(exportable) {
        // Algorithm and size come from the stored public half, since the private half cannot be
        // read before setPin; an unreadable SPKI leaves Other and 0.
        const unsigned char* p = spki_.data();
        if (OsslPtr<EVP_PKEY> pub{d2i_PUBKEY(nullptr, &p, static_cast<long>(spki_.size()))}) {
            algorithm_ = algorithmOf(pub.get());
            bits_ = EVP_PKEY_get_bits(pub.get());
        }
        ERR_clear_error();
    }
    // Only the encrypted form is wiped here; the open key's reference is released by OsslPtr.
    ~SoftwareKey() override { wipeSecret(encrypted_.data(), encrypted_.size()); }

    KeyAlgorithm algorithm() const override { return algorithm_; }
    int bits() const override { return bits_; }
    const std::vector<std::uint8_t>& spki() const { return spki_; }
    bool onToken() const override { return false; }
    bool exportable() const override { return exportable_; }

    // Returns the key with an extra reference the caller must release, or null when export is not
    // allowed or the key is still locked.
    EVP_PKEY* exportKey() const override {
        if (!exportable_ || !key_)
            return nullptr;
        EVP_PKEY_up_ref(key_.get());
        return key_.get();
    }

    CertStatus publicKeyInfo(std::vector<std::uint8_t>& spki) const override {
        spki = spki_;
        if (spki.empty()) {
            setLastSysError("i2d_PUBKEY", 0);
            return CertStatus::Failed;
        }
        return CertStatus::Ok;
    }

    // A key that is already open, or one that was never encrypted, returns Ok without looking at
    // pin. The decrypted key is accepted only if its public half equals the stored SPKI, so a key
    // file that does not fit its description gives BadEncoding; the plain DER is wiped as soon as
    // it is decoded.
    CertStatus setPin(const char* pin, std::size_t length) override {
        if (key_ || encrypted_.empty())
            return CertStatus::Ok;
        if (pin == nullptr)
            return CertStatus::PinRequired;
        // encrypted_ holds an EncryptedPrivateKeyInfo, which OpenSSL reads as an X509_SIG.
        const unsigned char* p = encrypted_.data();
        OsslPtr<X509_SIG> sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(encrypted_.size())));
        if (!sig) {
            setOpenSslError("d2i_X509_SIG");
            return CertStatus::BadEncoding;
        }
        // A wrong pin fails here and is reported as PinIncorrect; nothing is kept, so setPin can
        // be called again.
        OsslPtr<PKCS8_PRIV_KEY_INFO> info(PKCS8_decrypt(sig.get(), pin, static_cast<int>(length)));
        if (!info) {
            setOpenSslError("PKCS8_decrypt");
            return CertStatus::PinIncorrect;
        }
        unsigned char* plainBytes = nullptr;
        const int plainLength = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &plainBytes);
        OpensslMemory<unsigned char> plain(plainBytes);
        // The decrypted structure is freed as soon as its DER copy exists.
        info.reset();
        OsslPtr<EVP_PKEY> key;
        if (plainLength > 0) {
            key.reset(decodePlainPkcs8(plain.get(), static_cast<std::size_t>(plainLength)));
            wipeSecret(plain.get(), static_cast<std::size_t>(plainLength));
        }
        if (!key) {
            setOpenSslError("EVP_PKCS82PKEY");
            return CertStatus::BadEncoding;
        }
        if (spkiOf(key.get()) != spki_) {
            setLastSysError("PKCS8_decrypt", 0);
            return CertStatus::BadEncoding;
        }
        key_ = std::move(key);
        return CertStatus::Ok;
    }

    // Signs a digest the caller already computed. With a kind, length must equal that digest's
    // size, 32 for Sha256; with None any length goes through. RSA uses PKCS#1 v1.5 padding with
    // the digest named, so OpenSSL adds the DigestInfo, while with None the bytes are padded as
    // given; EC keys return OpenSSL's DER-encoded signature.
    CertStatus signDigest(DigestKind kind, const std::uint8_t* digest, std::size_t length,
                          std::vector<std::uint8_t>& signature) override {
        if (!key_) {
            setLastSysError("PKCS8_decrypt", 0);
            return CertStatus::PinRequired;
        }
        if (kind != DigestKind::None && length != digestLength(kind)) {
            setLastSysError("EVP_PKEY_sign", 0);
            return CertStatus::Failed;
        }
        OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) {
            setOpenSslError("EVP_PKEY_sign_init");
            return CertStatus::Failed;
        }
        if (algorithm_ == KeyAlgorithm::Rsa) {
            if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
                (kind != DigestKind::None &&
                 EVP_PKEY_CTX_set_signature_md(ctx.get(), mdFor(kind)) <= 0)) {
                setOpenSslError("EVP_PKEY_CTX_set_signature_md");
                return CertStatus::Unsupported;
            }
        }
        std::size_t size = 0;
        // The first call only reports the largest size the signature can take; the second may
        // write less, hence the final resize.
        if (EVP_PKEY_sign(ctx.get(), nullptr, &size, digest, length) <= 0) {
            setOpenSslError("EVP_PKEY_sign");
            return CertStatus::Failed;
        }
        signature.resize(size);
        if (EVP_PKEY_sign(ctx.get(), signature.data(), &size, digest, length) <= 0) {
            setOpenSslError("EVP_PKEY_sign");
            signature.clear();
            return CertStatus::Failed;
        }
        signature.resize(size);
        return CertStatus::Ok;
    }

    // RSA only, with PKCS#1 v1.5 padding. The buffer is sized by a first call that asks only for
    // the length, then trimmed to what was produced; a failed decryption wipes the buffer before
    // clearing it.
    CertStatus decrypt(const std::uint8_t* data, std::size_t length,
                       std::vector<std::uint8_t>& plain) override {
        if (!key_) {
            setLastSysError("PKCS8_decrypt", 0);
            return CertStatus::PinRequired;
        }
        if (algorithm_ != KeyAlgorithm::Rsa) {
            setLastSysError("EVP_PKEY_decrypt", 0);
            return CertStatus::Unsupported;
        }
        OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
        std::size_t size = 0;
        if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
            EVP_PKEY_decrypt(ctx.get(), nullptr, &size, data, length) <= 0) {
            setOpenSslError("EVP_PKEY_decrypt");
            return CertStatus::Failed;
        }
        plain.resize(size);
        if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &size, data, length) <= 0) {
            setOpenSslError("EVP_PKEY_decrypt");
            wipeSecret(plain.data(), plain.size());
            plain.clear();
            return CertStatus::Failed;
        }
        plain.resize(size);
        return CertStatus::Ok;
    }

private:
    // Null until a protected key is opened by setPin; every operation that needs the private key
    // checks it first.
    OsslPtr<EVP_PKEY> key_;
    // Encrypted PKCS#8 DER of a protected key; empty for a key that was never encrypted, which
    // setPin treats as already open.
    std::vector<std::uint8_t> encrypted_;
    // DER SubjectPublicKeyInfo; setPin checks the decrypted key against it.
    std::vector<std::uint8_t> spki_;
    bool exportable_ = false;
    KeyAlgorithm algorithm_ = KeyAlgorithm::Other;
    int bits_ = 0;
};

// ---- Software containers ------------------------------------------------

struct ContainerMeta {
    // Defaults used when a field is missing from the .meta file: exchange spec, not exportable,
    // not protected, no SPKI.
    std::uint32_t keySpec = kKeySpecExchange;
    bool exportable = false;
    bool isProtected = false;
    std::vector<std::uint8_t> spki;
};

// Containers live under Keys/<keyClass> in the machine or user folder, so the table's providers
// with class "RSA" share one folder of containers.
std::string containerFolder(const ProviderInfo& provider, bool machine) {
    std::string sub = std::string("Keys/") + provider.keyClass;
    return machine ? certio::machineFolder(sub) : certio::userFolder(sub);
}

std::string containerPath(const ProviderInfo& provider, const std::string& container, bool machine,
                          const char* suffix) {
    return containerFolder(provider, machine) + "/" + certio::encodeName(container) + suffix;
}

// Accepts only providers that keep keys in software; an unknown name gives UnknownProvider and a
// token provider Unsupported.
CertStatus softwareProvider(const std::string& name, const ProviderInfo*& out) {
    out = findProvider(name);
    if (out == nullptr) {
        setLastSysError("CryptAcquireContext", ENOENT);
        return CertStatus::UnknownProvider;
    }
    if (out->kind != ProviderKind::Software) {
        setLastSysError("CryptAcquireContext", ENOTSUP);
        return CertStatus::Unsupported;
    }
    return CertStatus::Ok;
}

// Parses key=value lines; unknown keys and lines without '=' are skipped and a missing field keeps
// its default. Returns false only when the file cannot be read, so a damaged file still counts as
// a description.
bool readMeta(const std::string& path, ContainerMeta& meta) {
    std::vector<std::uint8_t> bytes;
    if (certio::readFile(path, bytes) != CertStatus::Ok)
        return false;
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    while (std::getline(in, line)) {
        std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (key == "spec")
            meta.keySpec = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "exportable")
            meta.exportable = value == "1";
        else if (key == "protected")
            meta.isProtected = value == "1";
        else if (key == "spki")
            certio::unbase64(value, meta.spki);
    }
    return true;
}

// Writes the four fields in the form readMeta parses; every caller here asks for mode 0600.
CertStatus writeMeta(const std::string& path, const ContainerMeta& meta, int mode) {
    std::string text = "spec=" + std::to_string(meta.keySpec) +
                       "\nexportable=" + (meta.exportable ? "1" : "0") +
                       "\nprotected=" + (meta.isProtected ? "1" : "0") +
                       "\nspki=" + certio::base64(meta.spki.data(), meta.spki.size()) + "\n";
    return certio::writeFileAtomic(path, reinterpret_cast<const std::uint8_t*>(text.data()),
                                   text.size(), mode);
}

bool fileExists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// A container's key spec must match what the caller asks for, except with
// the key storage provider, whose keys have no spec.
bool keySpecMatches(const ProviderInfo& provider, const KeyProvInfo& info,
                    const keyimpl::ContainerFacts& facts) {
    // Example: asking for spec 2 on a container described with spec 1 fails, unless the provider
    // is a key storage one, the request or the description has spec 0, or there is no description
    // at all.
    return !facts.haveMeta || info.keySpec == 0 || facts.keySpec == 0 ||
           info.keySpec == facts.keySpec || provider.keyStorage;
}

CertStatus keySpecMismatch() {
    setLastSysError("CryptGetUserKey", ENOENT);
    return CertStatus::NotFound;
}

// Opens a software container's key, reusing the decoded key cache while the files' state is
// unchanged. A plain key is decoded, its file bytes wiped and the result cached; an encrypted key
// is returned locked, with its public half from the description. A key spec mismatch gives
// NotFound before any decoding.
CertStatus openSoftwareKey(const ProviderInfo& provider, const KeyProvInfo& info,
                           std::shared_ptr<PrivateKey>& out) {
    // The machine flag picks the machine-wide folder instead of the user's.
    const bool machine = (info.flags & kMachineKeySet) != 0;
    const std::string keyPath = containerPath(provider, info.container, machine, ".p8");
    const std::string metaPath = containerPath(provider, info.container, machine, ".meta");
    keyimpl::DecodedKeyCache& cache = keyimpl::decodedKeyCache();
    const auto now = keyimpl::DecodedKeyCache::Clock::now();
    // The state is taken before the files are read: a change while they are
    // read leaves a newer state on disk, so the next open decodes again.
    keyimpl::ContainerState state;
    const bool haveState = keyimpl::readContainerState(keyPath, metaPath, state);
    if (!haveState) {
        // Without a readable state the cache entry is dropped, and the key read below is not
        // stored.
        cache.forget(keyPath);
    } else {
        keyimpl::ContainerFacts facts;
        if (OsslPtr<EVP_PKEY> cached = cache.find(keyPath, state, facts, now)) {
            if (!keySpecMatches(provider, info, facts))
                return keySpecMismatch();
            // A cache hit gives each caller its own SoftwareKey; release() hands the wrapper the
            // reference find returned.
            out = std::make_shared<SoftwareKey>(cached.release(), facts.exportable,
                                                std::move(facts.spki));
            return CertStatus::Ok;
        }
    }

    std::vector<std::uint8_t> p8;
    // A missing key file ends here with readFile's status, even when a .meta exists, as it does
    // for a container createContainer made.
    CertStatus status = certio::readFile(keyPath, p8);
    if (status != CertStatus::Ok)
        return status;
    ContainerMeta meta;
    keyimpl::ContainerFacts facts;
    // A missing description is allowed: haveMeta false skips the spec check and the defaults
    // apply.
    facts.haveMeta = readMeta(metaPath, meta);
    facts.keySpec = meta.keySpec;
    facts.exportable = meta.exportable;
    if (!keySpecMatches(provider, info, facts)) {
        wipeSecret(p8.data(), p8.size());
        return keySpecMismatch();
    }
    // Private numbers decoded from here on go to the secure heap.
    keyimpl::useSecureHeap();
    // The set-up decoders are tried first, then a general PKCS#8 parse; if both fail, the bytes
    // are taken as an encrypted key.
    EVP_PKEY* key = decodeKnownPkcs8(p8.data(), p8.size());
    if (key == nullptr) {
        const unsigned char* p = p8.data();
        OsslPtr<PKCS8_PRIV_KEY_INFO> plain(
            d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(p8.size())));
        ERR_clear_error();
        if (!plain) {
            // Encrypted: the public half comes from the container's
            // description. Never cached: it opens only with the user's
            // password, for the one key object that was given it.
            if (meta.spki.empty()) {
                wipeSecret(p8.data(), p8.size());
                setLastSysError("d2i_PKCS8_PRIV_KEY_INFO", 0);
                return CertStatus::BadEncoding;
            }
            // p8 moves into the key, which wipes it when destroyed, so it is not wiped here.
            out = std::make_shared<SoftwareKey>(std::move(p8), meta.spki, meta.exportable);
            return CertStatus::Ok;
        }
        key = EVP_PKCS82PKEY(plain.get());
    }
    // The plain key bytes are wiped whether or not decoding succeeded.
    wipeSecret(p8.data(), p8.size());
    if (key == nullptr) {
        setOpenSslError("EVP_PKCS82PKEY");
        return CertStatus::BadEncoding;
    }
    auto opened = std::make_shared<SoftwareKey>(key, meta.exportable); // takes the reference
    // Cached only when the state was read, so a later open can check the entry against the files;
    // the facts carry the SPKI so a cache hit skips encoding it again.
    if (haveState) {
        facts.spki = opened->spki();
        cache.store(keyPath, state, key, facts, now);
    }
    out = std::move(opened);
    return CertStatus::Ok;
}

} // namespace

// ---- Table ----------------------------------------------------------------

const std::vector<ProviderInfo>& providerTable() {
    // Built once and never changed, so findProvider can hand out pointers into it for the life of
    // the process. Token entries have no key class, since their keys are not kept in folders.
    static const std::vector<ProviderInfo> table = {
        {kEnhancedRsaAesProvider, kProvRsaAes, ProviderKind::Software, false, "RSA"},
        {kEnhancedRsaAesPrototypeProvider, kProvRsaAes, ProviderKind::Software, false, "RSA"},
        {kEnhancedProvider, kProvRsaFull, ProviderKind::Software, false, "RSA"},
        {"Microsoft Base Cryptographic Provider v1.0", kProvRsaFull, ProviderKind::Software, false,
         "RSA"},
        {"Microsoft Strong Cryptographic Provider", kProvRsaFull, ProviderKind::Software, false,
         "RSA"},
        {kSoftwareKeyStorageProvider, 0, ProviderKind::Software, true, "KSP"},
        {kSmartCardProvider, kProvRsaFull, ProviderKind::Token, false, nullptr},
        {kSmartCardKeyStorageProvider, 0, ProviderKind::Token, true, nullptr},
    };
    return table;
}

// Exact, case-sensitive match on the name; the first entry with that name wins, and null means
// none.
const ProviderInfo* findProvider(const std::string& name) {
    for (const ProviderInfo& provider : providerTable())
        if (name == provider.name)
            return &provider;
    return nullptr;
}

// Size in bytes of the kind's digest, 0 for None; for example Sha384 gives 48.
std::size_t digestLength(DigestKind kind) {
    const EVP_MD* md = mdFor(kind);
    return md != nullptr ? static_cast<std::size_t>(EVP_MD_get_size(md)) : 0;
}

// Takes its own reference, so the caller still holds and must release the one it passed; null in
// gives null out.
std::shared_ptr<PrivateKey> makeMemoryKey(EVP_PKEY* key, bool exportable) {
    if (key == nullptr)
        return nullptr;
    EVP_PKEY_up_ref(key);
    return std::make_shared<SoftwareKey>(key, exportable);
}

// Token containers are opened by keyimpl::openTokenKey and software ones from files; out is reset
// first.
CertStatus openPrivateKey(const KeyProvInfo& info, std::shared_ptr<PrivateKey>& out) {
    out.reset();
    const ProviderInfo* provider = findProvider(info.provider);
    if (provider == nullptr) {
        setLastSysError("CryptAcquireContext", ENOENT);
        return CertStatus::UnknownProvider;
    }
    if (provider->kind == ProviderKind::Token)
        return keyimpl::openTokenKey(info.container, out);
    return openSoftwareKey(*provider, info, out);
}

// Lists software containers by their .p8 files: names that do not decode are skipped, the spec
// comes from the .meta file when it reads, and a .cer file fills in the certificate. A container
// with only a .meta file, as createContainer makes, is not listed.
CertStatus listContainers(const std::string& providerName, bool machine,
                          std::vector<ContainerKey>& out) {
    out.clear();
    const ProviderInfo* provider = findProvider(providerName);
    if (provider == nullptr) {
        setLastSysError("CryptAcquireContext", ENOENT);
        return CertStatus::UnknownProvider;
    }
    if (provider->kind == ProviderKind::Token)
        return keyimpl::listTokenContainers(out);
    const std::string folder = containerFolder(*provider, machine);
    for (const std::string& file : certio::listFolder(folder)) {
        // Needs at least one character before ".p8", so a file named just ".p8" is skipped.
        if (file.size() <= 3 || file.compare(file.size() - 3, 3, ".p8") != 0)
            continue;
        ContainerKey entry;
        std::string encoded = file.substr(0, file.size() - 3);
        if (!certio::decodeName(encoded, entry.container))
            continue;
        ContainerMeta meta;
        if (readMeta(folder + "/" + encoded + ".meta", meta))
            entry.keySpec = meta.keySpec;
        // Most containers have no certificate stored with them.
        (void)certio::readFile(folder + "/" + encoded + ".cer", entry.certificate);
        out.push_back(std::move(entry));
    }
    return CertStatus::Ok;
}

// A container exists if either its .meta or its .p8 file does.
CertStatus containerExists(const std::string& providerName, const std::string& container,
                           bool machine) {
    const ProviderInfo* provider = nullptr;
    CertStatus status = softwareProvider(providerName, provider);
    if (status != CertStatus::Ok)
        return status;
    if (fileExists(containerPath(*provider, container, machine, ".meta")) ||
        fileExists(containerPath(*provider, container, machine, ".p8")))
        return CertStatus::Ok;
    setLastSysError("CryptAcquireContext", ENOENT);
    return CertStatus::NotFound;
}

// Fails with Exists if either file is present. Otherwise writes only a .meta with spec 0, which
// keySpecMatches treats as matching any spec; the key file comes later from importKey.
CertStatus createContainer(const std::string& providerName, const std::string& container,
                           bool machine) {
    const ProviderInfo* provider = nullptr;
    CertStatus status = softwareProvider(providerName, provider);
    if (status != CertStatus::Ok)
        return status;
    if (containerExists(providerName, container, machine) == CertStatus::Ok) {
        setLastSysError("CryptAcquireContext", EEXIST);
        return CertStatus::Exists;
    }
    if ((status = certio::makeFolder(containerFolder(*provider, machine), machine)) !=
        CertStatus::Ok)
        return status;
    ContainerMeta meta;
    meta.keySpec = 0;
    return writeMeta(containerPath(*provider, container, machine, ".meta"), meta, 0600);
}

// Tries all three files; missing ones are fine as long as at least one was removed, and any other
// error stops at once, after the files already removed.
CertStatus deleteContainer(const std::string& providerName, const std::string& container,
                           bool machine) {
    const ProviderInfo* provider = nullptr;
    CertStatus status = softwareProvider(providerName, provider);
    if (status != CertStatus::Ok)
        return status;
    bool removed = false;
    for (const char* suffix : {".p8", ".meta", ".cer"}) {
        CertStatus s = certio::removeFile(containerPath(*provider, container, machine, suffix));
        if (s == CertStatus::Ok)
            removed = true;
        else if (s != CertStatus::NotFound)
            return s;
    }
    if (!removed) {
        setLastSysError("CryptAcquireContext", ENOENT);
        return CertStatus::NotFound;
    }
    return CertStatus::Ok;
}

// Writes key as PKCS#8 DER, encrypted with AES-256-CBC under protectPassword when it is non-empty,
// then its description; the key file is written before the .meta.
CertStatus importKey(const std::string& providerName, const std::string& container, bool machine,
                     EVP_PKEY* key, std::uint32_t keySpec, bool exportable,
                     const char* protectPassword) {
    const ProviderInfo* provider = nullptr;
    CertStatus status = softwareProvider(providerName, provider);
    if (status != CertStatus::Ok)
        return status;
    if (key == nullptr) {
        setLastSysError("CryptImportKey", EINVAL);
        return CertStatus::Failed;
    }
    if ((status = certio::makeFolder(containerFolder(*provider, machine), machine)) !=
        CertStatus::Ok)
        return status;
    // A null or empty password writes the key unencrypted; the description records which.
    const bool encrypt = protectPassword != nullptr && protectPassword[0] != '\0';
    OsslPtr<BIO> bio(BIO_new(BIO_s_mem()));
    int ok = encrypt
                 ? i2d_PKCS8PrivateKey_bio(bio.get(), key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                           const_cast<char*>(protectPassword))
                 : i2d_PKCS8PrivateKey_bio(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    if (!bio || ok != 1) {
        setOpenSslError("i2d_PKCS8PrivateKey_bio");
        return CertStatus::Failed;
    }
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio.get(), &mem);
    ContainerMeta meta;
    meta.keySpec = keySpec;
    meta.exportable = exportable;
    meta.isProtected = encrypt;
    // Stored so an encrypted container can report its public half without the password, and so
    // setPin can check the decrypted key against it.
    meta.spki = spkiOf(key);
    status = certio::writeFileAtomic(containerPath(*provider, container, machine, ".p8"),
                                     reinterpret_cast<const std::uint8_t*>(mem->data), mem->length,
                                     0600);
    // The BIO's copy of the key bytes is wiped whether or not the write succeeded.
    wipeSecret(mem->data, mem->length);
    if (status != CertStatus::Ok)
        return status;
    return writeMeta(containerPath(*provider, container, machine, ".meta"), meta, 0600);
}

// Only for a container that already exists; a machine container's certificate is written readable
// by all (0644), a user one's as 0600.
CertStatus setContainerCertificate(const std::string& providerName, const std::string& container,
                                   bool machine, const std::vector<std::uint8_t>& der) {
    const ProviderInfo* provider = nullptr;
    CertStatus status = softwareProvider(providerName, provider);
    if (status != CertStatus::Ok)
        return status;
    if ((status = containerExists(providerName, container, machine)) != CertStatus::Ok)
        return status;
    return certio::writeFileAtomic(containerPath(*provider, container, machine, ".cer"), der.data(),
                                   der.size(), machine ? 0644 : 0600);
}

namespace keyimpl {

std::vector<std::uint8_t> digestInfoPrefix(DigestKind kind) {
    switch (kind) {
    case DigestKind::Md5:
        return {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    case DigestKind::Sha1:
        return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    case DigestKind::Sha224:
        return {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
    case DigestKind::Sha256:
        return {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    case DigestKind::Sha384:
        return {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    case DigestKind::Sha512:
        return {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    case DigestKind::None:
        break;
    }
    return {};
}

// Splits raw into equal halves read as unsigned big-endian r and s, and DER-encodes them as an
// ECDSA signature. Example: a 64-byte input gives r from bytes 0 to 31 and s from 32 to 63. A zero
// or odd length fails.
bool ecdsaRawToDer(const std::uint8_t* raw, std::size_t length, std::vector<std::uint8_t>& der) {
    if (length == 0 || length % 2 != 0)
        return false;
    OsslPtr<ECDSA_SIG> sig(ECDSA_SIG_new());
    OsslPtr<BIGNUM> r(BN_bin2bn(raw, static_cast<int>(length / 2), nullptr));
    OsslPtr<BIGNUM> s(BN_bin2bn(raw + length / 2, static_cast<int>(length / 2), nullptr));
    // If set0 fails, r and s still belong to their OsslPtrs and are freed with them.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1)
        return false;
    // The signature owns both numbers now.
    (void)r.release();
    (void)s.release();
    unsigned char* out = nullptr;
    // i2d allocates the output; OpensslMemory frees it after the copy.
    int n = i2d_ECDSA_SIG(sig.get(), &out);
    OpensslMemory<unsigned char> owned(out);
    if (n <= 0)
        return false;
    der.assign(out, out + n);
    return true;
}

} // namespace keyimpl
} // namespace qo::platform
