// The second firm's configuration record: its checks, its stored form in
// the user's registry, and the configuration dialog around it.
#include <cstdio>
#include <cstring>
#include <string>

#include "internal.h"
#include "platform/check.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/secure_wipe.h"
#include "qocapi/encryption.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qocapi_state.h"
#include "qocapi/qoxcrypt.h"
#include "qocapi/signing.h"
#include "wpz_internal.h"

namespace {

// The separator is the four characters bracket, tab, bracket. The encoder refuses a folder or
// password that contains this sequence, so the decoder can split the text on it without ambiguity.
constexpr const char kSeparator[] = "[\t]";
// sizeof also counts the terminating NUL, so this is 4, the number of characters appended between
// fields and skipped when parsing.
constexpr std::size_t kSeparatorLength = sizeof kSeparator - 1;
// A pass phrase from the registry is used only when it is exactly this long. Any other length
// falls back to the built-in default.
constexpr std::size_t kPassphraseLength = 17;
constexpr std::size_t kMaxValueName = 64;
constexpr std::uint32_t kRecordCipher = 2; // triple DES
// The default the README documents.
constexpr const char kDefaultPassphrase[] = "KELVANE1WPZCONFIG";
// Keeps the default in step with the exact-length check in recordPassphrase.
static_assert(sizeof kDefaultPassphrase - 1 == kPassphraseLength);

// These are the only characters allowed in user IDs and registry value names, so spaces, path
// separators and non-ASCII bytes all fail.
bool isNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '@';
}

// Fails on empty text or on text longer than maxLength; otherwise every character must pass
// isNameCharacter.
bool isName(const std::string& text, std::size_t maxLength) {
    if (text.empty() || text.size() > maxLength)
        return false;
    for (char c : text)
        if (!isNameCharacter(c))
            return false;
    return true;
}

// Reads the pass phrase from the current user's settings key. When the value is missing the
// default is used silently; when it is present but is not a string of the right length, that is
// logged and the default is used too.
void recordPassphrase(kelvane::SecretBuffer& out) {
    using namespace qo::platform;
    RegValue value;
    const RegStatus read =
        regGetValue(Hive::CurrentUser, kQoWpzSettingsKey, kQoWpzPassphraseValue, value);
    if (read == RegStatus::Ok && value.type == RegValue::Type::String &&
        value.text.size() == kPassphraseLength) {
        out = kelvane::SecretBuffer(value.text);
        // Wipes the registry copy once the secret buffer holds the pass phrase.
        wipeSecret(value.text.data(), value.text.size());
        return;
    }
    // Logs only when the read succeeded but the value was unusable. NotFound and other registry
    // failures fall back without a message.
    if (read == RegStatus::Ok)
        QO_LOG_TEXT("rqxCAPIGetWPZPlaintext",
                    "WpzRecordPassphrase is not 17 characters; the default is used");
    out = kelvane::SecretBuffer(std::string(kDefaultPassphrase));
}

// The record's key: the pass phrase's key with the component's fixed IV.
int recordKey(qocapi::UniqueHandle& key) {
    kelvane::SecretBuffer passphrase;
    recordPassphrase(passphrase);
    // The key is derived again on every call, and the pass phrase buffer goes out of scope right
    // after.
    return qoxCAPIPasswordKey(kRecordCipher, passphrase.data(), passphrase.size(), key.put());
}

bool holdsSeparator(std::string_view text) {
    // Searches for the whole four-character sequence, so a lone tab in a folder or password is
    // allowed.
    return text.find(kSeparator) != std::string_view::npos;
}

std::string configKey(const std::string& userId) {
    char key[128];
    // snprintf truncates the key to 127 characters instead of overflowing the buffer.
    std::snprintf(key, sizeof key, kQoWpzConfigKeyFormat, userId.c_str());
    return key;
}

std::u16string utf16Of(const std::string& text) {
    std::u16string out;
    // If the conversion fails, the result is an empty string rather than an error status.
    if (char16_t* converted = qocapi::utf8ToUtf16(text)) {
        out = converted;
        qoxCAPIFree(converted);
    }
    return out;
}

// Where the dialog starts when the user has set no folder yet.
std::string defaultFolder(const std::string& userId) {
    return qo::platform::documentsFolder() + "/ekey/940/" + userId + "/S";
}

} // namespace

// Keeps only the part of the user ID before the first space, so "abc def" becomes "abc", then
// checks it against the name rules and kQoWpzMaxUserId. `out` is cleared first, so it stays empty
// on any failure.
int qoxCAPIWpzUserId(const char* userId, std::string& out) {
    out.clear();
    if (userId == nullptr)
        return kStatusBadArgument;
    std::string id(userId);
    if (const std::size_t space = id.find(' '); space != std::string::npos)
        id.resize(space);
    if (!isName(id, kQoWpzMaxUserId))
        return kStatusBadArgument;
    out = std::move(id);
    return kStatusOk;
}

int qoxCAPIWpzValueName(const char* valueName) {
    return valueName != nullptr && isName(valueName, kMaxValueName) ? kStatusOk
                                                                    : kStatusBadArgument;
}

