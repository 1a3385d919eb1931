// Certificate stores and selection, private keys and certificate
// information of the crypto layers. Every operation returns 0 or a status of
// kelvane/status_codes.h; failing system calls are logged
// ("%s:%d:\n%s:%s:%x") before the status is returned. "Out" handles and
// buffers are new and belong to the caller.
//
// Texts are 8-bit strings in the component's code page; certificate texts
// that the platform holds (names, provider and container names) are UTF-8.
#pragma once

#include <cstdint>

#include "qocapi/handle.h"

// ---- Store flags (QoXCAPI_LoadStore) ----------------------------------------
enum : std::uint32_t {
    QO_STORE_USER_ROOT_SHORTCUT = 0x1,
    QO_STORE_USER_CA_SHORTCUT = 0x2,
    QO_STORE_USER_MY_SHORTCUT = 0x4,
    QO_STORE_USER_ADDRESSBOOK_SHORTCUT = 0x8,
    QO_STORE_MACHINE_ROOT = 0x10,
    QO_STORE_MACHINE_CA = 0x20,
    QO_STORE_MACHINE_MY = 0x40,
    QO_STORE_MACHINE_ADDRESSBOOK = 0x80,
    QO_STORE_USER_ROOT = 0x100,
    QO_STORE_USER_CA = 0x200,
    QO_STORE_USER_MY = 0x400,
    QO_STORE_USER_ADDRESSBOOK = 0x800,
    QO_STORE_USER_REQUEST = 0x100000,
    QO_STORE_FILE = 0x400000,
    QO_STORE_OPEN_WRITABLE = 0x80 // third argument of QoXCAPI_LoadStore
};

// ---- Selection flags --------------------------------------------------------
enum : std::uint32_t {
    QO_SELECT_INTERACTIVE = 0x1,
    QO_SELECT_TAKE_SINGLE = 0x2, // with 0x1; in qoxCAPIGetCertificates: sort by not-before
    QO_SELECT_BY_NOT_AFTER = 0x4,
    QO_SELECT_EARLIER = 0x8,
    QO_SELECT_VALID_NOW = 0x10,
    QO_SELECT_MACHINE_MY = 0x40, // QoXCAPI_GetUserCertificate
    QO_SELECT_SUBSTRING = 0x80000,
    QO_SELECT_FILE_STORE = 0x400000, // QoXCAPI_GetUserCertificate
    QO_PKCS12_NO_PROMPT = 0x1000,    // QoXCAPI_LoadStoreFromPKCS12
    QO_CSP_VERIFY_CONTEXT = 0x80,    // QoXCAPI_LoadStoreFromCSP
    QO_CSP_NO_SIGNATURE_KEYS = 0x20  // QoXCAPI_LoadStoreFromCSP
};

// Key-usage mask bits (the first byte of the X.509 key usage).
enum : std::uint32_t {
    QO_KU_DIGITAL_SIGNATURE = 0x80,
    QO_KU_NON_REPUDIATION = 0x40,
    QO_KU_KEY_ENCIPHERMENT = 0x20,
    QO_KU_DATA_ENCIPHERMENT = 0x10,
    QO_KU_KEY_AGREEMENT = 0x08
};

// ---- Stores -----------------------------------------------------------------

// Opens one store per set bit, in the order of the flag table. `openFlags`
// with 0x80 opens the system stores (0x10 and above) writable; the shortcut
// stores (0x1 to 0x8) are always writable. The file store (0x400000) is
// skipped when its file does not exist. 5005 for no flags or a null output;
// a store that fails closes all: 5206 for access denied, else 5001.
[[nodiscard]] int QoXCAPI_LoadStore(std::uint32_t storeFlags, QoHandle** out,
                                    std::uint32_t openFlags);
// The file store alone; 5010 when it cannot be opened.
[[nodiscard]] int QoXCAPI_LoadStoreFromStoreFile(QoHandle** out);
// A temporary store from PKCS#12 bytes; its keys stay in memory. An empty
// password without QO_PKCS12_NO_PROMPT is asked for through the password
// dialog hook (qocapi_state.h). 5071 wrong password, 5070 cancelled, 5046
// malformed, 5206 access denied, 5001 otherwise.
[[nodiscard]] int QoXCAPI_LoadStoreFromPKCS12(const unsigned char* data, std::size_t length,
                                              const char* password, std::uint32_t flags,
                                              QoHandle** out);
// A memory store of the certificates held in the provider's key containers,
// each with key-provider information naming its container. `container`
// (may be null) keeps only the container of exactly that name. 5203 when
// the provider cannot be used, 5902 when a token went away while read.
[[nodiscard]] int QoXCAPI_LoadStoreFromCSP(const char* provider, const char* container,
                                           std::uint32_t flags, QoHandle** out);

// ---- Filters and selection ----------------------------------------------------

