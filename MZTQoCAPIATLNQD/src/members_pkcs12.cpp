// PKCS#12 members: import into the user's stores or onto a card, export of
// a certificate with its key, re-protection, counting and checking. Files a
// page names follow the page-path policy; files the user picks in a file
// dialog are the user's own choice.
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "component_log.h"
#include "component_object.h"
#include "dialog/dialog_layer.h"
#include "page_files.h"
#include "platform/codepage.h"
#include "platform/folders.h"
#include "platform/secure_wipe.h"
#include "platform/unique_fd.h"
#include "qocapi/encryption.h"
#include "qocapi/pkcs12.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qoxcrypt.h"
#include "qocapi/signing.h"

namespace mztqocapi {

using qo::platform::kE_POINTER;
using qo::platform::kS_OK;

namespace {

// These labels appear in the PKCS#12 file dialogs and in the wrong-format message box.
constexpr const char* kPfxFilterLabel = "個人資訊交換";
constexpr const char* kExportTitle = "金鑰及憑證備份";
constexpr const char* kImportTitle = "憑證匯入";
constexpr const char* kFolderTitle = "請選擇憑證檔案路徑:";
constexpr const char* kNotPfxTitle = "Error Message";
constexpr const char* kNotPfxText =
    "此檔案非支援格式，請選擇 .pfx格式檔案。請關閉視窗後，重新匯入/匯出檔案。";
// The file name used in the user's chosen folder when the page gives none.
constexpr const char* kDefaultP12Name = "certsig.p12";
// The file a page leaves in the user's temporary folder with the secret
// that unwraps a PKCS#12 password.
constexpr const char* kWrapSecretFile = "jylq.3364Z2M3N690";
// A bit in the smart-card import's iFlags. When set, the password argument is the password itself;
// when clear, it is a wrapped password for unwrapPassword.
constexpr std::uint32_t kPasswordGiven = 0x10;
// The stores argument passed to both QoXCAPI_ImportPKCS12 calls.
constexpr std::uint32_t kImportStores = 0x7;
// The number of IV bytes at the front of a decoded wrapped password.
constexpr std::size_t kWrapIvLength = 8;

const unsigned char* bytesOf(const kelvane::SecretBuffer& buffer) {
    return reinterpret_cast<const unsigned char*>(buffer.c_str());
}

// The end of a PKCS#12 file dialog: a file of another type is explained in
// a message box.
int fileDialogStatus(int status) {
    // The message box is shown before the status is mapped, so the user sees it whichever member
    // called.
    if (status == kStatusNotPfxFile)
        (void)QoDlg_MessageBox(kNotPfxText, kNotPfxTitle, kelvane::dialog::MessageButtons::Ok,
                               kelvane::dialog::MessageIcon::Error);
    // Only these four outcomes pass through; any other dialog status becomes kStatusSystemFailure.
    if (status == kStatusOk || status == kStatusCancelled || status == kStatusNotPfxFile ||
        status == kStatusDialogTimeout)
        return status;
    return kStatusSystemFailure;
}

// Every PKCS#12 dialog starts on the desktop with the same type filter; only the title differs.
QoDlgFileDialog pfxDialog(const char* title) {
    QoDlgFileDialog dialog;
    dialog.title = title;
    dialog.initialFolder = qo::platform::desktopFolder();
    dialog.filterLabel = kPfxFilterLabel;
    return dialog;
}

// The whole of a file the user chose in a dialog (no page-path policy: the
// user named it), as bytes.
int readChosenFile(const std::string& path, kelvane::SecretBuffer& out) {
    qo::platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    // A file that will not open, a failed stat, or anything but a regular file all report
    // kStatusFileNotFound.
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return kStatusFileNotFound;
    out.wipe();
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        // A read interrupted by a signal is retried, not treated as an error.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            qo::platform::wipeSecret(chunk, sizeof chunk);
            return kStatusFileNotFound;
        }
        if (n == 0)
            break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    // The stack chunk held file bytes, so it is wiped on success as well as on error.
    qo::platform::wipeSecret(chunk, sizeof chunk);
    // An empty file is rejected with kStatusWrongHandleType.
    return out.empty() ? kStatusWrongHandleType : kStatusOk;
}

// A page's file, read whole under the page-path policy.
int readPageFile(Bstr path, qocapi::UniqueBlob& out) {
    // Passes flag 0 and the path as the page gave it.
    return QoCAPI_readFileAndHash(path, 0, out.put());
}

// Unwraps a PKCS#12 password that a page wrapped with a secret it left in
// the user's temporary folder: base64 of an 8-byte IV and the password
// encrypted with triple DES under a key from the secret (the password
// scheme's derivation). The secret file is removed whatever the outcome.
int unwrapPassword(const kelvane::SecretBuffer& wrapped, kelvane::SecretBuffer& password) {
    const std::string path = qo::platform::userTempFolder() + "/" + kWrapSecretFile;
    // Only the user's own regular file counts; a link is not followed.
    qo::platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    if (!fd)
        return kStatusDecryptFailed;
    kelvane::SecretBuffer secret;
    int status = kStatusDecryptFailed;
    // The secret counts only if it is a regular file owned by the effective user; otherwise status
    // stays kStatusDecryptFailed.
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
        char chunk[4096];
        ssize_t n;
        // Reads to the end of the file. n finishes at 0 after a full read and negative after an
        // error, which decides the status below.
        while ((n = ::read(fd.get(), chunk, sizeof chunk)) > 0)
            secret.append(chunk, static_cast<std::size_t>(n));
        qo::platform::wipeSecret(chunk, sizeof chunk);
        status = n == 0 ? kStatusOk : kStatusDecryptFailed;
    }
    // The descriptor is closed and the file unlinked before the status is checked, so an opened
    // secret file is removed even after a failed read.
    fd.reset();
    ::unlink(path.c_str());
    if (status != kStatusOk)
        return status;

