// Enrolment in the crypto layers: key pairs in software containers or on a
// card, PKCS#10 requests with the pending request kept in the Request
// store, installation of the issued certificate next to its key, CA
// certificates, a card's certificates in the personal store, deletion of a
// user's certificate with its key, and the provider list. Every operation
// returns 0 or a status of kelvane/status_codes.h.
//
// Failures leave nothing half-made: a request that fails removes the key it
// had generated, a refused Root confirmation adds nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qocapi/handle.h"

// ---- Generation flags ------------------------------------------------------------
enum : std::uint32_t {
    QO_GENKEY_EXPORTABLE = 0x1, // the key may be exported
    QO_GENKEY_MACHINE = 0x20,   // key storage providers: a machine key
    QO_GENKEY_LENGTH_SHIFT = 16 // upper 16 bits: key length (EC: 256, 384, 512)
};

// ---- Acceptance flags ------------------------------------------------------------
enum : std::uint32_t {
    QO_ACCEPT_DELETE_REQUEST = 0x1, // remove the pending request afterwards
    QO_ACCEPT_WRITE_TO_KEY = 0x2,   // store the certificate with its key (on the card)
    QO_ACCEPT_USER_ONLY = 0x100,    // install the user certificate only, not the chain
    QO_ACCEPT_NO_PIN = 0x1000       // do not use the PIN argument
};

// A key pair in `provider`: provider type above 0 an RSA key of the
// CryptoAPI kind with key spec 1 or 2, else a key-storage key (EC P-256,
// P-384 or P-521 for lengths 256, 384, 512; RSA otherwise; 2048 bits when
// no length is given). Software providers keep it in a new container
// (`container`, or a generated GUID-form name when null or empty); a card's
// provider generates it on the card (its PIN asked through the password
// dialog when `pin` is empty). 5005 unknown provider or bad key spec, 5071 /
// 5072 / 5070 the PIN's outcome, 5001 other failures. The key comes back as
// a private-key handle (type 6).
[[nodiscard]] int QoXCAPI_GenerateKeyPair(const char* container, const char* provider,
                                          std::int32_t providerType, std::uint32_t keySpec,
                                          std::uint32_t flags, const char* pin, QoHandle** key);

// A PKCS#10 request (base64 text) for a new key pair: subject from the DN
// text (UTF-8; "CN=..., OU=..., C=..."; "\," is a comma in a value),
// critical keyUsage (0x80 for a signature key, 0x30 for an exchange key),
// subjectAltName from its text when given ("DNS:..., Email:..., URI:...,
// msUPN:..., otherName:OID;UTF8:..."), signed with the signature algorithm
// that `hashName` and the key type give. The pending request, a
// self-signed certificate for the subject carrying the key's provider
// information, goes to the user's Request store. 5005 no provider, 5001 an
// empty or unreadable DN or SAN and other failures; on failure the new key
// is removed again.
[[nodiscard]] int QoXCAPI_CreatePKCS10(const char* dn, std::int32_t providerType,
                                       const char* provider, std::uint32_t keySpec,
                                       std::uint32_t flags, const char* subjectAltName,
                                       const char* hashName, const char* pin, const char* container,
                                       QoBlob* request);

// The DN text and the subjectAltName text as DER (X.500 Name, GeneralNames).
// 5001 when the text yields no attribute or cannot be read.
[[nodiscard]] int qoxCAPIParseDN(const char* dn, QoBlob* der);
[[nodiscard]] int qoxCAPIParseSubjectAltName(const char* text, QoBlob* der);

// Installs an issued certificate (text, or a PKCS#7 with its chain) next to
// its pending key: the certificate with the same public key in the Request
// store, else in My (5060 when there is none). The certificate takes the
// key's provider information and `friendlyName` (UTF-8, may be null) and
// goes to My (the machine's stores for a machine key), the chain to CA and
// its root to Root (the user confirms), unless QO_ACCEPT_USER_ONLY. With
// QO_ACCEPT_WRITE_TO_KEY a card key or key-storage key gets the certificate
// stored with it; with QO_ACCEPT_DELETE_REQUEST the pending request goes.
// `systemError` (may be null): 0 on success, 0x80070005 when access was
// denied, 0x80092009 otherwise.
[[nodiscard]] int QoXCAPI_AcceptPKCS7(const char* text, std::uint32_t flags, const char* pin,
                                      const char* friendlyName, std::uint32_t* systemError);

// A CA certificate (text) to the user's Root store when it issued itself
// (the user confirms; 5070 when declined), else to CA; one already there
// stays. 5040 not a certificate, 5060 other failures.
[[nodiscard]] int QoXCAPI_AcceptCert(const char* text);

// Copies the certificates of a provider's containers (those of `container`
// only, when given) into the user's personal store; 5010 when none was
// copied. Unregistering removes from the personal store every certificate
// whose key-provider information names exactly that provider (and
// container); 5010 when none was removed.
[[nodiscard]] int QoXCAPI_RegisterCertificate(const char* provider, const char* container,
                                              std::uint32_t cspFlags);
[[nodiscard]] int QoXCAPI_UnRegisterCertificate(const char* provider, const char* container);

// Deletes the selected certificate of the user's personal store (the file
// store with 0x400000; with `provider`, a certificate of that provider's
// containers) with its key container (on a card: its objects) and its
// pending request. 5066 when the certificate cannot be removed.
[[nodiscard]] int QoXCAPI_DeleteUsrCert(const char* subject, std::uint32_t flags,
                                        std::uint32_t keyUsage, const char* provider);

// The name of provider `index` of `providerType` (0 or less: key storage
// providers); a card's providers only while a token is present. 5001 past
// the end. The name is malloc'd (free with qoxCAPIFree).
[[nodiscard]] int QoXCAPI_EnumProviders(std::int32_t providerType, std::uint32_t index,
                                        char** name);
