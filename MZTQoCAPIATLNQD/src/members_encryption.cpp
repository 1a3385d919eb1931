// Encryption members: envelopes to a certificate and their opening with the
// user's key, and the password-based and raw-key ciphers that pages use to
// exchange data and files with the component.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "component_log.h"
#include "component_object.h"
#include "dialog/dialog_settings.h"
#include "page_files.h"
#include "platform/digits.h"
#include "platform/secure_wipe.h"
#include "platform/unique_fd.h"
#include "qocapi/encryption.h"
#include "qocapi/page_paths.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/signing.h"

namespace mztqocapi {

using qo::platform::kE_POINTER;
using qo::platform::kS_OK;

namespace {

// Views the buffer's characters as unsigned bytes for the C interfaces, without copying. The
// pointer stays valid only while the buffer lives and is unchanged.
const unsigned char* bytesOf(const kelvane::SecretBuffer& buffer) {
    return reinterpret_cast<const unsigned char*>(buffer.c_str());
}

// An argument that must be given but may be empty (data, a password):
// 5005 for null, 5901 when it could not be converted, 0 otherwise.
int presentStatus(ArgText converted) {
    // Null means the page gave no value at all. An empty string passes, so an empty password or
    // empty plaintext is accepted.
    if (converted == ArgText::Null)
        return kStatusBadArgument;
    return converted == ArgText::Failed ? kStatusCodePageConversion : kStatusOk;
}

// Hexadecimal text, two digits per byte: 5009 for any other character or
// an odd length.
int decodeHex(const kelvane::SecretBuffer& text, kelvane::SecretBuffer& out) {
    // An odd length is rejected before out is touched. Every other exit leaves out either wiped or
    // holding exactly the decoded bytes.
    if (text.size() % 2 != 0)
        return kStatusBadHex;
    out.wipe();
    // Because the length is even, the test i + 1 < size visits each pair exactly once. Empty text
    // gives an empty out and success. Example: "ff10" gives 15*16+15 = 255, then 1*16+0 = 16.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int high = qo::platform::hexDigitValue(text.c_str()[i]);
        const int low = qo::platform::hexDigitValue(text.c_str()[i + 1]);
        // A negative value from hexDigitValue marks a character that is not a hex digit. The
        // partial result is wiped, so no half-decoded key or IV stays in out.
        if (high < 0 || low < 0) {
            out.wipe();
            return kStatusBadHex;
        }
        const char byte = static_cast<char>(high * 16 + low);
        out.append(&byte, 1);
    }
    return kStatusOk;
}

// A key from raw hexadecimal key and IV, in CBC mode, its IV applied.
int rawKey(std::int32_t algorithm, const kelvane::SecretBuffer& keyHex,
           const kelvane::SecretBuffer& ivHex, qocapi::UniqueHandle& key) {
    // Both decoded buffers are SecretBuffers, so the raw key and IV bytes are held only in wiping
    // storage and are discarded when rawKey returns.
    kelvane::SecretBuffer keyBytes;
    kelvane::SecretBuffer ivBytes;
    // The key is decoded before the IV, and the first failure stops the chain. A bad key therefore
    // reports kStatusBadHex even when the IV is also malformed.
    int status = decodeHex(keyHex, keyBytes);
    if (status == kStatusOk)
        status = decodeHex(ivHex, ivBytes);
    if (status == kStatusOk)
        status = QoXCAPI_CreateKey(static_cast<std::uint32_t>(algorithm), bytesOf(keyBytes),
                                   keyBytes.size(), bytesOf(ivBytes), ivBytes.size(),
                                   QO_KDF_MODE_CBC, key.put());
    // This call runs only once creation has succeeded, so key.get() here always refers to the key
    // just made.
    if (status == kStatusOk)
        status = QoXCAPI_SetIV(key.get(), nullptr);
    return status;
}

// The key is derived from the password's bytes and their count, so an empty password still yields
// a key. The password's conversion is checked by passwordKeyOf, not here.
int passwordKey(std::int32_t algorithm, const kelvane::SecretBuffer& password,
                qocapi::UniqueHandle& key) {
    return qoxCAPIPasswordKey(static_cast<std::uint32_t>(algorithm), password.c_str(),
                              password.size(), key.put());
}

// Data through the key, as base64 text (no armour).
int encryptToText(QoHandle* key, const kelvane::SecretBuffer& data, qocapi::UniqueBlob& text) {
    // The cipher holds the raw encrypted bytes only between the two calls and is released on
    // return. If encryption fails, text is left unset.
    qocapi::UniqueBlob cipher;
    int status = qoxCAPICipherBuffer(key, true, bytesOf(data), data.size(), cipher.put());
    // Encoding runs only when the cipher step succeeded, so a failed encryption never produces
    // partial base64.
    if (status == kStatusOk)
        status = QoXCAPI_Encode(cipher.data(), cipher.size(), "", text.put());
    return status;
}

// Base64 text through the key; the plaintext only when all of it
// decrypted.
int decryptFromText(QoHandle* key, const kelvane::SecretBuffer& text, qocapi::UniqueBlob& plain) {
    qocapi::UniqueBlob cipher;
    // The text is decoded by its length, not by a terminator. A decoding failure returns before
    // any decryption, leaving plain unset.
    int status = QoXCAPI_Decode(text.c_str(), text.size(), nullptr, cipher.put());
    if (status == kStatusOk)
        status = qoxCAPICipherBuffer(key, false, cipher.data(), cipher.size(), plain.put());
    return status;
}

// A page's source file through the key into a page's target file. The
// target is replaced only when everything was read, transformed and
// written: a wrong password or a truncated source leaves it as it was.
int cipherFile(QoHandle* key, bool encrypt, const kelvane::SecretBuffer& source,
               const kelvane::SecretBuffer& target, const char* member) {
    // From the reset below onward, in owns the source descriptor, so it is closed on every return,
    // including the failures after the writer opens.
    qo::platform::UniqueFd in;
    int fd = -1;
    int status = qoxCAPIOpenPagePath(source.c_str(), &fd);
    // The reset runs before status is checked, so any descriptor the opener produced is owned even
    // when it reported an error.
    in.reset(fd);
    // Policy refusals and bad arguments pass through unchanged, so the page sees why its path was
    // rejected. Every other open failure is logged and becomes kStatusFileNotFound.
    if (status == kStatusPathRefused || status == kStatusBadArgument)
        return status;
    if (status != kStatusOk) {
        NQD_LOG("%s: the source file cannot be opened", member);
        return kStatusFileNotFound;
    }
    // The writer opens only after the source opened, so a missing or refused source never creates
    // or touches the target.
    qo::platform::AtomicFileWriter writer;
    // The target path and this member's name go to openPageFileWriter. Its status is returned as
    // it stands when it fails.
    status = openPageFileWriter(target.str(), member, kStatusFileNotFound, writer);
    if (status != kStatusOk)
        return status;
    // The whole source streams through the key into the writer's descriptor in one call. Any
    // failure returns before the commit.
    status = qoxCAPICipherStream(key, encrypt, in.get(), writer.fd());
    if (status != kStatusOk)
        return status; // the writer removes its file
    // Only the commit puts the written file in place of the target. Its failures are reported with
    // kStatusFileNotFound as well.
    return commitPageFile(writer, member, kStatusFileNotFound);
}

} // namespace

