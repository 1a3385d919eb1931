// The second crypto layer: keys held in memory, PKCS#12 files read here,
// PKCS#7 and raw signatures, RSA ciphers and the PEM object codec, all on
// OpenSSL. It serves the second firm's sign flow (wpz.h). Every operation
// returns 0 or a status of kelvane/status_codes.h; outputs follow the
// QoBlob convention of handle.h. Handles of this layer are not handles of
// the store-based layer: each layer checks its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "qocapi/handle.h"

enum QoXHandleType : std::int32_t {
    QOX_CERTIFICATE = 1,
    QOX_PKCS7 = 4,
    QOX_PRIVATE_KEY = 6,
    QOX_PUBLIC_KEY = 7,
    QOX_STORE = 8, // certificates a signer's chain is built from
    QOX_HASH = 9,
    QOX_PKCS12 = 11 // the parsed file and, once unpacked, its keys and certificates
};

struct QoXHandle;

// Releases the handle and what it holds (private keys are freed by
// OpenSSL, which wipes them). Null is a no-op.
void QoXCrypt_Release(QoXHandle* handle);

// Registers the extra object names and seeds nothing of its own: OpenSSL's
// generator seeds itself from the system. Runs once per process; every
// operation calls it.
void QoXCryptInitialize();

// ---- Object codec --------------------------------------------------------------
enum : std::uint32_t {
    QOX_CODEC_TEXT_OUT = 0x1000, // EncodeObject: PEM text instead of DER
    QOX_CODEC_TEXT_IN = 0x2000,  // DecodeObject: the input is PEM (or base64) text
    QOX_CODEC_DES = 0x4000       // EncodeObject with a password: DES-CBC, not 3DES
};

// Decodes DER, or PEM text with 0x2000 (titles: certificates
// "CERTIFICATE;X509 CERTIFICATE", PKCS#7 "PKCS7", private keys "PRIVATE
// KEY;RSA PRIVATE KEY;DSA PUBLIC KEY;EC PRIVATE KEY", public keys "PUBLIC
// KEY;RSA PUBLIC KEY;DSA PUBLIC KEY"; text without a title line is read as
// base64), into a handle of `type` (1, 4, 6, 7 or 11; PKCS#12 as DER only).
// 5040 for an undecodable certificate, 5045 for other objects, 5005 for
// another type.
[[nodiscard]] int QoXCrypt_DecodeObject(std::int32_t type, const unsigned char* data,
                                        std::size_t length, std::uint32_t flags, QoXHandle** out);
// DER, or PEM with 0x1000, of a certificate, PKCS#7, public key or private
// key. Private keys: PKCS#8 "PRIVATE KEY", or with a password
// "ENCRYPTED PRIVATE KEY" under DES-EDE3-CBC (DES-CBC with 0x4000).
[[nodiscard]] int QoXCrypt_EncodeObject(const QoXHandle* handle, std::uint32_t flags,
                                        const char* password, QoBlob* out);

// ---- PKCS#12 ------------------------------------------------------------------
// Checks the MAC with the password (none when empty; 5071 when it fails),
// reads the safes (none: 5091; a bag that cannot be read 5092, a key that
// does not decrypt 5093) and sorts the bags: private keys, the certificates
// whose public key is one of those keys ("user certificates"), and the
// other certificates. The lists replace earlier ones.
[[nodiscard]] int QoXCrypt_P12Unpack(QoXHandle* pkcs12, const char* password);
// Entry `index` of a list: 5100 not unpacked, 5101 past the end, 5094 (keys)
// or 5095 (certificates) for a negative index.
[[nodiscard]] int QoXCrypt_P12GetPrivateKey(const QoXHandle* pkcs12, int index, QoXHandle** out);
[[nodiscard]] int QoXCrypt_P12GetUserCertificate(const QoXHandle* pkcs12, int index,
                                                 QoXHandle** out);
// The other certificates, for a signer's chain: a store handle (type 8).
[[nodiscard]] int QoXCrypt_P12GetOtherCertificates(const QoXHandle* pkcs12, QoXHandle** out);

// The subject filter of the store-based layer against the certificate:
// 0 matches, 5014 does not.
[[nodiscard]] int QoXCrypt_ValidateCertificate(const QoXHandle* cert, const char* subject);
// A new, empty store (type 8), and a certificate added to one.
[[nodiscard]] int QoXCrypt_LoadStore(QoXHandle** out);
[[nodiscard]] int QoXCrypt_StoreAdd(QoXHandle* store, const QoXHandle* cert);

// ---- Signing -----------------------------------------------------------------
enum : std::uint32_t {
    QOX_SIGN_NO_CERTS = 0x100,   // the PKCS#7 carries no certificate
    QOX_SIGN_CHAIN = 0x200,      // with the signer's chain from the store
    QOX_SIGN_ATTRIBUTES = 0x400, // signed attributes (content type, time, digest)
    QOX_SIGN_DETACHED = 0x4000   // without the content
};
// Hash codes: 0 and 2 SHA-1, 1 MD5, 3 SHA-224, 4 SHA-256, 5 SHA-384,
// 6 SHA-512; others 5005.
//
// PKCS#7 SignedData by the key (type 6) for the certificate (type 1). The
// chain (0x200) is built from `store` by issuer up to a self-issued
// certificate and left out whole when an issuer is missing; store null with
// 0x200: 5005. 5060 when the key is not the certificate's, 5061 when
// signing fails.
[[nodiscard]] int QoXCrypt_Sign(const QoXHandle* cert, const QoXHandle* key, const QoXHandle* store,
                                const unsigned char* data, std::size_t length,
                                std::uint32_t signFlags, std::uint32_t hashCode, QoXHandle** out);

