// PKCS#12 files in and out of the crypto layers: import into the user's or
// the machine's stores with each key in a software container or onto a
// card, export of a certificate with its key (and chain), re-protection,
// counting and checking. Every operation returns 0 or a status of
// kelvane/status_codes.h; outputs follow the QoBlob convention of handle.h.
//
// Failures leave nothing behind: an import that fails part-way removes the
// containers and certificates it had added, and reading a file to count,
// check or re-protect it never writes a key anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qocapi/handle.h"

// ---- Import flags ----------------------------------------------------------------
enum : std::uint32_t {
    QO_P12_EXPORTABLE = 0x1,       // the imported key may be exported again
    QO_P12_USER_PROTECTED = 0x2,   // the key opens only with the file's password
    QO_P12_MACHINE_KEYSET = 0x4,   // the key goes to the machine's key set
    QO_P12_USER_KEYSET = 0x8,      // the key goes to the user's key set (the default)
    QO_P12_STRONG_PASSWORD = 0x40, // the password prompt enforces the password rules
    QO_P12_NO_PROMPT = 0x1000,     // never prompt; an empty password is none
    QO_P12_FILE_STORE = 0x400000   // the component's file store instead of the system stores
};

// ---- Export flags (on top of the selection flags of qoxcapi.h) ---------------------
enum : std::uint32_t {
    QO_EXPORT_CHAIN = 0x200 // the certificate's chain from the Root and CA stores as well
};

// Imports every certificate of the file into the stores of `storeFlags`
// (0x7: the user's Root, CA and My) by class: a certificate with its key to
// My (replacing an equal one), a self-signed issuer of another certificate
// to Root (the user confirms it), another issuer to CA, anything else to
// AddressBook. Each key goes into a new software container (exportable with
// QO_P12_EXPORTABLE, protected by the file's password with
// QO_P12_USER_PROTECTED, the machine's key set with QO_P12_MACHINE_KEYSET).
// `friendlyName` (UTF-8; null or empty: the file's own, else the common
// name) names the keyed certificates. Importing a certificate again replaces
// its entry, and the software container of the replaced entry goes. An empty password without
// QO_P12_NO_PROMPT is asked for. 5071 wrong password, 5070 cancelled, 5046 not a PKCS#12 file, 5204
// a file without any private key, 5206 a store or key set the user may not write, 5001 other
// failures; on failure nothing of the file remains. With QO_P12_FILE_STORE the certificates and
// keys become the component's file store (replacing it) instead.
[[nodiscard]] int QoXCAPI_ImportPKCS12(std::uint32_t storeFlags, const unsigned char* data,
                                       std::size_t length, const char* password,
                                       const char* friendlyName, std::uint32_t flags);

// The same, telling the friendly names of the certificates imported with
// their keys (for the command-line import).
[[nodiscard]] int qoxCAPIImportPKCS12(std::uint32_t storeFlags, const unsigned char* data,
                                      std::size_t length, const char* password,
                                      const char* friendlyName, std::uint32_t flags,
                                      std::vector<std::string>* imported);

// The first certificate of the file whose private key opens, with that key
// (held in memory only). Password as QoXCAPI_ImportPKCS12; 5204 when no
// certificate of the file has its key.
[[nodiscard]] int QoXCAPI_DecodeP12(const unsigned char* data, std::size_t length,
                                    const char* password, std::uint32_t flags, QoHandle** cert,
                                    QoHandle** key);

// Writes the key of `key` (from QoXCAPI_DecodeP12), its public key and the
// certificate onto the card of the token provider `provider`, under one
// CKA_ID, and makes the certificate's key-provider information name it.
// `pin` (may be null) logs in; a card that needs its PIN without one asks
// through the password dialog. No software copy of the key is made. 5203
// the provider is not a card's or no card is present, 5065 the card refused
// the key (full, write-protected), 5070 / 5071 / 5072 the PIN's outcome;
// on failure the card is left as it was.
[[nodiscard]] int QoXCAPI_ImportP12ToCSP(const unsigned char* certDer, std::size_t certLength,
                                         const char* pin, const char* provider,
                                         const QoHandle* key);

// A PKCS#12 of the selected certificate (QoXCAPI_GetUserCertificate with the
// subject filter, flags and key-usage mask) with its private key, and with
// QO_EXPORT_CHAIN its chain from the Root and CA stores (the machine's with
// 0x40). An empty password without QO_P12_NO_PROMPT is asked for. The file
// is protected with AES-256-CBC and PBKDF2 (HMAC-SHA-256) and a SHA-256 MAC,
// which current OpenSSL and browsers read; the current user's registry
// value "Pkcs12LegacyExport" (DWORD 1) under "Software\MZTKelvane\Component"
// asks for the older triple-DES / RC2-40 / SHA-1 protection instead.
// 5204 no key, 5205 a key that may not be exported.
[[nodiscard]] int QoXCAPI_ExportPKCS12(const char* subject, std::uint32_t flags,
                                       std::uint32_t keyUsage, const char* password, QoBlob* out);

// The same file protected by a new password: every certificate and key it
// held, with their friendly names and key identifiers. 5071 wrong old
// password; an empty new password is asked for.
[[nodiscard]] int QoXCAPI_ChangeP12Password(const unsigned char* data, std::size_t length,
                                            const char* oldPassword, const char* newPassword,
                                            QoBlob* out);

// The number of certificates in the file.
[[nodiscard]] int QoXCAPI_PFXCertCount(const unsigned char* data, std::size_t length,
                                       const char* password, std::uint32_t* count);

// 0 when a certificate of the file matches the subject filter, selection
// flags and key-usage mask (the selection's status otherwise).
[[nodiscard]] int QoXCAPI_CheckPFX(const unsigned char* data, std::size_t length,
                                   const char* password, const char* subject, std::uint32_t flags,
                                   std::uint32_t keyUsage);