// Builds the plain record as folder, separator, password, separator, mode byte, separator;
// encrypts it with the record key; and base64-encodes the result. The password appears only in the
// stored mode; in the other modes that field is left empty.
int rqxCAPIGetWPZEncodeCipher(const QoWpzRecord& record, std::string& stored) {
    // Cleared first so that `stored` is empty on every failure path.
    stored.clear();
    const bool modeKnown = record.mode == QO_WPZ_MODE_STORED ||
                           record.mode == QO_WPZ_MODE_FIRST_USE ||
                           record.mode == QO_WPZ_MODE_EVERY_USE;
    const std::string_view password(record.password.data(), record.password.size());
    // Both checks come before the record is built, because an embedded separator would shift the
    // fields when the text is decoded.
    if (!modeKnown || record.folder.size() > kQoWpzMaxFolder ||
        password.size() > kQoWpzMaxPassword || holdsSeparator(record.folder) ||
        holdsSeparator(password))
        return kStatusBadArgument;
    // Only mode 1 keeps the password; the other modes ask for it.
    kelvane::SecretBuffer plain;
    plain.append(record.folder.data(), record.folder.size());
    plain.append(kSeparator, kSeparatorLength);
    if (record.mode == QO_WPZ_MODE_STORED)
        plain.append(password.data(), password.size());
    plain.append(kSeparator, kSeparatorLength);
    // The mode is stored as one raw byte, which the decoder reads at the position just after the
    // second separator.
    plain.append(&record.mode, 1);
    plain.append(kSeparator, kSeparatorLength);

    qocapi::UniqueHandle key;
    qocapi::UniqueBlob cipher;
    qocapi::UniqueBlob text;
    int status = recordKey(key);
    // Each step runs only if the one before it succeeded, so the first failing status is the one
    // returned.
    if (status == kStatusOk)
        status = qoxCAPICipherBuffer(key.get(), true,
                                     reinterpret_cast<const unsigned char*>(plain.data()),
                                     plain.size(), cipher.put());
    if (status == kStatusOk)
        status = qobase64_encode(cipher.data(), cipher.size(), text.put());
    if (status != kStatusOk)
        return status;
    // One line: the registry value is read back whole.
    for (char c : text.view())
        if (c != '\n')
            stored.push_back(c);
    return kStatusOk;
}

// Undoes the encoding in rqxCAPIGetWPZEncodeCipher: base64-decode, decrypt with the same key, then
// split the text on three separators. `record` is changed only when every check passes.
int rqxCAPIGetWPZPlaintext(const char* stored, QoWpzRecord& record) {
    if (stored == nullptr)
        return kStatusBadArgument;
    qocapi::UniqueBlob cipher;
    qocapi::UniqueBlob plain;
    qocapi::UniqueHandle key;
    int status = qobase64_decode(stored, std::strlen(stored), cipher.put());
    // An empty decode counts as malformed and is never passed on to decryption.
    if (status == kStatusOk && cipher.size() == 0)
        status = kStatusMalformedText;
    if (status == kStatusOk)
        status = recordKey(key);
    if (status == kStatusOk)
        status = qoxCAPICipherBuffer(key.get(), false, cipher.data(), cipher.size(), plain.put());
    if (status != kStatusOk)
        return status;
    // folder [\t] password [\t] mode [\t]
    const std::string_view text = plain.view();
    const std::size_t first = text.find(kSeparator);
    // Each search starts just past the previous separator. Once one search gives npos, every later
    // position stays npos.
    const std::size_t second =
        first == std::string_view::npos ? first : text.find(kSeparator, first + kSeparatorLength);
    const std::size_t third = second == std::string_view::npos
                                  ? second
                                  : text.find(kSeparator, second + kSeparatorLength);
    // Exactly one character must sit between the second and third separators. For example, with
    // "ab[\t]pw[\t]M[\t]", first is 2, second is 8, and third must be 13 (8+4+1). The password
    // length is second-first-4, which is 2 here.
    if (third == std::string_view::npos || third != second + kSeparatorLength + 1 ||
        first > kQoWpzMaxFolder || second - first - kSeparatorLength > kQoWpzMaxPassword)
        return kStatusMalformedText;
    const char mode = text[second + kSeparatorLength];
    if (mode != QO_WPZ_MODE_STORED && mode != QO_WPZ_MODE_FIRST_USE &&
        mode != QO_WPZ_MODE_EVERY_USE)
        return kStatusMalformedText;
    // Any text after the third separator is ignored.
    record.folder.assign(text.substr(0, first));
    const std::string_view password =
        text.substr(first + kSeparatorLength, second - first - kSeparatorLength);
    // The old password is wiped before the new one is appended, so nothing from the previous value
    // remains.
    record.password.wipe();
    record.password.append(password.data(), password.size());
    record.mode = mode;
    return kStatusOk;
}

