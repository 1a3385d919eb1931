// Hashing, raw signatures, PKCS#7 SignedData and the end-to-end sign
// operations of the crypto layers. Every operation returns 0 or a status of
// kelvane/status_codes.h; outputs follow the QoBlob convention of handle.h (text
// results are NUL-terminated). Data to be signed arrives as bytes: the
// component converts page text with its code page before it calls here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qocapi/handle.h"

// ---- Hash codes and hash flags ----------------------------------------------
enum : std::uint32_t {
    QO_HASH_SHA1 = 0,
    QO_HASH_MD5 = 1,
    QO_HASH_SHA1_ALT = 2, // the same as 0
    QO_HASH_SHA256 = 4,
    QO_HASH_SHA384 = 5,
    QO_HASH_SHA512 = 6,
    // 3 and 7 to 15 are refused with 5005.

    QO_HASH_CODE_MASK = 0xF,
    QO_HASH_DATA = 0x10000,   // the input is data to hash; without it, a finished digest
    QO_HASH_NO_OID = 0x20000, // RSA keys of the CryptoAPI kind: bare PKCS#1, no DigestInfo
};

// ---- Sign flags (on top of the selection flags of qoxcapi.h) -----------------
enum : std::uint32_t {
    QO_SIGN_CSP_NO_SIGNATURE_KEYS = 0x20, // provider store: skip signature keys
    QO_SIGN_PFX_BASE64 = 0x1000,          // QoXCAPI_PFXSign: data is base64; never prompt
    QO_SIGN_DETACHED = 0x4000,            // the PKCS#7 carries no content
    QO_SIGN_CONFIRM = 0x8000,             // picture-code confirmation first
    QO_SIGN_CONFIRM_SHUFFLE = 0x100000    // with 0x8000: shuffle the dialog's places
};

// ---- Hashing -----------------------------------------------------------------

// Digest length of a hash code (low four bits of `hashFlags`); 0 for a
// refused code.
std::size_t qoxCAPIHashLength(std::uint32_t hashFlags);

// A hash handle (type 9) on the default provider. 5005 for a refused code
// or a null output.
[[nodiscard]] int QoXCAPI_HashInit(std::uint32_t hashFlags, QoHandle** out);
[[nodiscard]] int QoXCAPI_HashUpdate(QoHandle* hash, const unsigned char* data, std::size_t length);
// The digest (binary). The handle is finished afterwards: further updates
// give 5005.
[[nodiscard]] int QoXCAPI_HashFinal(QoHandle* hash, QoBlob* digest);
// Init, one update, final.
[[nodiscard]] int QoXCAPI_HashData(std::uint32_t hashFlags, const unsigned char* data,
                                   std::size_t length, QoBlob* digest);

// The digest of a file named by a page (UTF-16 path), or with hash code 0
// the whole file. The path must pass the page path policy (page_paths.h):
// 5906 refused, 5902 no such file, 5903 no such folder; an empty file read
// whole gives 5006, as does anything that is not a regular file. Note: in
// this operation code 0 means "no hashing"; SHA-1 is code 2 here.
[[nodiscard]] int QoCAPI_readFileAndHash(const char16_t* path, std::uint32_t hashFlags,
                                         QoBlob* out);

// The digest of a certificate's DER, the certificate given as PEM
// ("CERTIFICATE") or base64 text, as upper-case hex text. 5040 when the text
// is not a certificate.
[[nodiscard]] int QoCAPI_CertGetDigest(const char* certText, std::uint32_t hashFlags, QoBlob* out);

// ---- Keys --------------------------------------------------------------------

// Key length in bytes (bits rounded up); -1 on failure.
[[nodiscard]] int QoXCAPI_KeySize(const QoHandle* key);
// 1024 for RSA (every key of the CryptoAPI kind counts as RSA), 512 for EC,
// -1 otherwise.
[[nodiscard]] int QoXCAPI_KeyType(const QoHandle* key);

