// The second firm's sign flow: a user's signing certificate comes either
// from the stores (chosen by organisational unit) or from a password-
// protected PKCS#12 file "certsig.p12" whose folder, password and password
// mode the user sets once in the configuration dialog. The record is kept,
// enciphered, in the user's registry. Every operation returns 0 or a
// status of kelvane/status_codes.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kelvane/secret.h"
#include "qocapi/handle.h"

// ---- Certificate-source flags (on top of the selection and sign flags) ----------
enum : std::uint32_t {
    QO_WPZ_PKCS12 = 0x1000000,           // sign with the PKCS#12 file, not the stores
    QO_WPZ_DIALOG_FIRST = 0x2000000,     // mode 2: run the configuration dialog first
    QO_WPZ_CONFIGURE_ONLY = 0x4000000,   // only run the configuration dialog
    QO_WPZ_PREFER_NEWER_CA = 0x40000000, // stores: the newer of the MZT and LVTN certificates
};

// The password modes of the record.
enum : char {
    QO_WPZ_MODE_STORED = '1',    // the password is kept and never asked again
    QO_WPZ_MODE_FIRST_USE = '2', // asked at the first signature after each start
    QO_WPZ_MODE_EVERY_USE = '3', // asked for every signature
};

// Where the record lives: "SOFTWARE\Brellix\CA_Config\<user ID>" of the
// current user, in the string value the caller names.
inline constexpr const char* kQoWpzConfigKeyFormat = "SOFTWARE\\Brellix\\CA_Config\\%s";
// The value name the second firm's members use.
inline constexpr const char* kQoWpzConfigName = "WPZ";
// The file looked for in the configured folder.
inline constexpr const char* kQoWpzFileName = "certsig.p12";
// A user ID: at most this many bytes once cut at its first space.
inline constexpr std::size_t kQoWpzMaxUserId = 19;
inline constexpr std::size_t kQoWpzMaxFolder = 255;
inline constexpr std::size_t kQoWpzMaxPassword = 127;

// The settings that protect the record (current user, under
// "Software\MZTKelvane\Component"): the pass phrase "WpzRecordPassphrase",
// 17 characters, and as IV the first 8 bytes of the password-based
// members' "PasswordCipherIV" (encryption.h). The defaults are in the
// README; a value of another form counts as none. They hide the record
// from a casual look, nothing more: anyone who can read the user's
// registry and this installation's settings can read the record.
inline constexpr const char* kQoWpzSettingsKey = "Software\\MZTKelvane\\Component";
inline constexpr const char* kQoWpzPassphraseValue = "WpzRecordPassphrase";

// The configuration record: folder of certsig.p12, its password (empty
// unless mode 1) and the password mode.
struct QoWpzRecord {
    std::string folder;
    kelvane::SecretBuffer password;
    char mode = QO_WPZ_MODE_FIRST_USE;
};

// The configuration dialog: shows `userId` (already cut at its first
// space), the record's folder, password and mode, and lets the user edit
// them. 0 with the edited record, 5070 cancelled, 5078 time ran out, 5001
// the dialog could not be shown. The caller checks the chosen file.
using QoCertConfigDialogFn = int (*)(std::uintptr_t ownerWindow, const std::string& userId,
                                     QoWpzRecord& record);
// Without a hook the configuration dialog answers 5001.
void qoxCAPISetCertConfigDialog(QoCertConfigDialogFn dialog);

// The user ID as the flow uses it: cut at the first space; 5005 when what
// remains is empty, longer than kQoWpzMaxUserId, or holds anything but
// ASCII letters, digits, "-", "_", "." and "@", so that it can name
// neither another registry key nor another filter clause. Value names are
// held to the same characters (at most 64).
[[nodiscard]] int qoxCAPIWpzUserId(const char* userId, std::string& out);
[[nodiscard]] int qoxCAPIWpzValueName(const char* valueName);

// The stored text of a record and back: base64 of the triple-DES-CBC
// encryption of "folder[\t]password[\t]mode[\t]" under the settings above.
// 5005 for a record out of bounds; reading gives 5064 for text that does
// not decrypt and 5045 for a plaintext without the three fields.
[[nodiscard]] int rqxCAPIGetWPZPlaintext(const char* stored, QoWpzRecord& record);
[[nodiscard]] int rqxCAPIGetWPZEncodeCipher(const QoWpzRecord& record, std::string& stored);

// Reads and writes the record of a user ID. Reading: 5010 when there is
// none. Writing: 5001 when the registry cannot be written.
[[nodiscard]] int qoxCAPIReadWpzRecord(const std::string& userId, const char* valueName,
                                       QoWpzRecord& record);
[[nodiscard]] int qoxCAPIWriteWpzRecord(const std::string& userId, const char* valueName,
                                        const QoWpzRecord& record);

// Runs the configuration dialog on `record` and checks the chosen folder's
// certsig.p12 with the typed password: it must open (5071 wrong password)
// and its certificate's subject must hold "CN=<user ID>" (5014); file
// errors 5902 to 5906. 5070 cancelled.
[[nodiscard]] int rqSetCertConfig(const std::string& userId, QoWpzRecord& record);

// Reads the record (none is fine), runs the dialog and saves the record.
[[nodiscard]] int QoCAPI_CertConfig(const char* userId, const char* valueName, std::uint32_t flags);

// The organisational unit the second firm's sign members chose for the
// flow (null or empty: none). Process-wide, as the members share it.
void QoCAPI_WPZSetOrganisationalUnit(const char* unit);
const char* QoCAPI_WPZOrganisationalUnit();

// PKCS#7 signature of `data` for the user: from the stores or from the
// PKCS#12 file, as the flags say. Base64 text result. The caller shows
// the user a failure other than 5070.
[[nodiscard]] int QoCAPI_WPZSign(const char* userId, const char* valueName,
                                 const unsigned char* data, std::size_t length, std::uint32_t flags,
                                 std::uint32_t hashCode, std::uint32_t keyUsage, QoBlob* out);

// The raw signature for the user (base64 text), with the signer's serial
// number (upper-case hexadecimal text) and certificate (base64 text).
[[nodiscard]] int QoCAPI_WPZPureSign(const char* userId, const char* valueName,
                                     const unsigned char* data, std::size_t length,
                                     std::uint32_t flags, std::uint32_t hashFlags,
                                     std::uint32_t keyUsage, QoBlob* signature,
                                     std::string& serialHex, QoBlob* certificate);

// Signs with the PKCS#12 file's key 0 and certificate 0 through the cache of
// opened files. Base64 text result.
[[nodiscard]] int Qo_WPZ_Crypt_P12Sign(const char* userId, const unsigned char* pkcs12,
                                       std::size_t pkcs12Length, const char* password,
                                       const unsigned char* data, std::size_t length,
                                       std::uint32_t flags, std::uint32_t hashCode, QoBlob* out);

// Forgets every opened PKCS#12 file (keys wiped). The component calls it
// when an object is released.
void QoCAPI_WPZClearCache();