enum : std::uint32_t {
    QOX_HASH_DATA = 0x10000,    // the input is hashed here; otherwise it is the digest
    QOX_HASH_BARE_RSA = 0x20000 // RSA signs the bare digest (no DigestInfo); also 0x80
};
// A raw signature: RSA PKCS#1 v1.5 over the DigestInfo (the bare digest with
// 0x20000 or 0x80), ECDSA as DER {r, s} over the digest. A digest of the
// wrong length: 5005; a hash code above 6: 5005.
[[nodiscard]] int QoXCrypt_PureSign(const QoXHandle* key, const unsigned char* data,
                                    std::size_t length, std::uint32_t hashFlags, QoBlob* out);
// Checks such a signature with a public key (type 7), a certificate
// (type 1) or the public half of a private key (type 6): 0, or 5062 when
// it does not verify.
[[nodiscard]] int QoXCrypt_PureVerify(const QoXHandle* key, const unsigned char* data,
                                      std::size_t length, const unsigned char* signature,
                                      std::size_t signatureLength, std::uint32_t hashFlags);

// The serial number's content octets (big-endian).
[[nodiscard]] int QoXCrypt_CertGetSerialNumber(const QoXHandle* cert, QoBlob* out);
// The public key of a certificate or a private key, as a type-7 handle.
[[nodiscard]] int QoXCrypt_GetPublicKey(const QoXHandle* source, QoXHandle** out);

// ---- RSA ciphers ----------------------------------------------------------------
// Cipher flags: PKCS#1 v1.5 by default; 0x10 no padding; (flags & 0xF0)
// 0x40 OAEP (public encryption, private decryption), 0x80 PSS (private
// encryption: a PSS signature of the data's digest; public decryption
// cannot recover a PSS signature and answers 5005); the low four bits name
// the OAEP or PSS hash: 3 SHA-224, 4 SHA-256, 5 SHA-384, 6 SHA-512, others
// SHA-1. 5043 for a key that is not RSA (private encryption also takes EC
// keys: ECDSA over the data's digest, SHA-256 unless the low bits name
// 2 to 6), 5063 / 5064 failures.
enum : std::uint32_t { QOX_RSA_NO_PADDING = 0x10, QOX_RSA_OAEP = 0x40, QOX_RSA_PSS = 0x80 };
[[nodiscard]] int QoXCrypt_PublicEncrypt(const QoXHandle* key, const unsigned char* data,
                                         std::size_t length, std::uint32_t flags, QoBlob* out);
[[nodiscard]] int QoXCrypt_PublicDecrypt(const QoXHandle* key, const unsigned char* data,
                                         std::size_t length, std::uint32_t flags, QoBlob* out);
[[nodiscard]] int QoXCrypt_PrivateEncrypt(const QoXHandle* key, const unsigned char* data,
                                          std::size_t length, std::uint32_t flags, QoBlob* out);
[[nodiscard]] int QoXCrypt_PrivateDecrypt(const QoXHandle* key, const unsigned char* data,
                                          std::size_t length, std::uint32_t flags, QoBlob* out);

// The private key and the public key (or certificate) belong together:
// 0, or 5060.
[[nodiscard]] int qoxCheckKeyPair(const QoXHandle* privateKey, const QoXHandle* publicKey);

// ---- Text --------------------------------------------------------------------
// UTF-8 to UTF-16 code units, little-endian (big-endian with flag 2), bad
// sequences as U+FFFD. `out` holds the units and one zero byte; its length
// counts the units' bytes only.
enum : std::uint32_t { QOX_UTF16_BIG_ENDIAN = 0x2 };
[[nodiscard]] int Utf8ToUtf16(const unsigned char* data, std::size_t length, std::uint32_t flags,
                              QoBlob* out);

namespace qocapi {

// Owner of one handle of this layer.
class UniqueXHandle {
public:
    UniqueXHandle() = default;
    explicit UniqueXHandle(QoXHandle* handle) : handle_(handle) {}
    ~UniqueXHandle() { reset(); }
    UniqueXHandle(const UniqueXHandle&) = delete;
    UniqueXHandle& operator=(const UniqueXHandle&) = delete;
    UniqueXHandle(UniqueXHandle&& other) noexcept : handle_(other.release()) {}
    UniqueXHandle& operator=(UniqueXHandle&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    QoXHandle* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    QoXHandle** put() {
        reset();
        return &handle_;
    }
    void reset(QoXHandle* handle = nullptr) { QoXCrypt_Release(std::exchange(handle_, handle)); }
    [[nodiscard]] QoXHandle* release() { return std::exchange(handle_, nullptr); }

private:
    QoXHandle* handle_ = nullptr;
};

} // namespace qocapi
