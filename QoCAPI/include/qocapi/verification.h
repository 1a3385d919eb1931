// Signature verification, certificate chains and PKCS#7 inspection of the
// crypto layers. Every operation returns 0 or a status of
// kelvane/status_codes.h; outputs follow the QoBlob convention of handle.h,
// and "out" handles are new and belong to the caller.
//
// Trust: a chain is accepted only when it ends at a certificate of a Root
// store of the store set (the user's or the machine's Root, the system
// anchors included), and every issuer on the way is a certification
// authority allowed to sign certificates. A self-made certificate that merely
// copies a trusted subject name therefore never passes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qocapi/handle.h"

// ---- Verify flags (on top of the subject-filter flag QO_SELECT_SUBSTRING) ----
enum : std::uint32_t {
    QO_VERIFY_CHAIN = 0x1,          // the signer must chain to a trusted root
    QO_VERIFY_CHAIN_CRL = 0x2,      // as 0x1, and the issuer's CRL must not list the signer
    QO_VERIFY_DATA_BASE64 = 0x1000, // the data argument is base64 text
    QO_VERIFY_DETACHED = 0x4000     // the PKCS#7 has no content; the data is the content
};

// Verification times are seconds since 1970-01-01 UTC; 0 means now.

// ---- Verifying a PKCS#7 -------------------------------------------------------

// Verifies signer 0 of a SignedData (type 4). The signer's certificate is
// looked for in the message, then in the store set. With signed attributes
// their signature and the messageDigest attribute are checked against the
// content; without them the signature covers the content itself.
// `data`: with QO_VERIFY_DETACHED the signed content (required and not
// empty, else 5005); otherwise it may be null, and when given it must equal
// the message content (else 5037). A non-empty `subject` filter must match the signer (its
// status, e.g. 5014, otherwise). With QO_VERIFY_CHAIN / QO_VERIFY_CHAIN_CRL
// the chain is checked at `verifyTime` (qoxCAPIVerifyCertChain);
// `storeSet` null then opens the Root and CA stores of user and machine.
// 5005/5006 bad handle or missing data, 5036 bad signature or content
// digest, 5052 signer certificate neither in the message nor in the stores,
// 5053 no signer, 5062 other failures (unsupported algorithm included).
// `signerInfo` (type 5) and `signerCert` (type 1) are returned when asked.
[[nodiscard]] int QoXCAPI_Verify(const QoHandle* storeSet, const QoHandle* pkcs7,
                                 const unsigned char* data, std::size_t length, const char* subject,
                                 std::uint32_t flags, std::int64_t verifyTime,
                                 QoHandle** signerInfo, QoHandle** signerCert);

// The verify operation: the PKCS#7 as PEM ("PKCS7") or base64 text, the data
// (base64 text with QO_VERIFY_DATA_BASE64), then QoXCAPI_Verify with the
// trusted stores, then the key usage: when the signer certificate has a
// key-usage extension every bit of `keyUsage` must be set in it (else 5017).
// 5045 for a PKCS#7 text that cannot be read, 5008 for bad base64 data.
// The signer info (DER) and the signer certificate (DER) come back as base64
// text when the blobs are given.
[[nodiscard]] int QoXCAPI_VerifySignature(const char* pkcs7Text, const unsigned char* data,
                                          std::size_t length, const char* subject,
                                          std::uint32_t flags, std::uint32_t keyUsage,
                                          std::int64_t verifyTime, QoBlob* signerInfoBase64,
                                          QoBlob* signerCertBase64);

// ---- Certificate chains ---------------------------------------------------------

// Walks from `cert` to a trusted root of the store set (type 8) at
// `verifyTime`: 5011 / 5012 for a certificate of the chain expired / not yet
// valid, 5015 when no trusted issuer is found (also for an issuer that is
// not a CA, and for a self-signed end that is not in a Root store). With
// QO_VERIFY_CHAIN_CRL the end-entity certificate is looked up in its
// issuer's CRL from the stores: 5020-5026 revoked (by reason code), 5030 /
// 5031 CRL expired / not yet valid, 5034 CRL signature bad, 5032 no CRL.
[[nodiscard]] int qoxCAPIVerifyCertChain(const QoHandle* storeSet, const QoCertContext* cert,
                                         std::uint32_t flags, std::int64_t verifyTime);