    qocapi::UniqueBlob decoded;
    status = QoXCAPI_Decode(wrapped.c_str(), wrapped.size(), nullptr, decoded.put());
    // The decoded data must be longer than the IV. For example, 24 bytes give an 8-byte IV and 16
    // cipher bytes, while 8 bytes or fewer fail.
    if (status == kStatusOk && decoded.size() <= kWrapIvLength)
        status = kStatusDecryptFailed;
    qocapi::UniqueHandle key;
    // The triple-DES key is derived from the secret file's bytes.
    if (status == kStatusOk)
        status = QoXCAPI_GenerateKey(QO_SYMMETRIC_3DES, secret.c_str(), secret.size(), nullptr, 0,
                                     1, QO_PASSWORD_CIPHER_FLAGS, key.put());
    // The IV is the first kWrapIvLength decoded bytes; the cipher text starts right after them.
    if (status == kStatusOk)
        status = QoXCAPI_SetIV(key.get(), decoded.data());
    qocapi::UniqueBlob plain;
    if (status == kStatusOk)
        status = qoxCAPICipherBuffer(key.get(), false, decoded.data() + kWrapIvLength,
                                     decoded.size() - kWrapIvLength, plain.put());
    // The password is replaced only on full success; after any failure it keeps its earlier
    // content.
    if (status == kStatusOk) {
        password.wipe();
        // The text up to its first NUL, as the wrapped password is a C string.
        password.append(reinterpret_cast<const char*>(plain.data()),
                        ::strnlen(reinterpret_cast<const char*>(plain.data()), plain.size()));
    }
    return status;
}

} // namespace

// ---- Import ---------------------------------------------------------------------------