// ---- Envelopes ----------------------------------------------------------------------

HRESULT CMZTQoCAPINQD::RQCAPIEncrypt(Bstr strSubject, std::int32_t istore,
                                     std::int32_t iSelCertFlags, Bstr bData, std::int32_t Flags,
                                     std::int32_t iKeyUsage, Bstr* strCipher) {
    // The output is set to null before any argument check, so every failure leaves the page a null
    // string. Conversion failures return S_OK with the reason in lastError. The subject is
    // optional and the data required.
    return guarded([&]() -> HRESULT {
        if (strCipher == nullptr)
            return kE_POINTER;
        *strCipher = nullptr;
        kelvane::SecretBuffer subject;
        kelvane::SecretBuffer data;
        if (!optionalArgument(strSubject, subject) || !requiredArgument(bData, data))
            return kS_OK;
        // The selection dialog shows what is about to be encrypted.
        (void)QoDlg_SetDisplayTextW(state_.dialog, bData, qo::platform::bstrLength(bData));
        // iSelCertFlags serves twice: as the dialog's HTML flag and as the selection flags of the
        // encryption call below.
        QoDlg_SetHtmlFlag(state_.dialog, static_cast<std::uint32_t>(iSelCertFlags));
        // The guard lives until the lambda returns, so it spans the certificate selection that
        // happens inside the encryption call.
        const SelectionTextGuard selection = prepareSelection(nullptr);
        qocapi::UniqueBlob cipher;
        // Each integer argument is cast to unsigned as it stands. The outcome goes only to
        // lastError, and the HRESULT stays S_OK.
        state_.lastError = QoXCAPI_EncryptToSelectedCertificate(
            subject.c_str(), static_cast<std::uint32_t>(istore),
            static_cast<std::uint32_t>(iSelCertFlags), bytesOf(data), data.size(),
            static_cast<std::uint32_t>(Flags), static_cast<std::uint32_t>(iKeyUsage), cipher.put());
        // The cipher text reaches the page only on success; otherwise strCipher stays null.
        if (state_.lastError == kStatusOk)
            textResult(cipher.view(), strCipher);
        return kS_OK;
    });
}

