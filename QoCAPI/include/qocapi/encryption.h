// Encryption of the crypto layers: PKCS#7 EnvelopedData to a recipient
// certificate and its opening with the user's key, ciphers keyed from a
// password or given raw (streamed, so that files of any size fit in a
// bounded buffer), the password-based scheme the component's members use,
// and raw RSA. Every operation returns 0 or a status of
// kelvane/status_codes.h; outputs follow the QoBlob convention of handle.h.
//
// RC4 and single DES exist only for old pages and stored files: they come
// from OpenSSL's legacy provider, which is loaded into a library context of
// its own the first time one of them is asked for, never into the default
// one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qocapi/handle.h"

// ---- Envelope algorithm codes (QoXCAPI_Encrypt) --------------------------------
enum : std::uint32_t {
    QO_ENVELOPE_RC4 = 0, // also 4
    QO_ENVELOPE_DES = 1,
    QO_ENVELOPE_3DES = 2,
    QO_ENVELOPE_RC4_ALT = 4,
    QO_ENVELOPE_AES128 = 5,
    QO_ENVELOPE_AES192 = 6,
    QO_ENVELOPE_AES256 = 7
    // 3 and every other value: 5005
};

// ---- Symmetric algorithm codes (QoXCAPI_GenerateKey, QoXCAPI_CreateKey) ---------
enum : std::uint32_t {
    QO_SYMMETRIC_DES = 1,  // 8-byte key, 8-byte IV
    QO_SYMMETRIC_3DES = 2, // 24-byte key (QoXCAPI_CreateKey also 16: K1 K2 K1), 8-byte IV
    // 3: 5004
    QO_SYMMETRIC_RC4 = 4,    // 16-byte key, no IV, a stream cipher
    QO_SYMMETRIC_AES128 = 5, // 16-byte IV for the AES codes
    QO_SYMMETRIC_AES192 = 6,
    QO_SYMMETRIC_AES256 = 7
    // every other value: 5005
};

// ---- Key-derivation and mode flags -------------------------------------------------
enum : std::uint32_t {
    QO_KDF_HASH_MASK = 0x0F, // hash code of PBKDF1 (signing.h codes 0, 1, 2, 4, 5, 6)
    QO_KDF_MODE_MASK = 0x30, // 0x00 or 0x20 CBC, 0x10 ECB, 0x30 refused
    QO_KDF_MODE_ECB = 0x10,  //
    QO_KDF_MODE_CBC = 0x20,  //
    QO_KDF_METHOD_MASK = 0xF00,
    QO_KDF_PBKDF2 = 0x000, // also 0x200: PBKDF2 with HMAC-SHA1
    QO_KDF_PBKDF1 = 0x100
};

// The password-based members' derivation: PBKDF2 with HMAC-SHA1, CBC.
inline constexpr std::uint32_t QO_PASSWORD_CIPHER_FLAGS = QO_KDF_MODE_CBC;
// Chunk in which the password-based file operations read their source.
inline constexpr std::size_t QO_CIPHER_FILE_CHUNK = 10240;

// ---- Envelopes ------------------------------------------------------------------------

// PKCS#7 EnvelopedData (DER) of `data` to the certificate of `recipient`
// (type 1: 5005 null, 5006 other type), content encrypted with the envelope
// code (5005 for an unknown one) under a fresh key and IV. 5063 when it
// cannot be made (a certificate whose key cannot take a key, for one).
[[nodiscard]] int QoXCAPI_Encrypt(const QoHandle* recipient, const unsigned char* data,
                                  std::size_t length, std::uint32_t algorithm, QoBlob* out);

// Opens an EnvelopedData (DER) with a key of the store set (type 8): the
// recipient is a certificate of the set, named by issuer and serial number
// in the message, whose private key can be opened (a token's with its PIN
// dialog when it needs one). 5204 when no recipient of the message is
// such a certificate, 5070 when the PIN dialog was cancelled, 5071 / 5072
// wrong PIN / blocked, 5064 for any other failure (not an envelope, a
// wrong key, tampered or truncated content). The content comes back in
// `content` (a NUL after it, not counted) and the recipient's certificate
// in `recipient` (may be null). Nothing of the content is returned on
// failure.
[[nodiscard]] int QoXCAPI_Decrypt(const QoHandle* storeSet, const unsigned char* der,
                                  std::size_t length, QoBlob* content, QoHandle** recipient);