// NotFound becomes kStatusNoCertificate, which callers read as "nothing configured yet". A value
// that is not a string is malformed text, and any other registry failure is a system failure.
int qoxCAPIReadWpzRecord(const std::string& userId, const char* valueName, QoWpzRecord& record) {
    using namespace qo::platform;
    if (qoxCAPIWpzValueName(valueName) != kStatusOk)
        return kStatusBadArgument;
    RegValue value;
    const RegStatus read = regGetValue(Hive::CurrentUser, configKey(userId), valueName, value);
    if (read == RegStatus::NotFound)
        return kStatusNoCertificate;
    if (read != RegStatus::Ok || value.type != RegValue::Type::String)
        return read == RegStatus::Ok ? kStatusMalformedText : kStatusSystemFailure;
    const int status = rqxCAPIGetWPZPlaintext(value.text.c_str(), record);
    // The stored text is wiped whatever the result of decoding.
    wipeSecret(value.text.data(), value.text.size());
    return status;
}

int qoxCAPIWriteWpzRecord(const std::string& userId, const char* valueName,
                          const QoWpzRecord& record) {
    using namespace qo::platform;
    if (qoxCAPIWpzValueName(valueName) != kStatusOk)
        return kStatusBadArgument;
    std::string stored;
    int status = rqxCAPIGetWPZEncodeCipher(record, stored);
    if (status != kStatusOk) {
        QO_LOG_TEXT("QoCAPI_CertConfig", "rqxCAPIGetWPZEncodeCipher fail");
        return status;
    }
    // The value is written under the per-user key from configKey, so each user ID keeps its own
    // records.
    if (regSetValue(Hive::CurrentUser, configKey(userId), valueName, RegValue::string(stored)) !=
        RegStatus::Ok) {
        QO_LOG_TEXT("QoCAPI_CertConfig", "rqxCAPISetRegValue fail");
        return kStatusSystemFailure;
    }
    return kStatusOk;
}

int qoxCAPIWpzCheckFile(const std::string& userId, const QoWpzRecord& record) {
    const std::u16string path = utf16Of(record.folder + "/" + kQoWpzFileName);
    qocapi::UniqueBlob bytes;
    int status = QoCAPI_readFileAndHash(path.c_str(), 0, bytes.put());
    qocapi::UniqueXHandle p12;
    qocapi::UniqueXHandle cert;
    if (status == kStatusOk)
        status = QoXCrypt_DecodeObject(QOX_PKCS12, bytes.data(), bytes.size(), 0, p12.put());
    if (status == kStatusOk)
        status = QoXCrypt_P12Unpack(p12.get(), record.password.c_str());
    if (status == kStatusOk)
        status = QoXCrypt_P12GetUserCertificate(p12.get(), 0, cert.put());
    if (status == kStatusOk)
        status = QoXCrypt_ValidateCertificate(cert.get(), ("CN=" + userId).c_str());
    return status;
}

// The dialog works on a copy, so the caller's record is replaced only when the dialog succeeds,
// the edited values are within limits and the file check passes.
int rqSetCertConfig(const std::string& userId, QoWpzRecord& record) {
    const QoCertConfigDialogFn dialog = qoxCAPICertConfigDialogHook();
    if (dialog == nullptr) {
        QO_LOG_TEXT("rqSetCertConfig", "no configuration dialog");
        return kStatusSystemFailure;
    }
    if (record.folder.empty())
        record.folder = defaultFolder(userId);
    QoWpzRecord edited;
    edited.folder = record.folder;
    edited.password.append(record.password.data(), record.password.size());
    edited.mode = record.mode;
    int status = dialog(qoxCAPIParentWindow(), userId, edited);
    // The values the dialog returns are checked again here; an empty folder is refused as well.
    if (status == kStatusOk && (edited.folder.empty() || edited.folder.size() > kQoWpzMaxFolder ||
                                edited.password.size() > kQoWpzMaxPassword))
        status = kStatusBadArgument;
    if (status == kStatusOk)
        status = qoxCAPIWpzCheckFile(userId, edited);
    if (status != kStatusOk)
        return status;
    record = std::move(edited);
    return kStatusOk;
}

// Reads the existing record (an absent one is fine), runs the dialog and writes back only what the
// dialog and file check accepted.
int QoCAPI_CertConfig(const char* userId, const char* valueName, std::uint32_t flags) {
    (void)flags; // the dialog is the whole operation; the flags choose nothing here
    std::string id;
    if (qoxCAPIWpzUserId(userId, id) != kStatusOk || qoxCAPIWpzValueName(valueName) != kStatusOk)
        return kStatusBadArgument;
    QoWpzRecord record;
    int status = qoxCAPIReadWpzRecord(id, valueName, record);
    if (status == kStatusNoCertificate) {
        status = kStatusOk; // nothing set yet
    } else if (status != kStatusOk) {
        QO_LOG_TEXT("QoCAPI_CertConfig", "rqxCAPIGetWPZPlaintext fail");
        return status;
    }
    // A password is kept only in the stored mode; in the other modes it is wiped so the dialog
    // does not offer one from the record.
    if (record.mode != QO_WPZ_MODE_STORED)
        record.password.wipe();
    status = rqSetCertConfig(id, record);
    if (status != kStatusOk) {
        QO_LOG_TEXT("QoCAPI_CertConfig", "rqSetCertConfig fail");
        return status;
    }
    return qoxCAPIWriteWpzRecord(id, valueName, record);
}