// One subject alternative (clauses separated by line feeds) against the
// certificate's subject: 0 matches, 5014 does not, 5045 / 5003 / 5901 for a
// filter that cannot be read.
[[nodiscard]] int qoxCAPIValidateCertSubjectA(const char* filter, const QoCertContext* cert,
                                              std::uint32_t flags);
// Issuer filter (alternatives separated by TAB, the first match wins).
[[nodiscard]] int qoxCAPIValidateCertIssuer(const char* filter, const QoCertContext* cert,
                                            std::uint32_t flags);
// subjectAltName filter ("type:value" clauses separated by commas); 5050 when
// the certificate has no subjectAltName.
[[nodiscard]] int qoxCAPIValidateCertSubjectAltName(const char* filter, const QoCertContext* cert);

// Exactly one certificate of the store set (type 8).
[[nodiscard]] int qoxCAPIGetCertificate(const QoHandle* storeSet, const char* subject,
                                        const char* issuer, const char* subjectAltName,
                                        std::uint32_t flags, std::uint32_t keyUsage,
                                        QoHandle** out);
// Every match (or the user's picks with 0x1), without duplicates, sorted as
// the flags say. Free with qoxCAPIReleaseHandles.
[[nodiscard]] int qoxCAPIGetCertificates(const QoHandle* storeSet, const char* subject,
                                         std::uint32_t flags, std::uint32_t keyUsage,
                                         QoHandle*** out, std::uint32_t* count);
// The user's (or, with 0x40, the machine's) personal store, or the file store
// with 0x400000. The key-usage mask applies while the key-usage switch is on.
[[nodiscard]] int QoXCAPI_GetUserCertificate(const char* subject, const char* issuer,
                                             const char* subjectAltName, std::uint32_t flags,
                                             std::uint32_t keyUsage, QoHandle** out);
[[nodiscard]] int QoXCAPI_GetUserCertificates(const char* subject, std::uint32_t flags,
                                              std::uint32_t keyUsage, QoHandle*** out,
                                              std::uint32_t* count);
// Certificates of a provider's containers; the provider store is read with
// 0x80 combined with `cspFlags` (0x20: ignore signature keys).
[[nodiscard]] int QoXCAPI_GetCSPCertificates(const char* provider, const char* subject,
                                             std::uint32_t flags, std::uint32_t keyUsage,
                                             std::uint32_t cspFlags, QoHandle*** out,
                                             std::uint32_t* count);

// ---- Private keys -------------------------------------------------------------

// The private key of a certificate handle as a type-6 handle: 5204 without
// key-provider information, 5203 when the key cannot be opened, 5060 when
// its public key differs from the certificate's.
[[nodiscard]] int QoXCAPI_GetPrivateKey(const QoHandle* cert, QoHandle** out);
// ---- Certificate information ------------------------------------------------------
// Each takes a certificate handle, or (when the handle is null) a certificate
// as text (PEM or base64). Texts come back malloc'd (free with qoxCAPIFree).

// Serial number as big-endian bytes (DER content), or with 0x1000 as
// upper-case hex text.
[[nodiscard]] int QoXCAPI_CertGetSerialNumber(const QoHandle* cert, const char* certText,
                                              std::uint32_t flags, QoBlob* out);
// Subject (or issuer) name as text: X.500 form, last RDN first, ", " between
// RDNs, no quoting, multi-valued RDNs joined by a space. UTF-8.
[[nodiscard]] int GetCertSubject(const QoHandle* cert, const char* certText, bool issuer,
                                 char** out);
[[nodiscard]] int GetCertSubjectW(const QoHandle* cert, const char* certText, bool issuer,
                                  char16_t** out);
// One subject attribute chosen by selector flag (0x10000 CN, 0x20000 e-mail,
// 0x40000 O, 0x80000 OU, 0x100000 C, 0x200000 serialNumber): 5005 when none
// is set, 5001 when the certificate has no such attribute.
[[nodiscard]] int QoXCAPI_CertGetSubjectCNU(const QoHandle* cert, const char* certText,
                                            std::uint32_t flags, char16_t** out);
// "%04d%02d%02d%02d%02d%02d%c%02d%02d"; flags non-zero: local time.
[[nodiscard]] int QoXCAPI_CertGetNotBefore(const QoHandle* cert, const char* certText,
                                           std::uint32_t flags, char** out);
[[nodiscard]] int QoXCAPI_CertGetNotAfter(const QoHandle* cert, const char* certText,
                                          std::uint32_t flags, char** out);
// From the key-provider information; 5001 when there is none. Either output
// may be null.
[[nodiscard]] int QoXCAPI_CertGetProviderName(const QoHandle* cert, const char* certText,
                                              char** provider, char** container);
[[nodiscard]] int QoXCAPI_CertGetContainerName(const QoHandle* cert, const char* certText,
                                               char** container);