// Sets a smart-card PIN (code page 950 text) on a private-key handle. Null
// or empty does nothing. With 0x1000 the PIN text is not used. 5071 wrong
// PIN, 5072 blocked, 5001 other failures.
[[nodiscard]] int QoXCAPI_SetPrivateKeyPin(const QoHandle* key, const char* pin,
                                           std::uint32_t flags);

// A raw signature: RSA PKCS#1 v1.5 (big-endian), ECDSA as the DER SEQUENCE
// {r, s}. With QO_HASH_DATA the input is hashed here; otherwise it must be a
// digest of the code's length (else 5005). `pin` may be null: a key that
// needs one then asks through the password dialog hook (5070 without one).
// 5005 refused code or null output, 5006 not a private-key handle, 5070
// cancelled, 5071 wrong PIN, 5072 PIN blocked, 5067 hash not supported by
// the key, 5061 (CryptoAPI-kind keys) or 5001 (key-storage keys) otherwise.
[[nodiscard]] int QoXCAPI_PureSign(const QoHandle* key, const unsigned char* data,
                                   std::size_t length, const char* pin, std::uint32_t hashFlags,
                                   QoBlob* signature);

// ---- PKCS#7 ------------------------------------------------------------------

// A SignerInfo (type 5) for the certificate (type 1) and a raw signature:
// version 1, issuer and serial number, the digest algorithm of `hashCode`,
// no attributes, the signature algorithm of the certificate's key
// (rsaEncryption, or ecdsa-with-SHA* for EC keys). 5003 when it would be
// longer than 4096 bytes.
[[nodiscard]] int QoXCAPI_BuildSignerInfo(const QoHandle* cert, const unsigned char* signature,
                                          std::size_t signatureLength, std::uint32_t hashCode,
                                          QoHandle** out);
// SignedData (type 4) with the signer's certificate (no chain) and one
// signer info; `data` null (detached) or empty leaves the content out.
[[nodiscard]] int QoXCAPI_ComposeSignature(const QoHandle* cert, const QoHandle* signerInfo,
                                           const unsigned char* data, std::size_t length,
                                           QoHandle** out);
// Opens the certificate's private key, signs the data (hashing inside) and
// composes the SignedData; with QO_SIGN_DETACHED without content.
[[nodiscard]] int QoXCAPI_Sign(const QoHandle* cert, const unsigned char* data, std::size_t length,
                               const char* pin, std::uint32_t signFlags, std::uint32_t hashCode,
                               QoHandle** out);
// The same PKCS#7 around a signature made elsewhere: the certificate as PEM
// or base64 text, the raw signature as base64 text. Base64 text result.
[[nodiscard]] int QoXCAPI_ComposePKCS7(const char* certText, const char* signatureBase64,
                                       const unsigned char* data, std::size_t length,
                                       std::uint32_t signFlags, std::uint32_t hashCode,
                                       QoBlob* out);

// ---- End-to-end sign operations ----------------------------------------------

// With QO_SIGN_CONFIRM the confirmation dialog runs first (its status ends
// the operation unless 0). Selects one certificate (from the named
// provider's containers when `provider` is not empty, else from the personal
// store), signs with its key (the PIN when given) and returns the PKCS#7 as
// base64 text, a line feed after every 64 characters.
[[nodiscard]] int QoCAPI_SignEx(const unsigned char* data, std::size_t length, const char* subject,
                                const char* issuer, const char* provider, const char* pin,
                                std::uint32_t signFlags, std::uint32_t hashCode,
                                std::uint32_t keyUsage, QoBlob* out);
// Signs with the certificate of a PKCS#12 (empty filters; the selection
// flags and key-usage mask apply). An empty password is asked for unless
// QO_SIGN_PFX_BASE64; with that flag `data` is base64 text. The keys of the
// PKCS#12 live in memory only and are gone when the call returns. Base64
// text result.
[[nodiscard]] int QoXCAPI_PFXSign(const unsigned char* pkcs12, std::size_t pkcs12Length,
                                  const char* password, const unsigned char* data,
                                  std::size_t length, std::uint32_t signFlags,
                                  std::uint32_t hashCode, std::uint32_t keyUsage, QoBlob* out);
