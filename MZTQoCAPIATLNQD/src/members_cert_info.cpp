// Certificate information and text coding.
#include <cstring>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "component_object.h"
#include "crypto_results.h"
#include "platform/digits.h"
#include "platform/openssl_scope.h"
#include "qocapi/qocapi_coder.h"
#include "qocapi/qoxcapi.h"
#include "qocapi/signing.h"
#include "status_messages.h"
#include "text_coding.h"

namespace mztqocapi {

using qo::platform::kE_POINTER;
using qo::platform::kS_OK;
using qo::platform::kVT_BSTR;
using qo::platform::kVT_NULL;

namespace {

// Upper bound on the serial bytes that are converted to hex, so the text is at most 256
// characters.
constexpr std::size_t kSerialBytesMax = 128;

} // namespace

// Returns an empty string and leaves the failing status in `status` when the serial cannot be
// read. Otherwise it returns the first 128 bytes at most, as upper-case hex. For example, bytes 01
// AB 0F become "01AB0F".
std::string serialNumberHex(const QoHandle* cert, const char* certText, std::uint32_t flags,
                            int& status) {
    qocapi::UniqueBlob serial;
    status = QoXCAPI_CertGetSerialNumber(cert, certText, flags, serial.put());
    if (status != kStatusOk)
        return {};
    std::string_view bytes = serial.view();
    if (bytes.size() > kSerialBytesMax)
        bytes = bytes.substr(0, kSerialBytesMax);
    return qo::platform::upperHex(reinterpret_cast<const unsigned char*>(bytes.data()),
                                  bytes.size());
}

// Reads the serial straight from the certificate text, with no decoded handle, and records the
// status as the last error. A result string is set only on success.
HRESULT CMZTQoCAPINQD::RQXCAPICertGetSerialNumber(Bstr strCert, std::int32_t iFlags,
                                                  Bstr* SerialNumber) {
    return guarded([&]() -> HRESULT {
        if (SerialNumber == nullptr)
            return kE_POINTER;
        *SerialNumber = nullptr;
        kelvane::SecretBuffer cert;
        if (!requiredArgument(strCert, cert))
            return kS_OK;
        int status = kStatusOk;
        const std::string hex =
            serialNumberHex(nullptr, cert.c_str(), static_cast<std::uint32_t>(iFlags), status);
        state_.lastError = status;
        if (status == kStatusOk)
            textResult(hex, SerialNumber);
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQCAPICertGetDigest(Bstr strCert, std::int32_t iFlags, Bstr* pstrDigest) {
    return guarded([&]() -> HRESULT {
        if (pstrDigest == nullptr)
            return kE_POINTER;
        *pstrDigest = nullptr;
        kelvane::SecretBuffer cert;
        if (!requiredArgument(strCert, cert))
            return kS_OK;
        // Text longer than kTextLengthMax is refused with kStatusBadArgument before the digest is
        // computed.
        if (cert.size() > kTextLengthMax) {
            state_.lastError = kStatusBadArgument;
            return kS_OK;
        }
        qocapi::UniqueBlob digest;
        state_.lastError =
            QoCAPI_CertGetDigest(cert.c_str(), static_cast<std::uint32_t>(iFlags), digest.put());
        if (state_.lastError == kStatusOk)
            textResult(digest.view(), pstrDigest);
        return kS_OK;
    });
}

// Names come back as UTF-16 from the certificate itself: no code page can
// lose a character on the way.
HRESULT CMZTQoCAPINQD::RQCAPICertGetSubject(Bstr strCert, std::int32_t iFlags, Bstr* strSubject) {
    return guarded([&]() -> HRESULT {
        if (strSubject == nullptr)
            return kE_POINTER;
        *strSubject = nullptr;
        kelvane::SecretBuffer cert;
        if (!requiredArgument(strCert, cert))
            return kS_OK;
        OwnedText<char16_t> name;
        // A zero flag word asks for the full subject name through GetCertSubjectW. Any other value
        // passes the flags on to the common-name reader.
        state_.lastError =
            iFlags == 0 ? GetCertSubjectW(nullptr, cert.c_str(), false, &name.text)
                        : QoXCAPI_CertGetSubjectCNU(nullptr, cert.c_str(),
                                                    static_cast<std::uint32_t>(iFlags), &name.text);
        // A successful call that yields no text leaves the output null. A failure to build the
        // result string replaces the success status with its own.
        if (state_.lastError == kStatusOk && name.text != nullptr) {
            const int status = wideToResult(name.text, strSubject);
            if (status != kStatusOk)
                state_.lastError = status;
        }
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQCAPICertGetIssuer(Bstr strCert, std::int32_t, Bstr* strIssuer) {
    return guarded([&]() -> HRESULT {
        if (strIssuer == nullptr)
            return kE_POINTER;
        *strIssuer = nullptr;
        kelvane::SecretBuffer cert;
        if (!requiredArgument(strCert, cert))
            return kS_OK;
        OwnedText<char> name;
        // The `true` argument, which RQCAPICertGetSubject's flag-zero branch passes as false,
        // makes the same reader return the issuer name as UTF-8.
        state_.lastError = GetCertSubject(nullptr, cert.c_str(), true, &name.text);
        if (state_.lastError == kStatusOk && name.text != nullptr)
            utf8Result(name.text, strIssuer);
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQCAPICertGetNotBefore(Bstr strCert, std::int32_t iFlags,
                                              Bstr* strNotBefore) {
    // Both date members share certDate; the bool picks the end date (true) or the start date
    // (false).
    return certDate(strCert, iFlags, false, strNotBefore);
}

HRESULT CMZTQoCAPINQD::RQCAPICertGetNotAfter(Bstr strCert, std::int32_t iFlags, Bstr* strNotAfter) {
    return certDate(strCert, iFlags, true, strNotAfter);
}

HRESULT CMZTQoCAPINQD::certDate(Bstr strCert, std::int32_t iFlags, bool notAfter, Bstr* out) {
    return guarded([&]() -> HRESULT {
        if (out == nullptr)
            return kE_POINTER;
        *out = nullptr;
        kelvane::SecretBuffer cert;
        // Unlike the other members, the argument outcomes are handled one by one. Null gives
        // kStatusBadArgument and empty gives kStatusNoCertificate. Failed returns with no new
        // status set here.
        switch (argument(strCert, cert)) {
        case ArgText::Null:
            state_.lastError = kStatusBadArgument;
            return kS_OK;
        case ArgText::Empty:
            state_.lastError = kStatusNoCertificate;
            return kS_OK;
        case ArgText::Failed:
            return kS_OK;
        case ArgText::Converted:
            break;
        }
        OwnedText<char> date;
        const auto flags = static_cast<std::uint32_t>(iFlags);
        state_.lastError = notAfter
                               ? QoXCAPI_CertGetNotAfter(nullptr, cert.c_str(), flags, &date.text)
                               : QoXCAPI_CertGetNotBefore(nullptr, cert.c_str(), flags, &date.text);
        if (state_.lastError == kStatusOk && date.text != nullptr)
            textResult(date.text, out);
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQCAPICertGetPublicKey(Bstr strCert, std::int32_t, Bstr* strPublicKey) {
    return guarded([&]() -> HRESULT {
        if (strPublicKey == nullptr)
            return kE_POINTER;
        *strPublicKey = nullptr;
        kelvane::SecretBuffer cert;
        if (!requiredArgument(strCert, cert))
            return kS_OK;
        qocapi::UniqueHandle decoded;
        // Decodes the certificate text into a handle. On any failure the decoder's status stays as
        // the last error.
        state_.lastError = QoXCAPI_DecodeObject(QO_HANDLE_CERTIFICATE,
                                                reinterpret_cast<const unsigned char*>(cert.data()),
                                                cert.size(), QO_CODEC_TEXT_IN, decoded.put());
        if (state_.lastError != kStatusOk)
            return kS_OK;
        // The key's SubjectPublicKeyInfo, as the certificate carries it.
        const QoCertContext* context = qoxCAPIHandleCertificate(decoded.get());
        X509_PUBKEY* key = X509_get_X509_PUBKEY(context->x509());
        unsigned char* der = nullptr;
        // With a null target pointer, i2d_X509_PUBKEY allocates the DER buffer and returns its
        // length. A missing key gives -1.
        const int length = key != nullptr ? i2d_X509_PUBKEY(key, &der) : -1;
        const qo::platform::OpensslMemory<unsigned char> owner(der);
        // Both a missing key and a failed encoding end here with kStatusCertificateUndecodable.
        if (length <= 0) {
            state_.lastError = kStatusCertificateUndecodable;
            return kS_OK;
        }
        qocapi::UniqueBlob text;
        // Wraps the DER key under the "PUBLIC KEY" label and returns the result as text.
        state_.lastError =
            QoXCAPI_Encode(der, static_cast<std::size_t>(length), "PUBLIC KEY", text.put());
        if (state_.lastError == kStatusOk)
            textResult(text.view(), strPublicKey);
        return kS_OK;
    });
}

// The members that read PKCS#7 messages: members_verification.cpp.
// RQCAPIShowCertificateDlg shows a dialog: members_dialogs.cpp.

HRESULT CMZTQoCAPINQD::RQXCAPIEncode(Bstr strData, Variant strPemTitle, Bstr* strEncoded) {
    return guarded([&]() -> HRESULT {
        if (strEncoded == nullptr)
            return kE_POINTER;
        *strEncoded = nullptr;
        kelvane::SecretBuffer data;
        if (!requiredArgument(strData, data))
            return kS_OK;
        kelvane::SecretBuffer title;
        // The title may be a BSTR or VT_NULL, which means no title. Any other variant type is
        // refused with kStatusBadArgument.
        if (strPemTitle.vt == kVT_BSTR) {
            if (argument(strPemTitle.bstrVal, title) == ArgText::Failed)
                return kS_OK;
        } else if (strPemTitle.vt != kVT_NULL) {
            state_.lastError = kStatusBadArgument;
            return kS_OK;
        }
        // Encoding reports no failure, so the status is set to OK and the encoded text is always
        // returned.
        const kelvane::SecretBuffer encoded(encodeText(data.str(), title.str()));
        state_.lastError = kStatusOk;
        textResult(encoded.str(), strEncoded);
        return kS_OK;
    });
}

HRESULT CMZTQoCAPINQD::RQXCAPIDecode(Bstr strEncoded, Variant strPemTitle, Bstr* strDecoded) {
    return guarded([&]() -> HRESULT {
        if (strDecoded == nullptr)
            return kE_POINTER;
        *strDecoded = nullptr;
        kelvane::SecretBuffer encoded;
        if (!requiredArgument(strEncoded, encoded))
            return kS_OK;
        std::vector<std::string> titles;
        // A BSTR title is split into a list of accepted titles. VT_NULL passes no list at all to
        // decodeText, which is not the same as an empty list.
        if (strPemTitle.vt == kVT_BSTR) {
            kelvane::SecretBuffer list;
            if (argument(strPemTitle.bstrVal, list) == ArgText::Failed)
                return kS_OK;
            titles = splitTitles(list.str());
        } else if (strPemTitle.vt != kVT_NULL) {
            state_.lastError = kStatusBadArgument;
            return kS_OK;
        }
        std::string bytes;
        const int status =
            decodeText(encoded.str(), strPemTitle.vt == kVT_BSTR ? &titles : nullptr, bytes);
        // The decoded bytes move into a self-wiping buffer before the status is checked, so they
        // are wiped on both paths.
        const kelvane::SecretBuffer decoded(std::move(bytes));
        state_.lastError = status;
        if (status != kStatusOk)
            return kS_OK;
        // The bytes are returned as text: up to the first NUL.
        textResult(std::string_view(decoded.data(), std::strlen(decoded.c_str())), strDecoded);
        return kS_OK;
    });
}

} // namespace mztqocapi