// QoXCAPI_Encrypt to a certificate given as text (PEM or base64: 5040 when
// it is not one); the envelope as base64 text.
[[nodiscard]] int QoXCAPI_EncryptToCertificate(const char* certText, const unsigned char* data,
                                               std::size_t length, std::uint32_t algorithm,
                                               QoBlob* base64);

// QoXCAPI_Encrypt to the certificate selected (qoxCAPIGetCertificate) from
// the stores of `storeFlags` (0: the user's Root and CA, 0x3) by the subject
// filter, the selection flags and, while the key-usage switch is on, the
// key-usage mask; the envelope as base64 text.
[[nodiscard]] int QoXCAPI_EncryptToSelectedCertificate(const char* subject,
                                                       std::uint32_t storeFlags,
                                                       std::uint32_t selectFlags,
                                                       const unsigned char* data,
                                                       std::size_t length, std::uint32_t algorithm,
                                                       std::uint32_t keyUsage, QoBlob* base64);

// Opens a base64 envelope (5008 bad base64) with the keys of the user's
// Root, CA and My stores and the file store, then checks the recipient's key
// usage: with a key-usage extension every bit of `keyUsage` must be set
// (else 5017, and no content). `recipient` may be null.
[[nodiscard]] int QoXCAPI_DecryptEnvelope(const char* base64, std::size_t length,
                                          std::uint32_t keyUsage, QoBlob* content,
                                          QoHandle** recipient);

// ---- Key derivation and HMAC ---------------------------------------------------------

// RFC 2898 PBKDF2 with HMAC-SHA1: keyLength + ivLength bytes, the key first
// and the IV after it. A null password counts as empty, an empty salt is
// allowed. `flags` is checked as derivation flags (5005 for bad bits).
[[nodiscard]] int PKCS5_PBKDF2_gen_keyiv(const char* password, std::size_t passwordLength,
                                         const unsigned char* salt, std::size_t saltLength,
                                         std::uint32_t iterations, std::uint32_t flags,
                                         unsigned char* key, std::size_t keyLength,
                                         unsigned char* iv, std::size_t ivLength);

// PBKDF1: T1 = Hash(password || salt), Ti = Hash(Ti-1) up to the iteration
// count (below 2: T1); the key is the digest's first bytes, the IV the next.
// 5005 for an unknown hash code or a digest shorter than key plus IV.
[[nodiscard]] int PKCS5_PBKDF1_gen_keyiv(std::uint32_t hashCode, const char* password,
                                         std::size_t passwordLength, const unsigned char* salt,
                                         std::size_t saltLength, std::uint32_t iterations,
                                         unsigned char* key, std::size_t keyLength,
                                         unsigned char* iv, std::size_t ivLength);

// HMAC-SHA1 (RFC 2104): a handle (type 14) keyed once, then the MAC of a
// message: 20 bytes into `mac`. The handle can be used again.
[[nodiscard]] int QoXCAPI_HMACInit(const unsigned char* key, std::size_t keyLength, QoHandle** out);
[[nodiscard]] int QoXCAPI_HMACFinal(const QoHandle* hmac, const unsigned char* message,
                                    std::size_t length, unsigned char mac[20]);

// ---- Symmetric keys (type 10) ---------------------------------------------------------

// A key derived from a password (lengths from the code table; 5004 for code
// 3, 5005 for an unknown code, bad flags or a PBKDF1 digest too short). The
// derived IV is kept in the key; it is applied by QoXCAPI_SetIV(key, null).
[[nodiscard]] int QoXCAPI_GenerateKey(std::uint32_t algorithm, const char* password,
                                      std::size_t passwordLength, const unsigned char* salt,
                                      std::size_t saltLength, std::uint32_t iterations,
                                      std::uint32_t flags, QoHandle** out);
// A key from raw bytes: 5005 for a key or IV length the code does not take
// (the IV length must be the code's IV length, 0 for RC4). The IV is kept
// in the key as above. `modeFlags` as the mode bits of the derivation flags.
[[nodiscard]] int QoXCAPI_CreateKey(std::uint32_t algorithm, const unsigned char* key,
                                    std::size_t keyLength, const unsigned char* iv,
                                    std::size_t ivLength, std::uint32_t modeFlags, QoHandle** out);
