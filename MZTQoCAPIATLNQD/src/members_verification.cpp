// Verifying signatures and taking PKCS#7 messages apart: what a page uses to
// check a signature it received, to learn who made it and to get at the
// signed content.
#include <cstring>
#include <string>
#include <string_view>

#include "component_log.h"
#include "component_object.h"
#include "page_files.h"
#include "platform/codepage.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qocapi_state.h"
#include "qocapi/verification.h"
#include "status_messages.h"

namespace mztqocapi {

using qo::platform::kE_POINTER;
using qo::platform::kS_OK;

namespace {

constexpr std::uint32_t kIncludeNulFlag = 0x40000;
constexpr std::uint32_t kCodePageBig5 = 950;
constexpr std::u16string_view kBig5CodePageName = u"MS950";
constexpr const char* kPureVerifyMessage = "Please Select a Certificate ...";
// Content of one byte or none is not worth a file.
constexpr std::size_t kContentFileMinimum = 2;

// The data of a verification: the text's bytes, and the NUL after them
// when the flags ask for it, so that a signature over the NUL verifies.
std::size_t dataLength(const kelvane::SecretBuffer& data, std::uint32_t flags) {
    return data.size() + ((flags & kIncludeNulFlag) != 0 ? 1 : 0);
}

const unsigned char* bytesOf(const kelvane::SecretBuffer& buffer) {
    return reinterpret_cast<const unsigned char*>(buffer.c_str());
}

// A PKCS#7 given as PEM or base64 text.
int decodePkcs7(const kelvane::SecretBuffer& text, qocapi::UniqueHandle& out) {
    return QoXCAPI_DecodeObject(QO_HANDLE_PKCS7, bytesOf(text), text.size(), QO_CODEC_TEXT_IN,
                                out.put());
}

// The certificate of a handle as base64 text (no armour).
int certificateText(const QoHandle* cert, qocapi::UniqueBlob& out) {
    return QoXCAPI_EncodeObject(cert, QO_HANDLE_CERTIFICATE, out.put(), QO_CODEC_TEXT_OUT, 0);
}

// An argument that must be given but may be empty (data, a subject filter):
// false with 5005 for null, or when it could not be converted (the status
// is then already set).
bool present(ArgText converted, std::int32_t& lastError) {
    if (converted == ArgText::Null)
        lastError = kStatusBadArgument;
    return converted != ArgText::Null && converted != ArgText::Failed;
}

// What RQCAPIVerify and RQCAPIVerifyEx2 share once the data is converted:
// the stored signer becomes the one this call verified.
int verifyAndStore(ObjectState& state, const kelvane::SecretBuffer& signature,
                   const kelvane::SecretBuffer& data, const kelvane::SecretBuffer& subject,
                   std::int32_t Flags, std::int32_t iKeyUsage, std::int32_t nTime) {
    const auto flags = static_cast<std::uint32_t>(Flags);
    qocapi::UniqueBlob signerInfo;
    qocapi::UniqueBlob signerCert;
    const int status = QoXCAPI_VerifySignature(
        signature.c_str(), bytesOf(data), dataLength(data, flags), subject.c_str(), flags,
        static_cast<std::uint32_t>(iKeyUsage), static_cast<std::int64_t>(nTime), signerInfo.put(),
        signerCert.put());
    // Only a signature that verified names a signer: a page must not read
    // a certificate back as the signer of data that did not verify.
    if (status == kStatusOk) {
        state.verifySignerInfo = std::string(signerInfo.view());
        state.verifySignerCert = std::string(signerCert.view());
    }
    return status;
}

} // namespace

// ---- Verification -------------------------------------------------------------

HRESULT CMZTQoCAPINQD::RQCAPIVerify(Bstr strSignature, Bstr bData, Bstr strSubject,
                                    std::int32_t Flags, std::int32_t iKeyUsage, std::int32_t nTime,
                                    std::int32_t* Return) {
    return guarded([&]() -> HRESULT {
        if (Return == nullptr)
            return kE_POINTER;
        *Return = 0;
        // Whatever happens below, nothing of an earlier verification stays.
        state_.verifySignerInfo.reset();
        state_.verifySignerCert.reset();
        kelvane::SecretBuffer signature;
        kelvane::SecretBuffer data;
        kelvane::SecretBuffer subject;
        // Empty data and an empty filter are data and a filter; null is none.
        if (requiredArgument(strSignature, signature) &&
            present(argument(bData, data), state_.lastError) &&
            present(argument(strSubject, subject), state_.lastError))
            state_.lastError =
                verifyAndStore(state_, signature, data, subject, Flags, iKeyUsage, nTime);
        *Return = state_.lastError;
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQCAPIVerifyEx2(Bstr strSignature, Bstr bData, Bstr signcodepage,
                                       Bstr strSubject, std::int32_t Flags, std::int32_t iKeyUsage,
                                       std::int32_t nTime, std::int32_t* Return) {
    return guarded([&]() -> HRESULT {
        if (Return == nullptr)
            return kE_POINTER;
        *Return = 0;
        state_.verifySignerInfo.reset();
        state_.verifySignerCert.reset();
        kelvane::SecretBuffer signature;
        // Converted only to check it: the name is read below as it came.
        kelvane::SecretBuffer codePageName;
        kelvane::SecretBuffer subject;
        kelvane::SecretBuffer data;
        if (requiredArgument(strSignature, signature) &&
            present(argument(signcodepage, codePageName), state_.lastError) &&
            present(argument(strSubject, subject), state_.lastError)) {
            // The signer says which bytes the text was signed as: Big5 or
            // UTF-8, whatever this object's code page.
            const std::u16string_view name = bstrView(signcodepage);
            const bool big5 = name.size() >= kBig5CodePageName.size() &&
                              equalsIgnoreCase(name.substr(0, kBig5CodePageName.size()), "MS950");
            switch (
                argumentToBytes(big5 ? kCodePageBig5 : qo::platform::kCodePageUtf8, bData, data)) {
            case ArgText::Null:
                state_.lastError = kStatusBadArgument;
                break;
            case ArgText::Failed:
                state_.lastError = kStatusCodePageConversion;
                break;
            case ArgText::Empty:
            case ArgText::Converted:
                state_.lastError =
                    verifyAndStore(state_, signature, data, subject, Flags, iKeyUsage, nTime);
                break;
            }
        }
        *Return = state_.lastError;
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQCAPIPureVerify(Bstr strSignature, Bstr strData, Bstr strSubject,
                                        std::int32_t iFlags, std::int32_t iHashalg,
                                        std::int32_t iKeyUsage, std::int32_t* Ret) {
    return guarded([&]() -> HRESULT {
        if (Ret == nullptr)
            return kE_POINTER;
        *Ret = 0;
        // Raw signatures come from pages that work in Big5 whatever this
        // object's code page: signature, data and filter are read as such.
        kelvane::SecretBuffer signatureText;
        kelvane::SecretBuffer data;
        kelvane::SecretBuffer subject;
        const auto big5 = [&](Bstr text, kelvane::SecretBuffer& out, bool emptyAllowed) {
            switch (argumentToBytes(kCodePageBig5, text, out)) {
            case ArgText::Null:
                state_.lastError = kStatusBadArgument;
                return false;
            case ArgText::Empty:
                if (!emptyAllowed)
                    state_.lastError = kStatusBadArgument;
                return emptyAllowed;
            case ArgText::Failed:
                state_.lastError = kStatusCodePageConversion;
                return false;
            case ArgText::Converted:
                return true;
            }
            return false;
        };
        if (!big5(strSignature, signatureText, false) || !big5(strData, data, true) ||
            !big5(strSubject, subject, true)) {
            *Ret = state_.lastError;
            return kS_OK;
        }
        qocapi::UniqueBlob signature;
        int status =
            QoXCAPI_Decode(signatureText.c_str(), signatureText.size(), nullptr, signature.put());
        if (status == kStatusOk) {
            const SelectionTextGuard selection = prepareSelection(kPureVerifyMessage);
            // The filter is Big5 bytes here, not the object's code page.
            qoxCAPISetFilterCodePage(static_cast<int>(kCodePageBig5));
            const auto flags = static_cast<std::uint32_t>(iFlags);
            status = QoXCAPI_PureVerifyWithCertificate(
                signature.data(), signature.size(), bytesOf(data), dataLength(data, flags),
                subject.c_str(), flags, static_cast<std::uint32_t>(iHashalg),
                static_cast<std::uint32_t>(iKeyUsage));
        }
        *Ret = state_.lastError = status;
        return kS_OK;
    });
}

// ---- PKCS#7 inspection -----------------------------------------------------------

HRESULT CMZTQoCAPINQD::messagePartResult(
    Bstr pkcs7Text, Bstr* out,
    const std::function<int(const QoHandle* message, qocapi::UniqueBlob& text)>& read) {
    return guarded([&]() -> HRESULT {
        if (out == nullptr)
            return kE_POINTER;
        *out = nullptr;
        kelvane::SecretBuffer text;
        if (!requiredArgument(pkcs7Text, text))
            return kS_OK;
        qocapi::UniqueHandle pkcs7;
        qocapi::UniqueBlob part;
        int status = decodePkcs7(text, pkcs7);
        if (status == kStatusOk)
            status = read(pkcs7.get(), part);
        state_.lastError = status;
        // A text result ends at its first NUL (certificates and base64
        // texts hold none).
        if (status == kStatusOk)
            textResult(part.view().substr(0, part.view().find('\0')), out);
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQXCAPIPKCS7GetUserCertificate(Bstr p7cert, Bstr* x509) {
    return messagePartResult(p7cert, x509, [](const QoHandle* message, qocapi::UniqueBlob& text) {
        qocapi::UniqueHandle cert;
        const int status = QoXCAPI_PKCS7GetUserCertificate(message, cert.put());
        return status == kStatusOk ? certificateText(cert.get(), text) : status;
    });
}

HRESULT CMZTQoCAPINQD::RQCAPI_PKCS7GetSignerCert(Bstr pkcs7signature, std::int32_t index,
                                                 std::int32_t, Bstr* Cert) {
    return messagePartResult(
        pkcs7signature, Cert, [index](const QoHandle* message, qocapi::UniqueBlob& text) {
            // No signer has a negative number.
            if (index < 0)
                return static_cast<int>(kStatusBadArgument);
            qocapi::UniqueHandle cert;
            const int status = QoXCAPI_PKCS7GetSignerCertificate(
                message, static_cast<std::uint32_t>(index), cert.put());
            return status == kStatusOk ? certificateText(cert.get(), text) : status;
        });
}

HRESULT CMZTQoCAPINQD::RQCAPIGetVerifiedContent(Bstr pkcs7signature, Bstr, std::int32_t,
                                                Bstr* content) {
    // Returned as text, so up to the first NUL: binary content is what
    // RQCAPIVerifiedContent2File is for.
    return messagePartResult(pkcs7signature, content,
                             [](const QoHandle* message, qocapi::UniqueBlob& text) {
                                 return QoXCAPI_PKCS7GetContent(message, text.put());
                             });
}

HRESULT CMZTQoCAPINQD::RQCAPIVerifiedContent2File(Bstr pkcs7signature, Bstr, std::int32_t,
                                                  Bstr outfile, std::int32_t* Ret) {
    return guarded([&]() -> HRESULT {
        if (Ret == nullptr)
            return kE_POINTER;
        *Ret = 0;
        if (bstrView(pkcs7signature).empty()) {
            // Nothing to take content from: nothing is written.
            *Ret = state_.lastError = kStatusOk;
            return kS_OK;
        }
        kelvane::SecretBuffer text;
        // Paths are UTF-8 on this platform, whatever the object's code page:
        // they go to the file system, not into data.
        kelvane::SecretBuffer path;
        if (!requiredArgument(pkcs7signature, text)) {
            *Ret = state_.lastError;
            return kS_OK;
        }
        const int pathStatus = pagePathArgument(outfile, path);
        if (pathStatus != kStatusOk) {
            *Ret = state_.lastError = pathStatus;
            return kS_OK;
        }
        qocapi::UniqueHandle pkcs7;
        qocapi::UniqueBlob bytes;
        int status = decodePkcs7(text, pkcs7);
        if (status == kStatusOk)
            status = QoXCAPI_PKCS7GetContent(pkcs7.get(), bytes.put());
        // The bytes as they were signed, NULs and all.
        if (status == kStatusOk && bytes.size() >= kContentFileMinimum)
            status = writePageFile(path.str(), bytes.view(), "RQCAPIVerifiedContent2File",
                                   kStatusFileNotFound);
        *Ret = state_.lastError = status;
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQCAPIPKCS7GetEncryptedDigest(Bstr pkcs7signature, std::int32_t,
                                                     Bstr* content) {
    return messagePartResult(
        pkcs7signature, content, [](const QoHandle* message, qocapi::UniqueBlob& text) {
            qocapi::UniqueBlob digest;
            const int status = QoXCAPI_PKCS7GetEncryptedDigest(message, digest.put());
            return status == kStatusOk
                       ? QoXCAPI_Encode(digest.data(), digest.size(), "", text.put())
                       : status;
        });
}

} // namespace mztqocapi