// The second argument is ignored. The outcome is reported through lastError, with a null clear on
// any failure.
HRESULT CMZTQoCAPINQD::RQCAPIDecrypt(Bstr strCipher, std::int32_t, std::int32_t iKeyUsage,
                                     Bstr* clear) {
    return guarded([&]() -> HRESULT {
        if (clear == nullptr)
            return kE_POINTER;
        *clear = nullptr;
        // Clearing first means that, once this call has started, GetDecrypRtnCert never returns a
        // certificate from an earlier call, even if this one fails.
        state_.decryptRecipientCert.reset();
        kelvane::SecretBuffer cipher;
        if (!requiredArgument(strCipher, cipher))
            return kS_OK;
        qocapi::UniqueBlob plain;
        qocapi::UniqueHandle recipient;
        // One call opens the envelope with the user's key chosen by iKeyUsage. It yields both the
        // plaintext and a handle to the recipient certificate.
        state_.lastError = QoXCAPI_DecryptEnvelope(cipher.c_str(), cipher.size(),
                                                   static_cast<std::uint32_t>(iKeyUsage),
                                                   plain.put(), recipient.put());
        if (state_.lastError != kStatusOk)
            return kS_OK;
        qocapi::UniqueBlob certText;
        // The recipient certificate is kept as text for GetDecrypRtnCert. If encoding it fails,
        // the plaintext is still returned and the stored value stays empty.
        if (QoXCAPI_EncodeObject(recipient.get(), QO_HANDLE_CERTIFICATE, certText.put(),
                                 QO_CODEC_TEXT_OUT, 0) == kStatusOk)
            state_.decryptRecipientCert = std::string(certText.view());
        textResult(plain.view(), clear);
        return kS_OK;
    });
}

// The third argument is ignored. Unlike RQCAPIDecrypt, the status is returned in iRtn as well as
// in lastError.
HRESULT CMZTQoCAPINQD::RQCAPIDecrypt2File(Bstr strCipher, Bstr strOutFilePath, std::int32_t,
                                          std::int32_t iKeyUsage, std::int32_t* iRtn) {
    return guarded([&]() -> HRESULT {
        if (iRtn == nullptr)
            return kE_POINTER;
        *iRtn = 0;
        state_.decryptRecipientCert.reset();
        kelvane::SecretBuffer cipher;
        kelvane::SecretBuffer path;
        // On a bad cipher argument, iRtn repeats the status already left in lastError.
        if (!requiredArgument(strCipher, cipher)) {
            *iRtn = state_.lastError;
            return kS_OK;
        }
        // The output path is checked against the page-path policy before decrypting, so a refused
        // path costs no decryption.
        int status = pagePathArgument(strOutFilePath, path);
        qocapi::UniqueBlob plain;
        qocapi::UniqueHandle recipient;
        if (status == kStatusOk)
            status = QoXCAPI_DecryptEnvelope(cipher.c_str(), cipher.size(),
                                             static_cast<std::uint32_t>(iKeyUsage), plain.put(),
                                             recipient.put());
        // The content's bytes as they were sent: no text conversion.
        if (status == kStatusOk)
            status = writePageFile(path.str(), plain.view(), "RQCAPIDecrypt2File",
                                   kStatusFolderNotFound);
        // The certificate is recorded only after the file is written, so a stored certificate
        // means the plaintext reached the disk.
        if (status == kStatusOk) {
            qocapi::UniqueBlob certText;
            if (QoXCAPI_EncodeObject(recipient.get(), QO_HANDLE_CERTIFICATE, certText.put(),
                                     QO_CODEC_TEXT_OUT, 0) == kStatusOk)
                state_.decryptRecipientCert = std::string(certText.view());
        }
        *iRtn = state_.lastError = status;
        return kS_OK;
    });
}