// Sets the IV (the key's IV length of bytes from `iv`; null: the IV kept in
// the key) and starts a new message: held-back input is dropped.
[[nodiscard]] int QoXCAPI_SetIV(QoHandle* key, const unsigned char* iv);
// Block length of the key's cipher (1 for RC4); 0 for a bad handle.
std::size_t QoXCAPI_SymmetricBlockLength(const QoHandle* key);

// Streaming. An update encrypts or decrypts what it can and holds back at
// most one block (for a block cipher, a whole block when the input so far
// is a multiple of the block, so that decryption can take the padding off
// at the end); its output needs room for the input length plus one block.
// Final pads (PKCS#5) or checks and removes the padding: decryption whose
// input was not a whole number of blocks gives 5001, bad padding 5064;
// final's output needs room for one block (two when encrypting a held-back
// whole block). Failures 5063 encrypting, 5064 decrypting, which end the
// message; 5003 when `capacity` is short (nothing is consumed then, and
// `written` is the length needed), 5005 for a call of the other direction
// in the middle of a message. Input and output must not overlap. After
// final the key starts a new message with the same IV, or with another one
// after QoXCAPI_SetIV.
[[nodiscard]] int QoXCAPI_EncryptUpdate(QoHandle* key, const unsigned char* in, std::size_t length,
                                        unsigned char* out, std::size_t capacity,
                                        std::size_t* written);
[[nodiscard]] int QoXCAPI_EncryptFinal(QoHandle* key, unsigned char* out, std::size_t capacity,
                                       std::size_t* written);
[[nodiscard]] int QoXCAPI_DecryptUpdate(QoHandle* key, const unsigned char* in, std::size_t length,
                                        unsigned char* out, std::size_t capacity,
                                        std::size_t* written);
[[nodiscard]] int QoXCAPI_DecryptFinal(QoHandle* key, unsigned char* out, std::size_t capacity,
                                       std::size_t* written);

// ---- The password-based scheme of the component's members -----------------------------

// Where the fixed IV of the password-based members is set.
inline constexpr const char* kQoPasswordCipherIVKey = "Software\\MZTKelvane\\Component";
inline constexpr const char* kQoPasswordCipherIVValue = "PasswordCipherIV";

// The component's fixed IV of the password-based members: 16 bytes, of
// which the DES codes use the first 8. It is a setting, the current user's
// registry value "PasswordCipherIV" (32 hexadecimal digits) under
// "Software\MZTKelvane\Component", with the default the README gives
// (the ASCII bytes of "KELVANE1PWDCIPHR"); any other value counts as none.
void qoxCAPIPasswordCipherIV(unsigned char iv[16]);

// A key for the password-based members: QoXCAPI_GenerateKey with the code,
// the password, no salt, one iteration and QO_PASSWORD_CIPHER_FLAGS, its IV
// then set to the fixed IV.
[[nodiscard]] int qoxCAPIPasswordKey(std::uint32_t algorithm, const char* password,
                                     std::size_t passwordLength, QoHandle** out);

// Encrypts or decrypts a whole buffer with a key whose IV is set (update and
// final). The result is raw bytes; a decryption result has a NUL after it
// (not counted). Decryption returns nothing unless all of it succeeded.
[[nodiscard]] int qoxCAPICipherBuffer(QoHandle* key, bool encrypt, const unsigned char* in,
                                      std::size_t length, QoBlob* out);

// Encrypts or decrypts everything readable from `inFd` into `outFd` in
// chunks of QO_CIPHER_FILE_CHUNK, memory bounded whatever the size. 5902
// when reading or writing fails part-way (the output then holds a part and
// must be discarded by the caller), otherwise the cipher statuses above.
[[nodiscard]] int qoxCAPICipherStream(QoHandle* key, bool encrypt, int inFd, int outFd);

// ---- Raw RSA ------------------------------------------------------------------------

// RSA PKCS#1 v1.5 encryption with a public key (type 7), or decryption with
// a private key (type 6: software container or token), big-endian. 5043 for
// a key that is not RSA, 5063 / 5064 failures, 5003 (QoBlob convention) for
// a caller's buffer shorter than needed.
[[nodiscard]] int QoXCAPI_PublicEncrypt(const QoHandle* publicKey, const unsigned char* data,
                                        std::size_t length, QoBlob* out);
[[nodiscard]] int QoXCAPI_PrivateDecrypt(const QoHandle* privateKey, const unsigned char* data,
                                         std::size_t length, QoBlob* out);
