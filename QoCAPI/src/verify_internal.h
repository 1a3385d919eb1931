// Helpers shared by the verification, chain and PKCS#7 inspection sources.
#pragma once

#include <cstdint>

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "internal.h"

namespace qocapi::verify {

// A new certificate handle (type 1) holding a copy of `cert`.
[[nodiscard]] int certificateHandle(const QoCertContext& cert, QoHandle** out);

// The verification time as a time_t; 0 means now.
std::int64_t effectiveTime(std::int64_t verifyTime);
// 0 when `cert` is valid at `when`, 5012 before its notBefore, 5011 after
// its notAfter.
[[nodiscard]] int validityAt(const X509* cert, std::int64_t when);

// The store set of a type-8 handle, or null.
const QoStoreSet* storeSetOf(const QoHandle* handle);

// The SignedData of a PKCS#7 handle: 5005/5006 for a bad handle, 5005 for
// a PKCS#7 of another content type.
[[nodiscard]] int signedMessage(const QoHandle* pkcs7, PKCS7*& message);
// Signer `index` of a SignedData; null when there is none.
PKCS7_SIGNER_INFO* signerAt(PKCS7* message, std::uint32_t index);
// True when `cert` carries the issuer and serial number that `signer` names.
bool namesSigner(X509* cert, const PKCS7_SIGNER_INFO* signer);

// The content octets of a SignedData; null for a detached message or
// content of a type that is not plain octets.
const ASN1_OCTET_STRING* contentOctets(const PKCS7* message);

// True when a store of this flag is one of the Root stores.
bool isRootStoreFlag(std::uint32_t flag);

} // namespace qocapi::verify