HRESULT CMZTQoCAPINQD::RQCAPIImportPKCS12Ex(Bstr strPwd, Bstr strFilePath, Bstr strFileName,
                                            Bstr friendly_name, std::int32_t iFlags,
                                            std::int32_t* RetError) {
    return guarded([&]() -> HRESULT {
        if (RetError == nullptr)
            return kE_POINTER;
        *RetError = 0;
        const auto flags = static_cast<std::uint32_t>(iFlags);
        kelvane::SecretBuffer password;
        kelvane::SecretBuffer friendly;
        // A null password is allowed here; only an unconvertible one fails.
        int status =
            argument(strPwd, password) == ArgText::Failed ? kStatusCodePageConversion : kStatusOk;
        // A name of one space when none is given, so the file's own name is
        // not taken over.
        if (bstrView(friendly_name).empty())
            friendly.append(" ", 1);
        else if (status == kStatusOk && argumentToBytes(qo::platform::kCodePageUtf8, friendly_name,
                                                        friendly) != ArgText::Converted)
            status = kStatusCodePageConversion;

        kelvane::SecretBuffer file;
        // When both the folder and the file name are given, the file is read under the page-path
        // policy; otherwise the user picks it in an open dialog.
        if (status == kStatusOk && !bstrView(strFilePath).empty() &&
            !bstrView(strFileName).empty()) {
            // The folder and the name are joined as given, with no separator added between them.
            std::u16string joined(bstrView(strFilePath));
            joined += bstrView(strFileName);
            qocapi::UniqueBlob bytes;
            status = QoCAPI_readFileAndHash(joined.c_str(), 0, bytes.put());
            if (status == kStatusOk)
                file.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        } else if (status == kStatusOk) {
            std::string chosen;
            status = fileDialogStatus(QoDlg_OpenFile(pfxDialog(kImportTitle), chosen));
            if (status == kStatusOk)
                status = readChosenFile(chosen, file);
        }
        // An empty password prompts the user unless the caller set QO_P12_NO_PROMPT.
        if (status == kStatusOk && password.empty() && (flags & QO_P12_NO_PROMPT) == 0)
            status = QoXCAPI_PromptPassword(flags, kQoDlgPasswordBoxOption, password);
        // QO_P12_NO_PROMPT is always added, so the import itself never prompts a second time.
        if (status == kStatusOk)
            status =
                QoXCAPI_ImportPKCS12(kImportStores, bytesOf(file), file.size(), password.c_str(),
                                     friendly.c_str(), flags | QO_P12_NO_PROMPT);
        NQD_LOG("RQCAPIImportPKCS12Ex rtn = %d", status);
        *RetError = state_.lastError = status;
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQCAPIImportPKCS12(Bstr strPwd, Bstr strFilePath, Bstr strFileName,
                                          std::int32_t iFlags, std::int32_t* RetError) {
    return RQCAPIImportPKCS12Ex(strPwd, strFilePath, strFileName, nullptr, iFlags, RetError);
}

// sPFXfilepath is decoded as base64 PKCS#12 content, not opened as a file. The PIN is converted
// but never used.
HRESULT CMZTQoCAPINQD::RQCAPIPFXImportSCEx(Bstr sPFXfilepath, Bstr strPasswd, Bstr strCSP,
                                           Bstr strPin, std::int32_t iFlags, std::int32_t* rtn) {
    return guarded([&]() -> HRESULT {
        if (rtn == nullptr)
            return kE_POINTER;
        *rtn = 0;
        const auto flags = static_cast<std::uint32_t>(iFlags);
        kelvane::SecretBuffer text;
        kelvane::SecretBuffer given;
        kelvane::SecretBuffer provider;
        kelvane::SecretBuffer pin; // converted, as pages expect, but the card asks itself
        if (!requiredArgument(sPFXfilepath, text) || !optionalArgument(strPasswd, given) ||
            !optionalArgument(strCSP, provider) || !optionalArgument(strPin, pin)) {
            *rtn = state_.lastError;
            return kS_OK;
        }
        qocapi::UniqueBlob pfx;
        int status = QoXCAPI_Decode(text.c_str(), text.size(), nullptr, pfx.put());
        kelvane::SecretBuffer password;
        // With kPasswordGiven set, the argument is the password. Without it, the argument is
        // wrapped text that unwrapPassword turns into the password.
        if (status == kStatusOk && (flags & kPasswordGiven) != 0)
            password.append(given.c_str(), given.size());
        else if (status == kStatusOk)
            status = unwrapPassword(given, password);
        // A named provider takes the card path: the PKCS#12 is unpacked here, and its
        // certificate's DER goes with its key to that provider. Otherwise the whole PKCS#12 goes
        // to the user's stores under the object's friendly name.
        if (status == kStatusOk && !provider.empty()) {
            qocapi::UniqueHandle cert;
            qocapi::UniqueHandle key;
            status = QoXCAPI_DecodeP12(pfx.data(), pfx.size(), password.c_str(), QO_P12_NO_PROMPT,
                                       cert.put(), key.put());
            qocapi::UniqueBlob der;
            if (status == kStatusOk)
                status = QoXCAPI_EncodeObject(cert.get(), QO_HANDLE_CERTIFICATE, der.put(), 0, 0);
            if (status == kStatusOk)
                status =
                    QoXCAPI_ImportP12ToCSP(der.data(), der.size(), "", provider.c_str(), key.get());
        } else if (status == kStatusOk) {
            const std::string name = friendlyNameUtf8();
            status = QoXCAPI_ImportPKCS12(kImportStores, pfx.data(), pfx.size(), password.c_str(),
                                          name.c_str(), flags | QO_P12_NO_PROMPT);
        }
        *rtn = state_.lastError = status;
        return kS_OK;
    });
}

// Passes a null PIN.
HRESULT CMZTQoCAPINQD::RQCAPIPFXImportSC(Bstr sBases64PFXFile, Bstr strPasswd, Bstr strCSP,
                                         std::int32_t iFlags, std::int32_t* Ret) {
    return RQCAPIPFXImportSCEx(sBases64PFXFile, strPasswd, strCSP, nullptr, iFlags, Ret);
}

// ---- Export and re-protection ------------------------------------------------------------

HRESULT CMZTQoCAPINQD::RQCAPIExportPKCS12(Bstr strSubject, std::int32_t Flags,
                                          std::int32_t iKeyUsage, Bstr strPassword,
                                          Bstr strFilePath, Bstr strFileName,
                                          std::int32_t* RtnError) {
    return guarded([&]() -> HRESULT {
        if (RtnError == nullptr)
            return kE_POINTER;
        *RtnError = 0;
        kelvane::SecretBuffer subject;
        kelvane::SecretBuffer password;
        if (!optionalArgument(strSubject, subject) || !optionalArgument(strPassword, password)) {
            *RtnError = state_.lastError;
            return kS_OK;
        }
        int status = kStatusOk;
        std::string path;
        bool pageNamed = false;
        // For a page-named destination, the folder and the name each pass the page-path policy and
        // are joined with no separator. Otherwise the user picks the file in a save dialog.
        if (!bstrView(strFilePath).empty() && !bstrView(strFileName).empty()) {
            kelvane::SecretBuffer folder;
            kelvane::SecretBuffer name;
            status = pagePathArgument(strFilePath, folder);
            if (status == kStatusOk)
                status = pagePathArgument(strFileName, name);
            // The path is built even when a check failed. It is then only logged, because status
            // stops the export.
            path = folder.str() + name.str();
            pageNamed = true;
        } else {
            status = fileDialogStatus(QoDlg_SaveFile(pfxDialog(kExportTitle), path));
        }
        NQD_LOG("RQCAPIExportPKCS12 path = %s", path.c_str());
        qocapi::UniqueBlob pfx;
        if (status == kStatusOk) {
            // The guard spans the certificate selection inside the export call.
            const SelectionTextGuard selection = prepareSelection(nullptr);
            status = QoXCAPI_ExportPKCS12(subject.c_str(), static_cast<std::uint32_t>(Flags),
                                          static_cast<std::uint32_t>(iKeyUsage), password.c_str(),
                                          pfx.put());
        }
        if (status == kStatusOk && pfx.size() > 1) {
            if (pageNamed) {
                status = writePageFile(path, pfx.view(), "RQCAPIExportPKCS12", kStatusFileNotFound);
            } else {
                // The user chose this file (and agreed to replace it) in the dialog.
                const int error = qo::platform::replaceFileContents(path, pfx.view(), 0600);
                // replaceFileContents returns 0 on success. The file gets mode 0600, so only its
                // owner can read or write it.
                status = error == 0 ? kStatusOk : kStatusFileNotFound;
            }
        }
        NQD_LOG("RQCAPIExportPKCS12 Export rtn = %d", status);
        *RtnError = state_.lastError = status;
        return kS_OK;
    });
}

// The fourth argument is ignored.
HRESULT CMZTQoCAPINQD::RQCAPI_ChangeP12Pwd(Bstr strPFXFilepath, Bstr strOldPwd, Bstr strNewPwd,
                                           std::int32_t, std::int32_t* ATLTtn) {
    return guarded([&]() -> HRESULT {
        if (ATLTtn == nullptr)
            return kE_POINTER;
        *ATLTtn = 0;
        kelvane::SecretBuffer oldPassword;
        kelvane::SecretBuffer newPassword;
        kelvane::SecretBuffer path;
        // The path passes the page-path policy before the passwords are converted. readPageFile
        // later reads it again from the original argument.
        int status = pagePathArgument(strPFXFilepath, path);
        // On a password conversion failure, status takes the value already left in lastError.
        if (status == kStatusOk && (!optionalArgument(strOldPwd, oldPassword) ||
                                    !optionalArgument(strNewPwd, newPassword)))
            status = state_.lastError;
        qocapi::UniqueBlob file;
        qocapi::UniqueBlob renewed;
        if (status == kStatusOk)
            status = readPageFile(strPFXFilepath, file);
        if (status == kStatusOk)
            status = QoXCAPI_ChangeP12Password(file.data(), file.size(), oldPassword.c_str(),
                                               newPassword.c_str(), renewed.put());
        // The file is replaced only by the complete new one.
        if (status == kStatusOk && renewed.size() > 1)
            status = writePageFile(path.str(), renewed.view(), "RQCAPI_ChangeP12Pwd",
                                   kStatusFileNotFound);
        *ATLTtn = state_.lastError = status;
        return kS_OK;
    });
}

// ---- Inspection -----------------------------------------------------------------------

HRESULT CMZTQoCAPINQD::RQCAPI_GetPFXCertCount(Bstr sPFXfilepath, Bstr strPasswd,
                                              std::int32_t* count) {
    return guarded([&]() -> HRESULT {
        if (count == nullptr)
            return kE_POINTER;
        *count = 0;
        kelvane::SecretBuffer password;
        ArgText given = argument(strPasswd, password);
        // Unlike the other PKCS#12 members, a null password is rejected here; an empty one is
        // accepted.
        int status = given == ArgText::Null     ? kStatusBadArgument
                     : given == ArgText::Failed ? kStatusCodePageConversion
                                                : kStatusOk;
        qocapi::UniqueBlob file;
        if (status == kStatusOk)
            status = readPageFile(sPFXfilepath, file);
        // found starts at 0, so the count reads 0 whenever the file or password step fails before
        // the counting call.
        std::uint32_t found = 0;
        if (status == kStatusOk)
            status = QoXCAPI_PFXCertCount(file.data(), file.size(), password.c_str(), &found);
        *count = static_cast<std::int32_t>(found);
        // The status goes only to lastError; the count is the member's only output.
        state_.lastError = status;
        return kS_OK;
    });
}

// Checks a base64 PKCS#12 against the password, subject, flags and key usage; the outcome is the
// status alone.
HRESULT CMZTQoCAPINQD::RQCAPI_CheckPFX(Bstr sB64PFX, Bstr strPasswd, Bstr strSubject,
                                       std::int32_t iFlags, std::int32_t iKeyUsage,
                                       std::int32_t* Ret) {
    return guarded([&]() -> HRESULT {
        if (Ret == nullptr)
            return kE_POINTER;
        *Ret = 0;
        kelvane::SecretBuffer text;
        kelvane::SecretBuffer password;
        kelvane::SecretBuffer subject;
        if (!requiredArgument(sB64PFX, text) || !optionalArgument(strPasswd, password) ||
            !optionalArgument(strSubject, subject)) {
            *Ret = state_.lastError;
            return kS_OK;
        }
        qocapi::UniqueBlob pfx;
        int status = QoXCAPI_Decode(text.c_str(), text.size(), nullptr, pfx.put());
        if (status == kStatusOk)
            status = QoXCAPI_CheckPFX(pfx.data(), pfx.size(), password.c_str(), subject.c_str(),
                                      static_cast<std::uint32_t>(iFlags),
                                      static_cast<std::uint32_t>(iKeyUsage));
        *Ret = state_.lastError = status;
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQCAPIP12XGetUserCertificate(Bstr strPwd, Bstr strFilePath, Bstr strFileName,
                                                    Bstr* pstrBase64Cert) {
    return guarded([&]() -> HRESULT {
        if (pstrBase64Cert == nullptr)
            return kE_POINTER;
        *pstrBase64Cert = nullptr;
        kelvane::SecretBuffer password;
        if (!optionalArgument(strPwd, password))
            return kS_OK;
        int status = kStatusOk;
        kelvane::SecretBuffer file;
        // When both parts are given, they are joined with a slash and read under the page-path
        // policy.
        if (!bstrView(strFilePath).empty() && !bstrView(strFileName).empty()) {
            std::u16string joined(bstrView(strFilePath));
            joined += u"/";
            joined += bstrView(strFileName);
            qocapi::UniqueBlob bytes;
            status = QoCAPI_readFileAndHash(joined.c_str(), 0, bytes.put());
            if (status == kStatusOk)
                file.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        } else {
            // Otherwise the user picks a folder. The page's file name, if any, still passes the
            // page-path policy, and kDefaultP12Name is used when it gives none.
            QoDlgFileDialog dialog = pfxDialog(kFolderTitle);
            std::string folder;
            status = fileDialogStatus(QoDlg_SelectFolder(dialog, folder));
            kelvane::SecretBuffer name;
            if (status == kStatusOk && !bstrView(strFileName).empty())
                status = pagePathArgument(strFileName, name);
            if (status == kStatusOk)
                status = readChosenFile(
                    folder + "/" + (name.empty() ? kDefaultP12Name : name.str()), file);
        }
        // An empty password prompts the user, with flags 0.
        if (status == kStatusOk && password.empty())
            status = QoXCAPI_PromptPassword(0, kQoDlgPasswordBoxOption, password);
        // The OpenSSL layer opens the file: the user's certificate is the
        // one whose key the file holds.
        qocapi::UniqueXHandle p12;
        qocapi::UniqueXHandle cert;
        qocapi::UniqueBlob der;
        qocapi::UniqueBlob text;
        // The chain is: decode, unpack with the password, take the user certificate, encode it as
        // DER, then base64. Each step runs only when all earlier ones succeeded.
        if (status == kStatusOk)
            status = QoXCrypt_DecodeObject(QOX_PKCS12, bytesOf(file), file.size(), 0, p12.put());
        if (status == kStatusOk)
            status = QoXCrypt_P12Unpack(p12.get(), password.c_str());
        if (status == kStatusOk)
            status = QoXCrypt_P12GetUserCertificate(p12.get(), 0, cert.put());
        if (status == kStatusOk)
            status = QoXCrypt_EncodeObject(cert.get(), 0, nullptr, der.put());
        if (status == kStatusOk)
            status = qobase64_encode(der.data(), der.size(), text.put());
        state_.lastError = status;
        if (status == kStatusOk)
            textResult(text.view(), pstrBase64Cert);
        return kS_OK;
    });
}

// Behaves exactly as RQCAPIP12XGetUserCertificate.
HRESULT CMZTQoCAPINQD::RQCAPIWPZP12XGetUserCertificate(Bstr strPwd, Bstr strFilePath,
                                                       Bstr strFileName, Bstr* pstrBase64Cert) {
    return RQCAPIP12XGetUserCertificate(strPwd, strFilePath, strFileName, pstrBase64Cert);
}

} // namespace mztqocapi