// The certificate (type 1) that issued `cert`, from the store set, valid at
// `verifyTime`, whose key verifies `cert` and whose subject key identifier
// matches `cert`'s authority key identifier when both are present. A
// self-signed certificate is its own issuer. 5015 when none is found.
[[nodiscard]] int qoxCAPIFindCertificateIssuer(const QoHandle* storeSet, const QoCertContext* cert,
                                               std::int64_t verifyTime, QoHandle** issuer);

// The chain of `cert` as certificate handles, end-entity first, then each
// issuer found in the store set (at the current time), up to a self-signed
// certificate or the first missing issuer (not an error). Free with
// qoxCAPIReleaseHandles.
[[nodiscard]] int qoxCAPIGetCertificateChain(const QoHandle* storeSet, const QoCertContext* cert,
                                             QoHandle*** chain, std::uint32_t* count);

// 0 when the key identifier of a subjectKeyIdentifier extension value (DER
// OCTET STRING) equals that of an authorityKeyIdentifier extension value
// (DER; `legacyForm` for the older 2.5.29.1 form), 5015 otherwise, 5045
// when a value cannot be decoded.
[[nodiscard]] int qoxCAPICompareSKIDAndAKID(const unsigned char* skidValue, std::size_t skidLength,
                                            const unsigned char* akidValue, std::size_t akidLength,
                                            bool legacyForm);

// ---- PKCS#7 inspection ----------------------------------------------------------

// The signer info of signer `index` (type 5); 5053 when there is none.
[[nodiscard]] int QoXCAPI_PKCS7GetSignerInfo(const QoHandle* pkcs7, std::uint32_t index,
                                             QoHandle** out);
// The certificate of the message whose issuer and serial number are those of
// signer `index` (type 1); 5052 none, 5042 unreadable certificates, 5053 no
// such signer.
[[nodiscard]] int QoXCAPI_PKCS7GetSignerCertificate(const QoHandle* pkcs7, std::uint32_t index,
                                                    QoHandle** out);
// The content bytes (empty for a detached message).
[[nodiscard]] int QoXCAPI_PKCS7GetContent(const QoHandle* pkcs7, QoBlob* out);
// The signature value of the first signer; 5053 without a signer.
[[nodiscard]] int QoXCAPI_PKCS7GetEncryptedDigest(const QoHandle* pkcs7, QoBlob* out);
// The message's certificates by role, whatever their order: the end-entity
// certificate (one that issues none of the others), the self-signed root
// (null when absent) and the others in message order (`others` may be null
// when `otherCount` is 0; free with qoxCAPIReleaseHandles). 5042 without
// certificates, 5040 for one that cannot be decoded.
[[nodiscard]] int QoXCAPI_PKCS7GetCertificates(const QoHandle* pkcs7, QoHandle** endEntity,
                                               QoHandle** root, QoHandle*** others,
                                               std::uint32_t* otherCount);
// The end-entity certificate of the message; 5042 when there is none.
[[nodiscard]] int QoXCAPI_PKCS7GetUserCertificate(const QoHandle* pkcs7, QoHandle** out);

// ---- Raw signatures ---------------------------------------------------------------

// Verifies a raw signature (RSA PKCS#1 v1.5 big-endian, ECDSA as the DER
// SEQUENCE {r, s}) with a public key (type 7). Hash flags as in signing.h:
// with QO_HASH_DATA the data is hashed here, otherwise it must be a digest
// of the code's length (5005). 5036 bad signature, 5005 refused hash code,
// 5006 not a public-key handle, 5062 other failures.
[[nodiscard]] int QoXCAPI_PureVerify(const QoHandle* publicKey, const unsigned char* signature,
                                     std::size_t signatureLength, const unsigned char* data,
                                     std::size_t length, std::uint32_t hashFlags);
// Selects the user's certificate (subject filter, selection flags, key-usage
// mask, as QoXCAPI_GetUserCertificate) and verifies with its public key;
// with QO_VERIFY_DATA_BASE64 the data is base64 text.
[[nodiscard]] int QoXCAPI_PureVerifyWithCertificate(const unsigned char* signature,
                                                    std::size_t signatureLength,
                                                    const unsigned char* data, std::size_t length,
                                                    const char* subject, std::uint32_t flags,
                                                    std::uint32_t hashFlags,
                                                    std::uint32_t keyUsage);
// The public key of a certificate handle as a type-7 handle.
[[nodiscard]] int QoXCAPI_CertGetPublicKey(const QoHandle* cert, QoHandle** out);