// Both the certificate text and the data are required. The certificate is given directly, so no
// selection dialog or store is involved.
HRESULT CMZTQoCAPINQD::RQCAPICertEncrypt(Bstr strCert, Bstr bData, std::int32_t iFlags,
                                         Bstr* strCipher) {
    return guarded([&]() -> HRESULT {
        if (strCipher == nullptr)
            return kE_POINTER;
        *strCipher = nullptr;
        kelvane::SecretBuffer cert;
        kelvane::SecretBuffer data;
        if (!requiredArgument(strCert, cert) || !requiredArgument(bData, data))
            return kS_OK;
        qocapi::UniqueBlob cipher;
        state_.lastError =
            QoXCAPI_EncryptToCertificate(cert.c_str(), bytesOf(data), data.size(),
                                         static_cast<std::uint32_t>(iFlags), cipher.put());
        if (state_.lastError == kStatusOk)
            textResult(cipher.view(), strCipher);
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQCAPIFileEncryptByCert(Bstr strCert, Bstr strFilePath, std::int32_t iFlags,
                                               Bstr* strCipher) {
    return guarded([&]() -> HRESULT {
        if (strCipher == nullptr)
            return kE_POINTER;
        *strCipher = nullptr;
        kelvane::SecretBuffer cert;
        if (!requiredArgument(strCert, cert))
            return kS_OK;
        // The path is checked here only for emptiness. It then goes unconverted to
        // QoCAPI_readFileAndHash, which reads it whole, as the PKCS#12 members' readPageFile does.
        if (bstrView(strFilePath).empty()) {
            state_.lastError = kStatusBadArgument;
            return kS_OK;
        }
        qocapi::UniqueBlob content;
        qocapi::UniqueBlob cipher;
        // The file's whole content becomes the envelope's data. A read failure skips encryption
        // and is reported through lastError.
        state_.lastError = QoCAPI_readFileAndHash(strFilePath, 0, content.put());
        if (state_.lastError == kStatusOk)
            state_.lastError =
                QoXCAPI_EncryptToCertificate(cert.c_str(), content.data(), content.size(),
                                             static_cast<std::uint32_t>(iFlags), cipher.put());
        if (state_.lastError == kStatusOk)
            textResult(cipher.view(), strCipher);
        return kS_OK;
    });
}

// Returns the recipient certificate text from the last successful RQCAPIDecrypt or
// RQCAPIDecrypt2File. Each call of either clears it first.
HRESULT CMZTQoCAPINQD::GetDecrypRtnCert(Bstr* Cert) {
    return guarded([&]() -> HRESULT {
        if (Cert == nullptr)
            return kE_POINTER;
        storedResult(state_.decryptRecipientCert, Cert);
        return kS_OK;
    });
}

// ---- Password-based and raw-key ciphers ---------------------------------------------

HRESULT CMZTQoCAPINQD::RQCAPISymmetricEncrypt(std::int32_t iAlgor, Bstr strPasswd, Bstr bData,
                                              Bstr* RtnCipher) {
    // The four text members share symmetricText and differ only in direction and in how the key is
    // made. The lambda captures the arguments by reference and runs inside symmetricText before it
    // returns.
    return symmetricText(true, bData, RtnCipher, [&](qocapi::UniqueHandle& key) {
        return passwordKeyOf(iAlgor, strPasswd, key);
    });
}

HRESULT CMZTQoCAPINQD::RQCAPISymmetricDecrypt(std::int32_t iAlgor, Bstr strPasswd, Bstr cipher,
                                              Bstr* RtnClear) {
    return symmetricText(false, cipher, RtnClear, [&](qocapi::UniqueHandle& key) {
        return passwordKeyOf(iAlgor, strPasswd, key);
    });
}

// The raw-key forms take the key and IV as hexadecimal text, for example "0a1b" for the bytes 10
// and 27.
HRESULT CMZTQoCAPINQD::RQCAPISymmetricRawKeyEncrypt(std::int32_t iAlgor, Bstr bRawKey, Bstr bRawIV,
                                                    Bstr bData, Bstr* RtnCipher) {
    return symmetricText(true, bData, RtnCipher, [&](qocapi::UniqueHandle& key) {
        return rawKeyOf(iAlgor, bRawKey, bRawIV, key);
    });
}

HRESULT CMZTQoCAPINQD::RQCAPISymmetricRawKeyDecrypt(std::int32_t iAlgor, Bstr bRawKey, Bstr bRawIV,
                                                    Bstr bCipher, Bstr* RtnClear) {
    return symmetricText(false, bCipher, RtnClear, [&](qocapi::UniqueHandle& key) {
        return rawKeyOf(iAlgor, bRawKey, bRawIV, key);
    });
}

// An empty password is accepted. Only a null or unconvertible one stops before derivation, with
// its status returned to symmetricText or symmetricFile.
int CMZTQoCAPINQD::passwordKeyOf(std::int32_t iAlgor, Bstr strPasswd, qocapi::UniqueHandle& key) {
    kelvane::SecretBuffer password;
    const int status = presentStatus(argument(strPasswd, password));
    return status != kStatusOk ? status : passwordKey(iAlgor, password, key);
}

// The key text is checked before the IV text, so a null key is reported ahead of any fault in the
// IV. Hex decoding happens later, in rawKey.
int CMZTQoCAPINQD::rawKeyOf(std::int32_t iAlgor, Bstr bRawKey, Bstr bRawIV,
                            qocapi::UniqueHandle& key) {
    kelvane::SecretBuffer keyHex;
    kelvane::SecretBuffer ivHex;
    int status = presentStatus(argument(bRawKey, keyHex));
    if (status == kStatusOk)
        status = presentStatus(argument(bRawIV, ivHex));
    return status != kStatusOk ? status : rawKey(iAlgor, keyHex, ivHex, key);
}

HRESULT CMZTQoCAPINQD::symmetricText(bool encrypt, Bstr input, Bstr* out,
                                     const std::function<int(qocapi::UniqueHandle& key)>& makeKey) {
    return guarded([&]() -> HRESULT {
        if (out == nullptr)
            return kE_POINTER;
        *out = nullptr;
        qocapi::UniqueHandle key;
        kelvane::SecretBuffer text;
        // The key is made before the input is examined, so a bad password or key takes precedence
        // over a bad input.
        int status = makeKey(key);
        // Data may be empty (it still makes a block of padding); a
        // ciphertext may not.
        if (status == kStatusOk && encrypt)
            status = presentStatus(argument(input, text));
        else if (status == kStatusOk && !requiredArgument(input, text))
            return kS_OK;
        qocapi::UniqueBlob result;
        if (status == kStatusOk)
            status = encrypt ? encryptToText(key.get(), text, result)
                             : decryptFromText(key.get(), text, result);
        // lastError records every outcome that reaches this point, including key failures. The
        // early return for a bad ciphertext leaves whatever status is already in lastError.
        state_.lastError = status;
        if (status == kStatusOk)
            textResult(result.view(), out);
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQCAPISymmetricEncryptFile(std::int32_t iAlgor, Bstr strPasswd,
                                                  Bstr bSrcPath, Bstr bDstPath, std::int32_t* rtn) {
    return symmetricFile(iAlgor, strPasswd, bSrcPath, bDstPath, true, rtn);
}

HRESULT CMZTQoCAPINQD::RQCAPISymmetricDecryptFile(std::int32_t iAlgor, Bstr strPasswd,
                                                  Bstr bSrcPath, Bstr bDstPath, std::int32_t* rtn) {
    return symmetricFile(iAlgor, strPasswd, bSrcPath, bDstPath, false, rtn);
}

// Shared by both file members. It reports through rtn and lastError, and never through the
// HRESULT, except for a null rtn.
HRESULT CMZTQoCAPINQD::symmetricFile(std::int32_t iAlgor, Bstr strPasswd, Bstr bSrcPath,
                                     Bstr bDstPath, bool encrypt, std::int32_t* rtn) {
    return guarded([&]() -> HRESULT {
        if (rtn == nullptr)
            return kE_POINTER;
        *rtn = 0;
        // The member's name labels the log messages of cipherFile and the target writer.
        const char* member = encrypt ? "RQCAPISymmetricEncryptFile" : "RQCAPISymmetricDecryptFile";
        kelvane::SecretBuffer source;
        kelvane::SecretBuffer target;
        qocapi::UniqueHandle key;
        // Source path, target path, then password: each step runs only when all earlier ones
        // succeeded, so a refused path is reported before the password is converted.
        int status = pagePathArgument(bSrcPath, source);
        if (status == kStatusOk)
            status = pagePathArgument(bDstPath, target);
        if (status == kStatusOk)
            status = passwordKeyOf(iAlgor, strPasswd, key);
        if (status == kStatusOk)
            status = cipherFile(key.get(), encrypt, source, target, member);
        *rtn = state_.lastError = status;
        return kS_OK;
    });
}

} // namespace mztqocapi
